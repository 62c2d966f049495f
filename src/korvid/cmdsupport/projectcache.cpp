/*
 * Bundles the repository root, its platform directory and its local configuration into one value,
 * and warns from that value when the cache is stale.
 */
#include "korvid/cmdsupport/projectcache.hpp"

#include "korvid/display/output.hpp"
#include "korvid/platform/localconfig.hpp"
#include "korvid/platform/paths.hpp"
#include "korvid/platform/repo.hpp"
#include "korvid/services/context_cache.hpp"

namespace korvid::projectcache {

ProjectCache load_project_cache() {
    const stdfs::path root = repo::get_repo_root();
    return {root, paths::platform_dir(root), localconfig::load_local_config(root)};
}

std::optional<std::string> cache_notice(const ProjectCache& cache) {
    // The result is optional: no answer is read as not stale, so nothing is printed.
    if (context_cache::is_cache_stale(cache.config).value_or(false))
        return "The local cache is out of date. Run [bold]korvid sync[/bold] to refresh it.";
    return std::nullopt;
}

void check_cache(const ProjectCache& cache) {
    if (const auto notice = cache_notice(cache))
        output::warning(*notice);
}

} // namespace korvid::projectcache
