/*
 * Decides which type an unquoted YAML scalar has and turns its text into a JSON value.
 * resolve_plain matches the whole text against hand-written patterns and names the type;
 * construct_bool, construct_int and construct_float then convert a text of a known type and answer
 * absent when it doesn't convert. The two halves share no state, so a change to what a pattern
 * accepts has to be matched in the converter for that type. float_text goes the other way and
 * spells a double so that the float pattern recognises it again.
 */
#include "korvid/support/yaml_scalar.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace korvid::yaml::detail {
namespace {

bool is_digit(char c) noexcept {
    return c >= '0' && c <= '9';
}
bool is_hex(char c) noexcept {
    return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// A tiny forward matcher for the resolver's regular expressions (which never need
// backtracking beyond what is coded here).
class Scan {
  public:
    explicit Scan(std::string_view s) : s_(s) {}
    [[nodiscard]] bool end() const noexcept { return i_ >= s_.size(); }
    // Past the end this gives a zero character, so a caller can look ahead without checking the
    // length first.
    [[nodiscard]] char peek(std::size_t ahead = 0) const noexcept {
        return i_ + ahead < s_.size() ? s_[i_ + ahead] : '\0';
    }
    // The position moves only on success, so a failed take leaves the next alternative looking at
    // the same character.
    bool take(char c) noexcept {
        if (end() || s_[i_] != c)
            return false;
        ++i_;
        return true;
    }
    template <typename Pred> bool take_one(Pred pred) noexcept {
        if (end() || !pred(s_[i_]))
            return false;
        ++i_;
        return true;
    }
    template <typename Pred> std::size_t take_many(Pred pred) noexcept {
        const std::size_t start = i_;
        while (!end() && pred(s_[i_]))
            ++i_;
        return i_ - start;
    }
    bool take_sign() noexcept { return take('-') || take('+'); }

  private:
    std::string_view s_;
    std::size_t i_ = 0;
};

bool digit_or_underscore(char c) noexcept {
    return is_digit(c) || c == '_';
}

// (:[0-5]?[0-9])+
bool sexagesimal_groups(Scan& in) noexcept {
    int groups = 0;
    while (in.take(':')) {
        // The first digit counts as a tens digit only when it is 0 to 5 and another digit follows.
        // In ":45" both are taken; in ":75" only the 7 is, and the leftover 5 makes the caller's
        // own next check fail.
        if (in.peek() >= '0' && in.peek() <= '5' && is_digit(in.peek(1)))
            in.take_one(is_digit);
        if (!in.take_one(is_digit))
            return false;
        ++groups;
    }
    return groups > 0;
}

// ([eE][-+][0-9]+)?
bool optional_exponent(Scan& in) noexcept {
    if (!in.take('e') && !in.take('E'))
        return true;
    // Once an e is seen the sign is mandatory: 1.0e+5 is a float, while 1.0e5 matches no pattern
    // and stays a string.
    return in.take_sign() && in.take_many(is_digit) > 0;
}

bool is_float(std::string_view text) noexcept {
    for (std::string_view special : {".inf", ".Inf", ".INF"})
        if (text == special ||
            (text.size() == 5 && (text[0] == '-' || text[0] == '+') && text.substr(1) == special))
            return true;
    if (text == ".nan" || text == ".NaN" || text == ".NAN")
        return true;
    {
        // [-+]?[0-9][0-9_]*\.[0-9_]*([eE][-+][0-9]+)?
        Scan in(text);
        in.take_sign();
        if (in.take_one(is_digit)) {
            in.take_many(digit_or_underscore);
            if (in.take('.')) {
                in.take_many(digit_or_underscore);
                if (optional_exponent(in) && in.end())
                    return true;
            }
        }
    }
    {
        // \.[0-9][0-9_]*([eE][-+][0-9]+)?
        Scan in(text);
        // This form takes no sign, so .5 is a float but -.5 is a string.
        if (in.take('.') && in.take_one(is_digit)) {
            in.take_many(digit_or_underscore);
            if (optional_exponent(in) && in.end())
                return true;
        }
    }
    // [-+]?[0-9][0-9_]*(:[0-5]?[0-9])+\.[0-9_]*
    Scan in(text);
    in.take_sign();
    if (!in.take_one(is_digit))
        return false;
    in.take_many(digit_or_underscore);
    // The point is required here, which keeps 1:30 for is_int and leaves 1:30.5 as a float.
    if (!sexagesimal_groups(in) || !in.take('.'))
        return false;
    in.take_many(digit_or_underscore);
    return in.end();
}

bool is_int(std::string_view text) noexcept {
    Scan in(text);
    in.take_sign();
    // A leading zero settles the base, and each path below returns. So 017 is octal, while 08 and
    // 0:30 are not integers at all.
    if (in.take('0')) {
        if (in.end())
            return true;
        if (in.take('b'))
            return in.take_many([](char c) { return c == '0' || c == '1' || c == '_'; }) > 0 &&
                   in.end();
        if (in.take('x'))
            return in.take_many([](char c) { return is_hex(c) || c == '_'; }) > 0 && in.end();
        return in.take_many([](char c) { return (c >= '0' && c <= '7') || c == '_'; }) > 0 &&
               in.end();
    }
    if (!in.take_one([](char c) { return c >= '1' && c <= '9'; }))
        return false;
    in.take_many(digit_or_underscore);
    if (in.end())
        return true;
    return sexagesimal_groups(in) && in.end();
}

bool is_timestamp(std::string_view text) noexcept {
    Scan in(text);
    // Takes at most max digits and reports whether at least min were there. Digits beyond max stay
    // unread and fail whatever is matched next.
    auto digits = [&in](std::size_t min, std::size_t max) {
        std::size_t n = 0;
        while (n < max && in.take_one(is_digit))
            ++n;
        return n >= min;
    };
    if (!digits(4, 4) || !in.take('-'))
        return false;
    // The date alone must be YYYY-MM-DD; with a time the month and day may be one digit.
    Scan date_only = in;
    // This attempt may consume input before it fails, which is why the scanner was copied first
    // and is put back afterwards. 2001-1-4 on its own fails both attempts and stays a string, but
    // 2001-1-4 1:02:03 passes the second.
    if (digits(2, 2) && in.take('-') && digits(2, 2) && in.end())
        return true;
    in = date_only;
    if (!digits(1, 2) || !in.take('-') || !digits(1, 2))
        return false;
    if (!in.take('T') && !in.take('t') &&
        in.take_many([](char c) { return c == ' ' || c == '\t'; }) == 0)
        return false;
    if (!digits(1, 2) || !in.take(':') || !digits(2, 2) || !in.take(':') || !digits(2, 2))
        return false;
    if (in.take('.'))
        in.take_many(is_digit);
    in.take_many([](char c) { return c == ' ' || c == '\t'; });
    if (in.end())
        return true;
    if (in.take('Z'))
        return in.end();
    // The offset's hours may be one or two digits and its minutes may be left out, so -5, -05 and
    // -05:00 all match.
    if (!in.take_sign() || !digits(1, 2))
        return false;
    if (in.take(':') && !digits(2, 2))
        return false;
    return in.end();
}

bool is_bool_word(std::string_view text) noexcept {
    // Three spellings of each word are listed. A mixed form such as yEs is not resolved as a
    // boolean, although construct_bool would convert it.
    static constexpr std::array<std::string_view, 18> words = {
        "yes",   "Yes",   "YES",   "no", "No", "NO", "true", "True", "TRUE",
        "false", "False", "FALSE", "on", "On", "ON", "off",  "Off",  "OFF"};
    for (const auto word : words)
        if (text == word)
            return true;
    return false;
}

bool is_null_word(std::string_view text) noexcept {
    return text.empty() || text == "~" || text == "null" || text == "Null" || text == "NULL";
}

std::string without_underscores(std::string_view text) {
    std::string out;
    for (const char c : text)
        if (c != '_')
            out += c;
    return out;
}

// Magnitude of digits in a base; absent when a character is not a digit of the base.
// Values beyond 64 bits come back as a double.
struct Magnitude {
    // Once overflow is set this has wrapped around and must not be used; approx carries the value
    // instead.
    std::uint64_t exact = 0;
    double approx = 0;
    bool overflow = false;
};

std::optional<Magnitude> read_magnitude(std::string_view digits, int base) {
    if (digits.empty())
        return std::nullopt;
    Magnitude m;
    for (const char c : digits) {
        int d = -1;
        if (is_digit(c))
            d = c - '0';
        else if (c >= 'a' && c <= 'f')
            d = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            d = c - 'A' + 10;
        if (d < 0 || d >= base)
            return std::nullopt;
        const auto b = static_cast<std::uint64_t>(base);
        // Tested before the multiplication, since the wrapped result could not show it. In base 10
        // with exact at 1844674407370955161, a digit 5 still fits and gives the largest 64-bit
        // value, while a digit 6 sets overflow.
        if (m.exact > (std::numeric_limits<std::uint64_t>::max() - static_cast<unsigned>(d)) / b)
            m.overflow = true;
        m.exact = m.exact * b + static_cast<unsigned>(d);
        m.approx = m.approx * base + d;
    }
    // The running approx is rounded at every digit, so a long decimal is parsed again in one go
    // for the nearest double. If it is too large even for a double, from_chars leaves approx as
    // the loop computed it.
    if (m.overflow && base == 10)
        std::from_chars(digits.data(), digits.data() + digits.size(), m.approx);
    return m;
}

json::Json signed_value(const Magnitude& m, bool negative) {
    constexpr auto int64_max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (m.overflow)
        return negative ? -m.approx : m.approx;
    // Signed 64-bit is preferred; the unsigned form is used just for values above the signed
    // maximum.
    if (!negative)
        return m.exact <= int64_max ? json::Json(static_cast<std::int64_t>(m.exact))
                                    : json::Json(m.exact);
    // The negative range reaches one further than the positive, to 2^63. Subtracting from zero in
    // unsigned arithmetic gives the right bit pattern without a signed overflow: 5 becomes 2^64 -
    // 5, which converts to -5.
    if (m.exact <= int64_max + 1)
        return static_cast<std::int64_t>(0 - m.exact);
    return -m.approx;
}

std::vector<std::string_view> split_colons(std::string_view text) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        const std::size_t colon = text.find(':', start);
        // With no colon left the count is huge, and substr cuts it to the rest of the text. The
        // parts are views, so the text must outlive them.
        parts.push_back(text.substr(start, colon - start));
        if (colon == std::string_view::npos)
            return parts;
        start = colon + 1;
    }
}

