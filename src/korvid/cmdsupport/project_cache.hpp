#pragma once
// Where a command finds the repository's local context cache, the precondition of the
// commands that read nothing but that cache (a sync has filled it), and the one warning a
// command gives about the cache before showing from it: that the last sync is older than the
// cache's allowed age.

#include "korvid/platform/local_config.hpp"

#include <filesystem>
#include <optional>
#include <string>

namespace korvid::project_cache {

namespace stdfs = std::filesystem;

struct ProjectCache {
    stdfs::path repo_root;
    stdfs::path cache_dir;           // the platform directory, which holds the cache files
    local_config::RepoConfig config; // the repository configuration
};

// The repository of the current directory, its cache directory and its configuration.
// Throws repo::NotARepositoryError outside a repository.
[[nodiscard]] ProjectCache load_project_cache();

// load_project_cache for a command that reads nothing but the cache: when the cache directory
// holds none of the files a sync writes, throws cli_host::CommandError (one line naming
// `korvid sync`, exit 1) before the configuration is read.
[[nodiscard]] ProjectCache require_synced_cache();

// The warning (console mark-up) for a cache whose last sync is older than its allowed age;
// absent when the cache is fresh or was never stamped by a sync.
[[nodiscard]] std::optional<std::string> cache_notice(const ProjectCache& cache);

// Prints cache_notice as a warning line, when there is one.
void check_cache(const ProjectCache& cache);

} // namespace korvid::project_cache
