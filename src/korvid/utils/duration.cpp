#include "korvid/utils/duration.hpp"

#include "korvid/support/errors.hpp"

#include <optional>
#include <string>

namespace korvid::duration {

namespace {

bool is_ascii_digit(char c) noexcept {
    return c >= '0' && c <= '9';
}

// The seconds of a unit letter; absent for any other character.
std::optional<std::int64_t> unit_seconds(char letter) noexcept {
    for (const auto& unit : UNITS_SECONDS)
        if (unit.letter == letter)
            return unit.seconds;
    return std::nullopt;
}

[[noreturn]] void invalid(std::string_view s) {
    throw UsageError("Invalid duration '" + std::string(s) +
                     "'. Use a number followed by s, m, h, d, or w. Examples: 7d, 24h, "
                     "2w, 30m, 60s.");
}

} // namespace

bool is_duration_string(std::string_view s) noexcept {
    // One or more ASCII digits, then exactly one unit letter, and nothing else.
    if (s.size() < 2 || !unit_seconds(s.back()))
        return false;
    const auto amount = s.substr(0, s.size() - 1);
    for (const char c : amount)
        if (!is_ascii_digit(c))
            return false;
    return true;
}

std::chrono::seconds parse_duration(std::string_view s) {
    if (!is_duration_string(s))
        invalid(s);
    const std::int64_t per_unit = *unit_seconds(s.back());
    // Leading zeros are fine; any number of digits is read, stopping as soon as the span
    // would pass the limit.
    std::int64_t amount = 0;
    for (const char c : s.substr(0, s.size() - 1)) {
        amount = amount * 10 + (c - '0');
        if (amount > MAX_SECONDS / per_unit)
            invalid(s);
    }
    return std::chrono::seconds(amount * per_unit);
}

} // namespace korvid::duration
