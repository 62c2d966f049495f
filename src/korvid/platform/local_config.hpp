#pragma once
// The repository configuration `.korvid/.platform/config.yaml` (project id and name, team id,
// API base URL, the name of the variable holding the key, wired agents, install time, cache
// metadata, harness switches), with the older layouts it replaced:
//   - oldest: `.korvid` was a regular file holding the configuration;
//   - older: `.korvid/config.yaml` (or `.korvid/config.json`) directly in the data directory.
// Older layouts are read as they are; the oldest is converted by migrate_korvid_file_to_dir.

#include "korvid/support/json/json.hpp"

#include <filesystem>
#include <string>
#include <vector>

namespace korvid::local_config {

// The configuration as a mapping: the current file, else the older layouts; the empty
// mapping when there is none or it cannot be read as a mapping. A file of an older layout
// that git tracks is read without `api_url` and `api_key_env` (a committed file must not
// decide where the API key goes, also once it has been converted). Never throws.
[[nodiscard]] json::Json load_local_config(const std::filesystem::path& root);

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
