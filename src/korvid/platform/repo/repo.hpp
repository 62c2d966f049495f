#pragma once
// Finding the git repository that holds the current directory. Runs on every hook, so it
// walks the directories upward instead of starting git.

#include <filesystem>
#include <optional>

namespace korvid::repo {

// The root of the work tree that holds the current directory (the nearest directory upward
// with a `.git` directory or a `.git` file of a linked work tree or submodule), or absent.
[[nodiscard]] std::optional<std::filesystem::path> find_repo_root();
[[nodiscard]] std::optional<std::filesystem::path>
find_repo_root(const std::filesystem::path& start);

// The repository directory of the work tree that holds `start`: its `.git` directory, or the
// directory that its `.git` file names (a linked work tree or submodule); absent outside one.
[[nodiscard]] std::optional<std::filesystem::path> find_git_dir(const std::filesystem::path& start);

// find_repo_root() for commands that need a repository; throws NotARepositoryError
// (repo/error.hpp), which the command-line host reports as one error line with exit 1.
[[nodiscard]] std::filesystem::path get_repo_root();

} // namespace korvid::repo
