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

// What git tracks, told apart from what this checkout wrote: a file is the repository's only
// while it holds what git has for it.
TEST(CommitRecordGit, TrackedUnchangedIsTheCopyGitHas) {
    GitRepo repo;
    repo.write("kept.yaml", "a: 1\n");
    repo.write("edited.yaml", "a: 1\n");
    repo.write("staged.yaml", "a: 1\n");
    (void)repo.commit_all("first");
    repo.write("edited.yaml", "a: 2\n");
    repo.write("staged.yaml", "a: 2\n");
    repo.git({"add", "staged.yaml"});
    repo.write("loose.yaml", "a: 1\n");
    struct Case {
        std::string rel;
        bool tracked_unchanged;
    };
    const Case cases[] = {
        {"kept.yaml", true},   {"edited.yaml", false},  {"staged.yaml", true},
        {"loose.yaml", false}, {"missing.yaml", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(detail::tracked_unchanged(repo.root(), c.rel), c.tracked_unchanged) << c.rel;

    testkit::TempDir plain;
    testkit::write_file(plain.path() / "kept.yaml", "a: 1\n");
    EXPECT_FALSE(detail::tracked_unchanged(plain.path(), "kept.yaml"));
}

TEST(CommitRecordGit, TrackedContentsAreTheIndexBytesInTheOrderAsked) {
    GitRepo repo;
    // Bytes that look like the answer's own framing: line feeds, a header-like line, no
    // final line feed, and nothing at all.
    const std::string tricky = "one\n:log missing\nabc blob 3\n\r\ntwo";
    repo.write("log", tricky);
    repo.write("empty", "");
    (void)repo.commit_all("first");
    repo.write("log", "changed on disk\n"); // the index's bytes are answered, not the file's
    repo.write("loose", "x\n");
    const auto answer =
        detail::tracked_contents(repo.root(), {"log", "loose", "empty", "missing", "log"});
    ASSERT_TRUE(answer);
    const std::vector<std::optional<std::string>> expected{tricky, std::nullopt, "", std::nullopt,
                                                           tricky};
    EXPECT_EQ(*answer, expected);

    // A name git would read as two requests is never asked; outside a repository git cannot
    // tell.
    EXPECT_FALSE(detail::tracked_contents(repo.root(), {"log\nlog"}));
    testkit::TempDir plain;
    EXPECT_FALSE(detail::tracked_contents(plain.path(), {"log"}));
}

} // namespace
} // namespace korvid::commit_record
