#include "korvid/platform/stagedhash.hpp"

#include "korvid/support/hash.hpp"
#include "platform_fixture.hpp"

namespace korvid::stagedhash {
namespace {

namespace stdfs = std::filesystem;

using platform_test::PlatformTest;

class StagedHashTest : public PlatformTest {
  protected:
    testkit::GitRepo repo;
    [[nodiscard]] const stdfs::path& root() const { return repo.root(); }

    // The digest as the commit matcher takes it, independent of this module: the bytes of a
    // plain `git diff-tree -p -M --no-commit-id`, or for a commit that prints nothing there
    // (a root commit) those of `git diff <empty tree> <commit>`, CR LF folded.
    [[nodiscard]] std::string plain_commit_digest(const std::string& sha) const {
        auto patch = repo.git({"diff-tree", "-p", "-M", "--no-commit-id", sha});
        if (patch.find_first_not_of(" \t\r\n") == std::string::npos) {
            const auto empty = repo.git({"hash-object", "-t", "tree", "/dev/null"});
            patch = repo.git({"diff", empty.substr(0, empty.find('\n')), sha});
        }
        return detail::digest_of_patch(patch);
    }

    // Stages everything, takes the staged digest, commits, and checks that the commit's
    // digest is the same, both ours and the plain one (not for merges, which the plain
    // command does not describe); answers it.
    std::string staged_then_committed(std::string_view message = "change", bool merge = false) {
        repo.git({"add", "-A"});
        const auto staged = get_staged_diff_hash(root());
        EXPECT_TRUE(staged.has_value());
        repo.git({"commit", "-q", "-m", std::string(message)});
        const auto committed = commit_diff_hash(root(), repo.head());
        EXPECT_EQ(staged, committed);
        if (!merge) {
            EXPECT_EQ(staged.value_or(""), plain_commit_digest(repo.head()));
        }
        return staged.value_or("");
    }

