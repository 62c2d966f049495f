#include "korvid/platform/staged_hash.hpp"

#include "korvid/support/hash.hpp"
#include "platform_fixture.hpp"

namespace korvid::staged_hash {
namespace {

namespace stdfs = std::filesystem;

using platform_test::PlatformTest;

// A fast-import stream of `count` small distinct blobs.
std::string many_blobs(int count) {
    std::string stream;
    for (int i = 0; i < count; ++i) {
        const auto content = "blob number " + std::to_string(i) + "\n";
        stream += "blob\ndata " + std::to_string(content.size()) + "\n" + content + "\n";
    }
    return stream;
}

// The length of the first blob id on the first `index` line of a patch.
std::size_t index_id_length(const std::string& patch) {
    const auto at = patch.find("\nindex ");
    if (at == std::string::npos)
        return 0;
    const auto start = at + 7;
    return patch.find("..", start) - start;
}

// The commit's digest taken by hand, independent of this module: a plain diff-tree with full
// blob ids, or for a root commit the diff against the empty tree, CR LF folded.
std::string independent_commit_digest(const testkit::GitRepo& repo, const std::string& sha) {
    auto patch = repo.git({"diff-tree", "-p", "-M", "--full-index", "--no-commit-id", sha});
    if (patch.empty()) {
        const auto empty = repo.git({"hash-object", "-t", "tree", "/dev/null"});
        patch = repo.git({"diff", "--full-index", empty.substr(0, empty.find('\n')), sha});
    }
    return detail::digest_of_patch(patch);
}

void seed(const testkit::GitRepo& repo) {
    repo.write("a.txt", "one\n\ntwo\nthree\n");
    repo.write("src/main.c", "int main(void) {\n    return 0;\n}\n");
    repo.write("caf\xc3\xa9.txt", "named outside ASCII\n");
    for (int i = 1; i <= 3; ++i)
        repo.write("moved/r" + std::to_string(i) + ".txt",
                   "file " + std::to_string(i) + "\nwith a few lines\nto rename\n");
    repo.commit_all("seed");
}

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
        bool seeded = true;
        bool independent = true; // also compare with a plain full-index diff-tree
        bool merge = false;
    };
    const auto config = [](std::vector<std::pair<std::string, std::string>> settings) {
        return [settings](const testkit::GitRepo& r, platform_test::ScopedEnv&) {
            for (const auto& [key, value] : settings)
                r.git({"config", key, value});
        };
    };
    const Step plain_change = [](const testkit::GitRepo& r, platform_test::ScopedEnv&) {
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
             r.write("blob.bin", std::string("\x00\x01\x02\xff\xfe", 5));
             r.git({"add", "-A"});
         }},
        {"merge, against its first parent",
         [](const testkit::GitRepo& r, platform_test::ScopedEnv&) {
             r.git({"checkout", "-q", "-b", "side"});
             r.write("side.txt", "from the side\n");
             r.commit_all("side");
             r.git({"checkout", "-q", "main"});
             r.write("main.txt", "from main\n");
             r.commit_all("main");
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
             r.git({"add", "-N", "later.txt"});
         }},
        {"16,500 objects arrive, so abbreviated ids grow", plain_change,
         [](const testkit::GitRepo& r, platform_test::ScopedEnv&) {
             const auto plain = [&] {
                 return r.git({"diff-index", "-p", "-M", "--cached", "HEAD"});
             };
             const auto before = index_id_length(plain());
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
                 r.write("moved/s" + n + ".txt",
                         "file " + n + "\nwith a few lines\nto rename\nand one more\n");
             }
             r.git({"add", "-A"});
         },
         config({{"diff.renameLimit", "1"}}), true, false},
        {"GIT_DIFF_OPTS and GIT_EXTERNAL_DIFF set", plain_change,
         [](const testkit::GitRepo&, platform_test::ScopedEnv& env) {
             env.set("GIT_DIFF_OPTS", "--unified=1");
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
             r.write(".gitattributes", "*.txt diff=upper\n");
             r.write("a.txt", "one\n\ntwo\nchanged\n");
             r.git({"add", "-A"});
         },
         config({{"diff.upper.textconv", "tr a-z A-Z <"}})},
    };
    for (const auto& s : scenarios) {
        SCOPED_TRACE(s.name);
        platform_test::ScopedEnv env;
        testkit::GitRepo r;
        if (s.seeded)
            seed(r);
        s.stage(r, env);
        const auto staged = get_staged_diff_hash(r.root());
        ASSERT_TRUE(staged);
        EXPECT_NE(*staged, hash::sha256_hex(""));
        if (s.between) {
            s.between(r, env);
            EXPECT_EQ(get_staged_diff_hash(r.root()), staged);
        }
        r.git({"commit", "-q", "-m", s.name});
        EXPECT_EQ(commit_diff_hash(r.root(), r.head()), staged);
        if (s.independent) {
            EXPECT_EQ(independent_commit_digest(r, r.head()), *staged);
        }
    }
}

