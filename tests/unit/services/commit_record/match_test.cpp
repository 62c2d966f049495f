#include "korvid/services/commit_record/match.hpp"

#include "korvid/platform/staged_hash.hpp"
#include "korvid/support/hash.hpp"

#include "scoped_env.hpp"
#include "testkit.hpp"

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace korvid::commit_record {
namespace {

using detail::find_commit_by_diff_hash;
using testkit::GitRepo;
namespace stdfs = std::filesystem;

// Stages a change, takes the attestation's digest of it as the attest command does, commits.
std::string attest_and_commit(const GitRepo& repo, const std::string& file,
                              const std::string& content, std::string* digest) {
    repo.write(file, content);
    repo.git({"add", "-A"});
    *digest = staged_hash::get_staged_diff_hash(repo.root()).value();
    repo.git({"commit", "-q", "-m", "change " + file});
    return repo.head();
}

void add_commits(const GitRepo& repo, int count) {
    for (int i = 0; i < count; ++i) {
        repo.write("later.txt", "later " + std::to_string(i) + "\n");
        (void)repo.commit_all("later " + std::to_string(i));
    }
}

TEST(CommitRecordMatch, FindsTheCommitMadeFromTheStagedChangeWithinTheWindow) {
    GitRepo repo;
    std::string root_digest;
    const auto root = attest_and_commit(repo, "a.txt", "first\r\nline\n", &root_digest);
    EXPECT_EQ(find_commit_by_diff_hash(repo.root(), root_digest), root) << "root commit";

    std::string digest;
    const auto target = attest_and_commit(repo, "b.txt", "the change\n", &digest);
    EXPECT_EQ(find_commit_by_diff_hash(repo.root(), digest), target) << "at HEAD";
    add_commits(repo, 19);
    EXPECT_EQ(find_commit_by_diff_hash(repo.root(), digest), target) << "the 20th newest";
    add_commits(repo, 1);
    EXPECT_EQ(find_commit_by_diff_hash(repo.root(), digest), std::nullopt) << "the 21st newest";
    EXPECT_EQ(find_commit_by_diff_hash(repo.root(), digest, 21), target);
}

TEST(CommitRecordMatch, NewestOfTwoIdenticalChangesWins) {
    GitRepo repo;
    repo.write("base.txt", "base\n");
    (void)repo.commit_all("base");
    std::string first_digest;
    const auto first = attest_and_commit(repo, "x.txt", "made\n", &first_digest);
    repo.git({"rm", "-q", "x.txt"});
    repo.git({"commit", "-q", "-m", "revert"});
    std::string again_digest;
    const auto again = attest_and_commit(repo, "x.txt", "made\n", &again_digest);
    ASSERT_EQ(first_digest, again_digest);
    ASSERT_NE(first, again);
    EXPECT_EQ(find_commit_by_diff_hash(repo.root(), first_digest), again);
}

TEST(CommitRecordMatch, AnswersNothingRatherThanAWrongCommit) {
    GitRepo repo;
    std::string digest;
    (void)attest_and_commit(repo, "a.txt", "content\n", &digest);
    std::string upper = digest;
    for (auto& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(find_commit_by_diff_hash(repo.root(), upper), std::nullopt) << "case matters";
    EXPECT_EQ(find_commit_by_diff_hash(repo.root(), ""), std::nullopt);
    EXPECT_EQ(find_commit_by_diff_hash(repo.root(), hash::sha256_hex("other")), std::nullopt);

    GitRepo unborn;
    EXPECT_EQ(find_commit_by_diff_hash(unborn.root(), hash::sha256_hex("")), std::nullopt);
    testkit::TempDir plain;
    EXPECT_EQ(find_commit_by_diff_hash(plain.path(), digest), std::nullopt);

    testkit::TempDir empty;
    testkit::ScopedEnv env;
    env.set("PATH", empty.path().string());
    EXPECT_EQ(find_commit_by_diff_hash(repo.root(), digest), std::nullopt) << "no git on PATH";
}

// The window is hashed from HEAD down and no further than the match: an older commit whose
// patch git cannot make (a blob gone from the object store) keeps no newer commit from its
// match, and stops the search only where it would have to be hashed.
TEST(CommitRecordMatch, AnOlderCommitGitCannotDescribeStopsOnlyTheSearchThatReachesIt) {
    GitRepo repo;
    repo.write("lost.txt", "a blob that goes missing\n");
    const auto oldest = repo.commit_all("lost blob");
    const std::string blob = repo.git({"rev-parse", "HEAD:lost.txt"}).substr(0, 40);
    std::string second_digest;
    const auto second = attest_and_commit(repo, "b.txt", "second\n", &second_digest);
    std::string head_digest;
    const auto head = attest_and_commit(repo, "c.txt", "head\n", &head_digest);
    stdfs::remove(repo.root() / ".git/objects" / blob.substr(0, 2) / blob.substr(2));
    stdfs::remove(repo.root() / "lost.txt"); // else git reads the blob's bytes from the file
    ASSERT_FALSE(staged_hash::commit_diff_hash(repo.root(), oldest)) << "the blob is still there";

    EXPECT_EQ(find_commit_by_diff_hash(repo.root(), head_digest), head) << "at HEAD";
    EXPECT_EQ(find_commit_by_diff_hash(repo.root(), second_digest), std::nullopt)
        << "the rest of the window is hashed in one run, which the lost blob fails";
}

// A merge is matched by its first-parent patch, which is what was staged when it was made.
TEST(CommitRecordMatch, MergeMatchesTheChangeStagedWhenItWasMade) {
    GitRepo repo;
    repo.write("base.txt", "base\n");
    (void)repo.commit_all("base");
    const auto branch = repo.git({"rev-parse", "--abbrev-ref", "HEAD"});
    repo.git({"checkout", "-q", "-b", "side"});
    repo.write("side.txt", "side\n");
    (void)repo.commit_all("side");
    repo.git({"checkout", "-q", branch.substr(0, branch.find('\n'))});
    repo.write("main.txt", "main\n");
    (void)repo.commit_all("main");
    repo.git({"merge", "-q", "--no-ff", "--no-commit", "side"});
    const auto digest = staged_hash::get_staged_diff_hash(repo.root()).value();
    repo.git({"commit", "-q", "-m", "merge"});
    EXPECT_EQ(find_commit_by_diff_hash(repo.root(), digest), repo.head());
}

// An amend is made from the commit it replaces, not from its parent: the change staged on
// that commit is the amended HEAD's. A checkout, which moves HEAD to where it already was,
// makes no change of nothing staged.
TEST(CommitRecordMatch, AnAmendedHeadHoldsTheChangeStagedOnTheCommitItReplaced) {
    GitRepo repo;
    repo.write("base.txt", "base\n");
    (void)repo.commit_all("base");
    std::string first;
    (void)attest_and_commit(repo, "a.txt", "first\n", &first);
    repo.write("a.txt", "first\nmore\n");
    repo.git({"add", "-A"});
    const auto digest = staged_hash::get_staged_diff_hash(repo.root()).value();
    repo.git({"commit", "-q", "--amend", "--no-edit"});
    EXPECT_EQ(find_commit_by_diff_hash(repo.root(), digest), repo.head());
    EXPECT_EQ(find_commit_by_diff_hash(repo.root(), first), std::nullopt) << "what it replaced";

    repo.git({"checkout", "-q", "-b", "topic"});
    EXPECT_EQ(find_commit_by_diff_hash(repo.root(), hash::sha256_hex("")), std::nullopt);
}

// The commit an amend replaced is read from the last line of HEAD's reflog; a line too long to
// be read whole from the file's tail leaves the answer to git.
TEST(CommitRecordMatch, AnAmendIsFoundHoweverLongItsReflogLine) {
    for (const std::string& subject : {std::string("change"), std::string(20000, 's')}) {
        GitRepo repo;
        repo.write("base.txt", "base\n");
        (void)repo.commit_all("base");
        repo.write("a.txt", "first\n");
        (void)repo.commit_all(subject);
        repo.write("a.txt", "first\nmore\n");
        repo.git({"add", "-A"});
        const auto digest = staged_hash::get_staged_diff_hash(repo.root()).value();
        repo.git({"commit", "-q", "--amend", "--no-edit"});
        EXPECT_EQ(find_commit_by_diff_hash(repo.root(), digest), repo.head()) << subject.size();
    }
}

// The commit a post-commit trigger saw at HEAD has its digest made early; it is taken only
// for the commit the window shows at HEAD, and only when that commit may hold the change.
TEST(CommitRecordMatch, TheCommitSeenAtHeadIsTakenOnlyWhereTheWindowAgrees) {
    GitRepo repo;
    repo.write("base.txt", "base\n");
    (void)repo.commit_all("base");
    std::string parent_digest;
    std::string parent;
    {
        testkit::ScopedEnv earlier;
        earlier.set("GIT_COMMITTER_DATE", "@" + std::to_string(::time(nullptr) - 3600) + " +0000");
        parent = attest_and_commit(repo, "a.txt", "parent\n", &parent_digest);
    }
    std::string head_digest;
    const auto head = attest_and_commit(repo, "b.txt", "head\n", &head_digest);
    const auto head_time = std::stoll(repo.git({"log", "-1", "--format=%ct"}));
    using detail::find_commit_for_attestation;

    EXPECT_EQ(find_commit_for_attestation(repo.root(), head_digest, head_time, head), head);
    EXPECT_EQ(find_commit_for_attestation(repo.root(), head_digest, head_time + 120, head),
              std::nullopt)
        << "HEAD was made before the attestation was written";
    EXPECT_EQ(find_commit_for_attestation(repo.root(), parent_digest, head_time, parent),
              std::nullopt)
        << "the id seen is no longer HEAD, and its parent was made too early";
    EXPECT_EQ(find_commit_for_attestation(repo.root(), parent_digest, std::nullopt, parent), parent)
        << "the id seen is no longer HEAD";
    EXPECT_EQ(find_commit_for_attestation(repo.root(), head_digest, std::nullopt, parent), head);
}

// Each change of a window is found wherever it stands: the one diff run is cut at the right
// id lines whatever the sections hold (a submodule entry, quoted and non-ASCII names, nothing
// at all), and commit messages that quote other commits' ids on lines of their own cut
// nothing, in both object formats.
TEST(CommitRecordMatch, EveryKindOfChangeIsFoundWhereverItStandsInTheWindow) {
    using Stage = std::function<void(const GitRepo&, const std::string& head)>;
    const std::vector<std::pair<std::string, Stage>> changes = {
        {"submodule added",
         [](const GitRepo& r, const std::string& head) {
             r.git({"update-index", "--add", "--cacheinfo", "160000," + head + ",vendor/lib"});
         }},
        {"submodule moved to another commit",
         [](const GitRepo& r, const std::string& head) {
             r.git({"update-index", "--cacheinfo", "160000," + head + ",vendor/lib"});
         }},
        {"names quoted in the patch",
         [](const GitRepo& r, const std::string&) {
             r.git({"config", "core.quotePath", "false"});
             r.write("tab\tname.txt", "tab\n");
             r.write("caf\xc3\xa9 \"quoted\".txt", "accent\n");
             r.git({"add", "-A"});
         }},
        {"binary file",
         [](const GitRepo& r, const std::string&) {
             r.write("blob.bin", std::string("\x00\x01\xff\n\x00", 5));
             r.git({"add", "-A"});
         }},
        {"nothing staged", [](const GitRepo&, const std::string&) {}},
        {"a line that reads like an id",
         [](const GitRepo& r, const std::string& head) {
             r.write("ids.txt", head + "\n");
             r.git({"add", "-A"});
         }},
    };
    for (const char* format : {"sha1", "sha256"}) {
        SCOPED_TRACE(format);
        const GitRepo repo;
        stdfs::remove_all(repo.root() / ".git");
        repo.git({"init", "-q", "--object-format=" + std::string(format)});
        repo.git({"config", "user.name", "Test Author"});
        repo.git({"config", "user.email", "author@example.com"});
        repo.write("base.txt", "base\n");
        (void)repo.commit_all("base");
        std::vector<std::pair<std::string, std::string>> made; // digest, commit
        std::string earlier_ids;
        for (const auto& [name, stage] : changes) {
            stage(repo, repo.head());
            const auto digest = staged_hash::get_staged_diff_hash(repo.root()).value();
            // The message quotes the ids of HEAD and of every earlier change, a line each.
            repo.git({"commit", "-q", "--allow-empty", "-m",
                      name + "\n\n" + repo.head() + "\n" + earlier_ids});
            made.emplace_back(digest, repo.head());
            earlier_ids += repo.head() + "\n";
        }
        for (const auto& [digest, commit] : made)
            EXPECT_EQ(find_commit_by_diff_hash(repo.root(), digest), commit) << commit;
    }
}

// A user who signs commits and asks git to show signatures in every log: the signature check's
// report must not stand in the commit list, or no commit of the window is ever examined.
TEST(CommitRecordMatch, SignatureDisplayInTheUsersConfigLeavesTheCommitListAlone) {
    GitRepo repo;
    std::string digest;
    (void)attest_and_commit(repo, "a.txt", "signed change\n", &digest);
    const auto signed_head = testkit::sign_head_and_show_signatures(repo);
    EXPECT_EQ(find_commit_by_diff_hash(repo.root(), digest), signed_head);
}

} // namespace
} // namespace korvid::commit_record
