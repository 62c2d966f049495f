#pragma once
// The context refresh: one pass that brings the repository's local context cache up to date
// with its project on the hosted service. The context is fetched first; then six fetches run
// at once on threads of their own (system context, declarative artifacts, the specs batch,
// guardrails, skills, custom docs), all joined before any result is read. The calling
// thread then writes the cache files, merges the server's constraints into the rules cache,
// caches skills, custom docs and memories, and, on interactive runs, installs the platform
// skills, distributes skills and rewrites the agents' instruction files.
//
// Failures never escape: the outcome is a RefreshResult naming the stage that stopped and
// the error's class name; the full error chain goes to the opt-in debug log.
//
// Files by job: the frame and the fetch phase (project_sync/refresh.cpp), the specs and
// canonical docs caches (project_sync/refresh_specs.cpp), the cache files and rules merge
// (project_sync/refresh_rules.cpp), skills, custom docs, adapters and memories
// (project_sync/refresh_caches.cpp), the workspace follow-up
// (project_sync/refresh_workspace.cpp).

#include "korvid/protocol/api/conditional.hpp"
#include "korvid/protocol/api/frame.hpp"
#include "korvid/support/json/json.hpp"

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace korvid::adapter {
class AgentAdapter;
}

namespace korvid::project_sync {

namespace stdfs = std::filesystem;

// The stages of a refresh, in the order they come into force.
inline constexpr std::string_view STAGE_MISSING_PROJECT_ID = "missing_project_id";
inline constexpr std::string_view STAGE_READ_ETAGS = "read_etags";
inline constexpr std::string_view STAGE_FETCH_CONTEXT = "fetch_context";
inline constexpr std::string_view STAGE_FETCH_SYSTEM_CONTEXT = "fetch_system_context";
inline constexpr std::string_view STAGE_FETCH_DECLARATIVE_STATE = "fetch_declarative_state";
inline constexpr std::string_view STAGE_WRITE_LOCAL_CACHES = "write_local_caches";

// The key of the specs batch's entity tag among the stored tags.
inline constexpr std::string_view SPECS_ETAG_KEY = "specs";

// The outcome of one refresh. `error` is a class name only; `log_path` is set only when the
// debug log really received this failure's record.
struct RefreshResult {
    bool ok = false;
    std::optional<std::string> stage{};
    std::optional<std::string> error{};
    // The system's own text when an operating-system failure stopped it ("Read-only file
    // system"); never the error's message, which may name a path.
    std::optional<std::string> reason{};
    std::optional<stdfs::path> log_path{};
    // The refusal lines of the cache steps that a committed link would have taken out of the
    // repository: each step stopped and wrote nothing there, and the refresh went on (a
    // platform folder that leads out fails it, its line the last one here).
    std::vector<std::string> refused{};

