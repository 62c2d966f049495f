// What each resolution answers and leaves on disk, for the states the disk can be in.

#include "fixture.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace lh = korvid::legacy_home;
namespace stdfs = std::filesystem;
using korvid::legacy_home::detail::Step;
using korvid::testing::LegacyHome;
using korvid::testkit::read_file;
using korvid::testkit::write_file;

namespace {

// Resolves once, capturing what went to stderr.
struct Resolved {
    stdfs::path answer;
    std::string err;
};

// Capturing stderr lets the tests tell a silent answer from one that came with a warning. The
// capture has to open before the call and close after it.
Resolved resolve() {
    ::testing::internal::CaptureStderr();
    auto answer = lh::resolve_user_dir();
    return {answer, ::testing::internal::GetCapturedStderr()};
}

} // namespace

TEST_F(LegacyHome, OnlyTheCurrentTreeIsAnsweredAndLeftAlone) {
    write_file(user() / "rules.yaml", "r");
    auto r = resolve();
    EXPECT_EQ(r.answer, user());
    EXPECT_EQ(r.err, "");
    // The exact listing also rules out a lock, staging folder or backup left beside the tree.
    EXPECT_EQ(names(cfg()), std::vector<std::string>{"user"});
}

TEST_F(LegacyHome, EntriesThatAreNotFoldersCountAsAbsent) {
    // A file at the current path: the locked migration finds it and moves nothing.
    write_file(user(), "not a folder");
    write_file(legacy() / "rules.yaml", "r");
    auto r = resolve();
    EXPECT_EQ(r.answer, user());
    EXPECT_EQ(r.err, "");
    // Both entries are still there under their own names and no lock folder remains, although the
    // migration had to take the lock to find this out.
    EXPECT_EQ(names(cfg()), (std::vector<std::string>{"context", "user"}));
    EXPECT_EQ(read_file(legacy() / "rules.yaml"), "r");

    // A file at the legacy path and no current tree: nothing to migrate.
    stdfs::remove_all(cfg());
    write_file(legacy(), "not a folder");
    r = resolve();
    // The current path is answered even though nothing exists there; the listing below shows that
    // resolving does not create it.
    EXPECT_EQ(r.answer, user());
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(names(cfg()), std::vector<std::string>{"context"});
}

TEST_F(LegacyHome, ALegacyTreeOfEmptyFoldersOrResidueMigratesToAnEmptyTree) {
    for (bool residue : {false, true}) {
        SCOPED_TRACE(residue ? "only residue" : "only empty folders");
        stdfs::remove_all(cfg());
        // A nested empty folder, so the tree has structure but no file to carry over.
        stdfs::create_directories(legacy() / "memories/.archive");
        if (residue)
            write_file(legacy() / "9_tree.txt", "dead cache");
        auto r = resolve();
        EXPECT_EQ(r.answer, user());
        EXPECT_TRUE(stdfs::is_directory(user()));
        EXPECT_TRUE(files(user()).empty());
        EXPECT_FALSE(stdfs::exists(legacy()));
        EXPECT_FALSE(stdfs::exists(staging()));
        EXPECT_FALSE(stdfs::exists(lock()));
        // The residue file is set aside in the trash, not copied into the new tree and not
        // deleted: one file there with residue, none without.
        EXPECT_EQ(files(cfg() / ".trash").size(), residue ? 1u : 0u);
    }
}

TEST_F(LegacyHome, AFreshLockWithoutOwnerAnswersTheLegacyPathSilently) {
    // Older clients take the lock without recording an owner.
    seed_legacy();
    stdfs::create_directories(lock());
    // A snapshot of every file with its content, compared after the call to show that stepping
    // back from the lock changes nothing.
    auto before = files(cfg());
    auto r = resolve();
    EXPECT_EQ(r.answer, legacy());
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(files(cfg()), before);
    EXPECT_TRUE(stdfs::is_directory(lock()));
    EXPECT_FALSE(stdfs::exists(user()));
}

TEST_F(LegacyHome, ALockPlaysNoPartOnceTheCurrentTreeExists) {
    write_file(user() / "rules.yaml", "r");
    stdfs::create_directories(lock());
    auto r = resolve();
    EXPECT_EQ(r.answer, user());
    EXPECT_EQ(r.err, "");
    // The lock folder survives because the current tree settles the answer; this path neither
    // takes a lock over nor cleans one up.
    EXPECT_TRUE(stdfs::is_directory(lock()));
}