// Every kind of commit a window can hold, built in the repository at `dir` (a fresh `git
// init` there): root, plain, rename, CR LF kept by -text, binary, empty, an amended commit
// and the commit it replaced, a merge. Answers every commit id made, oldest first.
std::vector<std::string> varied_history(const testkit::GitRepo& repo, const stdfs::path& dir) {
    const auto git = [&](const std::vector<std::string>& args) { return repo.git_at(dir, args); };
    const auto head = [&] {
        const auto out = git({"rev-parse", "HEAD"});
        return out.substr(0, out.find('\n'));
    };
    const auto commit = [&](const std::string& message) {
        git({"add", "-A"});
        git({"commit", "-q", "--allow-empty", "-m", message});
        return head();
    };
    std::vector<std::string> ids;
    git({"config", "user.name", "Tester"});
    git({"config", "user.email", "tester@example.com"});
    testkit::write_file(dir / "a.txt", "one\ntwo\nthree\n");
    testkit::write_file(dir / "src/main.c", "int main(void) {\n    return 0;\n}\n");
    ids.push_back(commit("root"));
    testkit::write_file(dir / "a.txt", "one\n2\nthree\n");
    ids.push_back(commit("plain"));
    git({"mv", "src/main.c", "src/app.c"});
    ids.push_back(commit("rename"));
    testkit::write_file(dir / ".gitattributes", "*.dos -text\n");
    // Large enough that lines (and a CR before its LF) straddle the reads of the output.
    std::string dos;
    for (int i = 0; i < 20000; ++i)
        dos += "line " + std::to_string(i) + " kept with its carriage return\r\n";
    testkit::write_file(dir / "x.dos", dos);
    ids.push_back(commit("crlf"));
    testkit::write_file(dir / "blob.bin", std::string("\x00\x01\x02\xff\xfe", 5));
    ids.push_back(commit("binary"));
    ids.push_back(commit("empty"));
    testkit::write_file(dir / "a.txt", "amended away\n");
    ids.push_back(commit("to be amended"));
    testkit::write_file(dir / "a.txt", "amended\n");
    git({"add", "-A"});
    git({"commit", "-q", "--amend", "-m", "amended"});
    ids.push_back(head());
    const auto branch = git({"rev-parse", "--abbrev-ref", "HEAD"});
    git({"checkout", "-q", "-b", "side"});
    testkit::write_file(dir / "side.txt", "from the side\n");
    ids.push_back(commit("side"));
    git({"checkout", "-q", branch.substr(0, branch.find('\n'))});
    testkit::write_file(dir / "main.txt", "from main\n");
    ids.push_back(commit("main"));
    git({"merge", "-q", "--no-ff", "-m", "merge", "side"});
    ids.push_back(head());
    return ids;
}

// The batch answers, for each commit, exactly what the single form answers: the same patch
// bytes, cut out of one run. Both object formats; the detached head changes nothing.
TEST_F(StagedHashTest, BatchDigestsEqualTheSingleDigestOfEveryKindOfCommit) {
    for (const char* format : {"sha1", "sha256"}) {
        SCOPED_TRACE(format);
        const auto dir = root() / (std::string("fmt-") + format);
        repo.git({"init", "-q", "--object-format=" + std::string(format), dir.string()});
        const auto ids = varied_history(repo, dir);
        repo.git_at(dir, {"checkout", "-q", "--detach", ids[3]});
        std::vector<std::string> newest_first(ids.rbegin(), ids.rend());
        const auto batch = commit_diff_hashes(dir, newest_first);
        ASSERT_TRUE(batch);
        ASSERT_EQ(batch->size(), ids.size());
        for (std::size_t i = 0; i < newest_first.size(); ++i)
            EXPECT_EQ((*batch)[i], commit_diff_hash(dir, newest_first[i]).value_or("none")) << i;
        // The CR LF commit's digest is the folded one; the empty commit's that of nothing.
        EXPECT_EQ((*batch)[ids.size() - 1 - 3],
                  detail::digest_of_patch(repo.git_at(
                      dir, {"diff-tree", "-p", "-M", "--full-index", "--no-commit-id", ids[3]})));
        EXPECT_EQ((*batch)[ids.size() - 1 - 5], hash::sha256_hex(""));
        // Order and repetition are the caller's: a digest per id given.
        const auto twice = commit_diff_hashes(dir, {ids[1], ids[0], ids[1]});
        ASSERT_TRUE(twice);
        EXPECT_EQ(*twice, (std::vector<std::string>{(*batch)[ids.size() - 2], (*batch).back(),
                                                    (*batch)[ids.size() - 2]}));
    }
}

