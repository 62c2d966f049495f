/*
 * Runs resolve_user_dir() against whole home folders and checks which path it answers and what is
 * left on disk. The tests cover a plain migration, a live lock, draining beside a current tree,
 * and migrations that are changed, killed or made to fail part way. Interruptions are injected
 * through the step hook, which the migration calls at named steps. The common rule is that file
 * contents survive somewhere, and that a later resolution can finish the work.
 */
#include "fixture.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <set>

using namespace korvid;
namespace lh = korvid::legacy_home;
namespace stdfs = std::filesystem;

using korvid::legacy_home::detail::Step;
using korvid::testing::LegacyHome;

// A residue name is digits followed by exactly ".json" or "_tree.txt". At least one digit is
// needed, case counts, and nothing may follow. The rename applies only when the whole first
// segment equals "memories", so x/memories/a.md and Memories/a.md stay as they are.
TEST(LegacyHomeNames, ResidueAndRenames) {
    for (const char* name : {"7.json", "123_tree.txt"})
        EXPECT_TRUE(lh::detail::is_residue(name)) << name;
    for (const char* name : {".json", "a1.json", "123.JSON", "123.json.bak", "123_tree.txt.old"})
        EXPECT_FALSE(lh::detail::is_residue(name)) << name;
    struct {
        const char* in;
        const char* out;
    } cases[] = {{"memories/a.md", "memory/a.md"},
                 {"memory/a.md", "memory/a.md"},
                 {"x/memories/a.md", "x/memories/a.md"},
                 {"Memories/a.md", "Memories/a.md"},
                 {"memories", "memory"}};
    for (auto& c : cases)
        EXPECT_EQ(lh::detail::remap_first_segment(c.in).generic_string(), c.out) << c.in;
}

// Resolving is only a question here: the path is answered without creating even ~/.korvid.
TEST_F(LegacyHome, NeitherTreeAnswersTheCurrentPathAndCreatesNothing) {
    EXPECT_EQ(lh::resolve_user_dir(), user());
    EXPECT_FALSE(stdfs::exists(cfg()));
}

TEST_F(LegacyHome, MigratesTheLegacyTreeWithBackupAndTrash) {
    seed_legacy();
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(lh::resolve_user_dir(), user());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(files(user()), migrated());
    EXPECT_FALSE(stdfs::exists(legacy()));
    EXPECT_FALSE(stdfs::exists(cfg() / "user.migrating"));
    EXPECT_FALSE(stdfs::exists(cfg() / "user.migrating.lock"));
    auto trash = files(cfg() / ".trash");
    // Of the two files named 42.json only the top-level one is trashed; sub/42.json migrates with
    // the rest.
    ASSERT_EQ(trash.size(), 1u);
    EXPECT_EQ(trash.begin()->first, lh::detail::date_str() + "/42.json");
    std::vector<stdfs::path> backups(stdfs::directory_iterator(cfg() / ".backup"), {});
    ASSERT_EQ(backups.size(), 1u);
    // The backup is made before the residue is taken out, so it has all six seeded files while the
    // new tree has five.
    EXPECT_EQ(files(backups[0]).size(), 6u);
    // A second resolution finds the current tree and changes nothing.
    EXPECT_EQ(lh::resolve_user_dir(), user());
    EXPECT_EQ(files(user()), migrated());
}

TEST_F(LegacyHome, LiveLockAnswersTheLegacyPath) {
    seed_legacy();
    stdfs::create_directories(cfg() / "user.migrating.lock");
    {
        // The owner record is pid, host name and time in seconds. Naming this running process on
        // this host makes the lock's owner alive, so the resolver must not take the lock over and
        // answers the legacy tree, which is still whole.
        std::ofstream owner(cfg() / "user.migrating.lock/owner");
        char host[256] = {};
        gethostname(host, sizeof host - 1);
        owner << getpid() << ' ' << host << ' ' << std::time(nullptr) << '\n';
    }
    EXPECT_EQ(lh::resolve_user_dir(), legacy());
    EXPECT_FALSE(stdfs::exists(user()));
}

