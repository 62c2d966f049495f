/*
 * Checks how a repository's transcripts are found in a Claude Code store: the path is folded to a
 * key, directories named by that key or extending it become candidates, their transcripts are
 * sorted newest first, and the recorded working directory decides which ones belong. Folding loses
 * information, so a directory's name alone proves little, and several tests plant a newer
 * transcript of a sibling directory that must be refused. An explicit session id skips the
 * ownership check. Modification times are set by hand, because the order rests on them.
 */
#include "fixture.hpp"

#include "korvid/agents/claude_code/store.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace korvid::claude_test {
namespace {

using namespace claude_code::detail;
using claude_code::older_than;
using claude_code::project_key;

// Folding goes by code point, not by byte: in the café case the two-byte é, the slash and the
// three-byte euro sign give one dash each, hence three. Different paths can share a key, as
// "/home/dev/shop" and "-home-dev-shop" would.
TEST(ClaudeProjectKey, FoldsEveryOtherCodePointToOneDash) {
    const std::pair<std::string, std::string> cases[] = {
        {"/home/ana/my.repo", "-home-ana-my-repo"},
        {"/Users/Ana/App", "-Users-Ana-App"},
        {"-home-dev-shop", "-home-dev-shop"},
        {"C:\\Users\\dev\\shop", "C--Users-dev-shop"},
        {"/home/dev/caf\xc3\xa9/\xe2\x82\xac", "-home-dev-caf---"},
        {"/a/.korvid/x", "-a--korvid-x"},
        {"", ""},
    };
    for (const auto& [in, want] : cases)
        EXPECT_EQ(project_key(in), want) << in;
}

// The whole string has to match, so a trailing newline or a missing last digit is enough to refuse
// it. This matters because the id becomes part of a file name.
TEST(ClaudeSessionId, OnlyTheUuidFormInEitherCase) {
    EXPECT_TRUE(is_session_uuid("ab30f9e5-4c85-4a63-bdb3-31f78f19fc4a"));
    EXPECT_TRUE(is_session_uuid("AB30F9E5-4C85-4A63-BDB3-31F78F19FC4A"));
    for (const char* bad :
         {"", "agent-a2743a0f44fd4b253", "ab30f9e5-4c85-4a63-bdb3-31f78f19fc4a\n",
          "ab30f9e5-4c85-4a63-bdb3-31f78f19fc4", "../ab30f9e5-4c85-4a63-bdb3-31f7"})
        EXPECT_FALSE(is_session_uuid(bad)) << bad;
}

TEST_F(ClaudeStoreTest, CandidatesAreTheOwnKeyAndItsExtensionsInsideTheStore) {
    testkit::TempDir outside("korvid-outside");
    const auto repo = home_.path() / "work" / "app";
    stdfs::create_directories(repo);
    const std::string key = project_key(real_path(repo).string());
    // A slash folds to a dash, so directories below the repository have keys that start with its
    // key and a dash. The "le" name extends the key without that dash, as a neighbour "apple" of
    // "app" would, and is left out.
    for (const auto& name :
         {key, key + "-packages-web", key + "-wt", key + "le", std::string("-x")})
        stdfs::create_directories(store() / name);
    // The name fits, but the link leads out of the store, so it must not be followed.
    stdfs::create_directory_symlink(outside.path(), store() / (key + "-linked"));
    std::vector<std::string> got;
    for (const auto& dir : candidate_project_dirs(repo))
        got.push_back(dir.filename().string());
    // Directory iteration has no specified order, so the names are sorted before the comparison.
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::string>{key, key + "-packages-web", key + "-wt"}));
}

TEST_F(ClaudeStoreTest, NoStoreMeansNoCandidatesAndNoSession) {
    stdfs::remove_all(home_.path() / ".claude");
    EXPECT_TRUE(candidate_project_dirs(home_.path()).empty());
    EXPECT_FALSE(resolve_session_file(home_.path(), std::nullopt));
    EXPECT_FALSE(resolve_session_file(home_.path(), uuid(1)));
}

