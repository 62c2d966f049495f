// The pieces the migration and the drain are made of: walk order, manifests, hashing,
// backups, trash names, salvage and empty-folder removal.

#include "fixture.hpp"

#include "korvid/support/hash.hpp"
#include "korvid/support/time.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <sys/stat.h>

namespace lh = korvid::legacy_home;
namespace stdfs = std::filesystem;
using korvid::testing::LegacyHome;
using korvid::testkit::read_file;
using korvid::testkit::write_file;

namespace {

std::string sha_of(std::string_view bytes) {
    korvid::hash::Sha256 d;
    d.update(bytes);
    return d.hex_digest();
}

} // namespace

// Paths compare one component at a time, not as plain strings. With "a/b" and "a-c" the first
// components are "a" and "a-c", and "a" is a prefix, so "a/b" comes first; a byte-wise string
// compare would reverse them because '-' (0x2D) sorts below '/' (0x2F). ".hidden" leads since '.'
// sorts below '4'. The same name, 42.json, is residue directly under the root and an ordinary file
// inside sub.
TEST_F(LegacyHome, WalkOrderIsComponentWiseAndResidueOnlyAtTheTop) {
    write_file(legacy() / "a-c", "1");
    write_file(legacy() / "a/b", "2");
    write_file(legacy() / "42.json", "3");
    write_file(legacy() / "sub/42.json", "4");
    write_file(legacy() / ".hidden/x", "5");
    std::vector<std::pair<std::string, bool>> got;
    for (auto& m : lh::detail::iter_moveable(legacy())) {
        EXPECT_EQ(m.path, legacy() / m.rel);
        got.emplace_back(m.rel.generic_string(), m.is_residue);
    }
    std::vector<std::pair<std::string, bool>> want{{".hidden/x", false},
                                                   {"42.json", true},
                                                   {"a/b", false},
                                                   {"a-c", false},
                                                   {"sub/42.json", false}};
    EXPECT_EQ(got, want);
    // A root that does not exist yields an empty list instead of an exception.
    EXPECT_TRUE(lh::detail::iter_moveable(cfg() / "missing").empty());
}

// A manifest maps each file's relative path to its SHA-256 digest. The two flags are independent:
// the first renames the leading folder in the keys, the second leaves top-level residue out.
TEST_F(LegacyHome, ManifestKeysDigestsAndFlags) {
    EXPECT_TRUE(lh::detail::manifest(cfg() / "missing", true, true).empty());
    // Folders add no entries of their own, so a tree of nothing but empty folders has an empty
    // manifest.
    stdfs::create_directories(legacy() / "empty/deeper");
    EXPECT_TRUE(lh::detail::manifest(legacy(), false, false).empty());

    write_file(legacy() / "42.json", "top");
    write_file(legacy() / "sub/42.json", "sub");
    write_file(legacy() / "memories/a.md", "old name");
    write_file(legacy() / "memory/a.md", "new name");
    // "memories" sorts before "memory" because 'i' comes before 'y'. With remap on, memories/a.md
    // is recorded first under the key memory/a.md, and the real memory/a.md then takes over that
    // key.
    struct {
        bool remap;
        bool exclude;
        lh::detail::Manifest want;
    } rows[] = {
        {false,
         false,
         {{"42.json", sha_of("top")},
          {"sub/42.json", sha_of("sub")},
          {"memories/a.md", sha_of("old name")},
          {"memory/a.md", sha_of("new name")}}},
        {false,
         true,
         {{"sub/42.json", sha_of("sub")},
          {"memories/a.md", sha_of("old name")},
          {"memory/a.md", sha_of("new name")}}},
        // One key remains for the pair: the later in walk order (memory/) wins.
        {true, true, {{"sub/42.json", sha_of("sub")}, {"memory/a.md", sha_of("new name")}}},
    };
    for (auto& r : rows)
        EXPECT_EQ(lh::detail::manifest(legacy(), r.remap, r.exclude), r.want)
            << "remap=" << r.remap << " exclude=" << r.exclude;
}

