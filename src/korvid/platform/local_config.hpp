#pragma once
// The repository configuration `.korvid/.platform/config.yaml` (project id and name, team id,
// API base URL, the name of the variable holding the key, wired agents, install time, cache
// metadata, harness switches), with the older layouts it replaced:
//   - oldest: `.korvid` was a regular file holding the configuration;
//   - older: `.korvid/config.yaml` (or `.korvid/config.json`) directly in the data directory.
// Older layouts are read as they are; the oldest is converted by migrate_korvid_file_to_dir.
// Readers take the configuration as one RepoConfig (load_repo_config); writers take the whole
// mapping, change it and save it.

#include "korvid/support/json/json.hpp"

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace korvid::local_config {

// The configuration as a mapping: the current file, else the older layouts; the empty
// mapping when there is none or it cannot be read as a mapping. A file of an older layout
// that git tracks is read without `api_url` and `api_key_env` (a committed file must not
// decide where the API key goes, also once it has been converted). Never throws.
[[nodiscard]] json::Json load_local_config(const std::filesystem::path& root);

// The repository configuration as its readers see it, read once (load_repo_config): every field
// is the value as stored (an id may be an integer or its text), null when the key is absent, so
// that each reader keeps its own reading of an odd value and no reader spells a key.
class RepoConfig {
  public:
    RepoConfig() = default;
    // From a loaded mapping; anything other than a mapping is the empty one.
    explicit RepoConfig(json::Json mapping);

    // The whole mapping, for the readers of the keys that are no field (cache metadata, harness
    // switches) and for a writer that changes it and saves it.
    [[nodiscard]] const json::Json& mapping() const noexcept { return mapping_; }
    // No configuration, a broken one, or an empty mapping.
    [[nodiscard]] bool empty() const noexcept { return mapping_.empty(); }

    // Of a record held by the caller the fields are references into it; of a temporary one
    // (`load_repo_config(root).agents()`) copies, so that no reference outlives the record.
    [[nodiscard]] const json::Json& project_id() const& { return field("project_id"); }
    [[nodiscard]] json::Json project_id() const&& { return field("project_id"); }
    [[nodiscard]] const json::Json& project_name() const& { return field("project_name"); }
    [[nodiscard]] json::Json project_name() const&& { return field("project_name"); }
    [[nodiscard]] const json::Json& team_id() const& { return field("team_id"); }
    [[nodiscard]] json::Json team_id() const&& { return field("team_id"); }
    [[nodiscard]] const json::Json& agents() const& { return field("agents"); }
    [[nodiscard]] json::Json agents() const&& { return field("agents"); }
    [[nodiscard]] const json::Json& api_url() const& { return field("api_url"); }
    [[nodiscard]] json::Json api_url() const&& { return field("api_url"); }
    [[nodiscard]] const json::Json& api_key_env() const& { return field("api_key_env"); }
    [[nodiscard]] json::Json api_key_env() const&& { return field("api_key_env"); }
    [[nodiscard]] const json::Json& installed_at() const& { return field("installed_at"); }
    [[nodiscard]] json::Json installed_at() const&& { return field("installed_at"); }
    // Whether the key is stored at all, a null one included, for the views that tell a key left
    // empty from one never written.
    [[nodiscard]] bool has_project_id() const;
    [[nodiscard]] bool has_api_url() const;

    // Whether the repository is linked to a project: `project_id` names one (names_project).
    [[nodiscard]] bool linked() const;

  private:
    // The stored value of `key`; null when it is absent.
    [[nodiscard]] const json::Json& field(std::string_view key) const;

    json::Json mapping_ = json::Json::object();
};

// Whether a project id read from the configuration names a project: it holds something (it is
// not absent, null, 0, false or empty text). linked() for an id already read and handed on.
[[nodiscard]] bool names_project(const json::Json& project_id) noexcept;

// The configuration load_local_config reads, as one record. Never throws.
[[nodiscard]] RepoConfig load_repo_config(const std::filesystem::path& root);

// Writes the whole mapping as the current configuration file (converting the oldest layout
// first), with `installed_at` ("%Y-%m-%dT%H:%M:%SZ", UTC) added when the mapping has none. Throws
// korvid::ValueError when `mapping` is not a mapping, confine::OutsideWorkspaceError when the
// file would land, through a link, outside the repository, and
// std::filesystem::filesystem_error when the file cannot be written.
void save_local_config(const std::filesystem::path& root, const json::Json& mapping);

// True when the repository has a configuration file, current or older layout.
[[nodiscard]] bool local_config_exists(const std::filesystem::path& root);

// Turns the oldest layout (`.korvid` a regular file) into the directory layout, the file's
// bytes becoming `.korvid/.platform/config.yaml` (without `api_url` and `api_key_env` when
// git tracks the file). Crash-safe: the file is first renamed to
// `.korvid.migrating` beside it, and a later call finishes an interrupted run. True when it
// converted something; false when there was nothing to do. Throws
// std::filesystem::filesystem_error when the conversion cannot be done.
bool migrate_korvid_file_to_dir(const std::filesystem::path& root);

// Removes what older layouts left behind once the current configuration exists: the older
// `.korvid/config.yaml` and `.korvid/config.json` (only when git does not track them, so a
// hook never dirties the work tree) and the leftover of an interrupted conversion. Answers
// the removed paths relative to the root, in "/" form. Never throws.
[[nodiscard]] std::vector<std::string>
cleanup_legacy_repo_residue(const std::filesystem::path& root);

// Whether the file at `rel` (relative to the root, "/" form) may hold committed content: git
// tracks it, it is reached through a symbolic link, or git cannot tell. A folder outside any
// repository holds nothing committed.
[[nodiscard]] bool committed_or_unknown(const std::filesystem::path& root, const std::string& rel);

} // namespace korvid::local_config