// Ownership against real repositories: what each recorded working directory proves.
TEST_F(ClaudeStoreTest, OwnershipFollowsTheRecordedWorkingDirectory) {
    testkit::GitRepo repo;
    repo.commit_all("first");
    testkit::GitRepo other;
    other.commit_all("other");
    const auto root = repo.root();
    stdfs::create_directories(root / "packages" / "web");
    repo.git({"worktree", "add", "-q", (root / "wt").string()});
    // Git refuses to clone a submodule over the file protocol by default; the setting allows it
    // for this one command.
    repo.git({"-c", "protocol.file.allow=always", "submodule", "add", "-q", other.root().string(),
              "vendor/lib"});
    stdfs::create_directories(root / "vendor" / "lib" / "src");
    const testkit::SiblingDir sibling_dir(root, "-admin");
    const auto& sibling = sibling_dir.path();
    testkit::TempDir links("korvid-links");
    // links/pk/web resolves to packages/web inside the repository, so ownership has to be judged
    // on the resolved path.
    stdfs::create_directory_symlink(root / "packages", links.path() / "pk");

    const std::string real_repo = real_path(root).string();
    struct Case {
        const char* what;
        std::optional<stdfs::path> cwd;
        // Counts only when no working directory is recorded: the parent row is refused although
        // this is true, while the two rows without a directory are decided by it.
        bool exact_dir;
        bool owned;
    };
    const Case cases[] = {
        {"the root itself", root, false, true},
        {"a plain subdirectory", root / "packages" / "web", false, true},
        {"a sibling whose path extends the root's", sibling, false, false},
        {"a worktree below the root", root / "wt", false, false},
        {"below that worktree", root / "wt" / "src", false, false},
        {"a submodule below the root", root / "vendor" / "lib", false, false},
        {"below that submodule", root / "vendor" / "lib" / "src", false, false},
        {"through a symbolic link", links.path() / "pk" / "web", false, true},
        {"a deleted subdirectory", root / "gone", false, false},
        {"the parent", root.parent_path(), true, false},
        {"none recorded, exact directory", std::nullopt, true, true},
        {"none recorded, extended directory", std::nullopt, false, false},
    };
    // A missing directory is refused anyway, as the deleted row shows, so wt/src must exist for
    // its row to test the worktree boundary.
    stdfs::create_directories(root / "wt" / "src");
    int n = 0;
    for (const auto& c : cases) {
        const auto path = write_transcript(
            store() / "t", uuid(++n),
            c.cwd ? std::vector<std::string>{user_line(c.cwd->string())}
                  : std::vector<std::string>{R"({"type":"summary","summary":"x"})"});
        EXPECT_EQ(session_belongs(path, real_repo, c.exact_dir), c.owned) << c.what;
    }
}

TEST_F(ClaudeStoreTest, ResolvesTheNewestOwnedTranscriptOfItsProjectDirectories) {
    testkit::GitRepo repo;
    const auto root = repo.root();
    stdfs::create_directories(root / "sub");
    const testkit::SiblingDir sibling_dir(root, "-admin");
    const auto& sibling = sibling_dir.path();
    const auto owned =
        write_transcript(project_dir_for(root), uuid(1), {user_line(root.string())}, 1000);
    const auto in_sub = write_transcript(project_dir_for(root / "sub"), uuid(2),
                                         {user_line((root / "sub").string())}, 2000);
    // The sibling's key is the root's key plus "-admin", so its directory is a candidate and its
    // transcript the newest of the three; only the recorded directory rules it out.
    write_transcript(project_dir_for(sibling), uuid(3), {user_line(sibling.string())}, 3000);
    EXPECT_EQ(resolve_session_file(root, std::nullopt), in_sub);
    stdfs::remove(in_sub);
    EXPECT_EQ(resolve_session_file(root, std::nullopt), owned);
}

TEST_F(ClaudeStoreTest, TwentyFiveNewerStrangersHideAnOlderOwnedTranscript) {
    testkit::GitRepo repo;
    const auto root = repo.root();
    const testkit::SiblingDir sibling_dir(root, "-admin");
    const auto& sibling = sibling_dir.path();
    const auto mine =
        write_transcript(project_dir_for(root), uuid(100), {user_line(root.string())}, 1000);
    // With these 24 at times 2000 to 2023, the owned transcript at 1000 is the 25th newest and is
    // still examined.
    for (int i = 0; i < 24; ++i)
        write_transcript(project_dir_for(sibling), uuid(i + 1), {user_line(sibling.string())},
                         2000 + i);
    EXPECT_EQ(resolve_session_file(root, std::nullopt), mine) << "24 strangers leave room";

    // The 25th stranger pushes the owned transcript to place 26, beyond the 25 that are examined,
    // so nothing is found although an owned one exists.
    write_transcript(project_dir_for(sibling), uuid(25), {user_line(sibling.string())}, 3000);
    LogCapture logs;
    EXPECT_FALSE(resolve_session_file(root, std::nullopt));
    EXPECT_TRUE(logs.contains("No session verified in the 25 newest of 26 candidates for " +
                              root.string()));
}

