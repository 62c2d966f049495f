#pragma once
// git queries over a repository root: the agent tools (status, log, diff) that answer with a
// ToolResult, and the small facts other modules ask for (origin URL, current branch, whether
// a folder lies in a repository), which answer with a plain value. git always runs as an
// argument vector with an explicit working directory and a time limit.

#include "korvid/platform/git_runner.hpp"
#include "korvid/tools/tool_result.hpp"

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvid::vcs_kit {

using tool_result::ToolResult;

// The failures every git query absorbs; the not-a-repository case is told apart.
enum class GitError {
    None,
    NotARepository, // neither the folder nor a parent is a repository
    NoSuchPath,     // the folder does not exist
    NotStarted,     // git could not be found or started
    TimedOut,       // git was killed at the time limit
    CommandFailed,  // git ended with a non-zero status
};
inline constexpr std::array<GitError, 5> ANY_GIT_ERROR = {
    GitError::NotARepository, GitError::NoSuchPath, GitError::NotStarted, GitError::TimedOut,
    GitError::CommandFailed};
// The same set under the name the catches test against.
inline constexpr const auto& ANY_GIT_ERROR_TUPLE = ANY_GIT_ERROR;

inline constexpr double GIT_TIMEOUT_SECONDS = git_runner::GIT_TIMEOUT_SECONDS;

// The working tree's status as git prints it, for the whole repository.
[[nodiscard]] ToolResult git_status(const std::filesystem::path& repo_root);
// The n most recent commits, one line each ("-<n>" "--oneline").
[[nodiscard]] ToolResult git_log(const std::filesystem::path& repo_root, std::int64_t n = 5);
// The patch from base to head; both are always taken as revisions, never as options.
[[nodiscard]] ToolResult get_diff(const std::filesystem::path& repo_root, std::string_view base,
                                  std::string_view head);

// The URL configured for the remote "origin", unchanged (credentials included: the caller
// strips them); absent without such a remote or a repository.
[[nodiscard]] std::optional<std::string> get_remote_url(const std::filesystem::path& repo_root);
// Whether the folder or one of its parents is a repository.
[[nodiscard]] bool is_git_repo(const std::filesystem::path& repo_root);
// The short name of the branch HEAD refers to; absent when HEAD is detached or on failure.
[[nodiscard]] std::optional<std::string> get_current_branch(const std::filesystem::path& repo_root);

namespace detail {

struct GitRun {
    GitError error = GitError::None;
    std::string out;     // stdout, decoded (invalid UTF-8 replaced)
    std::string message; // the failure's text
    [[nodiscard]] bool ok() const noexcept { return error == GitError::None; }
};

// Runs `git <args>` in cwd through the git runner, which lets the folder alone decide the
// repository (an enclosing git's GIT_DIR, GIT_WORK_TREE, ... do not steer it).
[[nodiscard]] GitRun run_git(const std::filesystem::path& cwd,
                             const std::vector<std::string>& args);

struct Repo {
    std::filesystem::path top; // where git commands run: the working tree's top directory
    std::filesystem::path git_dir;
    bool bare = false;
};
struct RepoOpen {
    std::optional<Repo> repo;
    GitError error = GitError::None;
    std::string message;
};

// Opens the repository that holds repo_root (itself or its nearest parent).
[[nodiscard]] RepoOpen get_repo(const std::filesystem::path& repo_root);

} // namespace detail

} // namespace korvid::vcs_kit
