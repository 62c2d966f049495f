#include "korvid/services/commit_record/git.hpp"

#include "scoped_env.hpp"
#include "testkit.hpp"

#include <gtest/gtest.h>

#include <string>

namespace korvid::commit_record {
namespace {

using testkit::GitRepo;

TEST(CommitRecordGit, ValidCommitHashIsFullLowerCaseHex) {
    const std::string sha1(40, 'a');
    const std::string sha256 = std::string(40, '0') + std::string(24, 'f');
    struct Case {
        std::string value;
        bool valid;
    };
    const Case cases[] = {
        {sha1, true},
        {sha256, true},
        {"0123456789abcdef0123456789abcdef01234567", true},
        {std::string(39, 'a'), false},
        {std::string(41, 'a'), false},
        {std::string(63, 'a'), false},
        {std::string(65, 'a'), false},
        {"0123456789ABCDEF0123456789abcdef01234567", false}, // upper case is not git's form
        {"0123456", false},                                  // abbreviated
        {std::string(39, 'a') + "g", false},
        {sha1 + "\n", false},
        {"", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(detail::is_valid_commit_hash(c.value), c.valid) << '"' << c.value << '"';
}

TEST(CommitRecordGit, AnswersTrimmedOutputOrEmptyText) {
    GitRepo repo;
    repo.write("a.txt", "one\n");
    const auto head = repo.commit_all("first");
    EXPECT_EQ(detail::git({"rev-parse", "HEAD"}, repo.root()), head);
    EXPECT_EQ(detail::git_rev_parse({"HEAD"}, repo.root()), head);
    repo.git({"checkout", "-q", "-b", "feat/x"});
    EXPECT_EQ(detail::git_rev_parse({"--abbrev-ref", "HEAD"}, repo.root()), "feat/x");
    // A failing query answers the empty text; rev-parse turns it into "unknown".
    EXPECT_EQ(detail::git({"rev-parse", "--verify", "nosuchref^{commit}"}, repo.root()), "");
    EXPECT_EQ(detail::git_rev_parse({"--verify", "nosuchref^{commit}"}, repo.root()), "unknown");
    // Output that is only white space is no answer either.
    EXPECT_EQ(detail::git_rev_parse({"--show-prefix"}, repo.root()), "unknown");
}

// A user who signs commits and always shows signatures: the signature check's report must
// not stand in the answer of a history query (a commit time, a listing of ids).
TEST(CommitRecordGit, HistoryAnswersCarryNoSignatureReport) {
    GitRepo repo;
    repo.write("a.txt", "one\n");
    (void)repo.commit_all("first");
    const auto head = testkit::sign_head_and_show_signatures(repo);
    EXPECT_EQ(detail::git({"log", "-1", "--format=%H"}, repo.root()), head);
    EXPECT_EQ(detail::git({"show", "-s", "--format=%H", "HEAD"}, repo.root()), head);
}

TEST(CommitRecordGit, DetachedHeadBranchIsHead) {
    GitRepo repo;
    repo.write("a.txt", "one\n");
    const auto head = repo.commit_all("first");
    repo.git({"checkout", "-q", "--detach", head});
    EXPECT_EQ(detail::git_rev_parse({"--abbrev-ref", "HEAD"}, repo.root()), "HEAD");
}

TEST(CommitRecordGit, OutsideARepositoryOrWithoutGitAnswersUnknown) {
    testkit::TempDir plain;
    EXPECT_EQ(detail::git_rev_parse({"HEAD"}, plain.path()), "unknown");
    EXPECT_EQ(detail::git_rev_parse({"HEAD"}, plain / "missing"), "unknown");

    GitRepo repo;
    repo.write("a.txt", "one\n");
    (void)repo.commit_all("first");
    testkit::TempDir empty;
    testkit::ScopedEnv env;
    env.set("PATH", empty.path().string());
    EXPECT_EQ(detail::git({"rev-parse", "HEAD"}, repo.root()), "");
    EXPECT_EQ(detail::git_rev_parse({"HEAD"}, repo.root()), "unknown");
}

} // namespace
} // namespace korvid::commit_record
