#pragma once
// The repository's layout as a plain-text tree, one entry per line with ASCII connectors, for
// the analysis agent to see before its first tool call. Entries are left out by name (regular
// expressions anchored at a name's start), by the root's ".gitignore" and ".korvidignore" (read
// as the tool executor reads them; directories offered with a trailing "/"), and by the
// executor's deny table: what no tool may read is not shown.

#include "korvid/platform/ignore_match/ignore_match.hpp"
#include "korvid/support/regex.hpp"

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvid::repo_tree {

// Names skipped at every level, files and directories alike (case-sensitive).
inline constexpr std::array<std::string_view, 36> DEFAULT_IGNORE_PATTERNS = {"^node_modules$",
                                                                             "^__pycache__$",
                                                                             "^venv$",
                                                                             "^env$",
                                                                             "^dist$",
                                                                             "^build$",
                                                                             "^target$",
                                                                             "^out$",
                                                                             "^output$",
                                                                             "^coverage$",
                                                                             "^bower_components$",
                                                                             "^vendor$",
                                                                             "^tmp$",
                                                                             "^temp$",
                                                                             "^logs$",
                                                                             "^log$",
                                                                             "^\\.git$",
                                                                             "^\\.svn$",
                                                                             "^\\.hg$",
                                                                             "^\\.DS_Store$",
                                                                             "^\\.env$",
                                                                             "^\\.env\\..+$",
                                                                             "^\\.venv$",
                                                                             "^\\.idea$",
                                                                             "^\\.vscode$",
                                                                             "^\\.next$",
                                                                             "^\\.nuxt$",
                                                                             "^\\.cache$",
                                                                             "^\\.coverage$",
                                                                             "^\\.pytest_cache$",
                                                                             "^\\.mypy_cache$",
                                                                             "^\\.ruff_cache$",
                                                                             "^\\.tox$",
                                                                             "^\\.eggs$",
                                                                             "^\\.yarn$",
                                                                             "^\\.pnp$"};

// The tree of `root_dir` (made absolute, links resolved; it need not exist): the root's name
// and "/", then the contents of every directory whose depth is below `max_depth`, sorted by
// code point. `ignore_patterns` replaces the defaults; a pattern that does not compile throws
// ValueError before anything is read.
[[nodiscard]] std::string generate_directory_tree(
    const std::filesystem::path& root_dir, int max_depth = 5,
    const std::optional<std::vector<std::string>>& ignore_patterns = std::nullopt);

namespace detail {
// Whether one of the patterns matches at the start of the name.
[[nodiscard]] bool should_ignore(std::string_view name, const std::vector<regex::Regex>& compiled);
} // namespace detail

} // namespace korvid::repo_tree
