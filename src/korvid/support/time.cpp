/*
 * Turns UTC times of microsecond resolution into text and back, and converts them to and from
 * floating-point seconds. Reading runs left to right through one Cursor, which parse_iso hands to
 * the clock reader and then to the offset reader, each going on where the last stopped. The offset
 * reader succeeds only at the end of the text, so trailing characters fail the whole parse.
 * Writing splits a time into whole seconds, formatted by the date library, and a microsecond
 * remainder added by hand.
 */
#include "korvid/support/time.hpp"

#include <date/date.h>

#include <cmath>

namespace korvid::time {
namespace {

using std::chrono::microseconds;
using std::chrono::seconds;

// Reads fixed-width and variable-width digit groups off the front of a text.
class Cursor {
  public:
    explicit Cursor(std::string_view text) : s_(text) {}

    [[nodiscard]] bool done() const noexcept { return pos_ >= s_.size(); }
    [[nodiscard]] char peek() const noexcept { return done() ? '\0' : s_[pos_]; }

    bool take(char c) noexcept {
        // peek() answers '\0' at the end, so done() is needed to keep take('\0') from stepping
        // past it.
        if (peek() != c || done())
            return false;
        ++pos_;
        return true;
    }

    // Exactly `width` ASCII digits.
    bool number(int width, int& value) noexcept {
        // On failure the position stays put, though `value` may already hold a partial number.
        if (pos_ + static_cast<std::size_t>(width) > s_.size())
            return false;
        value = 0;
        for (int i = 0; i < width; ++i) {
            const char c = s_[pos_ + static_cast<std::size_t>(i)];
            if (c < '0' || c > '9')
                return false;
            value = value * 10 + (c - '0');
        }
        pos_ += static_cast<std::size_t>(width);
        return true;
    }

    // One or more digits of a fraction of a second, kept to microseconds (truncated).
    bool fraction(int& micros) noexcept {
        micros = 0;
        int count = 0;
        while (!done() && peek() >= '0' && peek() <= '9') {
            // Digits past the sixth are consumed but dropped, so "1234567" gives 123456; the loop
            // below scales short fractions up, so "5" gives 500000.
            if (count < 6)
                micros = micros * 10 + (peek() - '0');
            ++count;
            ++pos_;
        }
        for (int i = count; i < 6; ++i)
            micros *= 10;
        return count > 0;
    }