// The sizes cover an empty file, exactly 65536 bytes and one byte more, so a final one-byte read,
// or a last read that returns nothing, must still give the digest of the whole content.
TEST_F(LegacyHome, FileHashStreamsWholeChunks) {
    for (std::size_t size : {std::size_t{0}, std::size_t{65536}, std::size_t{65537}}) {
        std::string bytes(size, 'k');
        write_file(cfg() / "f", bytes);
        EXPECT_EQ(lh::detail::sha256_file(cfg() / "f"), sha_of(bytes)) << size;
    }
    // SHA-256 is 32 bytes, which makes 64 hex digits.
    EXPECT_EQ(lh::detail::sha256_file(cfg() / "f").size(), 64u);
    // An unreadable path must throw; returning the digest of no bytes would make a missing file
    // look like an empty one.
    EXPECT_THROW((void)lh::detail::sha256_file(cfg() / "absent"), stdfs::filesystem_error);
}

// With nothing to copy, the result is empty and even the .backup parent stays absent, so a home
// without a legacy tree is left untouched.
TEST_F(LegacyHome, BackupOfAMissingTreeCreatesNothing) {
    EXPECT_FALSE(lh::detail::backup(legacy()).has_value());
    EXPECT_FALSE(stdfs::exists(cfg() / ".backup"));
}

TEST_F(LegacyHome, BackupCopiesEverythingKeepingModesAndTimes) {
    seed_legacy();
    ::chmod((legacy() / "rules.yaml").c_str(), 0640);
    // Moved two days into the past, so a copy that merely got the current time as its modification
    // time cannot pass the comparison below.
    stdfs::last_write_time(legacy() / "rules.yaml",
                           stdfs::file_time_type::clock::now() - std::chrono::hours(48));
    auto dest = lh::detail::backup(legacy());
    ASSERT_TRUE(dest.has_value());
    // A free name is used without a counter: "context-", eight date digits, a dash and six time
    // digits.
    EXPECT_TRUE(
        std::regex_match(dest->filename().string(), std::regex("context-[0-9]{8}-[0-9]{6}")));
    EXPECT_EQ(dest->parent_path(), cfg() / ".backup");
    // files() compares only paths and contents, which is why mode and time get checks of their own
    // on rules.yaml.
    EXPECT_EQ(files(*dest), files(legacy()));
    EXPECT_EQ(stdfs::status(*dest / "rules.yaml").permissions(),
              stdfs::status(legacy() / "rules.yaml").permissions());
    EXPECT_EQ(stdfs::last_write_time(*dest / "rules.yaml"),
              stdfs::last_write_time(legacy() / "rules.yaml"));
}

// The backup holds real copies of what links lead to, so it stays complete even if the link's
// target later changes or goes away.
TEST_F(LegacyHome, BackupCopiesALinkedFolderAsWhatItPointsTo) {
    write_file(home / "elsewhere/docs/guide.md", "guide");
    write_file(legacy() / "rules.yaml", "r");
    stdfs::create_directory_symlink(home / "elsewhere/docs", legacy() / "docs");
    // This link sits inside the tree and points back at the tree's own root, so following it
    // blindly would enter loop/loop/loop and so on.
    stdfs::create_directory_symlink(legacy(), legacy() / "loop"); // must not recurse forever
    auto dest = lh::detail::backup(legacy());
    ASSERT_TRUE(dest.has_value());
    EXPECT_EQ(read_file(*dest / "docs/guide.md"), "guide");
    EXPECT_EQ(read_file(*dest / "rules.yaml"), "r");
    // is_symlink looks at the entry itself, so this tells a copied folder from a copied link; the
    // read through docs/guide.md above would succeed for both.
    EXPECT_FALSE(stdfs::is_symlink(*dest / "docs"));
}

TEST_F(LegacyHome, BackupNameTakenGetsAFreshStampAndACounter) {
    write_file(legacy() / "rules.yaml", "r");
    // Take the plain names of this second and the next few, so the counter must be used.
    auto now = std::chrono::system_clock::now();
    // Six stamps are blocked, from now to now plus five seconds. If the clock reads 10:00:00, the
    // names for :00 to :05 exist, so a backup that starts at :00 and tries again with the stamp of
    // :01 still finds its name taken and has to end in "-1".
    for (int s = 0; s < 6; ++s) {
        auto t =
            std::chrono::time_point_cast<std::chrono::microseconds>(now + std::chrono::seconds(s));
        stdfs::create_directories(cfg() / ".backup" /
                                  ("context-" + korvid::time::format_utc(t, "%Y%m%d-%H%M%S")));
    }
    auto dest = lh::detail::backup(legacy());
    ASSERT_TRUE(dest.has_value());
    EXPECT_TRUE(
        std::regex_match(dest->filename().string(), std::regex("context-[0-9]{8}-[0-9]{6}-1")))
        << *dest;
    EXPECT_EQ(read_file(*dest / "rules.yaml"), "r");
}

