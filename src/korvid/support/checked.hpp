#pragma once
// Whole numbers from numbers that come from outside (service answers, agents' stores), and
// sums of them, that never wrap: a float beyond the 64-bit range has no integer to cast to,
// and a sum past the range would come out with the wrong sign.

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>

namespace korvid::checked {

// A float cut toward zero; absent when it is NaN, infinite or beyond the 64-bit range.
[[nodiscard]] inline std::optional<std::int64_t> truncate(double real) noexcept {
    // -2^63 and 2^63 are exact as doubles: every finite value in [-2^63, 2^63) converts.
    constexpr double bound = 9223372036854775808.0;
    if (!(real >= -bound && real < bound))
        return std::nullopt;
    return static_cast<std::int64_t>(real);
}

// A float cut toward zero, held at the nearer end of the 64-bit range beyond it; NaN is
// absent.
[[nodiscard]] inline std::optional<std::int64_t> truncate_saturated(double real) noexcept {
    if (std::isnan(real))
        return std::nullopt;
    if (const auto whole = truncate(real))
        return whole;
    return real < 0 ? std::numeric_limits<std::int64_t>::min()
                    : std::numeric_limits<std::int64_t>::max();
}

// a + b, held at the nearer end of the 64-bit range when the true sum lies beyond it.
[[nodiscard]] inline std::int64_t add(std::int64_t a, std::int64_t b) noexcept {
    std::int64_t sum = 0;
    if (!__builtin_add_overflow(a, b, &sum))
        return sum;
    return b < 0 ? std::numeric_limits<std::int64_t>::min()
                 : std::numeric_limits<std::int64_t>::max();
}

// a - b, held at the nearer end of the 64-bit range when the true difference lies beyond it.
[[nodiscard]] inline std::int64_t subtract(std::int64_t a, std::int64_t b) noexcept {
    std::int64_t difference = 0;
    if (!__builtin_sub_overflow(a, b, &difference))
        return difference;
    return b > 0 ? std::numeric_limits<std::int64_t>::min()
                 : std::numeric_limits<std::int64_t>::max();
}

} // namespace korvid::checked
