#pragma once
// This checkout's set-up as korvid keeps it under the git folder, in the folder of the work
// tree's own (`<git dir>/korvid/work-trees/tree-<n>/set-up.json`, `platform/git_folder`), where
// neither a clone nor a checkout nor a pull writes, nor the set-up of another work tree beside the
// same git folder: when korvid was set up here, and the commits HEAD and every ref pointed at
// then. The catch-up walks nothing older, nor anything those commits' history holds, whatever its
// dates say. The file counts only while it names this work tree, bound to it as the notes of the
// files korvid changes are (its folder, device, inode and birth time): one a git template copied
// there, or one of another checkout, decides nothing. An earlier release kept it in
// `<git dir>/korvid/set-up.json`: read there for the work tree it names, and moved as it is into
// that work tree's folder by the next set-up there.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace korvid::commit_record {

namespace stdfs = std::filesystem;

// Keeps this checkout's set-up unless one bound to this work tree is kept already: the time now
// and the commits HEAD and every ref point at. A repository set up before korvid kept its set-up
// here keeps the time its configuration holds (one git does not track, older than this set-up's
// own writing of it) and no commits: the commits its refs hold now may have been made since.
// Nothing outside a git repository. Never throws.
void keep_set_up(const stdfs::path& repo_root) noexcept;

namespace detail {

// The set-up kept for this work tree: its time in whole seconds since the epoch, and the commits
// the refs held then (absent for a set-up kept by an upgrade, which knows none).
struct SetUp {
    double at = 0;
    std::optional<std::vector<std::string>> tips;
};

// The set-up kept for this work tree; absent when none is, or the file does not name this work
// tree, or does not read as korvid writes it.
[[nodiscard]] std::optional<SetUp> kept_set_up(const stdfs::path& repo_root);

} // namespace detail

} // namespace korvid::commit_record
