/*
 * Checks the root lookup against real git repositories and scratch directories, from the top, from
 * below and from outside a work tree. A miss comes back as nullopt from the find form and as an
 * exception from the get form. Called without a path, both start at the current directory, so
 * those tests hold a ScopedCwd while they ask.
 */
#include "korvid/platform/repo/repo.hpp"

#include "korvid/platform/repo/error.hpp"

#include "../platform_fixture.hpp"

namespace korvid::repo {
namespace {

namespace stdfs = std::filesystem;

using platform_test::PlatformTest;
using platform_test::ScopedCwd;

using RepoTest = PlatformTest;

TEST_F(RepoTest, FindsTheRootFromAnyDepth) {
    testkit::GitRepo repo;
    stdfs::create_directories(repo.root() / "a/b/c");
    EXPECT_EQ(find_repo_root(repo.root()), repo.root());
    EXPECT_EQ(find_repo_root(repo.root() / "a/b/c"), repo.root());
    // The trailing slash gives the path an empty last component; the answer must still compare
    // equal to the plain root.
    EXPECT_EQ(find_repo_root(repo.root() / "a/b/c/"), repo.root());
}

TEST_F(RepoTest, NothingOutsideARepository) {
    testkit::TempDir plain;
    EXPECT_EQ(find_repo_root(plain.path()), std::nullopt);
    ScopedCwd cwd(plain.path());
    EXPECT_EQ(find_repo_root(), std::nullopt);
    EXPECT_THROW((void)get_repo_root(), NotARepositoryError);
}

TEST_F(RepoTest, AnswersGitsOwnTopLevelFromTheCurrentDirectory) {
    testkit::GitRepo repo;
    stdfs::create_directories(repo.root() / "src/deep");
    ScopedCwd cwd(repo.root() / "src/deep");
    const auto toplevel = testkit::must_run({"git", "rev-parse", "--show-toplevel"});
    // Git ends its answer with a newline, which has to be cut off before it can compare equal as a
    // path.
    EXPECT_EQ(get_repo_root(), stdfs::path(toplevel.substr(0, toplevel.find('\n'))));
}

// A linked work tree and a submodule have a `.git` file; their own root is the answer.
TEST_F(RepoTest, LinkedWorkTreeIsItsOwnRoot) {
    testkit::GitRepo repo;
    repo.write("f.txt", "x");
    // The linked work tree checks out HEAD, so a commit has to exist first.
    repo.commit_all();
    testkit::TempDir outside;
    const auto tree = outside.path() / "wt";
    repo.git({"worktree", "add", "-q", tree.string()});
    stdfs::create_directories(tree / "sub");
    EXPECT_EQ(find_repo_root(tree / "sub"), tree);
}

TEST_F(RepoTest, AStrayGitEntryDoesNotMakeARoot) {
    testkit::GitRepo repo;
    stdfs::create_directories(repo.root() / "vendor/.git"); // no HEAD inside
    testkit::write_file(repo.root() / "other/.git", "not a gitdir line\n");
    // Both lookups must pass over the nearer `.git` entry and carry on to the parent.
    EXPECT_EQ(find_repo_root(repo.root() / "vendor"), repo.root());
    EXPECT_EQ(find_repo_root(repo.root() / "other"), repo.root());
}

} // namespace
} // namespace korvid::repo
