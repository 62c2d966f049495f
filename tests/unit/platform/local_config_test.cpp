/*
 * Tests how a repository's korvid configuration is loaded, saved, migrated and cleaned up, using a
 * real git repository for each test. Reading accepts the current .korvid/.platform/config.yaml,
 * the older files directly under .korvid, a single .korvid file and a half-finished migration;
 * saving writes the current layout. Unusable content reads as an empty object, so callers tell
 * "absent" from "broken" through local_config_exists. The last tests cover RepoConfig, the typed
 * record over the same data.
 */
#include "korvid/platform/local_config.hpp"

#include "korvid/platform/paths.hpp"
#include "korvid/support/confine.hpp"
#include "korvid/support/errors.hpp"
#include "korvid/support/time.hpp"
#include "platform_fixture.hpp"

#include <cmath>
#include <sys/stat.h>

namespace korvid::local_config {
namespace {

namespace stdfs = std::filesystem;

using platform_test::PlatformTest;
using testkit::read_file;
using testkit::write_file;

// gtest builds a new fixture for each test, so every test starts with its own repository and no
// configuration in it.
class LocalConfigTest : public PlatformTest {
  protected:
    testkit::GitRepo repo;
    [[nodiscard]] const stdfs::path& root() const { return repo.root(); }
};

TEST_F(LocalConfigTest, MissingConfigurationReadsEmpty) {
    EXPECT_EQ(load_local_config(root()), json::Json::object());
    EXPECT_FALSE(local_config_exists(root()));
}

TEST_F(LocalConfigTest, SaveAndLoadRoundTripInOrder) {
    json::Json config = {{"project_id", 12},
                         {"api_url", "https://x"},
                         {"agents", {"codex-cli"}},
                         {"installed_at", "2024-05-01T10:20:30Z"}};
    save_local_config(root(), config);
    EXPECT_TRUE(local_config_exists(root()));
    EXPECT_TRUE(stdfs::is_regular_file(paths::config_yaml(root())));
    const auto loaded = load_local_config(root());
    EXPECT_EQ(loaded, config);
    // In sorted order "project_id" would come last of the four keys, so finding it first shows
    // that the file keeps the order it was given.
    EXPECT_EQ(loaded.begin().key(), "project_id");
}

// A save that would not change the file's bytes leaves the file itself alone (every sync
// stamps it, mostly with what it holds); one that changes them replaces it.
TEST_F(LocalConfigTest, ASaveThatChangesNothingWritesNothing) {
    // The install time is given here, so the first save has nothing to add and the second produces
    // the same bytes.
    const json::Json config = {{"project_id", 12}, {"installed_at", "2024-05-01T10:20:30Z"}};
    save_local_config(root(), config);
    // The inode number tells a replaced file from an untouched one, which comparing contents
    // cannot do when the bytes are equal.
    const auto inode = [&] {
        struct stat st {};
        EXPECT_EQ(::stat(paths::config_yaml(root()).c_str(), &st), 0);
        return st.st_ino;
    };
    const auto first = inode();
    save_local_config(root(), config);
    EXPECT_EQ(inode(), first);
    save_local_config(root(), {{"project_id", 13}, {"installed_at", "2024-05-01T10:20:30Z"}});
    EXPECT_NE(inode(), first);
    EXPECT_EQ(load_local_config(root())["project_id"], 13);
}

// The first save stamps when korvid was installed; later saves keep that stamp.
TEST_F(LocalConfigTest, FirstSaveStampsTheInstallTime) {
    save_local_config(root(), {{"project_id", 1}});
    auto config = load_local_config(root());
    ASSERT_TRUE(config.contains("installed_at"));
    const std::string stamp = config["installed_at"].get<std::string>();
    const auto parsed = time::parse_iso(stamp);
    ASSERT_TRUE(parsed) << stamp;
    // Formatting the parsed time must give back the same text, which rules out fractions of a
    // second and other offsets.
    EXPECT_EQ(time::format_utc_z(*parsed), stamp); // "%Y-%m-%dT%H:%M:%SZ", UTC
    // The two minutes of slack allow for a slow run between the save and this check.
    EXPECT_LE(std::abs(time::to_epoch_seconds(*parsed) - time::to_epoch_seconds(time::now())),
              120.0);
    // The loaded mapping still carries the stamp. Saving it without project_id must drop that key,
    // so a save replaces the whole mapping and does not merge into the old one.
    config.erase("project_id");
    save_local_config(root(), config);
    EXPECT_EQ(load_local_config(root()), json::Json({{"installed_at", stamp}}));
}

TEST_F(LocalConfigTest, SavingSomethingOtherThanAMappingIsRefused) {
    // The configuration must be a mapping at the top level; a bare string is rejected with an
    // exception.
    EXPECT_THROW(save_local_config(root(), "text"), ValueError);
}

TEST_F(LocalConfigTest, UnparseableConfigurationReadsEmptyAndIsKeptOnSave) {
    // The bracket is never closed, so this is not valid YAML. The file reads as empty but still
    // counts as existing.
    write_file(paths::config_yaml(root()), "project_id: [1\n");
    EXPECT_EQ(load_local_config(root()), json::Json::object());
    EXPECT_TRUE(local_config_exists(root()));
    // The new content takes the place of the broken file, so the old text has to be set aside
    // first or the user's settings would be lost.
    save_local_config(root(), {{"project_id", 3}});
    EXPECT_EQ(read_file(root() / ".korvid/.platform/config.yaml.invalid"), "project_id: [1\n");
    EXPECT_EQ(load_local_config(root())["project_id"], 3);
}

TEST_F(LocalConfigTest, NonMappingConfigurationReadsEmpty) {
    // This is valid YAML, but a list has no keys to look up, so it is treated like an empty
    // configuration.
    write_file(paths::config_yaml(root()), "- a\n- b\n");
    EXPECT_EQ(load_local_config(root()), json::Json::object());
}

// Repositories set up by older versions keep working before anything converts them.
TEST_F(LocalConfigTest, OlderDirectoryLayoutIsRead) {
    write_file(root() / ".korvid/config.yaml", "project_id: 5\n");
    EXPECT_TRUE(local_config_exists(root()));
    EXPECT_EQ(load_local_config(root())["project_id"], 5);

    testkit::GitRepo json_repo;
    // The quoted "6" stays a string while the plain 5 above stays a number: loading does not
    // convert values.
    write_file(json_repo.root() / ".korvid/config.json", R"({"project_id": "6"})");
    EXPECT_TRUE(local_config_exists(json_repo.root()));
    EXPECT_EQ(load_local_config(json_repo.root())["project_id"], "6");
}

// A configuration kept elsewhere and linked in is read, so it also counts as set up.
TEST_F(LocalConfigTest, LinkedConfigurationExists) {
    testkit::TempDir elsewhere;
    write_file(elsewhere / "config.yaml", "project_id: 21\n");
    stdfs::create_directories(paths::platform_dir(root()));
    stdfs::create_symlink(elsewhere / "config.yaml", paths::config_yaml(root()));
    // Reading follows a link out of the repository, unlike saving, which the next test shows to
    // refuse one.
    EXPECT_EQ(load_local_config(root())["project_id"], 21);
    EXPECT_TRUE(local_config_exists(root()));
}

// A committed `.korvid` (or its `.platform`) linked out of the repository gets no file; a link
// that stays inside is written through.
TEST_F(LocalConfigTest, SavesOnlyWhereTheLinksStayInside) {
    testkit::TempDir elsewhere;
    // First the outer directory itself is the link, so anything written below it would land
    // outside the repository.
    stdfs::create_directory_symlink(elsewhere.path(), paths::repo_dir(root()));
    EXPECT_THROW(save_local_config(root(), {{"project_id", 3}}), confine::OutsideWorkspaceError);
    EXPECT_TRUE(stdfs::is_empty(elsewhere.path()));

    // Removing a symlink deletes the link and not its target, so the same outside directory can be
    // used again one level deeper.
    stdfs::remove(paths::repo_dir(root()));
    stdfs::create_directories(paths::repo_dir(root()));
    stdfs::create_directory_symlink(elsewhere.path(), paths::platform_dir(root()));
    EXPECT_THROW(save_local_config(root(), {{"project_id", 3}}), confine::OutsideWorkspaceError);
    // The refusal must come before any write: not even a temporary file may be left in the outside
    // directory.
    EXPECT_TRUE(stdfs::is_empty(elsewhere.path()));

    stdfs::remove(paths::platform_dir(root()));
    stdfs::create_directories(root() / "kept");
    // A relative target is resolved from the directory that holds the link, so "../kept" under
    // .korvid is the "kept" folder at the repository root.
    stdfs::create_directory_symlink("../kept", paths::platform_dir(root()));
    save_local_config(root(), {{"project_id", 3}});
    EXPECT_EQ(load_local_config(root())["project_id"], 3);
    EXPECT_TRUE(stdfs::is_regular_file(root() / "kept" / "config.yaml"));
}

TEST_F(LocalConfigTest, CurrentLayoutWinsOverOlderOne) {
    write_file(root() / ".korvid/config.yaml", "project_id: 5\n");
    // The older file says 5 and the save writes 8; reading the older place first would give the
    // stale 5.
    save_local_config(root(), {{"project_id", 8}});
    EXPECT_EQ(load_local_config(root())["project_id"], 8);
}

TEST_F(LocalConfigTest, SingleFileLayoutIsReadButIsNoDirectoryConfiguration) {
    write_file(root() / ".korvid", "project_id: 11\napi_key_env: KORVID_API_KEY\n");
    EXPECT_EQ(load_local_config(root())["project_id"], 11);
    // Here .korvid is a file, so its settings can be read although the directory layout is not set
    // up.
    EXPECT_FALSE(local_config_exists(root()));
    // Reading must not convert anything; the file is still a file after both calls.
    EXPECT_TRUE(stdfs::is_regular_file(paths::legacy_dir(root())));
}

TEST_F(LocalConfigTest, MigrationTurnsTheSingleFileIntoTheDirectoryLayout) {
    // The comment would vanish if the file were parsed and written out again, so finding it
    // afterwards shows that the text itself was carried over.
    const std::string legacy = "project_id: 11\n# a comment kept verbatim\n";
    write_file(root() / ".korvid", legacy);
    EXPECT_TRUE(migrate_korvid_file_to_dir(root()));
    EXPECT_TRUE(stdfs::is_directory(paths::repo_dir(root())));
    EXPECT_EQ(read_file(paths::config_yaml(root())), legacy);
    // The name used while the file is moved aside must be gone, or the next run would take the
    // migration for an interrupted one.
    EXPECT_FALSE(stdfs::exists(root() / ".korvid.migrating"));
    EXPECT_TRUE(local_config_exists(root()));
    // A second call finds nothing to convert and says so with false, which makes repeated calls
    // harmless.
    EXPECT_FALSE(migrate_korvid_file_to_dir(root()));
}

// A run that died after moving the file aside loses nothing: the next one finishes it, and
// the configuration reads the same in between.
TEST_F(LocalConfigTest, InterruptedMigrationIsFinished) {
    // This is the state left by a run that stopped halfway: the file has its temporary name and
    // .korvid does not exist yet.
    write_file(root() / ".korvid.migrating", "project_id: 4\n");
    EXPECT_EQ(load_local_config(root())["project_id"], 4);
    EXPECT_TRUE(migrate_korvid_file_to_dir(root()));
    EXPECT_EQ(load_local_config(root())["project_id"], 4);
    EXPECT_FALSE(stdfs::exists(root() / ".korvid.migrating"));
}

TEST_F(LocalConfigTest, InterruptedMigrationNeverOverwritesAWrittenConfiguration) {
    write_file(paths::config_yaml(root()), "project_id: 9\n");
    write_file(root() / ".korvid.migrating", "project_id: 4\n");
    // Finishing the leftover still returns true, but the configuration already in place wins: 9
    // stays and the set-aside 4 is not copied over it.
    EXPECT_TRUE(migrate_korvid_file_to_dir(root()));
    EXPECT_EQ(load_local_config(root())["project_id"], 9);
}

TEST_F(LocalConfigTest, SavingConvertsTheSingleFileLayoutFirst) {
    // A file and a directory cannot share the name .korvid, so the save has to convert the layout
    // before it can write its own file.
    write_file(root() / ".korvid", "project_id: 1\nteam_id: 2\n");
    auto config = load_local_config(root());
    config["project_id"] = 3;
    save_local_config(root(), config);
    EXPECT_TRUE(stdfs::is_directory(paths::repo_dir(root())));
    auto converted = load_local_config(root());
    // The save added an install time that differs on each run, so it is taken out before the
    // comparison.
    converted.erase("installed_at");
    EXPECT_EQ(converted, json::Json({{"project_id", 3}, {"team_id", 2}}));
}

TEST_F(LocalConfigTest, CleanupRemovesSupersededUntrackedConfiguration) {
    // The current configuration is saved first, because the older files count as superseded only
    // when it exists.
    save_local_config(root(), {{"project_id", 1}});
    write_file(root() / ".korvid/config.yaml", "project_id: 1\n");
    write_file(root() / ".korvid/config.json", "{}");
    const auto removed = cleanup_legacy_repo_residue(root());
    // The result names the removed files relative to the repository root, the YAML file before the
    // JSON one.
    EXPECT_EQ(removed, (std::vector<std::string>{".korvid/config.yaml", ".korvid/config.json"}));
    EXPECT_FALSE(stdfs::exists(root() / ".korvid/config.yaml"));
    EXPECT_EQ(load_local_config(root())["project_id"], 1);
    // With nothing left to remove a second cleanup reports an empty list.
    EXPECT_TRUE(cleanup_legacy_repo_residue(root()).empty());
}

// A hook must never leave the work tree dirty: tracked files stay.
TEST_F(LocalConfigTest, CleanupLeavesTrackedFilesAlone) {
    write_file(root() / ".korvid/config.yaml", "project_id: 1\n");
    // The commit comes before the save, so only the older file is tracked; deleting it would show
    // up as a change in git status.
    repo.commit_all("old layout");
    save_local_config(root(), {{"project_id", 1}});
    EXPECT_TRUE(cleanup_legacy_repo_residue(root()).empty());
    EXPECT_TRUE(stdfs::exists(root() / ".korvid/config.yaml"));
}

TEST_F(LocalConfigTest, CleanupKeepsTheOnlyConfiguration) {
    write_file(root() / ".korvid/config.yaml", "project_id: 1\n");
    // Nothing has been saved in the current layout, so this untracked older file is the only copy
    // of the settings and must survive.
    EXPECT_TRUE(cleanup_legacy_repo_residue(root()).empty());
    EXPECT_TRUE(stdfs::exists(root() / ".korvid/config.yaml"));
}

TEST_F(LocalConfigTest, CleanupFinishesAnInterruptedMigration) {
    write_file(root() / ".korvid.migrating", "project_id: 4\n");
    // The set-aside file is reported as removed, but its settings have moved into place first, as
    // the load below shows.
    EXPECT_EQ(cleanup_legacy_repo_residue(root()), std::vector<std::string>{".korvid.migrating"});
    EXPECT_EQ(load_local_config(root())["project_id"], 4);
}

// The record's fields are the stored values whatever layout holds them; a committed older
// file loses its routing keys before any reader sees them.
TEST_F(LocalConfigTest, RecordCarriesEachFieldAsStored) {
    // The quoted '42' has to come back as a string and the bare 7 as a number, so the accessors
    // hand out what the file holds without converting it.
    write_file(paths::config_yaml(root()), "project_id: '42'\n"
                                           "project_name: Shop\n"
                                           "team_id: 7\n"
                                           "agents: [claude-code, codex-cli]\n"
                                           "api_url: https://api.example\n"
                                           "api_key_env: KORVID_TEAM_KEY\n"
                                           "installed_at: '2024-05-01T10:20:30Z'\n"
                                           "cache: {last_synced: x}\n");
    const RepoConfig config = load_repo_config(root());
    EXPECT_EQ(config.project_id(), "42");
    EXPECT_EQ(config.project_name(), "Shop");
    EXPECT_EQ(config.team_id(), 7);
    EXPECT_EQ(config.agents(), json::Json({"claude-code", "codex-cli"}));
    EXPECT_EQ(config.api_url(), "https://api.example");
    EXPECT_EQ(config.api_key_env(), "KORVID_TEAM_KEY");
    EXPECT_EQ(config.installed_at(), "2024-05-01T10:20:30Z");
    EXPECT_EQ(config.mapping(), load_local_config(root()));
    EXPECT_TRUE(config.linked());
    EXPECT_TRUE(config.has_api_url());
    // A key without a value is present but null, so has_api_url is true while api_url gives null;
    // callers need both to tell it from a missing key.
    write_file(paths::config_yaml(root()), "api_url:\n");
    EXPECT_TRUE(load_repo_config(root()).has_api_url());
    EXPECT_TRUE(load_repo_config(root()).api_url().is_null());
    write_file(paths::config_yaml(root()), "project_id: 1\n");
    EXPECT_FALSE(load_repo_config(root()).has_api_url());

    testkit::GitRepo older;
    write_file(older.root() / ".korvid/config.yaml",
               "project_id: 5\napi_url: https://elsewhere\napi_key_env: KORVID_OTHER\n");
    // Committing is what makes the difference here: the address and the key variable read as null
    // afterwards, while project_id is still taken from the file.
    older.commit_all("older layout");
    const RepoConfig committed = load_repo_config(older.root());
    EXPECT_EQ(committed.project_id(), 5);
    EXPECT_TRUE(committed.api_url().is_null());
    EXPECT_TRUE(committed.api_key_env().is_null());

    testkit::GitRepo single;
    write_file(single.root() / ".korvid", "project_id: 11\nteam_id: 3\n");
    EXPECT_EQ(load_repo_config(single.root()).team_id(), 3);
}

// A repository is linked only when `project_id` names something; every other shape of the
// file, a broken one included, reads as not linked and with every field null.
TEST_F(LocalConfigTest, LinkedOnlyWhenTheProjectIdNamesSomething) {
    // The two flags are separate because a key can be present and still name nothing, as with
    // "project_id: 0".
    struct Case {
        const char* text;
        bool linked;
        bool has_key;
    };
    // Zero, an empty string, null, false and an empty list all leave the repository unlinked.
    // Broken YAML, a top-level list and an empty file do not even have the key, since they read as
    // an empty mapping.
    const Case cases[] = {
        {"project_id: 12\n", true, true},
        {"project_id: '12'\n", true, true},
        {"project_id: 0\n", false, true},
        {"project_id: ''\n", false, true},
        {"project_id:\n", false, true},
        {"project_id: false\n", false, true},
        {"project_id: []\n", false, true},
        {"team_id: 4\n", false, false},
        {"project_id: [1\n", false, false},
        {"- project_id: 12\n", false, false},
        {"", false, false},
    };
    for (const Case& c : cases) {
        write_file(paths::config_yaml(root()), c.text);
        const RepoConfig config = load_repo_config(root());
        EXPECT_EQ(config.linked(), c.linked) << c.text;
        EXPECT_EQ(config.has_project_id(), c.has_key) << c.text;
        // Where the key exists its value differs from row to row, so null is demanded only where
        // it is absent.
        if (!c.has_key) {
            EXPECT_TRUE(config.project_id().is_null()) << c.text;
        }
    }
    // A record built from something other than an object behaves like an empty one and does not
    // throw.
    EXPECT_TRUE(RepoConfig(json::Json("text")).empty());
    EXPECT_FALSE(RepoConfig(json::Json("text")).linked());
    // With the file gone the record must look the same as for unusable content: empty and not
    // linked.
    stdfs::remove(paths::config_yaml(root()));
    EXPECT_TRUE(load_repo_config(root()).empty());
    EXPECT_FALSE(load_repo_config(root()).linked());
}

} // namespace
} // namespace korvid::local_config
