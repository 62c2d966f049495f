// The offline session summary: read from the platform directory, never written.

#include "korvid/services/project_sync/summary.hpp"

#include "korvid/platform/local_config.hpp"
#include "korvid/services/commit_record/log.hpp"
#include "korvid/services/context_cache/context_cache.hpp"
#include "korvid/services/rules_cache.hpp"
#include "korvid/support/confine.hpp"
#include "korvid/support/fs/fs.hpp"
#include "korvid/support/text/text.hpp"
#include "korvid/support/time.hpp"
#include "korvid/support/yaml/yaml.hpp"

#include <sys/stat.h>

namespace korvid::project_sync {
namespace {

namespace stdfs = std::filesystem;
using json::Json;

std::size_t element_count(const stdfs::path& state_file) noexcept {
    if (!fs::present(state_file))
        return 0;
    auto bytes = fs::read_file(state_file);
    if (!bytes)
        return 0;
    return detail::count_state_elements(*bytes);
}

// Seconds since the file was last modified; absent when its time cannot be read.
std::optional<double> age_seconds(const stdfs::path& file) noexcept {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0)
        return std::nullopt;
    const double modified =
        static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
    return time::to_epoch_seconds(time::now()) - modified;
}

// The cache's age is judged by the last sync that reached the cache write: a 304 or an
// unchanged artifact rewrites no file, so a file's own time would call a cache stale that a
// sync confirmed minutes ago. Only a configuration without a sync stamp leaves it to the files.
bool cache_is_stale(const stdfs::path& cache_dir, const stdfs::path& state_file,
                    const stdfs::path& rules_file) {
    // Read quietly: the summary reports only through its text.
    const auto config = rules_cache::read_yaml_mapping(cache_dir / "config.yaml");
    const auto stamped = context_cache::is_cache_stale(config.value_or(Json()));
    if (stamped)
        return *stamped;
    for (const stdfs::path* file : {&state_file, &rules_file}) {
        if (!fs::present(*file))
            continue;
        const auto age = age_seconds(*file);
        if (age && *age > STALE_THRESHOLD_SECONDS)
            return true;
    }
    return false;
}

std::string cache_line(const stdfs::path& cache_dir, const rules_cache::RulesCacheState& rules) {
    const stdfs::path state_file = cache_dir / "korvidstate.yaml";
    const stdfs::path rules_file = cache_dir / "korvidrules.yaml";
    const bool any = fs::present(state_file) || fs::present(rules_file);
    if (any && cache_is_stale(cache_dir, state_file, rules_file))
        return "  cache: stale — run 'korvid sync' to refresh";
    if (rules.fetch_failed() || rules.unreadable)
        return "  cache: incomplete — run 'korvid sync' to refresh";
    if (any)
        return "  cache: fresh";
    return "  cache: empty — run 'korvid sync' to populate";
}

} // namespace

std::string generate_session_summary(const stdfs::path& cache_dir, const Json& project_id,
                                     const std::optional<std::string>& agent_name) {
    const bool linked = local_config::names_project(project_id);
    const rules_cache::RulesCacheState rules = rules_cache::read_rules_cache_state(cache_dir);

    std::string text = "korvid session context loaded";
    if (linked)
        text += "\n  project: " + json::text_form(project_id);
    if (agent_name && !agent_name->empty())
        text += "\n  agent: " + *agent_name;
    text += "\n  elements: " + std::to_string(element_count(cache_dir / "korvidstate.yaml"));
    text += "\n  rules: " + rules.describe();
    // The work tree's root: the specs folder is counted only where it lies inside it.
    const stdfs::path root = cache_dir.parent_path().parent_path();
    text += "\n  specs: " + std::to_string(detail::count_spec_files(root, cache_dir / "specs"));
    text += "\n" + cache_line(cache_dir, rules);

    const std::int64_t pending = commit_record::count_pending_lines(cache_dir / "log.jsonl");
    if (pending > 0)
        text += "\n  " + std::to_string(pending) +
                (linked ? " attestation(s) pending upload — run 'korvid sync'"
                        : " attestation(s) recorded locally, waiting for a project");
    return text;
}

namespace detail {

std::size_t count_state_elements(std::string_view state_text) noexcept {
    try {
        if (!text::is_valid_utf8(state_text))
            return 0;
        // Only the document's outline is built: the state, the architecture, its elements
        // and the kind of each element (levels 0 to 3).
        yaml::LoadOptions outline;
        outline.compose_depth = 3;
        const Json document = yaml::load(state_text, outline);
        if (!document.is_object())
            return 0;
        const auto architecture = document.find("architecture");
        if (architecture == document.end())
            return 0;
        if (!architecture->is_object())
            return 0;
        const auto listed = architecture->find("elements");
        const Json& elements = listed == architecture->end() ? *architecture : *listed;
        if (!elements.is_object())
            return 0;
        std::size_t count = 0;
        for (const auto& [name, value] : elements.items())
            count += value.is_object() ? 1 : 0;
        return count;
    } catch (...) {
        // Silent by contract: the summary reports what it cannot read through the count
        // (0, "nothing cached"), and it runs on the agent's session start, whose output is
        // the summary alone.
        return 0;
    }
}

std::size_t count_spec_files(const stdfs::path& root, const stdfs::path& specs_dir) noexcept {
    try {
        const confine::Folder folder(root, specs_dir);
        std::error_code ec;
        if (!folder.ok() || !stdfs::is_directory(folder.target().path, ec))
            return 0;
        std::size_t count = 0;
        stdfs::directory_iterator it(folder.target().path, ec);
        for (; !ec && it != stdfs::directory_iterator(); it.increment(ec)) {
            const stdfs::path suffix = it->path().extension();
            if (suffix != ".md" && suffix != ".yaml" && suffix != ".yml")
                continue;
            const bool regular = it->is_regular_file(ec);
            if (ec == std::errc::no_such_file_or_directory)
                ec.clear(); // a dangling link is no spec file
            if (ec)
                return 0; // all or nothing: never a partial count
            count += regular ? 1 : 0;
        }
        return ec ? 0 : count;
    } catch (...) {
        // Silent by contract, as above: an unlistable directory counts no spec files.
        return 0;
    }
}

} // namespace detail

} // namespace korvid::project_sync