TEST_F(StagedHashTest, BatchFailuresAreAbsentForTheWholeWindow) {
    seed(repo);
    const auto head = repo.head();
    EXPECT_EQ(commit_diff_hashes(root(), {}), std::vector<std::string>{});
    const std::vector<std::vector<std::string>> refused = {
        {head, std::string(40, '0')}, // no such commit
        {head.substr(0, 12)},         // abbreviated: not an id line git would print
        {"HEAD"},
        {"--output=/tmp/x"},
        {head + "\n" + head},
    };
    for (const auto& ids : refused)
        EXPECT_EQ(commit_diff_hashes(root(), ids), std::nullopt) << ids.front();
    testkit::TempDir plain;
    EXPECT_EQ(commit_diff_hashes(plain.path(), {head}), std::nullopt);
    testkit::TempDir empty;
    env_.set("PATH", empty.path().string());
    EXPECT_EQ(commit_diff_hashes(root(), {head}), std::nullopt);
}

TEST_F(StagedHashTest, DistinctChangesGiveDistinctDigests) {
    seed(repo);
    repo.write("a.txt", "one\nTWO\nthree\n");
    repo.git({"add", "-A"});
    const auto first = get_staged_diff_hash(root());
    repo.write("a.txt", "one\nTwo\nthree\n");
    repo.git({"add", "-A"});
    EXPECT_NE(first, get_staged_diff_hash(root()));
}

TEST_F(StagedHashTest, NothingStagedIsTheDigestOfNothing) {
    seed(repo);
    EXPECT_EQ(get_staged_diff_hash(root()), hash::sha256_hex(""));
    testkit::GitRepo empty;
    EXPECT_EQ(get_staged_diff_hash(empty.root()), hash::sha256_hex(""));
}

TEST_F(StagedHashTest, FailuresAreAbsent) {
    testkit::TempDir plain;
    EXPECT_EQ(get_staged_diff_hash(plain.path()), std::nullopt);
    seed(repo);
    EXPECT_EQ(commit_diff_hash(root(), "0000000000000000000000000000000000000000"), std::nullopt);
    EXPECT_EQ(commit_diff_hash(root(), "--output=/tmp/x"), std::nullopt);
    EXPECT_EQ(commit_diff_hash(root(), ""), std::nullopt);
}

// What an agent is told to run, and what the hooks run, give the very digest the attestation
// is checked against, whatever carriage returns and bytes the change holds.
TEST_F(StagedHashTest, ShellCommandGivesTheSameDigest) {
    const auto hook_command = staged_diff_hash_hook_command(
        "\"$(git rev-parse -q --verify 'HEAD^{commit}' || git hash-object -t tree /dev/null)\"");
    const auto expect_same = [&](const std::string& when) {
        const auto digest = get_staged_diff_hash(root()).value_or("none");
        // The command shown prints the digest alone; the hooks' prints it as its first word.
        EXPECT_EQ(testkit::must_run({"sh", "-c", staged_diff_hash_command()}, root()),
                  digest + "\n")
            << when;
        const auto out = testkit::must_run({"sh", "-c", hook_command}, root());
        EXPECT_EQ(out.substr(0, out.find(' ')), digest) << when << ": " << out;
    };
    repo.write("a.txt", "first\r\nsecond\n");
    repo.git({"add", "-A"});
    expect_same("before the first commit");
    repo.git({"commit", "-q", "-m", "root"});
    repo.write("a.txt", "first\r\nchanged\n");
    repo.git({"mv", "a.txt", "b.txt"});
    repo.git({"add", "-A"});
    expect_same("a rename");
    repo.write("cr.txt", "a\rb\r\r\n\xff\xfe\r\nend\r");
    repo.git({"add", "-A"});
    expect_same("lone, doubled and last carriage returns, bytes that are no text");
    // Settings that would change a plain patch change neither.
    repo.write("caf\xc3\xa9.txt", "one\n\ntwo\n");
    repo.git({"add", "-A"});
    const auto before = get_staged_diff_hash(root());
    repo.git({"config", "core.quotePath", "false"});
    repo.git({"config", "core.abbrev", "12"});
    repo.git({"config", "diff.suppressBlankEmpty", "true"});
    env_.set("GIT_DIFF_OPTS", "--unified=0");
    EXPECT_EQ(get_staged_diff_hash(root()), before);
    expect_same("under settings that change a plain patch");
}

TEST(StagedHashDigest, FoldsCarriageReturnLineFeedOnly) {
    EXPECT_EQ(detail::digest_of_patch("a\r\nb\r\n"), hash::sha256_hex("a\nb\n"));
    EXPECT_EQ(detail::digest_of_patch("a\rb\n"), hash::sha256_hex("a\rb\n"));
    EXPECT_EQ(detail::digest_of_patch("a\r\r\n"), hash::sha256_hex("a\r\n"));
    EXPECT_EQ(detail::digest_of_patch("trailing\r"), hash::sha256_hex("trailing\r"));
    EXPECT_EQ(detail::digest_of_patch(""), hash::sha256_hex(""));
}

} // namespace
} // namespace korvid::staged_hash
