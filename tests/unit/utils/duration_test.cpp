#include "korvid/utils/duration.hpp"

#include "korvid/support/errors.hpp"

#include <gtest/gtest.h>

#include <string>

using korvid::duration::is_duration_string;
using korvid::duration::parse_duration;
using std::chrono::seconds;

namespace {

std::string invalid_message(const std::string& text) {
    return "Invalid duration '" + text +
           "'. Use a number followed by s, m, h, d, or w. Examples: 7d, 24h, 2w, 30m, 60s.";
}

} // namespace

TEST(Duration, ParsesAmountTimesUnit) {
    const struct {
        const char* text;
        seconds expected;
    } cases[] = {
        {"7d", seconds(7 * 86400)},
        {"24h", seconds(86400)},
        {"2w", seconds(14 * 86400)},
        {"30m", seconds(1800)},
        {"60s", seconds(60)},
        {"0s", seconds(0)},
        {"0d", seconds(0)},
        {"007d", seconds(7 * 86400)},
        {"1000000w", seconds(604800000000)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_duration(c.text), c.expected) << c.text;
        EXPECT_TRUE(is_duration_string(c.text)) << c.text;
    }
}

TEST(Duration, RejectsEverythingElseWithTheUsageMessage) {
    for (const std::string text : {"7D", "7 d", " 7d", "7d ", "7d\n", "-1d", "+1d", "1.5h", "1h30m",
                                   "d", "7", "", "7y", "７d", "seven days", "7dd"}) {
        EXPECT_FALSE(is_duration_string(text)) << text;
        try {
            (void)parse_duration(text);
            ADD_FAILURE() << "accepted '" << text << "'";
        } catch (const korvid::UsageError& e) {
            EXPECT_EQ(std::string(e.what()), invalid_message(text));
        }
    }
}

TEST(Duration, AmountBeyondTheClockIsAnOrderlyUsageError) {
    for (const std::string text : {"99999999999999999999999999d", "9223372036855s", "15250285w"}) {
        EXPECT_TRUE(is_duration_string(text)) << "well-formed, only too large";
        try {
            (void)parse_duration(text);
            ADD_FAILURE() << "accepted " << text;
        } catch (const korvid::UsageError& e) {
            EXPECT_EQ(std::string(e.what()), invalid_message(text));
        }
    }
    EXPECT_EQ(parse_duration("9223372036854s"), seconds(korvid::duration::MAX_SECONDS));
}
