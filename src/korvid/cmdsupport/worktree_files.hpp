#pragma once
// What the working tree of a repository holds that the last commit does not: the changed
// files (untracked ones included), the staged files, each with a one-letter status, and the
// text of the uncommitted or the staged diff. Also the repository-relative form of a path a
// person typed.
//
// git runs through the one runner, in the repository root, without a time limit (a large
// working tree must still get its answer). Names are read in git's NUL-separated form, so a
// name with spaces, tabs, quotes or letters outside ASCII arrives as itself rather than in
// git's quoted form. Before the first commit, uncommitted changes compare against git's empty
// tree, so the files staged for that commit are listed. Nothing here fails on a git failure:
// an empty list, an empty mapping or no text instead.

#include "korvid/support/ord_map.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvid::worktree_files {

namespace stdfs = std::filesystem;

// Path -> "M", "A" or "D", in the order paths were first reported. "A" is added to the index
// or untracked, "D" deleted, "M" everything else git reports (modified, renamed, copied, type
// changed, unmerged).
using StatusMap = ord_map::OrderedMap<std::string>;

// Tracked files that differ from HEAD (staged or not) and untracked files that no ignore rule
// covers: sorted, without duplicates.
[[nodiscard]] std::vector<std::string> get_uncommitted_files(const stdfs::path& repo_root);

// The same files with their status; an untracked file is "A", and a renamed file stands
// under its new path.
[[nodiscard]] StatusMap get_uncommitted_files_with_status(const stdfs::path& repo_root);

// The index against HEAD (against the empty tree before the first commit); untracked files
// are not consulted.
[[nodiscard]] StatusMap get_staged_files_with_status(const stdfs::path& repo_root);

// The patch of tracked files against HEAD, or of the index; CR LF read as LF, trimmed at
// both ends. Absent when there is no difference or git could not run.
[[nodiscard]] std::optional<std::string> get_uncommitted_diff(const stdfs::path& repo_root);
[[nodiscard]] std::optional<std::string> get_staged_diff(const stdfs::path& repo_root);

// The repository-relative, "/"-separated form of a path a person typed: duplicate separators
// and "." dropped, ".." folded, an absolute path below the root made relative to it (the root
// itself is "."); an absolute path elsewhere stays absolute, a relative path that climbs out
// keeps its "..". Purely lexical: nothing is resolved on disk.
[[nodiscard]] std::string normalize_filepath(std::string_view filepath,
                                             const stdfs::path& repo_root);

namespace detail {

// The entries of git's NUL-separated name listing, each decoded as UTF-8 (bytes that are not
// become U+FFFD); empty entries are dropped.
[[nodiscard]] std::vector<std::string> split_names(std::string_view output);

// The status map of `git diff --name-status -z` output.
void add_name_status(StatusMap& statuses, std::string_view output);

} // namespace detail

} // namespace korvid::worktree_files
