/*
 * Decides which YAML 1.1 type a plain scalar's text has, and turns typed text into JSON values.
 * The two jobs are separate passes: resolve_plain runs hand-written matchers that only answer yes
 * or no, and the construct functions parse the text again from the start. The constructors also
 * serve text with an explicit tag, so they take forms the matchers would not, and they return
 * nothing when no value can be read. Integers become a list of multiply-and-add steps, evaluated
 * in 64 bits first and as a double when that is too small. No state is kept between calls.
 */
#include "korvid/support/yaml/scalar.hpp"

#include "korvid/support/text/text.hpp"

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
    // Holds a view only, so the text must outlive the scan. The take functions move forward on a
    // match and stay put otherwise; nothing moves back, so trying another pattern means starting a
    // new Scan.
    explicit Scan(std::string_view s) : s_(s) {}
    [[nodiscard]] bool end() const noexcept { return i_ >= s_.size(); }
    // Past the end this gives '\0', which no digit test accepts, so callers may look ahead without
    // checking the length first.
    [[nodiscard]] char peek(std::size_t ahead = 0) const noexcept {
        return i_ + ahead < s_.size() ? s_[i_ + ahead] : '\0';
    }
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
    // Returns how many characters were taken; zero is not a failure here, so a caller that needs
    // at least one must compare the count.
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
    // Needs at least one group. A true result does not mean the text is used up: for "1:75" the
    // group takes only the 7, since 7 cannot start a two-digit group, and the caller's end() check
    // then refuses the leftover 5.
    int groups = 0;
    while (in.take(':')) {
        // Takes the first of two digits only when a second one follows; the shared take_one below
        // then reads the last digit in both cases.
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
    // With no exponent nothing is consumed and the answer is true. Once the letter is taken, the
    // sign and a digit are mandatory, so "1.5e3" is not a float while "1.5e+3" is.
    if (!in.take('e') && !in.take('E'))
        return true;
    return in.take_sign() && in.take_many(is_digit) > 0;
}

// Tries the forms one after another, each with a fresh Scan because a failed attempt has already
// moved forward. Every numeric form needs a '.', so "1e5" stays a string, and a sign is not
// allowed before a leading dot: ".5" is a float, "-.5" is not.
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
    if (!sexagesimal_groups(in) || !in.take('.'))
        return false;
    in.take_many(digit_or_underscore);
    return in.end();
}

// A leading 0 selects binary, hex or octal and never falls through to decimal, so "08" is no
// integer and resolves to a string. Underscores count as digits here, so "0x_" matches although
// construct_int later finds no digit in it.
bool is_int(std::string_view text) noexcept {
    Scan in(text);
    in.take_sign();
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
    // Only a non-zero first digit gets here, for plain decimal such as "1_000" or base 60 such as
    // "1:30".
    if (!in.take_one([](char c) { return c >= '1' && c <= '9'; }))
        return false;
    in.take_many(digit_or_underscore);
    if (in.end())
        return true;
    return sexagesimal_groups(in) && in.end();
}

std::optional<TimestampKind> timestamp_text(std::string_view text, bool tagged) noexcept {
    Scan in(text);
    // Greedy: takes up to max digits and reports whether at least min were there.
    auto digits = [&in](std::size_t min, std::size_t max) {
        std::size_t n = 0;
        while (n < max && in.take_one(is_digit))
            ++n;
        return n >= min;
    };
    if (!digits(4, 4) || !in.take('-'))
        return std::nullopt;
    // An implicit date alone must be YYYY-MM-DD; with a time, or under an explicit tag,
    // the month and day may be one digit.
    if (!digits(1, 2) || !in.take('-') || !digits(1, 2))
        return std::nullopt;
    if (in.end()) {
        // Year and dashes take six characters, so a total of ten means that month and day both
        // have two digits. "2001-2-1" has eight and is a date only when tagged.
        const bool long_form = text.size() == 10;
        return long_form || tagged ? std::optional(TimestampKind::date) : std::nullopt;
    }
    // The time follows either a single T or t, or a run of one or more blanks, not a mix of the
    // two.
    if (!in.take('T') && !in.take('t') &&
        in.take_many([](char c) { return c == ' ' || c == '\t'; }) == 0)
        return std::nullopt;
    if (!digits(1, 2) || !in.take(':') || !digits(2, 2) || !in.take(':') || !digits(2, 2))
        return std::nullopt;
    if (in.take('.'))
        in.take_many(is_digit);
    in.take_many([](char c) { return c == ' ' || c == '\t'; });
    if (in.end())
        return TimestampKind::datetime;
    if (in.take('Z'))
        return in.end() ? std::optional(TimestampKind::datetime) : std::nullopt;
    if (!in.take_sign() || !digits(1, 2))
        return std::nullopt;
    // Offset minutes need the colon: "+5" and "+05:30" pass, while "+0530" leaves "30" unread and
    // fails the end check.
    if (in.take(':') && !digits(2, 2))
        return std::nullopt;
    return in.end() ? std::optional(TimestampKind::datetime) : std::nullopt;
}

