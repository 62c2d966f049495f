#pragma once
// The tool executor of a bootstrap session: the hosted service's analysis agent reads, lists
// and searches the repository and writes the project's state files through it, one tool call
// at a time. Every call is answered with one text, failures included; the texts match those
// of the service's own file tools, so the agent meets the same messages and hints on either
// side.
//
// Every path is confined to the repository root (links followed). Beyond the repository's
// ignore files, one deny table keeps secrets on this machine: no tool reads, lists or finds a
// path with a `.git`, `.ssh`, `.gnupg` or `.aws` component, an environment file (`.env`,
// `.env.*`), a private key or keystore (`id_rsa`, `*.pem`, `*.key`, ...) or a credentials
// file (`.netrc`, `.git-credentials`, ...), compared without regard to case, neither by the
// path it is asked for nor by where that path leads.

#include "korvid/platform/ignore_match/ignore_match.hpp"
#include "korvid/support/errors.hpp"
#include "korvid/support/json/json.hpp"

#include <array>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace korvid::tool_executor {

using json::Json;

// Sizes in bytes (decimal: five million, not 5 MiB) and lengths in characters.
inline constexpr std::size_t MAX_FILE_BYTES = 5000000;
inline constexpr std::size_t MAX_CHUNKED_FILE_BYTES = 50000000;
inline constexpr long long MAX_CHUNK_LINES = 1000;
inline constexpr std::size_t MAX_WRITE_BYTES = 10000000;
inline constexpr std::size_t MAX_REGEX_LEN = 1000;

// Directory names the listing and search tools never show or enter (exact, case-sensitive).
inline constexpr std::array<std::string_view, 34> ALWAYS_PRUNE_DIRS = {".git",
                                                                       ".svn",
                                                                       ".hg",
                                                                       ".pytest_cache",
                                                                       "node_modules",
                                                                       "__pycache__",
                                                                       ".venv",
                                                                       "venv",
                                                                       "env",
                                                                       ".mypy_cache",
                                                                       ".ruff_cache",
                                                                       ".tox",
                                                                       ".eggs",
                                                                       ".cache",
                                                                       ".coverage",
                                                                       ".idea",
                                                                       ".vscode",
                                                                       ".next",
                                                                       ".nuxt",
                                                                       ".yarn",
                                                                       ".pnp",
                                                                       "htmlcov",
                                                                       "coverage",
                                                                       "dist",
                                                                       "build",
                                                                       "target",
                                                                       "out",
                                                                       "output",
                                                                       "bower_components",
                                                                       "vendor",
                                                                       "tmp",
                                                                       "temp",
                                                                       "logs",
                                                                       "log"};

// Whether one path component is in the deny table (see the file comment).
[[nodiscard]] bool is_denied_name(std::string_view name);

// Whether any component of a "/"-separated path is in the deny table.
[[nodiscard]] bool is_denied_path(std::string_view path);

// True when a zero byte sits among the first `sample_size` bytes, and also when the file
// cannot be opened or read or is not a regular file: what cannot be sampled counts as binary.
[[nodiscard]] bool is_binary(const std::filesystem::path& path, std::size_t sample_size = 8192);

// Code points divided by four, rounded down.
[[nodiscard]] std::size_t count_tokens_estimate(std::string_view text);

// The repository's ".gitignore" then ".korvidignore" (root only, strict UTF-8: a file that
// cannot be read or decoded contributes nothing) as one matcher; absent when there are no
// lines or one of them is not a usable pattern.
[[nodiscard]] std::optional<ignore_match::Matcher>
load_ignore_spec(const std::filesystem::path& repo_root);

class BootstrapToolExecutor {
  public:
    // Resolves the root (made absolute, links followed, as far as it exists) and creates its
    // platform directory. Throws std::filesystem::filesystem_error when that cannot be made.
    // A platform directory that resolves outside the root (a committed `.korvid` link) is
    // neither created nor ever written: the state writers answer with an error instead.
    explicit BootstrapToolExecutor(const std::filesystem::path& repo_root);

    [[nodiscard]] const std::filesystem::path& repo_root() const noexcept { return repo_root_; }
    [[nodiscard]] const std::filesystem::path& cache_dir() const noexcept { return cache_dir_; }

    // Runs the named tool with the call's arguments and answers with its text, whatever
    // happens: "Unknown tool: ", "Missing required argument ", "Tool '<name>' failed: ".
    [[nodiscard]] std::string execute_tool(std::string_view name, const Json& args) const;

    // The tools. Arguments are JSON values as the agent sent them; a value of the wrong kind
    // gets the tool's failure text or throws for execute_tool to answer.
    [[nodiscard]] std::string read_file(const Json& file_path) const;
    [[nodiscard]] std::string read_file_chunked(const Json& file_path, const Json& start_line,
                                                const Json& max_lines) const;
    [[nodiscard]] std::string list_directory(const Json& directory_path) const;
    [[nodiscard]] std::string search_files(const Json& pattern, const Json& max_results) const;
    [[nodiscard]] std::string grep_search(const Json& pattern, const Json& file_pattern,
                                          const Json& max_results) const;
    [[nodiscard]] std::string write_state(const Json& content) const;
    [[nodiscard]] std::string write_map(const Json& content) const;
    [[nodiscard]] std::string write_rules(const Json& content) const;

    // The path confined to the root: a leading repository-folder name is taken off when only
    // the path without it exists; "." is the root. Throws ValueError "Path traversal
    // rejected: <path>" for a path that leads out (links followed).
    [[nodiscard]] std::filesystem::path resolve_path(std::string_view relative_path) const;
    // The repository's ignore files decide (false without them).
    [[nodiscard]] bool is_ignored(std::string_view rel_path) const;
    [[nodiscard]] static bool should_prune_dir(std::string_view dirname);

  private:
    // The reading tools' common road: confinement, the gate and the confined open; `answer`
    // reads the open file and builds the result. Every failure becomes the tool's text.
    using TextAnswer = std::function<std::string(const std::string& shown_path, int file)>;
    [[nodiscard]] std::string read_text(const Json& file_path, bool chunked,
                                        const TextAnswer& answer) const;
    [[nodiscard]] std::string write_cache_file(std::string_view filename,
                                               const Json& content) const;
    // The path of a resolved location relative to the root, "/"-separated; empty for the root.
    [[nodiscard]] std::string relative(const std::filesystem::path& resolved) const;
    // A path inside the root that the deny table or the ignore files keep from the agent.
    [[nodiscard]] bool excluded(std::string_view given,
                                const std::filesystem::path& resolved) const;

    std::filesystem::path repo_root_;
    std::string root_basename_;
    std::string repo_prefix_; // the root's text and "/"
    std::filesystem::path cache_dir_;
    bool cache_dir_inside_ = true;
    std::optional<ignore_match::Matcher> ignore_spec_;

    friend struct Walk;
};

// The platform directory leads out of the repository: nothing is written there.
class PlatformDirOutsideError : public RuntimeFailure {
  public:
    using RuntimeFailure::RuntimeFailure;
};

// A tool call's argument of the wrong kind; the tool answers with the message.
class ToolArgumentError : public RuntimeFailure {
  public:
    using RuntimeFailure::RuntimeFailure;
};

namespace detail {
// File bytes as the tools read text: UTF-8 with each invalid sequence replaced by U+FFFD, and
// CR LF and lone CR read as LF.
[[nodiscard]] std::string decode_text(std::string_view bytes);
} // namespace detail

} // namespace korvid::tool_executor
