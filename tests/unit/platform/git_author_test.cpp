/*
 * Asks for the author identity of a fresh repository in three states: as configured, with an
 * environment variable over it, and with its own settings removed.
 */
#include "korvid/platform/git_author.hpp"

#include "platform_fixture.hpp"

namespace korvid::git_author {
namespace {

namespace stdfs = std::filesystem;

using platform_test::PlatformTest;

using GitAuthorTest = PlatformTest;

TEST_F(GitAuthorTest, ReadsTheRepositoryIdentity) {
    testkit::GitRepo repo;
    EXPECT_EQ(detect_git_author(repo.root()),
              json::Json({{"git_author_name", "Test Author"},
                          {"git_author_email", "author@example.com"}}));
}

TEST_F(GitAuthorTest, EnvironmentOverridesAsItDoesForCommits) {
    testkit::GitRepo repo;
    // Just the name is set, so the e-mail must still come from the repository: each field is
    // settled by itself.
    env_.set("GIT_AUTHOR_NAME", "Someone Else");
    const auto author = detect_git_author(repo.root());
    EXPECT_EQ(author["git_author_name"], "Someone Else");
    EXPECT_EQ(author["git_author_email"], "author@example.com");
}

TEST_F(GitAuthorTest, NobodyKnownIsTheEmptyMapping) {
    testkit::GitRepo repo;
    repo.git({"config", "--unset", "user.name"});
    repo.git({"config", "--unset", "user.email"});
    // An empty object, not null and not keys holding empty strings.
    EXPECT_EQ(detect_git_author(repo.root()), json::Json::object());
}

} // namespace
} // namespace korvid::git_author
