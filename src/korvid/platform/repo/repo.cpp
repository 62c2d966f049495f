/*
 * Looks for a git work tree by testing a directory and then each of its parents for a `.git`
 * entry. The overloads of find_repo_root share one upward walk, and get_repo_root turns its empty
 * result into an exception. find_git_dir starts from the root found and, when `.git` is a file,
 * follows the path written in it. File system errors met on the way come back as "not found".
 */
#include "korvid/platform/repo/repo.hpp"

#include "korvid/platform/repo/error.hpp"

#include "korvid/support/fs/fs.hpp"

#include <string_view>
#include <system_error>

namespace korvid::repo {

namespace {

namespace stdfs = std::filesystem;

// A `.git` entry that makes its parent a work tree root: a repository directory (it has
// HEAD), or the one-line file "gitdir: <path>" of a linked work tree or submodule.
bool is_git_marker(const stdfs::path& dot_git) {
    std::error_code ec;
    const auto status = stdfs::status(dot_git, ec);
    if (ec)
        return false;
    if (stdfs::is_directory(status))
        return fs::present(dot_git / "HEAD");
    if (!stdfs::is_regular_file(status))
        return false;
    const auto text = fs::read_file(dot_git, 4096);
    return text && std::string_view(*text).substr(0, 7) == "gitdir:";
}

} // namespace

std::optional<stdfs::path> find_repo_root(const stdfs::path& start) {
    std::error_code ec;
    stdfs::path dir = stdfs::absolute(start, ec).lexically_normal();
    if (ec)
        return std::nullopt;
    // A trailing slash leaves an empty last component: "/a/b/" becomes "/a/b" here, so the walk
    // doesn't test the same directory twice.
    if (!dir.has_filename() && dir != dir.root_path())
        dir = dir.parent_path();
    while (true) {
        if (is_git_marker(dir / ".git"))
            return dir;
        // The parent of "/" is "/" itself, so without this stop the loop would never end outside a
        // repository.
        if (dir == dir.root_path() || !dir.has_parent_path())
            return std::nullopt;
        dir = dir.parent_path();
    }
}

std::optional<stdfs::path> find_git_dir(const stdfs::path& start) {
    const auto root = find_repo_root(start);
    if (!root)
        return std::nullopt;
    const auto dot_git = *root / ".git";
    std::error_code ec;
    if (stdfs::is_directory(dot_git, ec))
        return dot_git;
    // Read again: the file may have changed since the root was found.
    const auto text = fs::read_file(dot_git, 4096);
    if (!text || std::string_view(*text).substr(0, 7) != "gitdir:")
        return std::nullopt;
    std::string_view named = std::string_view(*text).substr(7);
    while (!named.empty() && (named.front() == ' ' || named.front() == '\t'))
        named.remove_prefix(1);
    while (!named.empty() && (named.back() == '\n' || named.back() == '\r'))
        named.remove_suffix(1);
    if (named.empty())
        return std::nullopt;
    // A relative name counts from the work tree root: "../.git/modules/sub" under "/w/sub" gives
    // "/w/.git/modules/sub". An absolute name replaces the root altogether, as path's "/" operator
    // does.
    return (*root / stdfs::path(named)).lexically_normal();
}

std::optional<stdfs::path> find_repo_root() {
    std::error_code ec;
    const auto cwd = stdfs::current_path(ec);
    if (ec)
        return std::nullopt;
    return find_repo_root(cwd);
}

stdfs::path get_repo_root() {
    if (auto root = find_repo_root())
        return *root;
    throw NotARepositoryError();
}

} // namespace korvid::repo
