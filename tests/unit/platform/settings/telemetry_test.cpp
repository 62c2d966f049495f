/*
 * Runs a table of environment and file pairs through telemetry_enabled(). A recognised word in the
 * variable decides; any other value leaves the choice to the file, and without a boolean there the
 * answer is off. Each row sets up both sources anew, so rows may be added or reordered freely.
 */
#include "korvid/platform/settings/settings.hpp"

#include "../platform_fixture.hpp"

#include <optional>
#include <string>

namespace korvid::settings {
namespace {

using platform_test::PlatformTest;
using testkit::write_file;

using TelemetrySwitch = PlatformTest;

TEST_F(TelemetrySwitch, EnvironmentWinsOverTheConfigurationAndUnknownWordsDefer) {
    struct Case {
        std::optional<std::string> env;    // KORVID_TELEMETRY; absent: unset
        std::optional<std::string> config; // the configuration file; absent: none
        bool enabled;
    };
    // For example, "maybe" is no recognised word, so with `telemetry: true` in the file the answer
    // is true, and with no file it is false.
    const Case cases[] = {
        {std::nullopt, std::nullopt, false},
        {std::nullopt, "telemetry: true\n", true},
        {std::nullopt, "telemetry: yes\n", true}, // a YAML boolean
        {std::nullopt, "telemetry: false\n", false},
        // Only a boolean counts: quoted text and numbers do not turn the switch on.
        {std::nullopt, "telemetry: 'true'\n", false},
        {std::nullopt, "telemetry: 1\n", false},
        {std::nullopt, "telemetry: [unclosed\n", false},
        {"1", std::nullopt, true},
        {" TRUE ", std::nullopt, true},
        {"Yes", std::nullopt, true},
        {"on", std::nullopt, true},
        {"0", "telemetry: true\n", false},
        {"false", "telemetry: true\n", false},
        {"NO", "telemetry: true\n", false},
        {"off", "telemetry: true\n", false},
        {"on", "telemetry: false\n", true},
        {"maybe", "telemetry: true\n", true},
        {"maybe", std::nullopt, false},
        {"", "telemetry: true\n", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.env.value_or("<unset>") + " / " + c.config.value_or("<none>"));
        std::error_code ec;
        // The previous row's file has to go, or a row without one would read it. The error_code
        // overload reports a failure without throwing.
        std::filesystem::remove(get_config_file(), ec);
        if (c.config)
            write_file(get_config_file(), *c.config);
        // An empty string is still set, which keeps the last row distinct from an unset variable.
        if (c.env)
            env_.set("KORVID_TELEMETRY", *c.env);
        else
            env_.unset("KORVID_TELEMETRY");
        EXPECT_EQ(telemetry_enabled(), c.enabled);
    }
}

} // namespace
} // namespace korvid::settings
