#include "korvid/utils/settings_lock.hpp"

#include "korvid/platform/settings/settings.hpp"
#include "testkit/paused_writer.hpp"
#include "testkit/scoped_env.hpp"
#include "testkit/testkit.hpp"

#include <gtest/gtest.h>

namespace stdfs = std::filesystem;

// The configuration is rewritten whole under its lock, and so is the copy of a file that
// could not be read: what killed writers left of either goes with the next holder; another
// file's stays.
TEST(SettingsLock, NextHolderRemovesWhatKilledWritersOfTheConfigurationLeft) {
    korvid::testkit::TempDir home("korvid-settings");
    korvid::testkit::ScopedEnv env;
    env.set("HOME", home.path().string());
    const stdfs::path config = korvid::settings_lock::prepared_config_file();
    korvid::testkit::PausedWriter killed(config, "api_key: half\n");
    korvid::testkit::PausedWriter killed_copy(stdfs::path(config.string() + ".invalid"), "[");
    korvid::testkit::PausedWriter killed_other(config.parent_path() / "state.yaml", "x");
    for (auto* writer : {&killed, &killed_copy, &killed_other})
        writer->kill();

    korvid::settings_lock::locked([] { korvid::settings::save_config({{"api_key", "k"}}); });
    EXPECT_FALSE(stdfs::exists(killed.temp_file()));
    EXPECT_FALSE(stdfs::exists(killed_copy.temp_file()));
    EXPECT_TRUE(stdfs::exists(killed_other.temp_file()));
    EXPECT_EQ(korvid::settings::load_config().value("api_key", ""), "k");
}
