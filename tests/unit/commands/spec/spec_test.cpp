/*
 * Checks two pieces of the spec workflow against throwaway folders. The first is the list of
 * affected architecture elements, built from the cached state file or left empty when that file is
 * missing or unusable. The second is the migration that renames each change folder's specs/ to
 * deltas/, where the tests compare the returned counts, the printed lines and the files on disk.
 * The migration prints through the shared console, so the fixture swaps in a capturing one for the
 * length of each run.
 */
#include "korvid/commands/spec/spec.hpp"
#include "korvid/commands/sync/sync.hpp"

#include "korvid/display/output.hpp"
#include "korvid/platform/paths.hpp"

#include "testkit/testkit.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace korvid;
using spec_migration::MigrationStats;
using testkit::read_file;
using testkit::TempDir;
using testkit::write_file;

// What the shared console prints while it lives, as plain text.
class CapturedConsole {
  public:
    // Swaps the shared console for one that writes into text_ and keeps the old one for the
    // destructor.
    CapturedConsole() : previous_(output::exchange_console(console::Console(text_, {false}))) {}
    // The destructor body runs before the members are destroyed, so the shared console stops using
    // text_ while the string still exists.
    ~CapturedConsole() { (void)output::exchange_console(std::move(previous_)); }
    [[nodiscard]] const std::string& text() const { return text_; }

  private:
    // Must stay declared before previous_: members are initialised in this order, and the
    // initialiser of previous_ already hands text_ to the new console.
    std::string text_;
    console::Console previous_;
};

// ---- The affected-elements text of design.md ---------------------------------------------