std::optional<double> read_double(std::string_view text) {
    if (text.empty())
        return std::nullopt;
    double value = 0;
    const auto res = std::from_chars(text.data(), text.data() + text.size(), value);
    // Trailing characters refuse the text. An out-of-range number still gets past this check,
    // because from_chars reports where it ended.
    if (res.ptr != text.data() + text.size())
        return std::nullopt;
    if (res.ec == std::errc::result_out_of_range) {
        // Overflow when the decimal exponent is large, underflow otherwise.
        const auto e = text.find_first_of("eE");
        const bool big = e == std::string_view::npos || text[e + 1] != '-';
        return big ? std::numeric_limits<double>::infinity() : 0.0;
    }
    return value;
}

} // namespace

// The patterns don't overlap: floats need a point, integers have none, and timestamps need dashes
// between digit groups.
PlainType resolve_plain(std::string_view text) noexcept {
    if (is_bool_word(text))
        return PlainType::Bool;
    if (is_float(text))
        return PlainType::Float;
    if (is_int(text))
        return PlainType::Int;
    if (text == "<<")
        return PlainType::Merge;
    if (is_null_word(text))
        return PlainType::Null;
    if (is_timestamp(text))
        return PlainType::Timestamp;
    if (text == "=")
        return PlainType::Value;
    return PlainType::Str;
}

