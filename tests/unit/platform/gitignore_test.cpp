/*
 * Adds korvid's lines to a repository's .gitignore, takes them out again, and loads the file as a
 * matcher. Both rewriting calls answer with the entries they changed, and the tests compare that
 * answer as well as the bytes, mode and links left on disk. One test lets git itself judge the
 * entries. The fixture starts each test with a new repository that has no .gitignore.
 */
#include "korvid/platform/gitignore.hpp"

#include "korvid/support/confine.hpp"

#include "platform_fixture.hpp"

namespace korvid::gitignore {
namespace {

namespace stdfs = std::filesystem;

using platform_test::PlatformTest;
using testkit::read_file;
using testkit::write_file;

class GitignoreTest : public PlatformTest {
  protected:
    testkit::GitRepo repo;
    [[nodiscard]] stdfs::path file() const { return repo.root() / ".gitignore"; }
};

// Copies the constant into a vector, the type the calls' answers are compared as; the order is
// kept and matters.
std::vector<std::string> all_entries() {
    return {KORVID_GITIGNORE_ENTRIES.begin(), KORVID_GITIGNORE_ENTRIES.end()};
}

TEST_F(GitignoreTest, CreatesTheFileWithEveryEntry) {
    EXPECT_EQ(ensure_gitignore(repo.root(), KORVID_GITIGNORE_ENTRIES), all_entries());
    EXPECT_EQ(read_file(file()),
              ".korvid/.platform/\n.korvid/.commit-attestation.yaml\n.korvid/state/\n");
    // A second call finds every entry in place and reports nothing added.
    EXPECT_TRUE(ensure_gitignore(repo.root(), KORVID_GITIGNORE_ENTRIES).empty());
}

TEST_F(GitignoreTest, AddsOnlyWhatIsMissingAndKeepsTheUsersLines) {
    // The variant with a leading slash and no closing one counts as the .platform entry, while the
    // commented line does not count as the state entry. The last line has no line break, so one
    // must be written first, or the new entry would run on as "build.korvid/".
    write_file(file(), "node_modules/\n/.korvid/.platform\n# .korvid/state/\nbuild");
    const auto added = ensure_gitignore(repo.root(), KORVID_GITIGNORE_ENTRIES);
    EXPECT_EQ(added,
              (std::vector<std::string>{".korvid/.commit-attestation.yaml", ".korvid/state/"}));
    EXPECT_EQ(read_file(file()), "node_modules/\n/.korvid/.platform\n# .korvid/state/\nbuild\n"
                                 ".korvid/.commit-attestation.yaml\n.korvid/state/\n");
}

TEST_F(GitignoreTest, KeepsTheFilesModeAndALinkInsideTheRepository) {
    write_file(repo.root() / "config/ignore", "*.o\n");
    stdfs::permissions(repo.root() / "config/ignore", stdfs::perms(0640));
    // A relative target counts from the link's own folder, here the repository's root.
    stdfs::create_symlink("config/ignore", file());
    (void)ensure_gitignore(repo.root(), KORVID_GITIGNORE_ENTRIES);
    EXPECT_TRUE(stdfs::is_symlink(file()));
    EXPECT_EQ(mode_of(repo.root() / "config/ignore"), 0640u);
    // A search for the prefix at position 0 alone: the old line comes first and the entries
    // follow.
    EXPECT_EQ(read_file(repo.root() / "config/ignore").rfind("*.o\n.korvid/.platform/\n", 0), 0u);
}

// A cloned repository could link `.gitignore` to any file of the user's.
TEST_F(GitignoreTest, NeverWritesThroughALinkLeavingTheRepository) {
    testkit::TempDir elsewhere;
    write_file(elsewhere / "profile", "export X=1\n");
    stdfs::create_symlink(elsewhere / "profile", file());
    EXPECT_THROW((void)ensure_gitignore(repo.root(), KORVID_GITIGNORE_ENTRIES),
                 confine::OutsideWorkspaceError);
    // The refusal must come before any write, so the target is read again after the throw.
    EXPECT_EQ(read_file(elsewhere / "profile"), "export X=1\n");
}

// What git itself makes of the entries: this machine's files stay out, shared specs stay in.
TEST_F(GitignoreTest, GitIgnoresTheMachinesFilesAndNotTheSharedOnes) {
    (void)ensure_gitignore(repo.root(), KORVID_GITIGNORE_ENTRIES);
    // The first four lie under korvid's entries and the last does not. Git add leaves ignored
    // files out, so the proposal and the new .gitignore are all that gets staged.
    for (const auto* path : {".korvid/.platform/config.yaml", ".korvid/.platform/log.jsonl",
                             ".korvid/.commit-attestation.yaml", ".korvid/state/attention.jsonl",
                             ".korvid/changes/add-x/proposal.md"})
        write_file(repo.root() / path, "x\n");
    repo.git({"add", "-A"});
    const auto staged = repo.git({"diff", "--cached", "--name-only"});
    EXPECT_EQ(staged, ".gitignore\n.korvid/changes/add-x/proposal.md\n");
}

// Only the lines as korvid writes them go; the user's variants, comments and lines stay byte
// for byte, and a file of nothing but korvid's lines goes with them.
TEST_F(GitignoreTest, RemovalTakesOnlyTheLinesAsWritten) {
    struct Case {
        std::string name;
        std::optional<std::string> before;
        std::optional<std::string> after; // absent: the file is gone
        std::vector<std::string> removed;
    };
    // In the mixed case, white space or a carriage return after an entry does not save its line,
    // but a leading space, slash or comment sign does. The answer follows the order of the
    // entries, not of the file: .platform comes before state although state stands first in the
    // text.
    const std::vector<Case> cases = {
        {"no file", std::nullopt, std::nullopt, {}},
        {"only korvid's", ".korvid/.platform/\n.korvid/.commit-attestation.yaml\n.korvid/state/\n",
         std::nullopt, all_entries()},
        {"among the user's",
         "node_modules/\r\n.korvid/state/\r\n/.korvid/.platform\n# .korvid/state/\n"
         " .korvid/.commit-attestation.yaml\n.korvid/.platform/ \t\nbuild",
         "node_modules/\r\n/.korvid/.platform\n# .korvid/state/\n"
         " .korvid/.commit-attestation.yaml\nbuild",
         {".korvid/.platform/", ".korvid/state/"}},
        {"last line unterminated", "a\n.korvid/state/", "a\n", {".korvid/state/"}},
        {"none of korvid's", "a\n.korvid/\n", "a\n.korvid/\n", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts without the file; removing one that is not there is no error.
        stdfs::remove(file());
        if (c.before)
            write_file(file(), *c.before);
        EXPECT_EQ(remove_gitignore_entries(repo.root(), KORVID_GITIGNORE_ENTRIES, true), c.removed);
        // The absence check looks at the name itself without following it, so a dangling link
        // would count as still there.
        if (c.after)
            EXPECT_EQ(read_file(file()), *c.after);
        else
            EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(file())));
    }

