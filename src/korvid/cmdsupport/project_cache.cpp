/*
 * Turns the current repository into one value holding its root, cache directory and configuration,
 * and reports when that cache has gone stale. A command obtains the value from one of two loaders,
 * the stricter of which first probes the disk for synced files, then passes it to the check that
 * prints the notice.
 */
#include "korvid/cmdsupport/project_cache.hpp"

#include "korvid/display/output.hpp"
#include "korvid/platform/cli_host.hpp"
#include "korvid/platform/local_config.hpp"
#include "korvid/platform/paths.hpp"
#include "korvid/platform/repo/repo.hpp"
#include "korvid/services/context_cache/context_cache.hpp"

#include <array>
#include <string_view>

namespace korvid::project_cache {

namespace {

// The files a sync leaves in the cache directory; any one of them means a sync has run.
constexpr std::array<std::string_view, 5> CACHE_FILES = {"korvidstate.yaml", "korvidmap.yaml",
                                                         "korvidrules.yaml", "architecture.txt",
                                                         "system-context.md"};

bool holds_cache_file(const stdfs::path& dir) {
    for (const auto name : CACHE_FILES) {
        // The error_code overload keeps a missing or unreadable directory from throwing; such a
        // directory simply counts as holding no cache file.
        std::error_code ec;
        if (stdfs::is_regular_file(dir / name, ec))
            return true;
    }
    return false;
}

} // namespace

ProjectCache load_project_cache() {
    const stdfs::path root = repo::get_repo_root();
    return {root, paths::platform_dir(root), local_config::load_repo_config(root)};
}

ProjectCache require_synced_cache() {
    const stdfs::path root = repo::get_repo_root();
    stdfs::path cache_dir = paths::platform_dir(root);
    if (!holds_cache_file(cache_dir))
        throw cli_host::CommandError("No local context cache: run korvid sync first.");
    return {root, std::move(cache_dir), local_config::load_repo_config(root)};
}

std::optional<std::string> cache_notice(const ProjectCache& cache) {
    // An empty optional becomes false here, so a cache whose staleness cannot be told gives no
    // notice.
    if (context_cache::is_cache_stale(cache.config.mapping()).value_or(false))
        return "The local cache is out of date. Run [bold]korvid sync[/bold] to refresh it.";
    return std::nullopt;
}

void check_cache(const ProjectCache& cache) {
    if (const auto notice = cache_notice(cache))
        output::warning(*notice);
}

} // namespace korvid::project_cache
