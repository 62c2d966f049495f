/*
 * Holds the digest of a staged change equal to the digest of the commit later made from it,
 * whatever git settings, environment or object count change in between. The main test runs a table
 * of scenarios, each in its own repository: stage, hash, optionally disturb, hash again, commit,
 * hash the commit. Where a plain diff-tree is a fair witness, a second digest is built by hand
 * from its output. The remaining tests cover failures, an empty index, the shell form of the
 * command and the line-end folding.
 */
#include "korvid/platform/stagedhash.hpp"

#include "korvid/support/hash.hpp"
#include "platform_fixture.hpp"

namespace korvid::stagedhash {
namespace {

namespace stdfs = std::filesystem;

using platform_test::PlatformTest;

// A fast-import stream of `count` small distinct blobs.
std::string many_blobs(int count) {
    std::string stream;
    for (int i = 0; i < count; ++i) {
        const auto content = "blob number " + std::to_string(i) + "\n";
        // The `data` count must match the content in bytes: blob 0 is "blob number 0\n", so its
        // header reads `data 14`. The number in the text keeps the blobs distinct, as equal
        // contents would collapse into one object.
        stream += "blob\ndata " + std::to_string(content.size()) + "\n" + content + "\n";
    }
    return stream;
}

// The length of the first blob id on the first `index` line of a patch.
std::size_t index_id_length(const std::string& patch) {
    const auto at = patch.find("\nindex ");
    if (at == std::string::npos)
        return 0;
    // Seven is the length of "\nindex " with its newline, so `start` is the first digit of the id;
    // "index 1234567..89abcde" gives 7.
    const auto start = at + 7;
    return patch.find("..", start) - start;
}

// The commit's digest taken by hand, independent of this module: a plain diff-tree with full
// blob ids, or for a root commit the diff against the empty tree, CR LF folded.
std::string independent_commit_digest(const testkit::GitRepo& repo, const std::string& sha) {
    auto patch = repo.git({"diff-tree", "-p", "-M", "--full-index", "--no-commit-id", sha});
    // diff-tree prints no patch for a root commit unless asked to, so an empty patch is read as
    // "no parent". A commit that changes nothing would land here too, so callers pass only commits
    // with a change.
    if (patch.empty()) {
        // Hashing empty input as a tree yields the empty tree's id in the repository's own object
        // format, with no id written into the test.
        const auto empty = repo.git({"hash-object", "-t", "tree", "/dev/null"});
        patch = repo.git({"diff", "--full-index", empty.substr(0, empty.find('\n')), sha});
    }
    return detail::digest_of_patch(patch);
}

// The scenarios lean on this content: the blank line in a.txt, the name outside ASCII and the
// three similar files under moved/ each give some setting something to act on. Changing them can
// leave a row passing without testing anything.
void seed(const testkit::GitRepo& repo) {
    repo.write("a.txt", "one\n\ntwo\nthree\n");
    repo.write("src/main.c", "int main(void) {\n    return 0;\n}\n");
    repo.write("caf\xc3\xa9.txt", "named outside ASCII\n");
    for (int i = 1; i <= 3; ++i)
        repo.write("moved/r" + std::to_string(i) + ".txt",
                   "file " + std::to_string(i) + "\nwith a few lines\nto rename\n");
    repo.commit_all("seed");
}

// GoogleTest builds a new fixture for each test, so `repo` starts without commits each time; tests
// that need a HEAD call seed() or commit first.
class StagedHashTest : public PlatformTest {
  protected:
    testkit::GitRepo repo;
    [[nodiscard]] const stdfs::path& root() const { return repo.root(); }
};

// Each row: a change staged, the staged digest taken, then (in the rows named so) something
// that happens between the attestation and the commit; then the commit. The digest taken
// before must equal the digest of the commit, taken after.
TEST_F(StagedHashTest, StagedDigestEqualsTheDigestOfTheCommitMadeFromIt) {
    using Step = std::function<void(const testkit::GitRepo&, platform_test::ScopedEnv&)>;
    struct Scenario {
        const char* name;
        Step stage;        // makes the change and stages it
        Step between = {}; // runs after the staged digest is taken, before the commit
        // False leaves the repository without commits, so the row's own commit becomes the root.
        bool seeded = true;
        // Off where the setting alters a plain diff-tree as well, and for the merge, for which
        // diff-tree prints no patch by default; the hand-made digest would differ there for
        // reasons of its own.
        bool independent = true; // also compare with a plain full-index diff-tree
        bool merge = false;
    };
    const auto config = [](std::vector<std::pair<std::string, std::string>> settings) {
        // The settings are captured by value because the step runs later in the loop, long after
        // this call's argument is gone.
        return [settings](const testkit::GitRepo& r, platform_test::ScopedEnv&) {
            for (const auto& [key, value] : settings)
                r.git({"config", key, value});
        };
    };
    const Step plain_change = [](const testkit::GitRepo& r, platform_test::ScopedEnv&) {
        // Keeps the blank line as context, which diff.suppressBlankEmpty would print differently,
        // and comes to 18 bytes, above the core.bigFileThreshold of 8 that one row sets.
        r.write("a.txt", "one\n\n2\nthree\nfour\n");
        r.write("caf\xc3\xa9.txt", "named outside ASCII, changed\n");
        r.git({"add", "-A"});
    };
    const std::vector<Scenario> scenarios = {
        {"first commit, against the empty tree",
         [](const testkit::GitRepo& r, platform_test::ScopedEnv&) {
             r.write("a.txt", "hello\n");
             r.write("dir/b.txt", "world\n");
             r.git({"add", "-A"});
         },
         {},
         false},
        {"plain change", plain_change},
        {"rename with an edit",
         [](const testkit::GitRepo& r, platform_test::ScopedEnv&) {
             r.git({"mv", "src/main.c", "src/app.c"});
             r.write("src/app.c", "int main(void) {\n    return 1;\n}\n");
             r.git({"add", "-A"});
         }},
        {"file with CR LF line ends",
         [](const testkit::GitRepo& r, platform_test::ScopedEnv&) {
             r.write("dos.txt", "line one\r\nline two\r\n");
             r.git({"add", "-A"});
         }},
        {"binary file",
         [](const testkit::GitRepo& r, platform_test::ScopedEnv&) {
             // The explicit length is needed because the data begins with a NUL; taken as a C
             // string it would be empty.
             r.write("blob.bin", std::string("\x00\x01\x02\xff\xfe", 5));
             r.git({"add", "-A"});
         }},
        {"merge, against its first parent",
         [](const testkit::GitRepo& r, platform_test::ScopedEnv&) {
             r.git({"checkout", "-q", "-b", "side"});
             r.write("side.txt", "from the side\n");
             r.commit_all("side");
             // Relies on the first branch of a GitRepo being called main.
             r.git({"checkout", "-q", "main"});
             r.write("main.txt", "from main\n");
             r.commit_all("main");
             // Stops with the merge in the index and not yet committed, so the loop's commit
             // completes it with two parents. HEAD is still main, so the staged patch holds
             // side.txt and not main.txt.
             r.git({"merge", "-q", "--no-ff", "--no-commit", "side"});
         },
         {},
         true,
         false,
         true},
        {"an intent-to-add entry, which the commit leaves out",
         [](const testkit::GitRepo& r, platform_test::ScopedEnv&) {
             r.write("a.txt", "one\n\ntwo\nthree, changed\n");
             r.git({"add", "a.txt"});
             r.write("later.txt", "added with -N\n");
             // Records the path without its content, so the commit will hold the a.txt change
             // alone and the staged digest must cover no more than that.
             r.git({"add", "-N", "later.txt"});
         }},
        {"16,500 objects arrive, so abbreviated ids grow", plain_change,
         [](const testkit::GitRepo& r, platform_test::ScopedEnv&) {
             const auto plain = [&] {
                 // Leaves out --full-index on purpose, to show the abbreviated ids that a plain
                 // patch would carry.
                 return r.git({"diff-index", "-p", "-M", "--cached", "HEAD"});
             };
             const auto before = index_id_length(plain());
             // Git lengthens automatic abbreviations as the object count grows, and 16,500 lies
             // just above 2^14 = 16,384, where seven digits give way to eight.
             r.git_at(r.root(), {"fast-import", "--quiet"}, many_blobs(16500));
             // The plain patch, as it would be hashed without full ids, changed meanwhile.
             EXPECT_GT(index_id_length(plain()), before);
         }},
        {"core.abbrev=12 set", plain_change, config({{"core.abbrev", "12"}})},
        {"core.quotePath=false set", plain_change, config({{"core.quotePath", "false"}}), true,
         false},
        {"diff.suppressBlankEmpty set", plain_change, config({{"diff.suppressBlankEmpty", "true"}}),
         true, false},
        {"core.bigFileThreshold lowered", plain_change, config({{"core.bigFileThreshold", "8"}}),
         true, false},
        {"diff.renameLimit lowered",
         [](const testkit::GitRepo& r, platform_test::ScopedEnv&) {
             for (int i = 1; i <= 3; ++i) {
                 const auto n = std::to_string(i);
                 r.git({"mv", "moved/r" + n + ".txt", "moved/s" + n + ".txt"});
                 // The extra line keeps these renames inexact. Git pairs identical contents
                 // whatever the limit, so a bare move would give diff.renameLimit nothing to
                 // affect; three sources and three targets exceed the limit of 1.
                 r.write("moved/s" + n + ".txt",
                         "file " + n + "\nwith a few lines\nto rename\nand one more\n");
             }
             r.git({"add", "-A"});
         },
         config({{"diff.renameLimit", "1"}}), true, false},
        {"GIT_DIFF_OPTS and GIT_EXTERNAL_DIFF set", plain_change,
         [](const testkit::GitRepo&, platform_test::ScopedEnv& env) {
             env.set("GIT_DIFF_OPTS", "--unified=1");
             // A program that always fails: a digest that let git call it could not come out the
             // same.
             env.set("GIT_EXTERNAL_DIFF", "/bin/false");
         },
         true, false},
        {"porcelain diff settings set", plain_change,
         config({{"diff.noprefix", "true"},
                 {"diff.mnemonicPrefix", "true"},
                 {"diff.relative", "true"},
                 {"color.ui", "always"},
                 {"color.diff", "always"},
                 {"diff.external", "/bin/false"},
                 {"diff.context", "10"},
                 {"diff.interHunkContext", "5"},
                 {"diff.renames", "copies"},
                 {"diff.algorithm", "histogram"},
                 {"diff.indentHeuristic", "false"}})},
        {"text conversion driver set",
         [](const testkit::GitRepo& r, platform_test::ScopedEnv&) {
             // Names a driver that has no definition until the config step runs, so the conversion
             // appears between the two digests.
             r.write(".gitattributes", "*.txt diff=upper\n");
             r.write("a.txt", "one\n\ntwo\nchanged\n");
             r.git({"add", "-A"});
         },
         config({{"diff.upper.textconv", "tr a-z A-Z <"}})},
    };
    for (const auto& s : scenarios) {
        SCOPED_TRACE(s.name);
        // Declared inside the loop so that variables set by one row are gone before the next
        // begins.
        platform_test::ScopedEnv env;
        testkit::GitRepo r;
        if (s.seeded)
            seed(r);
        s.stage(r, env);
        const auto staged = get_staged_diff_hash(r.root());
        // ASSERT ends the whole test, later rows included, because the lines below dereference the
        // value.
        ASSERT_TRUE(staged);
        // Guards against a stage step that staged nothing: two digests of an empty patch would
        // agree and prove nothing.
        EXPECT_NE(*staged, hash::sha256_hex(""));
        // An empty std::function converts to false, which is how rows without a disturbance skip
        // this part. Hashing again before the commit tells a shift in the staged digest apart from
        // a mismatch in the commit's.
        if (s.between) {
            s.between(r, env);
            EXPECT_EQ(get_staged_diff_hash(r.root()), staged);
        }
        r.git({"commit", "-q", "-m", s.name});
        // The disturbance is still in force here, so the commit digest has to withstand it as
        // well.
        EXPECT_EQ(commit_diff_hash(r.root(), r.head()), staged);
        if (s.independent) {
            EXPECT_EQ(independent_commit_digest(r, r.head()), *staged);
        }
    }
}

TEST_F(StagedHashTest, DistinctChangesGiveDistinctDigests) {
    seed(repo);
    repo.write("a.txt", "one\nTWO\nthree\n");
    repo.git({"add", "-A"});
    const auto first = get_staged_diff_hash(root());
    // Same path and same length as the first edit, with only letter case changed, and HEAD has not
    // moved, so the content alone must separate the digests.
    repo.write("a.txt", "one\nTwo\nthree\n");
    repo.git({"add", "-A"});
    EXPECT_NE(first, get_staged_diff_hash(root()));
}

TEST_F(StagedHashTest, NothingStagedIsTheDigestOfNothing) {
    seed(repo);
    EXPECT_EQ(get_staged_diff_hash(root()), hash::sha256_hex(""));
    // Without a commit there is no HEAD to compare with; an empty index must still count as no
    // change and not as a failure.
    testkit::GitRepo empty;
    EXPECT_EQ(get_staged_diff_hash(empty.root()), hash::sha256_hex(""));
}

TEST_F(StagedHashTest, FailuresAreAbsent) {
    testkit::TempDir plain;
    EXPECT_EQ(get_staged_diff_hash(plain.path()), std::nullopt);
    // Gives the repository a valid HEAD, so the bad commit argument is the only reason left for
    // the next three calls to fail.
    seed(repo);
    EXPECT_EQ(commit_diff_hash(root(), "0000000000000000000000000000000000000000"), std::nullopt);
    // Has the form of a git option and must be refused as a commit id.
    EXPECT_EQ(commit_diff_hash(root(), "--output=/tmp/x"), std::nullopt);
    EXPECT_EQ(commit_diff_hash(root(), ""), std::nullopt);
}

// What an agent is told to run gives the very digest the attestation is checked against.
TEST_F(StagedHashTest, ShellCommandGivesTheSameDigest) {
    const auto shell = [&] {
        const auto out = testkit::must_run({"sh", "-c", staged_diff_hash_command()}, root());
        // The command's output ends in a newline that the library's digest lacks.
        return out.substr(0, out.find('\n'));
    };
    repo.write("a.txt", "first\r\nsecond\n");
    repo.git({"add", "-A"});
    // "none" can never equal a digest, so an absent result fails the comparison. With no commit
    // yet, this covers the empty-tree case, with a CR LF line in the patch.
    EXPECT_EQ(shell(), get_staged_diff_hash(root()).value_or("none"));
    repo.git({"commit", "-q", "-m", "root"});
    repo.write("a.txt", "first\r\nchanged\n");
    repo.git({"mv", "a.txt", "b.txt"});
    repo.git({"add", "-A"});
    // HEAD now exists, so the command has to compare with a commit, not with the empty tree.
    EXPECT_EQ(shell(), get_staged_diff_hash(root()).value_or("none"));
    // Settings that would change a plain patch change neither.
    repo.write("caf\xc3\xa9.txt", "one\n\ntwo\n");
    repo.git({"add", "-A"});
    const auto before = get_staged_diff_hash(root());
    repo.git({"config", "core.quotePath", "false"});
    repo.git({"config", "core.abbrev", "12"});
    repo.git({"config", "diff.suppressBlankEmpty", "true"});
    // Set in the process environment, so it reaches the git runs behind the library call and the
    // spawned shell alike.
    env_.set("GIT_DIFF_OPTS", "--unified=0");
    EXPECT_EQ(get_staged_diff_hash(root()), before);
    EXPECT_EQ(shell(), before.value_or("none"));
}

TEST(StagedHashDigest, FoldsCarriageReturnLineFeedOnly) {
    EXPECT_EQ(detail::digest_of_patch("a\r\nb\r\n"), hash::sha256_hex("a\nb\n"));
    EXPECT_EQ(detail::digest_of_patch("a\rb\n"), hash::sha256_hex("a\rb\n"));
    // Only the CR directly before the LF goes, and in a single pass: the result still contains CR
    // LF, which a repeated fold would wrongly shrink to "a\n".
    EXPECT_EQ(detail::digest_of_patch("a\r\r\n"), hash::sha256_hex("a\r\n"));
    // A CR at the very end has no LF after it and must be kept, not dropped or held back.
    EXPECT_EQ(detail::digest_of_patch("trailing\r"), hash::sha256_hex("trailing\r"));
    EXPECT_EQ(detail::digest_of_patch(""), hash::sha256_hex(""));
}

} // namespace
} // namespace korvid::stagedhash