    [[nodiscard]] explicit operator bool() const noexcept { return ok; }
};

struct RefreshOptions {
    // False on the git-hook path: every write stays inside `.korvid/`; the platform skills
    // install, skill distribution and instruction files wait for the next interactive run.
    bool mutate_workspace = true;
};

// Refreshes the cache of `repo_root` from project `project_id`. An absent or falsy id ends
// at once with stage "missing_project_id". Never throws an ordinary error.
[[nodiscard]] RefreshResult refresh_context_cache_detailed(std::string_view api_key,
                                                           std::string_view api_url,
                                                           const stdfs::path& repo_root,
                                                           const std::optional<api::Id>& project_id,
                                                           const RefreshOptions& options = {});

// refresh_context_cache_detailed(...).ok.
[[nodiscard]] bool refresh_context_cache(std::string_view api_key, std::string_view api_url,
                                         const stdfs::path& repo_root,
                                         const std::optional<api::Id>& project_id,
                                         const RefreshOptions& options = {});

namespace detail {

// The entity tags the previous refresh stored (`cache.etags` of the repository
// configuration), less those whose cached copy is gone: a declarative artifact's tag when
// its `<name>.yaml` is missing or not a YAML mapping, the specs tag when neither a
// `*/spec.md` nor a canonical `*.md` is cached. A dropped tag is not sent, so the server
// answers with the content instead of a 304 that would keep the hole for ever. Never throws.
[[nodiscard]] api::ArtifactTags stored_etags(const stdfs::path& repo_root) noexcept;

// What the specs batch yields for the cache writer: domain -> Markdown and doc name ->
// Markdown, each absent when the body had no list for it.
struct SpecsCaches {
    std::optional<json::Json> specs{};
    std::optional<json::Json> canonical_docs{};
};

// Checks the rows of a specs batch answer (absent: 304 or failure, nothing happens), records
// its entity tag in `new_etags`, and prunes the spec folders and canonical docs the server no
// longer serves. Throws TypeError for a body that is not an object.
[[nodiscard]] SpecsCaches take_specs_batch(const stdfs::path& repo_root,
                                           const std::optional<json::Json>& response,
                                           const std::optional<std::string>& etag,
                                           json::Json& new_etags);

// Removes the spec folders whose name is not in `keep` (errors while removing ignored; a
// link in the specs folder is left alone).
void prune_spec_dirs(const stdfs::path& repo_root, const std::set<std::string>& keep);
// Removes the canonical `<name>.md` files whose name is not in `keep` (a link as a link).
void prune_canonical_docs_dir(const stdfs::path& repo_root, const std::set<std::string>& keep);

// The `constraints` entries of a resolved-rules answer's "constraint" and "guardrail"
// records, by name, in record order.
[[nodiscard]] json::Json guardrails_section(const json::Json& rules);

// Merges the server's constraints and guardrails into `korvidrules.yaml` (absent data: the
// fetch failed, nothing happens). Text that is not YAML, or YAML that is not a mapping,
// counts as corrupt and is replaced. A file that leads out of the repository is neither read
// nor written: OutsideWorkspaceError with its refusal line.
void merge_guardrails(const stdfs::path& repo_root, const std::optional<json::Json>& data);

// What the skills step leaves for the workspace follow-up.
struct SkillsOutcome {
    bool fetched = false;                  // the skills request answered (maybe empty)
    json::Json list = json::Json::array(); // the skill records, possibly empty
    std::optional<std::string> refused{};  // the refusal line of a place that leads out
};

// Caches one `<slug>.md` per skill in the skills directory and prunes the others; failures
// are logged and skipped (never thrown), a refusal returned.
[[nodiscard]] SkillsOutcome cache_skills(const stdfs::path& repo_root,
                                         const std::optional<json::Json>& data) noexcept;

// Rebuilds the custom docs cache (`system/` and `project/` under the guidance directory);
// failures are logged and skipped; the refusal line of a place that leads out is returned.
std::optional<std::string> cache_custom_docs(const stdfs::path& repo_root,
                                             const std::optional<json::Json>& custom_docs) noexcept;

// The adapters that receive skills: those of the configured agents (names looked up through
// the registry's aliases), else the running agent's alone, else none. Never throws.
[[nodiscard]] std::vector<const adapter::AgentAdapter*>
distribution_adapters(const stdfs::path& repo_root) noexcept;

// Fetches the project's memories and writes them to the memories cache; an empty answer or a
// failure keeps the old file. Never throws: the refusal line of a place that leads out is
// returned.
std::optional<std::string> cache_memories(const stdfs::path& repo_root, const api::Id& project_id,
                                          std::string_view api_key,
                                          std::string_view api_url) noexcept;

// The interactive tail of a refresh: platform skills, distribution, instruction files.
void update_workspace(const stdfs::path& repo_root, const api::Id& project_id,
                      const SkillsOutcome& skills,
                      const std::vector<const adapter::AgentAdapter*>& adapters);

} // namespace detail
} // namespace korvid::project_sync
