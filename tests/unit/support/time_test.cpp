/*
 * Checks the conversions between a microsecond time point, its UTC text and its epoch seconds.
 * Most expected values are built with `at`, which counts microseconds from one fixed second, so
 * both directions are held to the same instant. Only the current-time and monotonic checks read a
 * clock, and they test form and order, not values.
 */
#include "korvid/support/time.hpp"

#include <gtest/gtest.h>

namespace korvid::time {
namespace {

using std::chrono::microseconds;

// 2026-01-02T03:04:05Z plus `micros`.
TimePoint at(long long micros = 0) {
    return TimePoint{std::chrono::seconds{1767323045} + microseconds{micros}};
}

TEST(TimeFormat, UtcTextForms) {
    EXPECT_EQ(format_utc_z(at(123456)), "2026-01-02T03:04:05Z");
    EXPECT_EQ(format_iso(at(123456)), "2026-01-02T03:04:05.123456+00:00");
    // The fraction has six digits or is left out when zero: 100 microseconds give .000100.
    EXPECT_EQ(format_iso(at(100)), "2026-01-02T03:04:05.000100+00:00");
    EXPECT_EQ(format_iso(at()), "2026-01-02T03:04:05+00:00");
    EXPECT_EQ(format_iso(TimePoint{}), "1970-01-01T00:00:00+00:00");
    // Before the epoch the second rounds down: -500000 microseconds is second -1 plus 500000.
    EXPECT_EQ(format_iso(TimePoint{microseconds{-500000}}), "1969-12-31T23:59:59.500000+00:00");
    EXPECT_EQ(format_utc(at(42), "%Y/%m/%d %H.%M.%S.%f %%f %z"),
              "2026/01/02 03.04.05.000042 %f +0000");
    const std::string now_z = utc_now_z();
    EXPECT_EQ(now_z.size(), 20u);
    EXPECT_EQ(now_z.back(), 'Z');
    EXPECT_EQ(parse_iso(utc_now_iso()).has_value(), true);
}

TEST(TimeParse, IsoFormsWithOffsetsAndFractions) {
    // An offset is subtracted to reach UTC: 22:34:05-04:30 is 27:04:05, which is 03:04:05 the next
    // day. Digits past the sixth are cut, not rounded, so .123456789 gives 123456.
    const std::pair<const char*, TimePoint> cases[] = {
        {"2026-01-02T03:04:05Z", at()},
        {"2026-01-02t03:04:05z", at()},
        {"2026-01-02 03:04:05+00:00", at()},
        {"2026-01-02T05:04:05+02:00", at()},
        {"2026-01-02T05:04:05+0200", at()},
        {"2026-01-02T05:04:05+02", at()},
        {"2026-01-01T22:34:05-04:30", at()},
        {"2026-01-02T03:04:05.123456789Z", at(123456)},
        {"2026-01-02T03:04:05.1+00:00", at(100000)},
        {"2026-01-02T03:04:05,5Z", at(500000)},
        {"2026-01-02T03:04:05", at()},
        {"2026-01-02T03:04", at(-5'000'000)},
        {"2026-01-02", at(-(3 * 3600 + 4 * 60 + 5) * 1'000'000LL)},
        {"1969-12-31T23:59:59.5Z", TimePoint{microseconds{-500000}}},
    };
    for (const auto& [text, expected] : cases) {
        const auto parsed = parse_iso(text);
        ASSERT_TRUE(parsed.has_value()) << text;
        EXPECT_EQ(*parsed, expected) << text;
    }
}

TEST(TimeParse, RefusesMalformedAndNaiveWhenAsked) {
    const char* bad[] = {"",
                         "2026-1-02",
                         "2026-02-30",
                         "0000-01-01",
                         "2026-01-02T24:00:00",
                         "2026-01-02T03:60",
                         "2026-01-02T03:04:05+2",
                         "2026-01-02T03:04:05+24:00",
                         "2026-01-02X03:04:05",
                         "2026-01-02T03:04:05.Z",
                         "2026-01-02T03:04:05Z junk",
                         "2026-01-02T",
                         " 2026-01-02"};
    for (const char* text : bad)
        EXPECT_FALSE(parse_iso(text).has_value()) << text;
    // With false as the second argument a text without an offset is refused, a bare date included.
    EXPECT_FALSE(parse_iso("2026-01-02T03:04:05", false).has_value());
    EXPECT_FALSE(parse_iso("2026-01-02", false).has_value());
    EXPECT_EQ(parse_iso("2026-01-02T03:04:05Z", false), at());
}

TEST(TimeEpoch, SecondsRoundTripWithHalfEvenMicroseconds) {
    EXPECT_EQ(from_epoch_seconds(1.5), TimePoint{microseconds{1'500'000}});
    EXPECT_EQ(from_epoch_seconds(-0.5), TimePoint{microseconds{-500'000}});
    // Half a microsecond lies between 0 and 1 and goes to the even 0.
    EXPECT_EQ(from_epoch_seconds(0.0000005), TimePoint{});
    EXPECT_EQ(from_epoch_seconds(1767323045.123456), at(123456));
    // Doubles near 1e9 lie about 0.12 microseconds apart, so the fraction is stored as about
    // 123456.48 microseconds, just under the tie.
    EXPECT_EQ(from_epoch_seconds(1e9 + 0.1234565),
              TimePoint{std::chrono::seconds{1'000'000'000} + microseconds{123456}});
    EXPECT_DOUBLE_EQ(to_epoch_seconds(at(123456)), 1767323045.123456);
    EXPECT_EQ(from_epoch_seconds(std::numeric_limits<double>::quiet_NaN()), TimePoint{});
    const double first = monotonic();
    EXPECT_LE(first, monotonic());
}

} // namespace
} // namespace korvid::time
