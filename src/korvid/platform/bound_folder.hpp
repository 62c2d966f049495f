#pragma once
// A folder of one work tree's own among the folders korvid keeps under the git folder
// (`<parent>/tree-<n>/`, 0700): the folder is the work tree's only through the file korvid
// wrote first in it (`work-tree.json`), naming the work tree's resolved folder and that folder's
// device, inode and birth time. What a git template copies there names another folder, and no
// template knows the inode and birth time of the work tree it is copied beside. A work tree moved
// elsewhere keeps its folder (its inode is the same, and the file is rewritten to name where it
// lies now); one copied elsewhere finds none, and makes its own. Only a regular file is that
// file, and no link at the place of a folder or of it is followed.

#include "korvid/support/fd.hpp"
#include "korvid/support/json/json.hpp"

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace korvid::bound_folder {

namespace stdfs = std::filesystem;

// The work tree as its folder's work-tree file names it.
struct WorkTree {
    std::string folder; // resolved
    std::string inode;  // the folder's device and inode
    std::string born;   // its birth time, where the file system keeps one: a reused inode differs
};

// The work tree whose resolved folder is `root`; absent when no folder stands there.
[[nodiscard]] std::optional<WorkTree> work_tree_of(const stdfs::path& root);

// The fields a work-tree file names `tree` by: its folder, inode and birth time.
[[nodiscard]] json::Json work_tree_fields(const WorkTree& tree);

// Whether `doc`, a mapping holding work_tree_fields (and whatever else), names the work tree
// `here` is: its inode and birth time, whatever folder it names (a work tree moved since is the
// same one); without a birth time, its folder and inode both.
[[nodiscard]] bool names(const json::Json& doc, const WorkTree& here);

// The folder `name` under `dir`, made private first when `make` says so; invalid when a link
// or anything but a folder stands there.
[[nodiscard]] fd::UniqueFd open_folder(int dir, const char* name, bool make);

// The regular file `name` under `dir`, opened without following a link at its place and
// without waiting on a FIFO; invalid for anything else.
[[nodiscard]] fd::UniqueFd open_regular(int dir, const char* name);

// The bytes of the regular file `name` under `dir`, at most `max_bytes`; absent for anything
// else.
[[nodiscard]] std::optional<std::string> read_regular(int dir, const char* name,
                                                      std::size_t max_bytes = SIZE_MAX);

// `name` made under `dir` (0600) with `content`, only where nothing stands yet; a file half
// written goes again.
bool create_at(int dir, const char* name, std::string_view content);

// The folder of `tree` among the folders under `parent`: the one whose work-tree file names it
// as it is now, else one that names its inode, for a work tree moved since (that file is
// rewritten to name it as it is now). With `make`, made with its work-tree file under the lock
// of `parent` when there is none. Invalid when there is none, or it cannot be made.
[[nodiscard]] fd::UniqueFd tree_folder(int parent, const WorkTree& tree, bool make);

// tree_folder, and the folder's name under `parent`.
struct Named {
    fd::UniqueFd folder;
    std::string name;
};
[[nodiscard]] Named named_tree_folder(int parent, const WorkTree& tree, bool make);

// The work-tree file of the folder `dir` as a mapping; absent when there is none, or it is no
// regular file or no JSON object.
[[nodiscard]] std::optional<json::Json> work_tree_file(int dir);

} // namespace korvid::bound_folder