TEST_F(ClaudeStoreTest, EqualTimesKeepTheOrderFound) {
    testkit::GitRepo repo;
    const auto root = repo.root();
    const auto dir = project_dir_for(root);
    write_transcript(dir, uuid(1), {user_line(root.string())}, 1000);
    write_transcript(dir, uuid(2), {user_line(root.string())}, 1000);
    std::vector<Candidate> found;
    collect_transcripts(dir, found);
    sort_newest_first(found);
    ASSERT_EQ(found.size(), 2u);
    // Which of the two comes first depends on directory iteration, so the expected path is taken
    // from the same collecting and sorting steps instead of being fixed to one id.
    EXPECT_EQ(resolve_session_file(root, std::nullopt), found[0].path);
}

TEST_F(ClaudeStoreTest, AnExplicitSessionIdIsTrustedWhereverItLives) {
    testkit::GitRepo repo;
    testkit::TempDir elsewhere("korvid-elsewhere");
    const auto theirs = write_transcript(project_dir_for(elsewhere.path()), uuid(7),
                                         {user_line(elsewhere.path().string())});
    EXPECT_EQ(resolve_session_file(repo.root(), uuid(7)), theirs);
    // A copy in the repository's own directory wins over the store-wide pass.
    const auto mine = write_transcript(project_dir_for(repo.root()), uuid(7), {});
    // This copy is empty, so it records no working directory; it wins by the directory it lies in.
    EXPECT_EQ(resolve_session_file(repo.root(), uuid(7)), mine);
    EXPECT_FALSE(resolve_session_file(repo.root(), uuid(8)));

    LogCapture logs;
    // An empty id is a rejected id, not an absent one; handled like std::nullopt, it would ask for
    // the newest transcript instead.
    EXPECT_FALSE(resolve_session_file(repo.root(), std::string("")));
    EXPECT_FALSE(resolve_session_file(repo.root(), std::string("../../etc/passwd")));
    EXPECT_TRUE(logs.contains("Rejecting non-UUID session_id: ''"));
    EXPECT_TRUE(logs.contains("Rejecting non-UUID session_id: '../../etc/passwd'"));
}

// The current session is the newest transcript that is a file: a FIFO, a folder or a link to
// one of them, named like a newer transcript, is passed over (a FIFO would hang its reader).
TEST_F(ClaudeStoreTest, OnlyRegularFilesCanBeTheCurrentSession) {
    testkit::GitRepo repo;
    const auto dir = project_dir_for(repo.root());
    const auto real = write_transcript(dir, uuid(1), {user_line(repo.root().string())}, 1000);
    const auto fifo = dir / (uuid(2) + ".jsonl");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    stdfs::create_directories(dir / (uuid(3) + ".jsonl"));
    stdfs::create_symlink(fifo, dir / (uuid(4) + ".jsonl"));
    // All three are dated after the real transcript's 1000, so they would win if the kind of file
    // were not checked. set_mtime follows links, so the link's turn dates the FIFO again.
    for (const auto& newer : {fifo, dir / (uuid(3) + ".jsonl"), dir / (uuid(4) + ".jsonl")})
        set_mtime(newer, 5000);
    std::vector<Candidate> found;
    collect_transcripts(dir, found);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(resolve_session_file(repo.root(), std::nullopt), real);
    EXPECT_EQ(owned_session_files(repo.root(), std::nullopt, 10), std::vector<stdfs::path>{real});
}

TEST_F(ClaudeStoreTest, NonUuidFilesAreNeverCandidates) {
    testkit::GitRepo repo;
    const auto dir = project_dir_for(repo.root());
    // Both files are recent and record the repository's root, so only their names can rule them
    // out.
    write_transcript(dir, "agent-a2743a0f44fd4b253", {user_line(repo.root().string())}, 5000);
    write_transcript(dir, "notes", {user_line(repo.root().string())}, 5000);
    EXPECT_FALSE(resolve_session_file(repo.root(), std::nullopt));
}