TEST_F(LegacyHome, AStagedFileWhoseLegacyPlaceIsTakenGivesWayToTheLegacyCopy) {
    // State after a crash in mid-migration: files already staged under the new folder name
    // "memory", while the legacy tree has a "memories" folder again. b.md exists in both places,
    // c.md only in staging.
    write_file(staging() / "memory/b.md", "staged, older");
    write_file(staging() / "memory/c.md", "staged only");
    write_file(legacy() / "memories/b.md", "written after the crash");
    auto r = resolve();
    EXPECT_EQ(r.answer, user());
    // For b.md the legacy text wins, as it was written later; c.md has no rival and is kept.
    // Neither the staging nor the legacy folder remains, so no second copy of b.md is left in
    // them.
    EXPECT_EQ(files(user()),
              (std::map<std::string, std::string>{{"memory/b.md", "written after the crash"},
                                                  {"memory/c.md", "staged only"}}));
    EXPECT_FALSE(stdfs::exists(staging()));
    EXPECT_FALSE(stdfs::exists(legacy()));
}

TEST_F(LegacyHome, AFailedDrainStillAnswersTheCurrentTree) {
    // A plain file named "memory" makes it impossible to create memory/a.md, which forces the
    // drain to fail.
    write_file(user() / "memory", "a file where a folder must be");
    write_file(legacy() / "memories/a.md", "a");
    auto r = resolve();
    EXPECT_EQ(r.answer, user());
    EXPECT_NE(r.err.find("korvid: draining the legacy personal tree failed ("), std::string::npos)
        << r.err;
    // The file that could not be moved must stay where it was; a failed drain may warn but not
    // lose data.
    EXPECT_EQ(read_file(legacy() / "memories/a.md"), "a");
}

TEST_F(LegacyHome, AFailedSalvageBesideTheCurrentTreeStillAnswersItAndKeepsTheStagedFile) {
    write_file(user() / "rules.yaml", "r");
    // With a plain file at the legacy path, the staged b.md has no folder to be put back into, so
    // the salvage cannot succeed.
    write_file(legacy(), "a file where the legacy folder would be");
    write_file(staging() / "memory/b.md", "staged");
    auto r = resolve();
    EXPECT_EQ(r.answer, user());
    EXPECT_NE(r.err, "");
    EXPECT_EQ(read_file(staging() / "memory/b.md"), "staged");
    // The lock must be gone after a failure too, or later resolutions would run into it.
    EXPECT_FALSE(stdfs::exists(lock()));
}

TEST_F(LegacyHome, ACurrentTreeThatAppearsBeforeTheSwapReceivesEveryFile) {
    seed_legacy();
    // Creates the current tree after the staged copy was verified, as another process might. A
    // migration that assumed the path was still free would fail or overwrite the new file.
    lh::detail::set_step_hook([this](Step step) {
        if (step == Step::Verified)
            write_file(user() / "memory/written-meanwhile.md", "meanwhile");
    });
    auto r = resolve();
    EXPECT_EQ(r.answer, user());
    // The expected result is a merge: every migrated file plus the one that appeared meanwhile.
    auto want = migrated();
    want["memory/written-meanwhile.md"] = "meanwhile";
    EXPECT_EQ(files(user()), want);
    EXPECT_FALSE(stdfs::exists(staging()));
    EXPECT_FALSE(stdfs::exists(legacy()));
    EXPECT_FALSE(stdfs::exists(lock()));
}

TEST_F(LegacyHome, ALegacyFileThatVanishesDuringTheDrainIsNoFailure) {
    // Another process's drain can take a file between this drain's walk and its move.
    write_file(user() / "rules.yaml", "r");
    write_file(legacy() / "memories/a.md", "a");
    write_file(legacy() / "memories/b.md", "b");
    lh::detail::set_step_hook([this](Step step) {
        // The hook runs for each drained entry, but the exists check lets it move b.md only once.
        // Whether a.md or b.md comes first in the walk does not matter, since b.md is gone before
        // its own move either way.
        if (step == Step::DrainEntry && stdfs::exists(legacy() / "memories/b.md"))
            stdfs::rename(legacy() / "memories/b.md", home / "taken-by-another-drain.md");
    });
    auto r = resolve();
    EXPECT_EQ(r.answer, user());
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(read_file(user() / "memory/a.md"), "a");
    // The legacy folder is still removed, so a vanished file counts as already handled and does
    // not stop the cleanup.
    EXPECT_FALSE(stdfs::exists(legacy()));
}
