#pragma once
// This checkout's set-up as korvid keeps it under the git folder (`<git dir>/korvid/set-up.json`),
// where neither a clone nor a checkout nor a pull writes: when korvid was set up here. The
// catch-up walks nothing older. The file counts only while it names this
// work tree, bound to it as the notes of the files korvid changes are (its folder, device, inode
// and birth time): one a git template copied there, or one of another checkout, decides nothing.

#include <filesystem>
#include <optional>

namespace korvid::commit_record {

namespace stdfs = std::filesystem;

// Keeps this checkout's set-up unless one bound to this work tree is kept already: the time now.
// A repository korvid recorded in before it kept its set-up here keeps the time its
// configuration holds (one git does not track). Nothing outside a git repository. Never throws.
void keep_set_up(const stdfs::path& repo_root) noexcept;

namespace detail {

// The set-up kept for this work tree: its time in whole seconds since the epoch.
struct SetUp {
    double at = 0;
};

// The set-up kept for this work tree; absent when none is, or the file does not name this work
// tree, or does not read as korvid writes it.
[[nodiscard]] std::optional<SetUp> kept_set_up(const stdfs::path& repo_root);

} // namespace detail

} // namespace korvid::commit_record
