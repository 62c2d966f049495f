/*
 * Saves, loads and queries the configuration under the fixture's home directory, so each path is
 * asked for and never spelled out twice. Saving merges top-level keys into what the file already
 * holds, and loading answers an empty object when the file is missing or cannot be parsed. Project
 * ids are looked up by resolved directory and accepted as numbers or as text.
 */
#include "korvid/platform/settings/settings.hpp"

#include "../platform_fixture.hpp"
#include "korvid/support/errors.hpp"

namespace korvid::settings {
namespace {

namespace stdfs = std::filesystem;

using platform_test::PlatformTest;
using testkit::read_file;
using testkit::write_file;

using SettingsTest = PlatformTest;

TEST_F(SettingsTest, ConfigDirectoryFollowsHome) {
    EXPECT_EQ(get_config_dir(), home() / ".korvid");
    EXPECT_EQ(get_config_file(), home() / ".korvid" / "config.yaml");
    // Asking for the paths must not create anything; the directory first appears with a save.
    EXPECT_FALSE(stdfs::exists(get_config_dir()));
}

TEST_F(SettingsTest, MissingConfigurationReadsEmpty) {
    EXPECT_EQ(load_config(), json::Json::object());
}

// The file may hold the API key: nobody but its owner may read it or list its directory.
TEST_F(SettingsTest, SavedConfigurationIsPrivate) {
    save_config({{"api_key", "k-123"}});
    EXPECT_EQ(mode_of(get_config_file()), 0600u);
    EXPECT_EQ(mode_of(get_config_dir()), 0700u);
    EXPECT_EQ(load_config()["api_key"], "k-123");
}

TEST_F(SettingsTest, SavingKeepsKeysItIsNotGiven) {
    save_config({{"api_key", "k"}, {"credential_scope", "user"}, {"projects", {{"/r", "7"}}}});
    // Names only `workspaces`, so the three keys of the first save must come through from the
    // file.
    save_config({{"workspaces", {"/a", "/b"}}});
    const auto config = load_config();
    EXPECT_EQ(config["api_key"], "k");
    EXPECT_EQ(config["credential_scope"], "user");
    // The id must return as the string "7": had the YAML been written unquoted it would read back
    // as a number, and the comparison would fail.
    EXPECT_EQ(config["projects"]["/r"], "7");
    EXPECT_EQ(config["workspaces"], json::Json::array({"/a", "/b"}));
}

TEST_F(SettingsTest, SavingOverABrokenFileKeepsItsBytes) {
    write_file(get_config_file(), "api_key: [unclosed\n");
    EXPECT_EQ(load_config(), json::Json::object());
    save_config({{"api_key", "new"}});
    EXPECT_EQ(load_config()["api_key"], "new");
    // `+=` appends to the file name itself, giving config.yaml.invalid beside the original; `/`
    // would name a child of it.
    auto backup = get_config_file();
    backup += ".invalid";
    EXPECT_EQ(read_file(backup), "api_key: [unclosed\n");
    EXPECT_EQ(mode_of(backup), 0600u);
}

TEST_F(SettingsTest, SavingSomethingOtherThanAMappingIsRefused) {
    EXPECT_THROW(save_config(json::Json::array({1})), ValueError);
    EXPECT_FALSE(stdfs::exists(get_config_file()));
}

TEST_F(SettingsTest, ProjectIdIsFoundUnderTheResolvedRoot) {
    testkit::TempDir dir;
    stdfs::create_directory(dir / "repo");
    stdfs::create_directory_symlink(dir / "repo", dir / "link");
    // One id is stored as text and the other as a number, and both have to be read as integers.
    save_config({{"projects", {{(dir / "repo").string(), "42"}, {(dir / "other").string(), 9}}}});
    const auto settings = Settings::load();
    EXPECT_EQ(settings.get_project_id(dir / "repo"), 42);
    // The key holds the real directory, so the symlink has to be resolved before the lookup; the
    // next line does the same for a trailing slash.
    EXPECT_EQ(settings.get_project_id(dir / "link"), 42);
    EXPECT_EQ(settings.get_project_id(dir / "repo" / ""), 42);
    EXPECT_EQ(settings.get_project_id(dir / "other"), 9);
    EXPECT_EQ(settings.get_project_id(dir / "elsewhere"), std::nullopt);
}

TEST(SettingsProjectId, ParsesOnlyWholeNumbers) {
    EXPECT_EQ(detail::parse_project_id(12), 12);
    EXPECT_EQ(detail::parse_project_id(" 12 "), 12);
    EXPECT_EQ(detail::parse_project_id("12a"), std::nullopt);
    EXPECT_EQ(detail::parse_project_id("-3"), std::nullopt);
    EXPECT_EQ(detail::parse_project_id(""), std::nullopt);
    EXPECT_EQ(detail::parse_project_id(1.5), std::nullopt);
    // More digits than a 64-bit integer can hold: the result is absent, not a wrapped or clamped
    // number.
    EXPECT_EQ(detail::parse_project_id("99999999999999999999999"), std::nullopt);
}

} // namespace
} // namespace korvid::settings