TEST(AffectedElements, FromTheCachedStateOrNothing) {
    const std::string header = "The following architecture elements may be affected:\n\n";
    const std::string eighty(80, 'd');
    // 81 code points of two bytes each: the cut counts characters, not bytes.
    std::string wide;
    // 81 letters make 162 bytes. The expected cut is substr(0, 160), which is exactly 80 whole
    // letters.
    for (int i = 0; i < 81; ++i)
        wide += "é";
    struct Case {
        const char* what;
        std::optional<std::string> state; // absent: no cache file
        std::string expected;
    };
    // Two kinds of bad entry are treated differently. An element that is not a mapping is skipped
    // and the others remain, but a description that is null or a number empties the whole text,
    // valid elements included. A missing type reads "unknown", and a missing description leaves
    // the line ending in a colon and a space. The header appears only if at least one element is
    // listed.
    const std::vector<Case> cases = {
        {"no cached state", std::nullopt, ""},
        {"the documented example",
         "architecture:\n  Auth Service:\n    type: service\n    description: Handles sign-in\n"
         "  Rate Limit Store:\n    description: Per-user request budgets\n",
         header + "- **Auth Service** (service): Handles sign-in\n"
                  "- **Rate Limit Store** (unknown): Per-user request budgets"},
        {"elements keep the file's order, entries that are not mappings are skipped",
         "architecture:\n  Zeta: {type: db}\n  Plain: just text\n  Alpha: {type: api}\n",
         header + "- **Zeta** (db): \n- **Alpha** (api): "},
        {"80 characters stay whole", "architecture:\n  A: {description: " + eighty + "}\n",
         header + "- **A** (unknown): " + eighty},
        {"81 characters are cut to 80 and '...'",
         "architecture:\n  A: {description: " + eighty + "x}\n",
         header + "- **A** (unknown): " + eighty + "..."},
        {"the cut counts code points", "architecture:\n  A: {description: " + wide + "}\n",
         header + "- **A** (unknown): " + wide.substr(0, 160) + "..."},
        {"empty document", "", ""},
        {"document not a mapping", "- a\n- b\n", ""},
        {"no architecture", "rules: {}\n", ""},
        {"empty architecture", "architecture: {}\n", ""},
        {"architecture false", "architecture: false\n", ""},
        {"architecture a list", "architecture:\n  - a\n", ""},
        {"only entries that are not mappings", "architecture:\n  A: 1\n  B: [x]\n", ""},
        {"a description that is null spoils the whole text",
         "architecture:\n  A: {type: x, description: ok}\n  B: {description: null}\n", ""},
        {"a description that is a number spoils the whole text",
         "architecture:\n  A: {description: 42}\n", ""},
        {"invalid YAML", "architecture: [unclosed\n", ""},
        {"not UTF-8", "architecture:\n  A: {description: \xff\xfe}\n", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir repo;
        // Written through the same path helper as in the test below, so the location is not
        // spelled out here.
        if (c.state)
            write_file(paths::resolve(repo.path(), "korvidstate.yaml"), *c.state);
        EXPECT_EQ(spec::detail::get_affected_elements(repo.path()), c.expected);
    }
}

TEST(AffectedElements, AStateThatCannotBeReadGivesNoContext) {
    TempDir repo;
    // There, but not a file anyone can read as text.
    std::filesystem::create_directories(paths::resolve(repo.path(), "korvidstate.yaml"));
    EXPECT_EQ(spec::detail::get_affected_elements(repo.path()), "");
}

// ---- Migration of spec folders -------------------------------------------------------------

class SpecMigration : public ::testing::Test {
  protected:
    std::filesystem::path changes() const { return paths::changes_dir(repo.path()); }
    void file(const std::string& rel, std::string_view content = "x") const {
        write_file(changes() / rel, content);
    }
    // Runs the migration under a capture and returns its counts. The text is copied out before the
    // return, because the captured string ends with this scope. Assignment replaces the old
    // content, so a test can pass the same string for several runs.
    MigrationStats migrate(std::string* printed = nullptr) const {
        CapturedConsole captured;
        auto stats = sync::detail::auto_migrate_specs_to_deltas(repo.path());
        if (printed)
            *printed = captured.text();
        return stats;
    }
    TempDir repo;
};

TEST_F(SpecMigration, NoChangeSpecRootCountsNothingAndPrintsNothing) {
    std::string printed;
    EXPECT_EQ(migrate(&printed), (MigrationStats{0, 0, 0}));
    EXPECT_EQ(printed, "");
    // Something now exists under the root's name, but it is not a directory, and that counts the
    // same as no root.
    write_file(repo.path() / ".korvid/changes", "a file where the root would be");
    EXPECT_EQ(migrate(&printed), (MigrationStats{0, 0, 0}));
    EXPECT_EQ(printed, "");
}

// The counts are, in order, folders migrated, folders already on deltas/, and folders with a
// conflict or a failed rename. A folder with neither subfolder is not counted.
TEST_F(SpecMigration, EachKindOfFolderInNameOrder) {
    file("b-legacy/specs/auth.md", "# auth deltas\n");
    file("a-both/specs/x.md");
    file("a-both/deltas/y.md");
    file("c-current/deltas/z.md");
    std::filesystem::create_directories(changes() / "d-neither");
    file("e-file-specs/specs"); // a file named specs is renamed all the same
    file(".archived/old/specs/x.md");
    file(".hidden/specs/x.md");
    file("README.md");

    std::string printed;
    // b-legacy and e-file-specs are renamed, c-current is already done, and a-both is the
    // conflict.
    EXPECT_EQ(migrate(&printed), (MigrationStats{2, 1, 1}));
    EXPECT_EQ(printed, "⚠ a-both: both specs/ and deltas/ exist — manual merge required (keep the "
                       "authoritative content in deltas/ and remove the legacy specs/ folder)\n"
                       "  auto-migrated b-legacy/specs → deltas\n"
                       "  auto-migrated e-file-specs/specs → deltas\n");
    EXPECT_EQ(read_file(changes() / "b-legacy/deltas/auth.md"), "# auth deltas\n");
    EXPECT_FALSE(std::filesystem::exists(changes() / "b-legacy/specs"));
    // The rename moves whatever stands under the name, so the file stays a file.
    EXPECT_TRUE(std::filesystem::is_regular_file(changes() / "e-file-specs/deltas"));
    // Left alone: both folders of the conflict, and every hidden entry.
    EXPECT_TRUE(std::filesystem::exists(changes() / "a-both/specs/x.md"));
    EXPECT_TRUE(std::filesystem::exists(changes() / "a-both/deltas/y.md"));
    EXPECT_TRUE(std::filesystem::exists(changes() / ".archived/old/specs/x.md"));
    EXPECT_TRUE(std::filesystem::exists(changes() / ".hidden/specs/x.md"));

    // A second run renames nothing; the conflict is reported again.
    EXPECT_EQ(migrate(&printed), (MigrationStats{0, 3, 1}));
    // rfind with position 0 can match only at the very start, so this tests the beginning of the
    // text.
    EXPECT_EQ(printed.rfind("⚠ a-both: both specs/", 0), 0u);
    EXPECT_EQ(printed.find("auto-migrated"), std::string::npos);
}

TEST_F(SpecMigration, AFailedRenameIsReportedAndTheNextFolderStillMoves) {
    // A dangling `deltas` link does not count as there, yet a folder cannot be renamed onto
    // it: the rename fails whoever runs the test.
    file("a-blocked/specs/x.md");
    // The link's target does not exist, so an existence check that follows links reports nothing
    // there, while rename still meets the link itself.
    std::filesystem::create_symlink("nowhere", changes() / "a-blocked/deltas");
    file("b-free/specs/y.md");
    std::string printed;
    // The failure adds to the third count, like a conflict, and does not end the loop: b-free is
    // still migrated.
    EXPECT_EQ(migrate(&printed), (MigrationStats{1, 0, 1}));
    EXPECT_EQ(printed, "⚠ a-blocked: rename failed: Not a directory\n"
                       "  auto-migrated b-free/specs → deltas\n");
    // The failed rename must leave both sides as they were, the old folder with its file and the
    // link.
    EXPECT_TRUE(std::filesystem::exists(changes() / "a-blocked/specs/x.md"));
    EXPECT_TRUE(std::filesystem::is_symlink(changes() / "a-blocked/deltas"));
}

TEST_F(SpecMigration, FolderNamesPrintAsWrittenNotAsMarkup) {
    file("[red]x/specs/a.md");
    std::string printed;
    EXPECT_EQ(migrate(&printed), (MigrationStats{1, 0, 0}));
    // If the name were read as mark-up, "[red]" would be missing from the printed line.
    EXPECT_EQ(printed, "  auto-migrated [red]x/specs → deltas\n");
}

// Committed links must not make the migration rename folders elsewhere on the machine.
TEST_F(SpecMigration, LinksLeadingOutOfTheRepositoryAreNotFollowed) {
    // A folder outside the repository with a layout that would be migrated if the links were
    // followed.
    TempDir elsewhere;
    write_file(elsewhere / "victim/specs/a.md", "mine");

    std::filesystem::create_directories(changes());
    std::filesystem::create_directory_symlink(elsewhere / "victim", changes() / "linked");
    // The linked folder is passed over silently and appears in none of the counts.
    EXPECT_EQ(migrate(), (MigrationStats{0, 0, 0}));
    EXPECT_TRUE(std::filesystem::exists(elsewhere / "victim/specs/a.md"));

    // The whole root as a link: `.korvid/changes -> elsewhere`.
    std::filesystem::remove(changes() / "linked");
    // Works only on an empty directory, so the link inside had to go first. Removing a link
    // deletes the link and not its target.
    std::filesystem::remove(changes());
    std::filesystem::create_directory_symlink(elsewhere.path(), changes());
    // Here the refusal is reported in a fourth value instead of a count. The expected path is made
    // canonical because the temporary folder may itself be reached through a link.
    EXPECT_EQ(migrate(), (MigrationStats{0, 0, 0,
                                         ".korvid/changes leads outside the workspace (" +
                                             std::filesystem::canonical(elsewhere.path()).string() +
                                             "); korvid writes nothing there"}));
    EXPECT_TRUE(std::filesystem::exists(elsewhere / "victim/specs/a.md"));
    EXPECT_FALSE(std::filesystem::exists(elsewhere / "victim/deltas"));
}

TEST_F(SpecMigration, ALinkInsideTheRepositoryRootIsFollowed) {
    // `.korvid/changes` may point at another folder of the same repository.
    write_file(repo.path() / "specs-home/add-x/specs/a.md", "a");
    // Only the parent is created, since the name `changes` has to stay free for the link.
    std::filesystem::create_directories(changes().parent_path());
    std::filesystem::create_directory_symlink(repo.path() / "specs-home", changes());
    // What matters is where the link ends, not that it is a link: the target is within the
    // workspace, so the folder is renamed there.
    EXPECT_EQ(migrate(), (MigrationStats{1, 0, 0}));
    EXPECT_TRUE(std::filesystem::exists(repo.path() / "specs-home/add-x/deltas/a.md"));
}

} // namespace
