#pragma once
// The global configuration `~/.korvid/config.yaml` is read and written back whole by several
// commands (a sign-in, `setup auth`, the setup wizard, `workspace add`, a project link): each
// does its read and its write under the file's sidecar lock, so that two of them running at
// once never lose each other's keys.

#include "korvid/utils/sidecar_lock.hpp"

#include <filesystem>

namespace korvid::settings_lock {

// The configuration file, its folder made first (0700) so that the sidecar can sit beside it.
[[nodiscard]] std::filesystem::path prepared_config_file();

// Removes what killed writers left of the copy a rewrite keeps of an unreadable file (the
// file's own are the lock's to remove).
void remove_dead_temps_of_copy(const std::filesystem::path& config_file) noexcept;

// Runs block() under the configuration's sidecar lock and returns what it returns. The lock
// fails open, as every sidecar lock does: after the wait the block runs anyway.
template <typename Block> decltype(auto) locked(Block&& block) {
    const std::filesystem::path file = prepared_config_file();
    return sidecar_lock::locked(file, [&](bool held) {
        if (held)
            remove_dead_temps_of_copy(file);
        return std::forward<Block>(block)();
    });
}

} // namespace korvid::settings_lock
