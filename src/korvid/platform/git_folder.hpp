#pragma once
// What korvid keeps under a repository's git folder, `<git dir>/korvid/`, where neither a
// checkout nor a pull writes: the one place that knows where that folder lies and how it is
// checked, which every module keeping a file there asks. korvid makes every folder there (0700):
// a link, or anything but a folder, at the place of `korvid/` or of a folder below it is never
// followed, and nothing is read or written through it.
//
// Several work trees can share one git folder (`git clone --separate-git-dir` and a copy of its
// work tree). What belongs to one of them lies in a folder of that work tree's own, bound to it
// by its work-tree file (`platform/bound_folder`): the notes of its unrecorded commits, the
// originals of its agent files, its unsent copies, and what it keeps of itself alone
// (`work-trees/tree-<n>/`: its set-up, the git hooks' mark). What the work trees share (the
// patch digests of commits, the walk's checked commits, the log's kept count, each checked
// against the work tree reading it) lies in `korvid/` itself.

#include "korvid/support/fd.hpp"

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

namespace korvid::git_folder {

namespace stdfs = std::filesystem;

// The folder's name under the git folder.
inline constexpr std::string_view NAME = "korvid";
// The folder of what each work tree keeps of itself alone, one bound folder each.
inline constexpr std::string_view WORK_TREES = "work-trees";

// `<git dir>/korvid/<rel>`, `rel` a folder below it ("unrecorded", "log"; empty for `korvid/`
// itself): absent outside a git repository, or when anything but a folder stands at the place of
// `korvid/` or of a folder of `rel` (a link is not followed). Nothing is made: a folder not there
// yet is given all the same. Never throws.
[[nodiscard]] std::optional<stdfs::path> folder(const stdfs::path& repo_root,
                                                std::string_view rel = {}) noexcept;

// `<git dir>/korvid/<name>`, a file kept there, its folders checked as folder() checks them.
// Never throws.
[[nodiscard]] std::optional<stdfs::path> file(const stdfs::path& repo_root,
                                              std::string_view name) noexcept;

// folder() opened, made on the way (0700) when `make` says so; invalid when it is absent, or not
// there and not made.
[[nodiscard]] fd::UniqueFd open(const stdfs::path& repo_root, std::string_view rel, bool make);

// This work tree's own folder under `<git dir>/korvid/<rel>/` (`tree-<n>`, as bound_folder
// binds one), made with `make`; absent where there is none, or it cannot be had.
[[nodiscard]] std::optional<stdfs::path> own_folder(const stdfs::path& repo_root,
                                                    std::string_view rel, bool make);

// `<git dir>/korvid/work-trees/tree-<n>/<name>`, a file this work tree keeps of itself alone;
// its folder made with `make`. Absent as own_folder is.
[[nodiscard]] std::optional<stdfs::path> own_file(const stdfs::path& repo_root,
                                                  std::string_view name, bool make);

// What under `<git dir>/korvid/` is this work tree's alone: every folder one level below a
// folder of `korvid/` whose work-tree file names this work tree, and every file of `korvid/`
// itself that is a mapping naming it (a set-up kept by an earlier release). Never throws.
[[nodiscard]] std::vector<stdfs::path> own_entries(const stdfs::path& repo_root) noexcept;

// Whether the folder `dir`, one of a work tree's own under a folder of `korvid/`, is another
// work tree's that still stands where its work-tree file names it, beside this git folder: what
// lies there is that work tree's, not this one's. Never throws.
[[nodiscard]] bool of_another_work_tree(const stdfs::path& repo_root, int dir) noexcept;

// The other work trees of this git folder that korvid keeps folders for and that still stand
// where their work-tree file names them (the same folder, device, inode and birth time, and the
// same git folder), each once, resolved. Never throws.
[[nodiscard]] std::vector<stdfs::path> other_work_trees(const stdfs::path& repo_root) noexcept;

} // namespace korvid::git_folder
