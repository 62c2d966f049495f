#pragma once
// The precondition of the commands that read the local context cache: a sync has filled the
// repository's platform directory.

#include "korvid/support/json.hpp"

#include <filesystem>

namespace korvid::synced_cache {

struct SyncedCache {
    std::filesystem::path repo_root;
    std::filesystem::path cache_dir; // the platform directory, which holds the cache files
    json::Json config;               // the repository configuration, a mapping
};

// The repository of the current directory with its cache directory and configuration. When
// the cache directory holds none of the files a sync writes, throws clihost::CommandError
// (one line naming `korvid sync`, exit 1). Throws repo::NotARepositoryError outside a
// repository.
[[nodiscard]] SyncedCache require_synced_cache();

} // namespace korvid::synced_cache
