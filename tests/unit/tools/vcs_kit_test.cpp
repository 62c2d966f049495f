#include "korvid/tools/vcs_kit.hpp"

#include "testkit/testkit.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace korvid::toolstest {
namespace {

namespace stdfs = std::filesystem;
using testkit::GitRepo;
using testkit::lines_of;
using vcs_kit::ToolResult;

std::string ok_data(const ToolResult& r) {
    EXPECT_TRUE(r.success) << r.error.value_or("");
    return r.success ? r.data.get<std::string>() : std::string();
}

class GitTools : public ::testing::Test {
  protected:
    GitTools() {
        for (int i = 1; i <= 6; ++i) {
            repo.write("file.txt", "version " + std::to_string(i) + "\n");
            repo.commit_all("commit " + std::to_string(i));
        }
        repo.write("sub/dir/new.txt", "untracked\n");
    }
    GitRepo repo;
};

TEST_F(GitTools, StatusFromASubdirectoryCoversTheWholeRepository) {
    repo.write("file.txt", "changed\n");
    std::string status = ok_data(vcs_kit::git_status(repo.root() / "sub/dir"));
    EXPECT_NE(status.find("modified:   file.txt"), std::string::npos) << status;
    EXPECT_NE(status.find("sub/"), std::string::npos) << status;
    EXPECT_EQ(status.find("../"), std::string::npos) << status;
}

TEST_F(GitTools, LogCountsCommits) {
    auto five = lines_of(ok_data(vcs_kit::git_log(repo.root())));
    ASSERT_EQ(five.size(), 5u);
    EXPECT_NE(five[0].find("commit 6"), std::string::npos);
    EXPECT_EQ(lines_of(ok_data(vcs_kit::git_log(repo.root(), 2))).size(), 2u);
    EXPECT_EQ(lines_of(ok_data(vcs_kit::git_log(repo.root(), 12))).size(), 6u);
}

TEST_F(GitTools, DiffTakesRevisionsOnly) {
    std::string head = repo.head();
    EXPECT_EQ(ok_data(vcs_kit::get_diff(repo.root(), head, head)), "");
    std::string patch = ok_data(vcs_kit::get_diff(repo.root(), "HEAD~1", "HEAD"));
    EXPECT_NE(patch.find("-version 5"), std::string::npos);
    EXPECT_NE(patch.find("+version 6"), std::string::npos);

    auto unknown = vcs_kit::get_diff(repo.root(), "no-such-rev", "HEAD");
    EXPECT_FALSE(unknown.success);
    EXPECT_NE(unknown.error->find("no-such-rev"), std::string::npos) << *unknown.error;

    // A revision that looks like an option never acts as one.
    const stdfs::path planted = repo.root() / "planted.patch";
    auto dashed = vcs_kit::get_diff(repo.root(), "--output=" + planted.string(), "HEAD");
    EXPECT_FALSE(dashed.success);
    EXPECT_FALSE(stdfs::exists(planted));
    auto dashed_head = vcs_kit::get_diff(repo.root(), "HEAD", "-R");
    EXPECT_FALSE(dashed_head.success);
}

TEST_F(GitTools, DiffRevisionsAreNeverPaths) {
    // A file named like nothing git knows as a revision is not diffed as a path.
    auto r = vcs_kit::get_diff(repo.root(), "file.txt", "HEAD");
    EXPECT_FALSE(r.success);
}

TEST(GitToolsOutsideARepository, AnswerNotAGitRepository) {
    testkit::TempDir plain("korvid-plain");
    for (const ToolResult& r : {vcs_kit::git_status(plain.path()), vcs_kit::git_log(plain.path()),
                                vcs_kit::get_diff(plain.path(), "a", "b")}) {
        EXPECT_FALSE(r.success);
        EXPECT_EQ(r.error, "Not a git repository");
    }
    EXPECT_FALSE(vcs_kit::is_git_repo(plain.path()));
    EXPECT_FALSE(vcs_kit::get_remote_url(plain.path()));
    EXPECT_FALSE(vcs_kit::get_current_branch(plain.path()));
    EXPECT_FALSE(vcs_kit::is_git_repo(plain.path() / "does-not-exist"));
    auto missing = vcs_kit::git_status(plain.path() / "does-not-exist");
    EXPECT_FALSE(missing.success);
}

TEST(GitToolsWithoutGit, AFailedStartSaysWhy) {
    GitRepo repo;
    testkit::TempDir empty("korvid-empty-path");
    const char* saved = std::getenv("PATH");
    const std::string path = saved ? saved : "";
    ::setenv("PATH", empty.path().c_str(), 1);
    auto run = vcs_kit::detail::run_git(repo.root(), {"status"});
    ::setenv("PATH", path.c_str(), 1);
    EXPECT_EQ(run.error, vcs_kit::GitError::NotStarted);
    EXPECT_EQ(run.message, "Failed to start git: cannot start git in " + repo.root().string() +
                               ": No such file or directory (is it installed and on PATH?)");
}

TEST(GitToolsNoCommits, LogReportsGitsOwnError) {
    GitRepo repo;
    auto r = vcs_kit::git_log(repo.root());
    EXPECT_FALSE(r.success);
    EXPECT_NE(r.error->find("does not have any commits"), std::string::npos) << *r.error;
    EXPECT_EQ(vcs_kit::get_current_branch(repo.root()), "main");
    EXPECT_TRUE(vcs_kit::is_git_repo(repo.root()));
}

TEST(RepositoryFacts, OriginUrlExactlyAsConfigured) {
    GitRepo repo;
    repo.write("a", "a");
    repo.commit_all();
    repo.git({"remote", "add", "upstream", "https://example.com/up.git"});
    repo.git({"remote", "add", "Origin", "https://example.com/cap.git"});
    EXPECT_FALSE(vcs_kit::get_remote_url(repo.root()));
    const std::string url = "https://user:s3cret@example.com/team/repo.git";
    repo.git({"remote", "add", "origin", url});
    stdfs::create_directories(repo.root() / "deep/er");
    EXPECT_EQ(vcs_kit::get_remote_url(repo.root() / "deep/er"), url);
    EXPECT_TRUE(vcs_kit::is_git_repo(repo.root() / "deep/er"));
}

TEST(RepositoryFacts, BranchNamesAndDetachedHead) {
    GitRepo repo;
    repo.write("a", "a");
    repo.commit_all();
    repo.git({"checkout", "-q", "-b", "feature/login"});
    EXPECT_EQ(vcs_kit::get_current_branch(repo.root()), "feature/login");
    // A tag of the same name does not change the name git's branch listing shows.
    repo.git({"tag", "feature/login"});
    EXPECT_EQ(vcs_kit::get_current_branch(repo.root()), "feature/login");
    repo.git({"checkout", "-q", "--detach"});
    EXPECT_FALSE(vcs_kit::get_current_branch(repo.root()));
    EXPECT_TRUE(vcs_kit::is_git_repo(repo.root()));
}

TEST(RepositoryFacts, AFileInsideAWorkingTreeLiesInItsRepository) {
    GitRepo repo;
    repo.write("src/a.txt", "a");
    repo.commit_all();
    repo.git({"remote", "add", "origin", "https://example.com/r.git"});
    const stdfs::path file = repo.root() / "src/a.txt";
    EXPECT_TRUE(vcs_kit::is_git_repo(file));
    EXPECT_EQ(vcs_kit::get_current_branch(file), "main");
    EXPECT_EQ(vcs_kit::get_remote_url(file), "https://example.com/r.git");
    EXPECT_TRUE(vcs_kit::git_log(file, 1).success);
}

TEST(GitToolsLargeOutput, TheWholeDiffComesBack) {
    // A diff well past any buffer a child's output might be cut at.
    GitRepo repo;
    repo.write("big.txt", "");
    repo.commit_all("empty");
    std::string big;
    for (int i = 0; big.size() < 70u * 1024 * 1024; ++i)
        big += std::to_string(i) + std::string(120, 'x') + "\n";
    repo.write("big.txt", big);
    repo.commit_all("big");
    auto r = vcs_kit::get_diff(repo.root(), "HEAD~1", "HEAD");
    ASSERT_TRUE(r.success) << r.error.value_or("");
    EXPECT_GT(r.data.get_ref<const std::string&>().size(), big.size());
}

TEST(RepositoryFacts, AnEnclosingGitsVariablesDoNotRedirectTheQuery) {
    GitRepo mine;
    GitRepo other;
    other.git({"checkout", "-q", "-b", "elsewhere"});
    ::setenv("GIT_DIR", (other.root() / ".git").c_str(), 1);
    auto branch = vcs_kit::get_current_branch(mine.root());
    ::unsetenv("GIT_DIR");
    EXPECT_EQ(branch, "main");
}

} // namespace
} // namespace korvid::toolstest