// Names escalate only as far as needed: the plain name, then the process id before the extension,
// then a counter after the id. For pid 321 and 42.json the steps are 42.json, 42.321.json and
// 42.321-1.json.
TEST_F(LegacyHome, TrashNamesNeverReplaceATrashedFile) {
    auto day = cfg() / ".trash" / lh::detail::date_str();
    std::string pid = std::to_string(::getpid());
    struct {
        const char* name;
        std::vector<std::string> taken;
        std::string lands_as;
    } rows[] = {
        {"42.json", {}, "42.json"},
        {"42.json", {"42.json"}, "42." + pid + ".json"},
        {"17_tree.txt", {"17_tree.txt"}, "17_tree." + pid + ".txt"},
        {"42.json", {"42.json", "42." + pid + ".json"}, "42." + pid + "-1.json"},
    };
    for (auto& r : rows) {
        SCOPED_TRACE(r.lands_as);
        // Each row starts with an empty trash, or files from an earlier row would count as taken
        // and push the name one step further.
        stdfs::remove_all(cfg() / ".trash");
        for (auto& t : r.taken)
            write_file(day / t, "older");
        write_file(legacy() / r.name, "residue");
        lh::detail::trash_residue(legacy() / r.name, r.name);
        EXPECT_FALSE(stdfs::exists(legacy() / r.name));
        EXPECT_EQ(read_file(day / r.lands_as), "residue");
        // Landing under a new name is not enough; the files already in the trash must keep their
        // bytes.
        for (auto& t : r.taken)
            EXPECT_EQ(read_file(day / t), "older");
    }
    // The day folder's name is eight characters. Fifteen is the length of eight digits, a dash and
    // six digits, the stamp format used in backup names.
    EXPECT_EQ(lh::detail::date_str().size(), 8u);
    EXPECT_EQ(lh::detail::timestamp().size(), 15u);
}

// Salvage undoes the folder rename on the way back, so staged memory/a.md returns as
// memories/a.md, while skills/ has the same name in both layouts. For b.md the legacy tree already
// has a file, and that one stays.
TEST_F(LegacyHome, SalvageReturnsStagedFilesUnderLegacyNamesAndLegacyWins) {
    write_file(staging() / "memory/a.md", "staged a");
    write_file(staging() / "memory/b.md", "staged b");
    write_file(staging() / "skills/s/SKILL.md", "skill");
    write_file(legacy() / "memories/b.md", "legacy b");
    lh::detail::salvage_staging(staging(), legacy());
    EXPECT_EQ(files(legacy()),
              (std::map<std::string, std::string>{{"memories/a.md", "staged a"},
                                                  {"memories/b.md", "legacy b"},
                                                  {"skills/s/SKILL.md", "skill"}}));
    // The staged b.md that lost the collision is left in staging rather than deleted, so both
    // versions still exist afterwards.
    EXPECT_EQ(files(staging()), (std::map<std::string, std::string>{{"memory/b.md", "staged b"}}));
}

// Folders have to be handled from the deepest up: removing c empties b, removing b empties a, and
// last the root itself goes.
TEST_F(LegacyHome, RemoveEmptyDirsPeelsEveryEmptyLevel) {
    stdfs::create_directories(legacy() / "a/b/c");
    lh::detail::remove_empty_dirs(legacy());
    EXPECT_FALSE(stdfs::exists(legacy()));

    write_file(legacy() / "x/y/keep.md", "k");
    stdfs::create_directories(legacy() / "x/empty/deeper");
    // The file in x/y keeps y, x and the root alive, while the sibling branch x/empty/deeper
    // disappears whole.
    lh::detail::remove_empty_dirs(legacy());
    EXPECT_TRUE(stdfs::exists(legacy() / "x/y/keep.md"));
    EXPECT_FALSE(stdfs::exists(legacy() / "x/empty"));

    // The target holds an empty folder on purpose: a walk that followed the link would find inner
    // and delete it, outside the tree it was given.
    stdfs::create_directories(home / "target/inner");
    stdfs::create_directory_symlink(home / "target", legacy() / "x/y/link");
    lh::detail::remove_empty_dirs(legacy());
    EXPECT_TRUE(stdfs::exists(home / "target/inner")); // not entered through the link

    // A root that is a plain file is left alone, with no exception.
    write_file(cfg() / "plain", "file");
    lh::detail::remove_empty_dirs(cfg() / "plain");
    EXPECT_TRUE(stdfs::is_regular_file(cfg() / "plain"));
}

