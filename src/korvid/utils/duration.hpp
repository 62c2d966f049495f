#pragma once
// Compact time windows for command options: an amount and one unit letter ("7d", "24h",
// "2w", "30m", "60s"). No sign, fraction, compound form, white space or upper case.

#include <chrono>
#include <cstdint>
#include <string_view>

namespace korvid::duration {

// Seconds per unit letter.
struct Unit {
    char letter;
    std::int64_t seconds;
};
inline constexpr Unit UNITS_SECONDS[] = {
    {'s', 1}, {'m', 60}, {'h', 3600}, {'d', 86400}, {'w', 604800},
};

// The longest window accepted: the largest span the microsecond clock can hold, so that a
// window subtracted from now never overflows.
inline constexpr std::int64_t MAX_SECONDS = INT64_MAX / 1'000'000;

// The window as whole seconds. Throws korvid::UsageError (the host reports it as a
// usage error, exit status 2) carrying only the message: "Invalid duration '<text>'. Use a number
// followed by s, m, h, d, or w. Examples: 7d, 24h, 2w, 30m, 60s."; also for an amount beyond
// MAX_SECONDS.
[[nodiscard]] std::chrono::seconds parse_duration(std::string_view s);

// Whether the text is a well-formed duration (whatever its size); never throws.
[[nodiscard]] bool is_duration_string(std::string_view s) noexcept;

} // namespace korvid::duration
