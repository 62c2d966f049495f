#pragma once
// The agent tool `grep`: a regular-expression search over the text files of one file or
// directory tree, confined to the repository root, answering with match lines
// "path:line:text". Patterns come from outside: matching runs under the regex limits, and a
// line on which a limit is hit counts as no match.

#include "korvid/tools/tool_result.hpp"

#include <dirent.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvid::grep_kit {

using tool_result::ToolResult;

// A larger file is never read; a file of exactly this size is searched.
inline constexpr std::size_t MAX_FILE_SIZE = 1048576;

// Directory names a tree search passes over ("*.egg-info" covers every name ending so).
inline constexpr std::array<std::string_view, 16> SKIP_DIRS = {
    ".git", ".hg",   ".svn",  "node_modules",  "__pycache__", ".venv",
    "venv", ".env",  ".tox",  ".pytest_cache", ".mypy_cache", ".ruff_cache",
    "dist", "build", ".eggs", "*.egg-info"};

// One name in a directory and its kind as the listing gave it (d_type).
struct Entry {
    std::string name;
    unsigned char type;
};

// The entries of an open directory stream, read to its end in the order the file system lists
// them, without "." and ".."; absent when a read of the stream fails (a part of a listing is
// no listing). A kind the listing does not give is looked up without following links; it stays
// DT_UNKNOWN when that look fails or finds neither a file, a directory nor a link.
[[nodiscard]] std::optional<std::vector<Entry>> read_entries(DIR* dir);

// Searches `path` (a file or a directory, relative to the root or absolute inside it) for
// lines on which `pattern` matches anywhere. data is the list of match lines in the order
// found, at most max_results of them (a single file may give one when max_results <= 0).
[[nodiscard]] ToolResult grep(std::string_view pattern, const std::filesystem::path& repo_root,
                              std::string_view path = ".", std::int64_t max_results = 100);

namespace detail {

// read_entries for a directory descriptor, which stays open (the stream reads through a copy);
// none when the directory cannot be listed, which the search passes over.
[[nodiscard]] std::vector<Entry> list_entries(int dirfd);

// True for a directory name the tree search passes over: a leading dot or a SKIP_DIRS name.
[[nodiscard]] bool should_skip_dir(std::string_view dir_name);

// Lines on which the pattern may hit its backtracking limit before the whole search gives up
// (returning what it found, with a note in error), so that no pattern can hold the process
// for long over a large tree.
inline constexpr std::size_t MAX_LIMIT_HITS = 64;

} // namespace detail

} // namespace korvid::grep_kit