// One drain meets each outcome: rules.yaml exists on both sides and stays put, memories/a.md moves
// under its new folder name, 7_tree.txt goes to the day's trash folder, and empty folders do not
// count as content.
TEST_F(LegacyHome, DrainMovesTrashesKeepsAndRemovesTheEmptiedTree) {
    write_file(user() / "rules.yaml", "current");
    write_file(legacy() / "rules.yaml", "legacy");
    write_file(legacy() / "memories/a.md", "a");
    write_file(legacy() / "7_tree.txt", "residue");
    stdfs::create_directories(legacy() / "memories/.archive");
    ::testing::internal::CaptureStderr();
    lh::detail::drain_legacy(legacy(), user());
    std::string err = ::testing::internal::GetCapturedStderr();
    // The whole captured text is compared, so this also shows that moving a.md and trashing the
    // residue print nothing.
    EXPECT_EQ(err, "korvid: legacy file '" + (legacy() / "rules.yaml").string() +
                       "' collides with '" + (user() / "rules.yaml").string() +
                       "' \u2014 keeping the legacy copy in place (drain skipped for this "
                       "file).\n");
    EXPECT_EQ(files(legacy()), (std::map<std::string, std::string>{{"rules.yaml", "legacy"}}));
    EXPECT_EQ(files(user()), (std::map<std::string, std::string>{{"memory/a.md", "a"},
                                                                 {"rules.yaml", "current"}}));
    EXPECT_EQ(read_file(cfg() / ".trash" / lh::detail::date_str() / "7_tree.txt"), "residue");

    // With the colliding file gone only empty folders remain, and the next drain can remove the
    // legacy root too.
    stdfs::remove(legacy() / "rules.yaml");
    stdfs::create_directories(legacy() / "memories/deep/er");
    lh::detail::drain_legacy(legacy(), user());
    EXPECT_FALSE(stdfs::exists(legacy()));
}

TEST_F(LegacyHome, MovesNeverReplaceATargetWithOrWithoutTheNoReplaceFlag) {
    using Move = bool (*)(const stdfs::path&, const stdfs::path&);
    // Both ways must give the same answers: true for moved, false for a target that exists, and an
    // exception for other failures such as a missing source.
    struct {
        const char* what;
        Move move;
    } ways[] = {{"no-replace rename", &lh::detail::move_no_replace},
                {"fallback without the flag", &lh::detail::move_no_replace_fallback}};
    for (auto& way : ways) {
        SCOPED_TRACE(way.what);
        // The second way needs the same starting state, since the first has already moved f and
        // tree.
        stdfs::remove_all(cfg());
        write_file(cfg() / "f", "from");
        write_file(cfg() / "g", "taken");
        EXPECT_FALSE(way.move(cfg() / "f", cfg() / "g"));
        EXPECT_EQ(read_file(cfg() / "g"), "taken");
        EXPECT_TRUE(way.move(cfg() / "f", cfg() / "h"));
        EXPECT_EQ(read_file(cfg() / "h"), "from");
        EXPECT_FALSE(stdfs::exists(cfg() / "f"));

        // Whole trees move too (the swap of the staging tree into place).
        write_file(cfg() / "tree/a.md", "a");
        // An empty folder is the telling target: a plain POSIX rename of a folder onto an empty
        // folder succeeds and replaces it, so the move has to refuse this case explicitly.
        stdfs::create_directories(cfg() / "empty");
        write_file(cfg() / "full/b.md", "b");
        EXPECT_FALSE(way.move(cfg() / "tree", cfg() / "empty"));
        EXPECT_FALSE(way.move(cfg() / "tree", cfg() / "full"));
        EXPECT_FALSE(way.move(cfg() / "tree", cfg() / "g"));
        EXPECT_EQ(read_file(cfg() / "full/b.md"), "b");
        EXPECT_TRUE(way.move(cfg() / "tree", cfg() / "moved"));
        EXPECT_EQ(read_file(cfg() / "moved/a.md"), "a");
        EXPECT_FALSE(stdfs::exists(cfg() / "tree"));
        // False is reserved for a taken target, so a caller can treat it as a collision; a source
        // that is not there must not be mistaken for one.
        EXPECT_THROW(way.move(cfg() / "absent", cfg() / "x"), stdfs::filesystem_error);
    }
}
