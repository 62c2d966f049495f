#include "testkit.hpp"

#include <gtest/gtest.h>

using namespace korvid::testkit;

TEST(Host, VersionHelpAndUsageErrors) {
    TempDir home("korvid-home");
    auto version = run_korvid({.args = {"--version"}, .home = home.path()});
    EXPECT_EQ(version.exit_code, 0);
    EXPECT_EQ(version.out.rfind("korvid, version ", 0), 0u);

    auto help = run_korvid({.args = {"--help"}, .home = home.path()});
    EXPECT_EQ(help.exit_code, 0);
    EXPECT_EQ(help.out.rfind("Usage: korvid [OPTIONS]", 0), 0u);

    auto bad = run_korvid({.args = {"--no-such-option"}, .home = home.path()});
    EXPECT_EQ(bad.exit_code, 2);
    EXPECT_EQ(bad.out, "");
    EXPECT_NE(bad.err.find("Error: No such option: --no-such-option"), std::string::npos);
}