  private:
    std::string_view s_;
    std::size_t pos_ = 0;
};

struct Clock24 {
    int hour = 0;
    int minute = 0;
    int second = 0;
    int micros = 0;
};

// HH[:MM[:SS[.fff...]]]
bool parse_clock(Cursor& in, Clock24& clock) {
    if (!in.number(2, clock.hour) || clock.hour > 23)
        return false;
    // Without a colon the clock ends here: later fields keep their zeros and whatever follows is
    // left for parse_offset.
    if (!in.take(':'))
        return true;
    if (!in.number(2, clock.minute) || clock.minute > 59)
        return false;
    if (!in.take(':'))
        return true;
    // A leap second written as 60 is refused.
    if (!in.number(2, clock.second) || clock.second > 59)
        return false;
    if (in.take('.') || in.take(','))
        return in.fraction(clock.micros);
    return true;
}

// Z, or +HH, +HHMM, +HH:MM (either sign); sets the offset east of UTC in minutes.
bool parse_offset(Cursor& in, bool& present, int& minutes_east) {
    present = false;
    minutes_east = 0;
    // A missing offset is no error here; parse_iso decides through `present` whether to accept it.
    if (in.done())
        return true;
    present = true;
    if (in.take('Z') || in.take('z'))
        return in.done();
    int sign = 0;
    if (in.take('+'))
        sign = 1;
    else if (in.take('-'))
        sign = -1;
    else
        return false;
    int hours = 0;
    int minutes = 0;
    if (!in.number(2, hours) || hours > 23)
        return false;
    if (!in.done()) {
        // The colon is optional, so the result is ignored: "+0530" and "+05:30" both give 330.
        // "+05:" still fails, for want of minute digits.
        in.take(':');
        if (!in.number(2, minutes) || minutes > 59)
            return false;
    }
    minutes_east = sign * (hours * 60 + minutes);
    return in.done();
}

std::string zero_pad(long value, int width) {
    std::string digits = std::to_string(value);
    if (static_cast<int>(digits.size()) < width)
        digits.insert(0, static_cast<std::size_t>(width) - digits.size(), '0');
    return digits;
}

} // namespace

double monotonic() noexcept {
    const auto since = std::chrono::steady_clock::now().time_since_epoch();
    return std::chrono::duration<double>(since).count();
}

TimePoint now() noexcept {
    return std::chrono::floor<microseconds>(Clock::now());
}

std::string format_utc(TimePoint t, const char* format) {
    // %f (microseconds) is filled in here; the rest is strftime-style, at whole seconds.
    const std::string micros = zero_pad((t - std::chrono::floor<seconds>(t)).count(), 6);
    std::string pattern;
    for (const char* p = format; *p != '\0'; ++p) {
        if (p[0] == '%' && p[1] == 'f') {
            pattern += micros;
            ++p;
        } else if (p[0] == '%' && p[1] != '\0') {
            // Copies both characters of a specifier at once, so in "%%f" the second percent sign
            // is not taken as the start of "%f".
            pattern += p[0];
            pattern += *++p;
        } else {
            pattern += *p;
        }
    }
    return date::format(pattern.c_str(), std::chrono::floor<seconds>(t));
}

std::string format_utc_z(TimePoint t) {
    return format_utc(t, "%Y-%m-%dT%H:%M:%SZ");
}

std::string utc_now_z() {
    return format_utc_z(now());
}

std::string format_iso(TimePoint t) {
    // Rounding down rather than toward zero keeps the remainder non-negative before 1970: -0.25 s
    // splits into -1 s and 750000 microseconds.
    const auto whole = std::chrono::floor<seconds>(t);
    std::string out = date::format("%Y-%m-%dT%H:%M:%S", whole);
    if (const auto micros = (t - whole).count(); micros != 0)
        out += "." + zero_pad(micros, 6);
    return out + "+00:00";
}

std::string utc_now_iso() {
    return format_iso(now());
}

std::optional<TimePoint> parse_iso(std::string_view text, bool naive_is_utc) {
    Cursor in(text);
    int year = 0;
    int month = 0;
    int day = 0;
    if (!in.number(4, year) || !in.take('-') || !in.number(2, month) || !in.take('-') ||
        !in.number(2, day))
        return std::nullopt;
    const date::year_month_day ymd{date::year{year}, date::month{static_cast<unsigned>(month)},
                                   date::day{static_cast<unsigned>(day)}};
    // ok() refuses days such as 30 February but accepts year 0, hence the separate check.
    if (!ymd.ok() || year < 1)
        return std::nullopt;

    Clock24 clock;
    bool has_offset = false;
    int minutes_east = 0;
    if (!in.done()) {
        if (!(in.take('T') || in.take('t') || in.take(' ')))
            return std::nullopt;
        if (!parse_clock(in, clock) || !parse_offset(in, has_offset, minutes_east))
            return std::nullopt;
    }
    if (!has_offset && !naive_is_utc)
        return std::nullopt;

    const auto local = date::sys_days{ymd} + std::chrono::hours{clock.hour} +
                       std::chrono::minutes{clock.minute} + seconds{clock.second} +
                       microseconds{clock.micros};
    // Local time east of UTC is ahead of it, so the offset is subtracted: 02:00+05:30 becomes
    // 20:30 UTC on the day before.
    return TimePoint{local - std::chrono::minutes{minutes_east}};
}

double to_epoch_seconds(TimePoint t) noexcept {
    return static_cast<double>(t.time_since_epoch().count()) / 1e6;
}

TimePoint from_epoch_seconds(double seconds_since) noexcept {
    // Beyond about ±290,000 years the microsecond count would overflow.
    constexpr double LIMIT = 9.0e12;
    // The limit is 9.0e18 microseconds, just under the signed 64-bit maximum of about 9.22e18.
    // NaN, infinities and larger values give the epoch itself.
    if (!std::isfinite(seconds_since) || std::fabs(seconds_since) > LIMIT)
        return TimePoint{};
    double whole = 0;
    // Both parts carry the sign of the input: -1.25 splits into -1 and -0.25.
    const double frac = std::modf(seconds_since, &whole);
    // Microseconds rounded half to even.
    auto micros = static_cast<long long>(std::nearbyint(frac * 1e6));
    auto secs = static_cast<long long>(whole);
    // Brings the microseconds into 0 to 999999. Rounding can fill a whole second, as 0.9999997
    // does, and that carries into `secs`; a negative part borrows one, so -1.25 becomes -2 s and
    // 750000 microseconds.
    if (micros >= 1000000) {
        secs += 1;
        micros -= 1000000;
    } else if (micros < 0) {
        secs -= 1;
        micros += 1000000;
    }
    return TimePoint{seconds{secs} + microseconds{micros}};
}

} // namespace korvid::time
