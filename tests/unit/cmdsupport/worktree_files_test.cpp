/*
 * Runs the functions that report uncommitted and staged files, their statuses and their diff texts
 * against a scratch git repository, and two text helpers without one. A repository test first
 * commits a base state, unless the absence of a commit is its subject, then edits the working tree
 * and the index and compares the answers for root(). Whether a change was staged decides which of
 * the two families of answers shows it, so the order of the write and git calls matters.
 */
#include "korvid/cmdsupport/worktree_files.hpp"

#include "unit/platform/platform_fixture.hpp"

#include <gtest/gtest.h>

#include <map>
#include <unistd.h>

namespace korvid::worktree_files {
namespace {

namespace stdfs = std::filesystem;

using Statuses = std::vector<std::pair<std::string, std::string>>;

// Copies the map into pairs in iteration order, so a comparison checks the order of the entries as
// well as their statuses.
Statuses entries(const StatusMap& map) {
    return {map.begin(), map.end()};
}

class WorktreeFilesTest : public platform_test::PlatformTest {
  protected:
    testkit::GitRepo repo;
    [[nodiscard]] const stdfs::path& root() const { return repo.root(); }
};

const std::string CAFE = "caf\xc3\xa9.txt";

// One working tree holding every kind of change at once, with names git would quote.
TEST_F(WorktreeFilesTest, EveryKindOfChangeWithItsStatusAndNameAsItself) {
    repo.write("a.txt", "one\n");
    repo.write("gone.txt", "bye\n");
    repo.write("kept-untracked.txt", "stays on disk\n");
    repo.write("rename_me.txt", "a file long enough\nto be found again\nafter its move\n");
    repo.write("kind.txt", "a file that becomes a link\n");
    // With a file of this name in the tree, git finds a bare `HEAD` argument ambiguous between
    // revision and path unless the command line separates the two.
    repo.write("HEAD", "a file named like the revision\n");
    repo.write(CAFE, "letters outside ASCII\n");
    repo.write(".gitignore", "build/\n");
    repo.commit_all("seed");

    repo.write("a.txt", "one, changed but not staged\n");
    repo.git({"rm", "-q", "gone.txt"});
    repo.git({"rm", "-q", "--cached", "kept-untracked.txt"}); // deleted in git, still on disk
    repo.git({"mv", "rename_me.txt", "renamed.txt"});
    // Replacing a regular file by a symbolic link is a type change, which git reports as T; the
    // expected status is M.
    stdfs::remove(root() / "kind.txt");
    stdfs::create_symlink("a.txt", root() / "kind.txt");
    repo.write("HEAD", "changed\n");
    repo.write(CAFE, "changed\n");
    repo.write("tab\there \"quoted\".txt", "staged new file\n");
    repo.git({"add", "tab\there \"quoted\".txt"});
    repo.write("new dir/inner.txt", "untracked in an untracked directory\n");
    repo.write("build/out.txt", "ignored\n");
    repo.write(" spaced .txt", "untracked\n");

    // Tracked changes come first and untracked files after them, each part in byte order.
    // kept-untracked.txt stands among the tracked ones, because it is gone from the index, but has
    // status A, because it is still on disk. The ignored build/out.txt is absent, and the
    // untracked directory is listed by the file inside it.
    EXPECT_EQ(entries(get_uncommitted_files_with_status(root())),
              (Statuses{{"HEAD", "M"},
                        {"a.txt", "M"},
                        {CAFE, "M"},
                        {"gone.txt", "D"},
                        {"kept-untracked.txt", "A"},
                        {"kind.txt", "M"},
                        {"renamed.txt", "M"},
                        {"tab\there \"quoted\".txt", "A"},
                        {" spaced .txt", "A"},
                        {"new dir/inner.txt", "A"}}));
    // The plain list holds the same ten names sorted as one sequence, so the leading space (0x20)
    // puts ` spaced .txt` ahead of `HEAD`.
    EXPECT_EQ(get_uncommitted_files(root()),
              (std::vector<std::string>{" spaced .txt", "HEAD", "a.txt", CAFE, "gone.txt",
                                        "kept-untracked.txt", "kind.txt", "new dir/inner.txt",
                                        "renamed.txt", "tab\there \"quoted\".txt"}));
    // Compares the index with the commit, so edits that were not added, such as those to a.txt and
    // kind.txt, drop out and kept-untracked.txt is a deletion here.
    EXPECT_EQ(entries(get_staged_files_with_status(root())),
              (Statuses{{"gone.txt", "D"},
                        {"kept-untracked.txt", "D"},
                        {"renamed.txt", "M"},
                        {"tab\there \"quoted\".txt", "A"}}));
}

TEST_F(WorktreeFilesTest, CopiesAndUnmergedPathsCountAsModified) {
    repo.write("src.txt", "line1\nline2\nline3\nline4\nline5\n");
    repo.write("f.txt", "base\n");
    repo.commit_all("base");
    repo.git({"checkout", "-q", "-b", "other"});
    repo.write("f.txt", "theirs\n");
    repo.commit_all("theirs");
    repo.git({"checkout", "-q", "main"});
    repo.write("f.txt", "ours\n");
    repo.commit_all("ours");
    // Both branches changed f.txt from the same base, so git merge exits with an error and
    // repo.git throws. Swallowing that leaves the unmerged entry in the index for the next check.
    try {
        repo.git({"merge", "-q", "other"});
    } catch (const std::runtime_error&) {
        // the conflict is the point
    }
    EXPECT_EQ(entries(get_staged_files_with_status(root())), (Statuses{{"f.txt", "M"}}));

    repo.git({"merge", "--abort"});
    // With this setting git looks for copy sources among files changed in the same diff, so
    // src.txt must gain line6 too for copy.txt to be found as its copy.
    repo.git({"config", "diff.renames", "copies"});
    repo.write("src.txt", "line1\nline2\nline3\nline4\nline5\nline6\n");
    repo.write("copy.txt", "line1\nline2\nline3\nline4\nline5\nline6\n");
    repo.git({"add", "."});
    EXPECT_EQ(entries(get_staged_files_with_status(root())),
              (Statuses{{"copy.txt", "M"}, {"src.txt", "M"}}));
}

TEST_F(WorktreeFilesTest, BeforeTheFirstCommitStagedFilesCompareAgainstTheEmptyTree) {
    repo.write("staged.txt", "first\r\n");
    repo.git({"add", "staged.txt"});
    repo.write("loose.txt", "untracked\n");

    EXPECT_EQ(get_uncommitted_files(root()), (std::vector<std::string>{"loose.txt", "staged.txt"}));
    EXPECT_EQ(entries(get_uncommitted_files_with_status(root())),
              (Statuses{{"staged.txt", "A"}, {"loose.txt", "A"}}));
    EXPECT_EQ(entries(get_staged_files_with_status(root())), (Statuses{{"staged.txt", "A"}}));
    const auto uncommitted = get_uncommitted_diff(root());
    ASSERT_TRUE(uncommitted.has_value());
    // The file was written as `first\r\n`; ending in `+first` shows that both the carriage return
    // and the final line break are gone.
    EXPECT_TRUE(uncommitted->ends_with("+first")) << *uncommitted;
    EXPECT_EQ(get_staged_diff(root()), uncommitted);
}

TEST_F(WorktreeFilesTest, DiffTextsIgnoreColourAndExternalDriversAndFoldLineEnds) {
    repo.write("crlf.txt", "one\r\ntwo\r\n");
    repo.write("bytes.bin.txt", "plain\n");
    repo.commit_all("seed");
    repo.git({"config", "color.ui", "always"});
    repo.git({"config", "diff.external", "false"}); // would answer nothing at all
    repo.write("crlf.txt", "one\r\nthree\r\n");
    repo.write("bytes.bin.txt", "bad \xff byte\n");
    repo.git({"add", "crlf.txt"});

    const auto staged = get_staged_diff(root());
    ASSERT_TRUE(staged.has_value());
    EXPECT_EQ(staged->find('\r'), std::string::npos);
    EXPECT_EQ(staged->find('\x1b'), std::string::npos);
    EXPECT_TRUE(staged->ends_with("+three")) << *staged;

    const auto uncommitted = get_uncommitted_diff(root());
    ASSERT_TRUE(uncommitted.has_value());
    // The byte 0xff is not valid UTF-8 and comes out as U+FFFD, encoded as ef bf bd.
    EXPECT_NE(uncommitted->find("+bad \xef\xbf\xbd byte"), std::string::npos) << *uncommitted;
    EXPECT_NE(uncommitted->find("+three"), std::string::npos);
}

TEST_F(WorktreeFilesTest, NothingChangedAndNoRepositoryGiveEmptyAnswers) {
    repo.write("a.txt", "one\n");
    repo.commit_all("seed");
    testkit::TempDir plain("korvid-plain");
    // A clean repository, a plain directory and a path that does not exist give the same answers,
    // so a caller cannot tell them apart by these results.
    for (const stdfs::path& dir : {root(), plain.path(), plain.path() / "missing"}) {
        SCOPED_TRACE(dir.string());
        EXPECT_TRUE(get_uncommitted_files(dir).empty());
        EXPECT_TRUE(get_uncommitted_files_with_status(dir).empty());
        EXPECT_TRUE(get_staged_files_with_status(dir).empty());
        EXPECT_FALSE(get_uncommitted_diff(dir).has_value());
        EXPECT_FALSE(get_staged_diff(dir).has_value());
    }
}

TEST(NameStatus, RecordsCutShortOrWithoutPathAreSkipped) {
    StatusMap map;
    // The explicit length keeps the embedded NULs, where a plain C string would end after `M`. It
    // counts 29 written bytes plus the literal's closing NUL, so the last record is C075, x and an
    // empty target. The rename contributes just its new name.
    detail::add_name_status(map, std::string("M\0a.txt\0\0R090\0old\0new\0C075\0x\0", 30));
    EXPECT_EQ(entries(map), (Statuses{{"a.txt", "M"}, {"new", "M"}}));
}

TEST(NormalizeFilepath, TypedPathsBecomeRepositoryRelative) {
    const stdfs::path root = "/home/dev/project";
    // The root must match by whole components: `projectx` shares its leading text but stays
    // absolute. In `a/../../x.py` the first `..` cancels `a` and the second is kept, giving
    // `../x.py`.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"src/app.py", "src/app.py"},
        {"./src//app.py", "src/app.py"},
        {"src/../lib/util.py", "lib/util.py"},
        {"/home/dev/project/src/app.py", "src/app.py"},
        {"/home/dev/project", "."},
        {"/home/dev/project/", "."},
        {"/home/dev/projectx/a.py", "/home/dev/projectx/a.py"},
        {"/etc/hosts", "/etc/hosts"},
        {"/etc/../tmp/x", "/tmp/x"},
        {"../other/x.py", "../other/x.py"},
        {"a/../../x.py", "../x.py"},
        {"../../x.py", "../../x.py"},
        {"/../etc/hosts", "/etc/hosts"},
        {"src\\app.py", "src/app.py"},
        {"src/", "src"},
        {"", "."},
    };
    for (const auto& [input, expected] : cases)
        EXPECT_EQ(normalize_filepath(input, root), expected) << input;
    EXPECT_EQ(normalize_filepath("/home/dev/project/a.py", "/home/dev/project/"), "a.py");
}

} // namespace
} // namespace korvid::worktree_files