// Matches these spellings exactly, so "yEs" or "y" stays a string when plain. construct_bool
// ignores case and would take "yEs" under a tag.
bool is_bool_word(std::string_view text) noexcept {
    static constexpr std::array<std::string_view, 18> words = {
        "yes",   "Yes",   "YES",   "no", "No", "NO", "true", "True", "TRUE",
        "false", "False", "FALSE", "on", "On", "ON", "off",  "Off",  "OFF"};
    for (const auto word : words)
        if (text == word)
            return true;
    return false;
}

// Empty text is null, which is how a key with nothing after it gets its value.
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

// One step of reading an integer: value = value * factor + addend.
struct Step {
    std::uint32_t factor;
    std::uint32_t addend;
};

// Appends the steps for the digits of `digits` in `base`; false when one is not a digit.
bool append_digits(std::vector<Step>& steps, std::string_view digits, int base) {
    // Empty input is refused so that a bare prefix, such as "0x_" once its underscores are gone,
    // does not read as zero.
    if (digits.empty())
        return false;
    for (const char c : digits) {
        const int d = text::hex_digit_value(c);
        if (d < 0 || d >= base)
            return false;
        steps.push_back({static_cast<std::uint32_t>(base), static_cast<std::uint32_t>(d)});
    }
    return true;
}

// A natural number of any size in base 10^9 limbs, least significant first: how an integer
// too long for 64 bits, in any base, becomes decimal text.
class BigNat {
  public:
    // Multiplies each limb from the least significant up and passes the excess on as carry. A
    // 32-bit limb times a 32-bit factor plus the carry fits in 64 bits. Zero is held as no limbs
    // at all, which decimal() relies on.
    void apply(Step step) {
        std::uint64_t carry = step.addend;
        for (auto& limb : limbs_) {
            const std::uint64_t v = std::uint64_t{limb} * step.factor + carry;
            limb = static_cast<std::uint32_t>(v % LIMB);
            carry = v / LIMB;
        }
        for (; carry != 0; carry /= LIMB)
            limbs_.push_back(static_cast<std::uint32_t>(carry % LIMB));
    }
    [[nodiscard]] std::string decimal() const {
        if (limbs_.empty())
            return "0";
        std::string out = std::to_string(limbs_.back());
        // Every limb below the top one is padded to nine digits. For 1000000005 the limbs are 5
        // and 1, written as "1" and "000000005"; without the padding the result would be "15".
        for (auto it = limbs_.rbegin() + 1; it != limbs_.rend(); ++it) {
            const std::string part = std::to_string(*it);
            out.append(9 - part.size(), '0');
            out += part;
        }
        return out;
    }

  private:
    static constexpr std::uint64_t LIMB = 1'000'000'000;
    std::vector<std::uint32_t> limbs_;
};

// Past this many steps even base 2 is beyond the largest double.
constexpr std::size_t MAX_FINITE_STEPS = 1100;

// Gives at least one part, the whole text when there is no colon, and keeps empty parts: "1::30"
// gives "1", "" and "30". The parts are views into the text, which must outlive them.
std::vector<std::string_view> split_colons(std::string_view text) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        const std::size_t colon = text.find(':', start);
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
    // The whole text must be consumed. This also covers text that is no number, since from_chars
    // then leaves the pointer at the start.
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

std::optional<TimestampKind> timestamp_form(std::string_view text, bool tagged) noexcept {
    return timestamp_text(text, tagged);
}

// The forms do not overlap: floats contain a '.', integers do not, and timestamps have a '-' after
// four digits. The order of the tests therefore does not affect the answer.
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
    if (timestamp_text(text, false))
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