TEST_F(LegacyHome, DrainKeepsTheCurrentCopyOnCollisionAndWarnsOnce) {
    testkit::write_file(user() / "rules.yaml", "current");
    testkit::write_file(legacy() / "rules.yaml", "legacy");
    testkit::write_file(legacy() / "memories/new.md", "new");
    ::testing::internal::CaptureStderr();
    // The collision is still there on the second call, so two resolutions and one line of output
    // show that the warning is not repeated.
    EXPECT_EQ(lh::resolve_user_dir(), user());
    EXPECT_EQ(lh::resolve_user_dir(), user());
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_NE(err.find("collides with"), std::string::npos);
    EXPECT_EQ(testkit::read_file(user() / "rules.yaml"), "current");
    EXPECT_EQ(testkit::read_file(legacy() / "rules.yaml"), "legacy");
    EXPECT_EQ(testkit::read_file(user() / "memory/new.md"), "new");
}

// There is no legacy tree here, only staged files left beside a current one. They belong in the
// current tree, and the staging folder goes once it is empty.
TEST_F(LegacyHome, OrphanStagingBesideACurrentTreeIsRecovered) {
    testkit::write_file(user() / "rules.yaml", "current");
    testkit::write_file(cfg() / "user.migrating/memory/b.md", "staged");
    EXPECT_EQ(lh::resolve_user_dir(), user());
    EXPECT_EQ(testkit::read_file(user() / "memory/b.md"), "staged");
    EXPECT_FALSE(stdfs::exists(cfg() / "user.migrating"));
}

TEST_F(LegacyHome, ManifestMismatchPutsStagedFilesBackInsteadOfRestoringOverThem) {
    seed_legacy();
    // A writer changes a file while it is staged: the newer bytes must survive.
    lh::detail::set_step_hook([this](Step step) {
        // The file is rewritten after staging, so its digest no longer matches the one listed from
        // the legacy tree, and the swap must not happen.
        if (step == Step::Staged)
            testkit::write_file(cfg() / "user.migrating/memory/a.md", "newer");
    });
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(lh::resolve_user_dir(), legacy());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "korvid: personal-tree migration manifest mismatch \u2014 moving the staged files "
              "back and keeping the legacy tree. Investigate ~/.korvid/.backup/ before "
              "retrying.\n");
    auto now = files(legacy());
    // Staged memory/a.md returned under its legacy name with the new bytes; restoring the backup
    // would have brought back "alpha".
    EXPECT_EQ(now["memories/a.md"], "newer");
    EXPECT_EQ(now.size(), 5u); // everything but the trashed residue
    EXPECT_FALSE(stdfs::exists(cfg() / "user.migrating"));
    EXPECT_FALSE(stdfs::exists(cfg() / "user.migrating.lock"));
}