TEST_F(ClaudeStoreTest, TheRecordedDirectoryIsSoughtInTheFirstFiftyLinesOnly) {
    const std::string summary = R"({"type":"summary","summary":"s"})";
    // 49 summaries and a blank line put the user line at 51, one past the limit. The blank line
    // counts: were it skipped, the user line would be the 50th and be found.
    std::vector<std::string> lines(49, summary);
    lines.push_back("");
    lines.push_back(user_line("/late"));
    const auto late = write_transcript(store() / "x", uuid(1), lines);
    EXPECT_FALSE(session_cwd(late));
    // Dropping one summary moves the user line to 50, the last line that is read.
    lines.erase(lines.begin());
    const auto in_time = write_transcript(store() / "x", uuid(2), lines);
    EXPECT_EQ(session_cwd(in_time), "/late");

    // A non-object, an empty cwd, a broken line and undecodable bytes are read past.
    const auto path = store() / "x" / (uuid(3) + ".jsonl");
    testkit::write_file(
        path, "[1]\n{\"cwd\":\"\"}\r\n{broken\n{\"x\":\"\xff\xfe\",\"cwd\":\"/a\xff\"}\n");
    // The stray byte in the value becomes U+FFFD, which is EF BF BD in UTF-8, so the line still
    // yields a path.
    EXPECT_EQ(session_cwd(path), "/a\xef\xbf\xbd");
    EXPECT_FALSE(session_cwd(store() / "x" / "missing.jsonl"));
}

TEST_F(ClaudeStoreTest, NestedCheckoutAndStaleness) {
    testkit::TempDir root("korvid-nested");
    stdfs::create_directories(root.path() / "a" / "b" / "c");
    const std::string r = real_path(root.path()).string();
    testkit::write_file(root.path() / ".git", "gitdir: elsewhere\n");
    EXPECT_FALSE(crosses_nested_checkout(r + "/a/b/c", r)) << "the root's own .git is not seen";
    // A .git that is a file counts as a checkout, as in worktrees and submodules. The search
    // covers the given path itself and the directories between it and the root, but not the root.
    testkit::write_file(root.path() / "a" / ".git", "gitdir: elsewhere\n");
    EXPECT_TRUE(crosses_nested_checkout(r + "/a/b/c", r));
    EXPECT_TRUE(crosses_nested_checkout(r + "/a", r));

    const auto file = root.path() / "f";
    testkit::write_file(file, "x");
    set_mtime(file, 1000);
    EXPECT_FALSE(older_than(file, std::nullopt));
    // The limit is strict: a file dated exactly at it is not older. Without a limit nothing is
    // older, and a missing file counts as older.
    EXPECT_FALSE(older_than(file, 1000.0));
    EXPECT_TRUE(older_than(file, 1000.5));
    EXPECT_TRUE(older_than(root.path() / "missing", 1.0));
}

TEST_F(ClaudeStoreTest, OwnedListingIsTheRepositorysOwnNewestFirstSinceAndCapped) {
    testkit::GitRepo repo;
    const auto root = repo.root();
    const testkit::SiblingDir sibling_dir(root, "-admin");
    const auto& sibling = sibling_dir.path();
    for (int i = 0; i < 5; ++i)
        write_transcript(project_dir_for(root), uuid(i + 1), {user_line(root.string())}, 1000 + i);
    // The newest transcript of all belongs to the sibling, so it would head the list if ownership
    // were not checked.
    write_transcript(project_dir_for(sibling), uuid(50), {user_line(sibling.string())}, 9000);
    const auto all = owned_session_files(root, std::nullopt, 500);
    ASSERT_EQ(all.size(), 5u);
    EXPECT_EQ(all.front().stem().string(), uuid(5));
    // The owned files are dated 1000 to 1004, so those at 1003 and 1004 remain.
    EXPECT_EQ(owned_session_files(root, 1003.0, 500).size(), 2u) << "since is inclusive";
    EXPECT_EQ(owned_session_files(root, std::nullopt, 3).size(), 3u);
}

} // namespace
} // namespace korvid::claude_test
