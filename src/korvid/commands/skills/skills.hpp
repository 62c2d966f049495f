#pragma once
// `korvid skills`: `skills show` lists the skills of an ownership scope (the personal skills
// layered under the repository's skills cache, or one hosted scope) or shows one in full;
// `skills add` stores a skill read from a file or standard input on the hosted service or in
// the personal context. Also the skill records every view shares: the front-matter parse of a
// skill file, the reader of the repository's skills cache, and the public item the views and
// the cockpit documents are made of.
//
// One request at most per run, none when the cache answers. Text from skills, sources and
// errors is escaped before it joins mark-up.

#include "korvid/cmdsupport/cockpit/cockpit.hpp"
#include "korvid/support/errors.hpp"
#include "korvid/support/json/json.hpp"

#include "korvid/platform/cli_fwd.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace korvid::skills {

using json::Json;
namespace stdfs = std::filesystem;

// Adds the `skills` group and its commands (add, show) to the root command.
void register_commands(CLI::App& root);

struct ShowOptions {
    std::optional<std::string> slug{};
    std::optional<std::string> category{};
    std::optional<std::string> persona{};
    std::string scope = "auto";
    std::optional<std::int64_t> team_id{};
    std::optional<std::int64_t> system_id{};
    bool local = false;
    bool as_json = false;
};

// Body of `skills show`.
void show(const ShowOptions& options);

struct AddOptions {
    std::string source; // a path, or "-" for standard input
    std::string name;
    std::optional<std::string> slug{};
    std::optional<std::string> description{};
    bool force = false;
    bool local = false;
    std::string scope = "auto";
    std::optional<std::int64_t> team_id{};
    std::optional<std::int64_t> system_id{};
    bool as_json = false;
};

// Body of `skills add`.
void add(const AddOptions& options);

// The hosted service accepted a skill but answered with no skill record.
class NoSkillRecordError : public RuntimeFailure {
  public:
    using RuntimeFailure::RuntimeFailure;
};

namespace detail {

// The front matter of a skill file as a mapping, and its body with surrounding white space
// removed. The header closes at a line that is exactly "---", as every other reader of these
// files has it. A text without a closed header, or whose header is not YAML or not a
// mapping, has no front matter: an empty mapping and the whole text unchanged.
[[nodiscard]] std::pair<Json, std::string> parse_skill_md(std::string_view text);

// The repository's cached skills under `cache_dir` (the platform directory of `repo_root`),
// placed as the sync places them (a folder a link holds, or a link at a file's name, is no
// cache, its line said once): one record per
// `<slug>.md` of its `skills` folder in name order, else the elements of the older
// `skills.json`. Absent when there is no usable cache: a `skills` folder without a readable
// skill file (the older file is then not consulted), or a `skills.json` that cannot be read,
// is not JSON or holds no list. Files that cannot be read or are not UTF-8, and list elements
// that are not objects, are skipped.
[[nodiscard]] std::optional<Json> read_skills_from_cache(const stdfs::path& repo_root,
                                                         const stdfs::path& cache_dir);

// The public item of any skill record, with the scope it was read from as the default owner.
[[nodiscard]] cockpit::Model public_skill(const Json& raw, std::string_view default_scope,
                                          const Json& default_scope_id);

// The first record whose contextType is "skill:<slug>" or whose metadata slug is `slug`.
[[nodiscard]] std::optional<Json> find_skill_by_slug(const Json& skills_list,
                                                     std::string_view slug);

// Whether a personal skill is stored under `candidate_slug` (its contextType with one
// "skill:" removed).
[[nodiscard]] bool existed(const Json& personal_skills, std::string_view candidate_slug);

// The label of a provenance ("project" reads "custom"); any other value is its own label.
[[nodiscard]] std::string source_label(std::string_view source);
// The list view's suffix for a provenance; empty for one without a badge.
[[nodiscard]] std::string source_badge(const std::optional<std::string>& source);

// The list line of one public item (its alias form), and the detail's header lines.
[[nodiscard]] std::string list_line(const Json& skill);
[[nodiscard]] std::string detail_header(const Json& skill);

// The two views, printed as one section each.
void display_skills_list(const Json& skills);
void display_skill_detail(const Json& skill);

} // namespace detail

} // namespace korvid::skills