// A migrating process killed at any step loses no file: the next resolution (which finds the
// dead owner's lock stale) completes the migration with every file in place.
TEST_F(LegacyHome, KilledMigrationLosesNoFile) {
    struct Case {
        Step step;
        const char* name;
        bool staged; // files stand in the staging folder when the process dies
    };
    const Case cases[] = {
        {Step::Started, "started", false},           {Step::BackedUp, "backed up", false},
        {Step::StagingMade, "staging made", false},  {Step::Listed, "listed", false},
        {Step::FileStaged, "file staged", true},     {Step::Staged, "staged", true},
        {Step::StagedListed, "staged listed", true}, {Step::Verified, "verified", true},
        {Step::Swapped, "swapped", false},
    };
    for (const auto& [step, name, staged] : cases) {
        SCOPED_TRACE(std::string("killed at step ") + name);
        // Each step starts from a fresh seeded tree, so what one killed run leaves behind cannot
        // help or hinder the next.
        stdfs::remove_all(cfg());
        warnings::detail::reset();
        seed_legacy();
        // The child inherits HOME and the seeded tree but has its own memory, so the hook set
        // there never reaches the parent, which resolves without one afterwards.
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // Before C++20 a lambda cannot capture a structured binding by name, so the
            // init-capture makes an ordinary copy. _exit ends the child like a kill would: no
            // destructors or exit handlers run, so nothing cleans up the lock or the folders the
            // parent still needs.
            lh::detail::set_step_hook([step = step](Step reached) {
                if (reached == step)
                    _exit(9);
            });
            (void)lh::resolve_user_dir();
            _exit(0);
        }
        int status = 0;
        waitpid(child, &status, 0);
        ASSERT_TRUE(WIFEXITED(status));
        // 9 proves that the hook saw the wanted step; 0 would mean the migration ended without
        // reaching it.
        EXPECT_EQ(WEXITSTATUS(status), 9);
        // Staging is empty before the first file moves, and gone after the swap, when it has
        // become the current tree.
        EXPECT_EQ(!files(cfg() / "user.migrating").empty(), staged);

        ::testing::internal::CaptureStderr();
        auto answer = lh::resolve_user_dir();
        ::testing::internal::GetCapturedStderr();
        if (answer != user()) // a kill after the swap leaves a tree the next call drains
            answer = lh::resolve_user_dir();
        EXPECT_EQ(answer, user());
        EXPECT_EQ(files(user()), migrated());
        EXPECT_FALSE(stdfs::exists(cfg() / "user.migrating"));
        if (step !=
            Step::Swapped) { // after the swap, the dead owner's lock waits for the next migration
            EXPECT_FALSE(stdfs::exists(cfg() / "user.migrating.lock"));
        }
    }
}

// Both files map to memory/x.md, so only one can take that name; the other stays in the legacy
// tree and is reported.
TEST_F(LegacyHome, OldAndNewFolderNamesForTheSameFileLoseNeither) {
    testkit::write_file(legacy() / "memories/x.md", "old name");
    testkit::write_file(legacy() / "memory/x.md", "new name");
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(lh::resolve_user_dir(), user());
    EXPECT_EQ(lh::resolve_user_dir(), user());
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("collides with"), std::string::npos);
    // Contents are gathered from both trees because the rule is that neither text is lost, not
    // which of them gets the current name.
    std::set<std::string> contents;
    for (auto& [rel, text] : files(user()))
        contents.insert(text);
    for (auto& [rel, text] : files(legacy()))
        contents.insert(text);
    EXPECT_EQ(contents, (std::set<std::string>{"old name", "new name"}));
}

TEST_F(LegacyHome, AnErrorMidMigrationWarnsAndTheNextResolutionFinishesIt) {
    seed_legacy();
    lh::detail::set_step_hook([](Step step) {
        // Throws right after the first file has been staged, which leaves the files split between
        // the legacy and staging trees. The exception must not reach the caller: its text goes
        // into the warning, the lock is released, and the legacy path is answered.
        if (step == Step::FileStaged)
            throw std::runtime_error("disk trouble");
    });
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(lh::resolve_user_dir(), legacy());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "korvid: personal-tree migration failed (disk trouble); using legacy path\n");
    EXPECT_FALSE(stdfs::exists(cfg() / "user.migrating.lock"));
    EXPECT_EQ(files(cfg() / "user.migrating").size(), 1u); // the one file moved so far

    // The hook would throw again on the retry. Without it, the second resolution has to bring in
    // the file left in staging as well as those still in the legacy tree.
    lh::detail::set_step_hook({});
    EXPECT_EQ(lh::resolve_user_dir(), user());
    EXPECT_EQ(files(user()), migrated());
    EXPECT_FALSE(stdfs::exists(cfg() / "user.migrating"));
    // Counts backup folders, not files. Even if both attempts fall within the same second the
    // count is two, since a taken name gets a fresh stamp or a counter.
    EXPECT_EQ(names(cfg() / ".backup").size(), 2u); // each attempt keeps a backup of its own
}