    // told to keep the file, it stays, empty
    write_file(file(), ".korvid/state/\n");
    EXPECT_EQ(remove_gitignore_entries(repo.root(), KORVID_GITIGNORE_ENTRIES, false),
              std::vector<std::string>{".korvid/state/"});
    EXPECT_EQ(read_file(file()), "");
}

// A rewrite keeps the file's mode; a link inside the repository stays a link, its target
// rewritten (and never deleted); a link leaving the repository is refused.
TEST_F(GitignoreTest, RemovalKeepsModeAndLinksAndRefusesALinkOut) {
    write_file(file(), "*.o\n.korvid/state/\n");
    stdfs::permissions(file(), stdfs::perms(0640));
    (void)remove_gitignore_entries(repo.root(), KORVID_GITIGNORE_ENTRIES, true);
    EXPECT_EQ(mode_of(file()), 0640u);

    // The name must be free, as creating a link over an existing file fails.
    stdfs::remove(file());
    write_file(repo.root() / "config/ignore", ".korvid/state/\n");
    stdfs::create_symlink("config/ignore", file());
    (void)remove_gitignore_entries(repo.root(), KORVID_GITIGNORE_ENTRIES, true);
    EXPECT_TRUE(stdfs::is_symlink(file()));
    // Nothing but korvid's line was in it and deletion was allowed, yet behind a link the file is
    // emptied and kept.
    EXPECT_EQ(read_file(repo.root() / "config/ignore"), "");

    // Takes away the link and not its target.
    stdfs::remove(file());
    testkit::TempDir elsewhere;
    write_file(elsewhere / "ignore", ".korvid/state/\n");
    stdfs::create_symlink(elsewhere / "ignore", file());
    EXPECT_THROW((void)remove_gitignore_entries(repo.root(), KORVID_GITIGNORE_ENTRIES, true),
                 confine::OutsideWorkspaceError);
    EXPECT_EQ(read_file(elsewhere / "ignore"), ".korvid/state/\n");
}

TEST_F(GitignoreTest, LoadedMatcherFollowsTheFile) {
    EXPECT_TRUE(load_gitignore(repo.root()).empty());
    // The later keep.log line takes back what *.log ignores, and out/ covers the files below that
    // folder. The unclosed bracket must not keep the other patterns from working.
    write_file(file(), "*.log\n!keep.log\nout/\n[broken\n");
    const auto matcher = load_gitignore(repo.root());
    EXPECT_TRUE(matcher.is_ignored("a.log"));
    EXPECT_FALSE(matcher.is_ignored("keep.log"));
    EXPECT_TRUE(matcher.is_ignored("out/x.txt"));
    EXPECT_FALSE(matcher.is_ignored("src/main.c"));
}

} // namespace
} // namespace korvid::gitignore