// Strips underscores and sign, picks the base from the prefix, and gathers steps that the code
// below evaluates the same way for every base. Empty text or a lone sign reaches the decimal
// branch and is refused there.
std::optional<json::Json> construct_int(std::string_view text) {
    std::string value = without_underscores(text);
    bool negative = false;
    if (!value.empty() && (value[0] == '-' || value[0] == '+')) {
        negative = value[0] == '-';
        value.erase(0, 1);
    }
    if (value == "0")
        return json::Json(0);
    const std::string_view v(value);
    std::vector<Step> steps;
    bool decimal = false;
    if (v.rfind("0b", 0) == 0) {
        if (!append_digits(steps, v.substr(2), 2))
            return std::nullopt;
    } else if (v.rfind("0x", 0) == 0) {
        if (!append_digits(steps, v.substr(2), 16))
            return std::nullopt;
    } else if (!v.empty() && v[0] == '0') {
        // The leading 0 goes in as a digit too and adds nothing: "017" runs 0, 1, 15.
        if (!append_digits(steps, v, 8))
            return std::nullopt;
    } else if (v.find(':') != std::string_view::npos) {
        // Base 60, most significant part first: 1:30 is 90.
        const auto parts = split_colons(v);
        if (!append_digits(steps, parts.front(), 10))
            return std::nullopt;
        for (std::size_t i = 1; i < parts.size(); ++i) {
            std::uint32_t part = 0;
            const auto res =
                std::from_chars(parts[i].data(), parts[i].data() + parts[i].size(), part);
            if (parts[i].empty() || res.ptr != parts[i].data() + parts[i].size() ||
                res.ec != std::errc() || part >= 1'000'000'000)
                return std::nullopt;
            // The first part was read digit by digit in base 10; each later part is one step of
            // factor 60. Parts are not held below 60 here, so a tagged "1:75" gives 1 * 60 + 75 =
            // 135.
            steps.push_back({60, part});
        }
    } else {
        if (!append_digits(steps, v, 10))
            return std::nullopt;
        decimal = true;
    }

    std::uint64_t exact = 0;
    bool overflow = false;
    for (const Step step : steps) {
        // The test is rearranged so that it cannot overflow itself: it is true exactly when exact
        // * factor + addend would pass the 64-bit maximum.
        if (exact > (std::numeric_limits<std::uint64_t>::max() - step.addend) / step.factor) {
            overflow = true;
            break;
        }
        exact = exact * step.factor + step.addend;
    }
    constexpr auto int64_max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    // Values up to the signed maximum are stored as signed, and larger ones that still fit 64 bits
    // as unsigned.
    if (!overflow && !negative)
        return exact <= int64_max ? json::Json(static_cast<std::int64_t>(exact))
                                  : json::Json(exact);
    // The extra one admits -2^63, whose magnitude has no positive signed counterpart. The
    // subtraction wraps in unsigned arithmetic, and the cast then gives the negative value. Lower
    // numbers go on to the double below.
    if (!overflow && exact <= int64_max + 1)
        return json::Json(static_cast<std::int64_t>(0 - exact));

    // Beyond 64 bits: the double nearest to the exact value, read from its decimal text.
    double magnitude = std::numeric_limits<double>::infinity();
    if (decimal) {
        // append_digits has already accepted v as non-empty decimal digits, so read_double returns
        // a value here, infinity if it is too large.
        magnitude = *read_double(v);
    } else {
        // Leading zero steps leave the value at zero, so they must not count towards the limit;
        // otherwise a small number behind many zeros would become infinity.
        std::size_t leading = 0;
        while (leading < steps.size() && steps[leading].addend == 0)
            ++leading;
        if (steps.size() - leading <= MAX_FINITE_STEPS) {
            BigNat number;
            for (std::size_t i = leading; i < steps.size(); ++i)
                number.apply(steps[i]);
            magnitude = *read_double(number.decimal());
        }
    }
    return json::Json(negative ? -magnitude : magnitude);
}

std::optional<json::Json> construct_float(std::string_view text) {
    std::string value;
    // Lower-casing lets one comparison cover every spelling of .inf and .nan, and turns an E
    // exponent into e.
    for (const char c : text)
        if (c != '_')
            value += (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
    double sign = 1.0;
    if (!value.empty() && (value[0] == '-' || value[0] == '+')) {
        sign = value[0] == '-' ? -1.0 : 1.0;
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
        // Going backwards, base grows 1, 60, 3600: "1:30.5" gives 30.5 + 1 * 60 = 90.5. An empty
        // part makes the whole text invalid.
        for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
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
    // is_float demands a '.', so "1e+20" would be read back as a string; it becomes "1.0e+20".
    if (e != std::string::npos && text.find('.') == std::string::npos)
        text.insert(e, ".0");
    return text;
}

} // namespace korvid::yaml::detail
