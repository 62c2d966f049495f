/*
 * Guards commands that need the synced cache by finding the repository, checking its platform
 * directory for at least one cache file, and returning the paths together with the configuration.
 */
#include "korvid/cmdsupport/synced_cache.hpp"

#include "korvid/platform/clihost.hpp"
#include "korvid/platform/localconfig.hpp"
#include "korvid/platform/paths.hpp"
#include "korvid/platform/repo.hpp"

#include <array>
#include <string_view>

namespace korvid::synced_cache {

namespace {

// The files a sync leaves in the cache directory; any one of them means a sync has run.
constexpr std::array<std::string_view, 5> CACHE_FILES = {"korvidstate.yaml", "korvidmap.yaml",
                                                         "korvidrules.yaml", "architecture.txt",
                                                         "system-context.md"};

bool holds_cache_file(const std::filesystem::path& dir) {
    for (const auto name : CACHE_FILES) {
        // The error_code form keeps an unreadable or missing path from throwing; it counts as no
        // file, and the next name is tried.
        std::error_code ec;
        if (std::filesystem::is_regular_file(dir / name, ec))
            return true;
    }
    return false;
}

} // namespace

SyncedCache require_synced_cache() {
    const std::filesystem::path root = repo::get_repo_root();
    std::filesystem::path cache_dir = paths::platform_dir(root);
    // Checked before the configuration is loaded, so a repository without a cache gets the advice
    // to sync whatever its configuration holds.
    if (!holds_cache_file(cache_dir))
        throw clihost::CommandError("No local context cache: run korvid sync first.");
    return {root, std::move(cache_dir), localconfig::load_local_config(root)};
}

} // namespace korvid::synced_cache
