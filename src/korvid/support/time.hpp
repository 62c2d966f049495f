#pragma once
// Clocks and the UTC text forms the system writes and reads.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace korvid::time {

using Clock = std::chrono::system_clock;
using TimePoint = std::chrono::time_point<Clock, std::chrono::microseconds>;

// Seconds on the monotonic clock (deadlines, budgets); never the wall clock.
[[nodiscard]] double monotonic() noexcept;

[[nodiscard]] TimePoint now() noexcept;

// "%Y-%m-%dT%H:%M:%SZ" in UTC.
[[nodiscard]] std::string format_utc_z(TimePoint t);
[[nodiscard]] std::string utc_now_z();

// ISO 8601 with microseconds and "+00:00" ("2026-01-02T03:04:05.123456+00:00"); the
// fraction is left out when it is zero.
[[nodiscard]] std::string format_iso(TimePoint t);
[[nodiscard]] std::string utc_now_iso();

// strftime-style format of a UTC time.
[[nodiscard]] std::string format_utc(TimePoint t, const char* format);

// Reads ISO 8601: date alone, date and time with "T" or " ", optional fraction (any digits,
// kept to microseconds), "Z" or a +HH:MM / +HHMM / +HH offset. A text without an offset is
// read as UTC when naive_is_utc, else refused. Absent when the text does not parse.
[[nodiscard]] std::optional<TimePoint> parse_iso(std::string_view text, bool naive_is_utc = true);

// Seconds since the epoch as a float.
[[nodiscard]] double to_epoch_seconds(TimePoint t) noexcept;
[[nodiscard]] TimePoint from_epoch_seconds(double seconds) noexcept;

} // namespace korvid::time