    void seed() {
        repo.write("a.txt", "one\ntwo\nthree\n");
        repo.write("src/main.c", "int main(void) {\n    return 0;\n}\n");
        repo.commit_all("seed");
    }
};

TEST_F(StagedHashTest, FirstCommitAgainstTheEmptyTree) {
    repo.write("a.txt", "hello\n");
    repo.write("dir/b.txt", "world\n");
    const auto digest = staged_then_committed("root");
    EXPECT_EQ(digest.size(), 64u);
    EXPECT_EQ(digest.find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST_F(StagedHashTest, PlainChange) {
    seed();
    repo.write("a.txt", "one\n2\nthree\nfour\n");
    staged_then_committed();
}

TEST_F(StagedHashTest, Rename) {
    seed();
    repo.git({"mv", "src/main.c", "src/app.c"});
    repo.write("src/app.c", "int main(void) {\n    return 1;\n}\n");
    staged_then_committed();
}

TEST_F(StagedHashTest, CarriageReturnLineFeedFile) {
    seed();
    repo.write("dos.txt", "line one\r\nline two\r\n");
    staged_then_committed();
    repo.write("dos.txt", "line one\r\nline 2\r\n");
    staged_then_committed();
}

TEST_F(StagedHashTest, BinaryFile) {
    seed();
    repo.write("blob.bin", std::string("\x00\x01\x02\xff\xfe", 5));
    const auto first = staged_then_committed();
    repo.write("blob.bin", std::string("\x00\x01\x03\xff\xfe", 5));
    const auto second = staged_then_committed();
    EXPECT_NE(first, second);
}

TEST_F(StagedHashTest, MergeCommitAgainstItsFirstParent) {
    seed();
    repo.git({"checkout", "-q", "-b", "side"});
    repo.write("side.txt", "from the side\n");
    repo.commit_all("side");
    repo.git({"checkout", "-q", "main"});
    repo.write("main.txt", "from main\n");
    repo.commit_all("main");
    repo.git({"merge", "-q", "--no-ff", "--no-commit", "side"});
    staged_then_committed("merge", true);
}

TEST_F(StagedHashTest, DistinctChangesGiveDistinctDigests) {
    seed();
    repo.write("a.txt", "one\nTWO\nthree\n");
    repo.git({"add", "-A"});
    const auto first = get_staged_diff_hash(root());
    repo.write("a.txt", "one\nTwo\nthree\n");
    repo.git({"add", "-A"});
    EXPECT_NE(first, get_staged_diff_hash(root()));
}

TEST_F(StagedHashTest, NothingStagedIsTheDigestOfNothing) {
    seed();
    EXPECT_EQ(get_staged_diff_hash(root()), hash::sha256_hex(""));
    testkit::GitRepo empty;
    EXPECT_EQ(get_staged_diff_hash(empty.root()), hash::sha256_hex(""));
}

// Whatever the user set for their own diffs, the staged digest is the digest of the plain
// diff-tree patch of the commit made from it.
TEST_F(StagedHashTest, UserDiffSettingsKeepStagedAndCommittedEqual) {
    seed();
    repo.write("a.txt", "one\n\ntwo\nthree\nmore\n");
    repo.git({"mv", "src/main.c", "src/renamed.c"});
    repo.write("caf\xc3\xa9.txt", "named outside ASCII\n");
    repo.git({"add", "-A"});
    const auto clean = get_staged_diff_hash(root());
    ASSERT_TRUE(clean);
    for (const auto& [key, value] : std::vector<std::pair<std::string, std::string>>{
             {"diff.noprefix", "true"},
             {"diff.mnemonicPrefix", "true"},
             {"color.ui", "always"},
             {"color.diff", "always"},
             {"diff.external", "/bin/false"},
             {"diff.context", "10"},
             {"diff.interHunkContext", "5"},
             {"diff.renames", "false"},
             {"diff.algorithm", "histogram"},
             {"diff.indentHeuristic", "false"},
         })
        repo.git({"config", key, value});
    env_.set("GIT_EXTERNAL_DIFF", "/bin/false");
    // Porcelain settings leave plumbing's patch alone.
    EXPECT_EQ(get_staged_diff_hash(root()), clean);
    // Settings that plumbing does read change both sides alike.
    repo.git({"config", "core.abbrev", "12"});
    repo.git({"config", "core.quotepath", "false"});
    repo.git({"config", "diff.suppressBlankEmpty", "true"});
    env_.set("GIT_DIFF_OPTS", "--unified=1");
    EXPECT_NE(get_staged_diff_hash(root()), clean);
    staged_then_committed();
}

TEST_F(StagedHashTest, TextConversionDriversDoNotApply) {
    seed();
    repo.write(".gitattributes", "*.txt diff=upper\n");
    repo.commit_all("attributes");
    repo.git({"config", "diff.upper.textconv", "tr a-z A-Z <"});
    repo.write("a.txt", "one\nchanged\nthree\n");
    repo.git({"add", "-A"});
    const auto with_driver = get_staged_diff_hash(root());
    repo.git({"config", "--unset", "diff.upper.textconv"});
    EXPECT_EQ(get_staged_diff_hash(root()), with_driver);
}

TEST_F(StagedHashTest, FailuresAreAbsent) {
    testkit::TempDir plain;
    EXPECT_EQ(get_staged_diff_hash(plain.path()), std::nullopt);
    seed();
    EXPECT_EQ(commit_diff_hash(root(), "0000000000000000000000000000000000000000"), std::nullopt);
    EXPECT_EQ(commit_diff_hash(root(), "--output=/tmp/x"), std::nullopt);
    EXPECT_EQ(commit_diff_hash(root(), ""), std::nullopt);
}

// What an agent is told to run gives the very digest the attestation is checked against.
TEST_F(StagedHashTest, ShellCommandGivesTheSameDigest) {
    const auto shell = [&] {
        const auto out = testkit::must_run({"sh", "-c", staged_diff_hash_command()}, root());
        return out.substr(0, out.find('\n'));
    };
    repo.write("a.txt", "first\r\nsecond\n");
    repo.git({"add", "-A"});
    EXPECT_EQ(shell(), get_staged_diff_hash(root()).value_or("none"));
    repo.git({"commit", "-q", "-m", "root"});
    repo.write("a.txt", "first\r\nchanged\n");
    repo.git({"mv", "a.txt", "b.txt"});
    repo.git({"add", "-A"});
    EXPECT_EQ(shell(), get_staged_diff_hash(root()).value_or("none"));
}

TEST(StagedHashDigest, FoldsCarriageReturnLineFeedOnly) {
    EXPECT_EQ(detail::digest_of_patch("a\r\nb\r\n"), hash::sha256_hex("a\nb\n"));
    EXPECT_EQ(detail::digest_of_patch("a\rb\n"), hash::sha256_hex("a\rb\n"));
    EXPECT_EQ(detail::digest_of_patch("a\r\r\n"), hash::sha256_hex("a\r\n"));
    EXPECT_EQ(detail::digest_of_patch("trailing\r"), hash::sha256_hex("trailing\r"));
    EXPECT_EQ(detail::digest_of_patch(""), hash::sha256_hex(""));
}

} // namespace
} // namespace korvid::stagedhash