std::optional<json::Json> construct_bool(std::string_view text) {
    std::string word;
    for (const char c : text)
        word += (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
    if (word == "yes" || word == "true" || word == "on")
        return json::Json(true);
    if (word == "no" || word == "false" || word == "off")
        return json::Json(false);
    return std::nullopt;
}

std::optional<json::Json> construct_int(std::string_view text) {
    // Underscores go first, so 1_000 reads as 1000. A text such as 0b_ is left with no digits and
    // comes back absent.
    std::string value = without_underscores(text);
    bool negative = false;
    if (!value.empty() && (value[0] == '-' || value[0] == '+')) {
        negative = value[0] == '-';
        // The sign must be gone before the prefix tests, so that -0x1F is seen as hexadecimal and
        // gives -31.
        value.erase(0, 1);
    }
    if (value == "0")
        return json::Json(0);
    std::optional<Magnitude> m;
    if (value.rfind("0b", 0) == 0) {
        m = read_magnitude(std::string_view(value).substr(2), 2);
    } else if (value.rfind("0x", 0) == 0) {
        m = read_magnitude(std::string_view(value).substr(2), 16);
    } else if (!value.empty() && value[0] == '0') {
        // Tested before the colon case, in the same order as is_int. The leading zero can stay
        // because it adds nothing: 017 is 15.
        m = read_magnitude(value, 8);
    } else if (value.find(':') != std::string::npos) {
        // Base 60, most significant part first: 1:30 is 90.
        Magnitude total;
        // For 1:30:15 the total goes 1, 90, 5415.
        for (const auto part : split_colons(value)) {
            const auto digit = read_magnitude(part, 10);
            if (!digit || digit->overflow)
                return std::nullopt;
            total.approx = total.approx * 60 + static_cast<double>(digit->exact);
            if (total.exact > (std::numeric_limits<std::uint64_t>::max() - digit->exact) / 60)
                total.overflow = true;
            total.exact = total.exact * 60 + digit->exact;
        }
        m = total;
    } else {
        m = read_magnitude(value, 10);
    }
    if (!m)
        return std::nullopt;
    return signed_value(*m, negative);
}

std::optional<json::Json> construct_float(std::string_view text) {
    std::string value;
    for (const char c : text)
        if (c != '_')
            value += (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
    double sign = 1.0;
    if (!value.empty() && (value[0] == '-' || value[0] == '+')) {
        sign = value[0] == '-' ? -1.0 : 1.0;
        // from_chars does not accept a plus sign, so the sign is removed here and applied to the
        // result.
        value.erase(0, 1);
    }
    if (value == ".inf")
        return json::Json(sign * std::numeric_limits<double>::infinity());
    if (value == ".nan")
        return json::Json(std::numeric_limits<double>::quiet_NaN());
    if (value.find(':') != std::string::npos) {
        // Summed from the least significant part up, as the reference loader does, so
        // that the rounding is the same.
        const auto parts = split_colons(value);
        double total = 0;
        double base = 1;
        for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
            // Parts are read as doubles because the last may hold a fraction: 1:30.5 is 30.5 + 1 *
            // 60 = 90.5.
            const auto digit = read_double(*it);
            if (!digit)
                return std::nullopt;
            total += *digit * base;
            base *= 60;
        }
        return json::Json(sign * total);
    }
    const auto number = read_double(value);
    if (!number)
        return std::nullopt;
    return json::Json(sign * *number);
}

std::string float_text(double value) {
    if (std::isnan(value))
        return ".nan";
    if (std::isinf(value))
        return value > 0 ? ".inf" : "-.inf";
    std::string text = json::format_float(value);
    const auto e = text.find('e');
    // The float pattern needs a point before the exponent, so 1e+20 is written as 1.0e+20; without
    // it the text would load as a string.
    if (e != std::string::npos && text.find('.') == std::string::npos)
        text.insert(e, ".0");
    return text;
}

} // namespace korvid::yaml::detail
