// The JSON reader: strict JSON plus the NaN / Infinity / -Infinity words the writer emits,
// integers kept exact in 64 bits, duplicate keys resolved to the last value or refused.

#include "korvid/support/errors.hpp"
#include "korvid/support/json/json.hpp"
#include "korvid/support/json/limits.hpp"
#include "korvid/support/json/strict.hpp"
#include "korvid/support/text/text.hpp"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <locale.h>
#include <unordered_map>

namespace korvid::json {
namespace {

// Reads a JSON text into a Json value by recursive descent: value() picks a reader from the first
// character, and object() and array() call back into it for what they hold. The readers share one
// cursor, pos_, and report trouble by returning false through fail(), which records a message and
// a byte position; callers pass that false straight up. The entry points below build one Parser
// per text and differ in what they do with a failure: return nothing, return the repeated key, try
// again on repaired UTF-8, or throw with line and column.
struct Failure {
    const char* message;
    std::size_t pos;
};

bool is_ws(char c) noexcept {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}
bool is_digit(char c) noexcept {
    return c >= '0' && c <= '9';
}

// Out-of-range decimal texts: strtod in the "C" locale gives the infinities and zeros
// (with their sign) that a float() of the text gives.
double strtod_c(const std::string& textual) {
    // Made once, on the first call, and kept for the life of the process. The process locale may
    // use a decimal comma, and plain strtod would then stop at the '.' of "1.5e400".
    static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", locale_t{});
    // When the locale could not be created, the conversion falls back to whatever locale the
    // process has set.
    if (c_locale == locale_t{})
        return std::strtod(textual.c_str(), nullptr);
    return strtod_l(textual.c_str(), nullptr, c_locale);
}

// Adds members to an object. A repeated key keeps its first place and takes the last
// value; big objects get a hash index so that reading them stays linear.
class Members {
  public:
    // Keeps a reference to the object it fills, so that object must outlive this helper and must
    // not be changed by other means meanwhile: the index would no longer match the positions.
    explicit Members(Json::object_t& members) : members_(members) {}

    // False, the object unchanged, for a repeated key when `refuse_repeats`.
    bool insert(std::string&& key, Json&& item, bool refuse_repeats) {
        // This lookup has to come first: on reaching INDEX_FROM members it also builds the index
        // that the lines below keep up to date.
        const std::size_t found = find(key);
        if (found != NONE) {
            if (refuse_repeats)
                return false;
            entry(found).second = std::move(item);
            return true;
        }
        // The index is empty while the object is small. Once it exists, each new key must go in
        // with the position it is about to take, so this runs before the append and copies the key
        // before it is moved away.
        if (!index_.empty())
            index_.emplace(key, members_.size());
        members_.emplace_back(std::move(key), std::move(item));
        return true;
    }

  private:
    static constexpr std::size_t NONE = static_cast<std::size_t>(-1);
    // Below this many members a plain scan is used, so small objects pay for neither hashing nor a
    // second copy of their keys.
    static constexpr std::size_t INDEX_FROM = 32;

    // ordered_map's operator[] looks up a key; this is the i-th member.
    Json::object_t::value_type& entry(std::size_t i) {
        return *(members_.begin() + static_cast<std::ptrdiff_t>(i));
    }

    // With 31 members this scans; with 32 it first indexes positions 0 to 31, and the insert that
    // follows adds position 32. Positions are stored rather than pointers because the members move
    // when their storage grows.
    std::size_t find(const std::string& key) {
        if (members_.size() < INDEX_FROM) {
            for (std::size_t i = 0; i < members_.size(); ++i)
                if (entry(i).first == key)
                    return i;
            return NONE;
        }
        if (index_.empty())
            for (std::size_t i = 0; i < members_.size(); ++i)
                index_.emplace(entry(i).first, i);
        const auto it = index_.find(key);
        return it == index_.end() ? NONE : it->second;
    }

    Json::object_t& members_;
    std::unordered_map<std::string, std::size_t> index_;
};

// Whether a decimal text has a digit other than zero before its exponent: read as zero, such a
// text went below the double range.
bool has_nonzero_digit(std::string_view number) noexcept {
    // The exponent is cut off because its digits say nothing about the value: "0e5" is a true
    // zero, while "1e-400" is not. Without an exponent the search finds nothing and the whole text
    // is looked at.
    for (const char c : number.substr(0, number.find_first_of("eE")))
        if (c >= '1' && c <= '9')
            return true;
    return false;
}

// The digits are stored as binary data with their own subtype. No JSON text yields a binary value
// otherwise, so a kept number cannot be confused with a string of the same characters.
Json number_text_value(std::string_view number) {
    return Json::binary(Json::binary_t::container_type(number.begin(), number.end()),
                        NUMBER_TEXT_SUBTYPE);
}

class Parser {
  public:
    // The parser holds a view of the text, which must stay alive while it runs. The cursor is
    // never reset, so one Parser reads one text.
    explicit Parser(std::string_view s, bool refuse_repeats = false,
                    Unheld unheld = Unheld::Nearest)
        : s_(s), refuse_repeats_(refuse_repeats), keep_text_(unheld == Unheld::KeepText) {}

    // Returns false and fills failure() when the text is not one JSON document.
    bool run(Json& out) {
        // White space is allowed around the document but nothing else is: "1 2" reads the 1 and
        // then fails at the 2. On failure `out` may hold a partly built value, which callers must
        // discard.
        skip_ws();
        if (!value(out, 0))
            return false;
        skip_ws();
        if (pos_ != s_.size())
            return fail("Extra data", pos_);
        return true;
    }

    [[nodiscard]] const Failure& failure() const noexcept { return failure_; }
    // The key an object held twice, when that refused the text.
    [[nodiscard]] const std::optional<std::string>& repeated_key() const noexcept {
        return repeated_;
    }

  private:
    // Returns false so that a reader can record the failure and leave in a single return
    // statement.
    bool fail(const char* message, std::size_t pos) {
        failure_ = {message, pos};
        return false;
    }

    void skip_ws() noexcept {
        while (pos_ < s_.size() && is_ws(s_[pos_]))
            ++pos_;
    }

    bool consume_word(std::string_view word) noexcept {
        if (s_.substr(pos_, word.size()) != word)
            return false;
        pos_ += word.size();
        return true;
    }

    // `depth` is the number of containers already open around this value. Strings and literals
    // ignore it; an object or array counts itself, so the outermost one has depth 1.
    bool value(Json& out, int depth) {
        if (pos_ >= s_.size())
            return fail("Expecting value", pos_);
        switch (s_[pos_]) {
        case '{':
            return object(out, depth + 1);
        case '[':
            return array(out, depth + 1);
        case '"': {
            std::string str;
            if (!string(str))
                return false;
            out = std::move(str);
            return true;
        }
        default:
            return literal(out);
        }
    }

    // Entered with at least one character left. The words are tried before numbers because
    // number() would take the '-' of "-Infinity" and then fail on the 'I'. A word followed by
    // junk, as in "nullx", succeeds here and the caller stops at the 'x'.
    bool literal(Json& out) {
        if (consume_word("null"))
            out = nullptr;
        else if (consume_word("true"))
            out = true;
        else if (consume_word("false"))
            out = false;
        else if (consume_word("NaN"))
            out = std::numeric_limits<double>::quiet_NaN();
        else if (consume_word("Infinity"))
            out = std::numeric_limits<double>::infinity();
        else if (consume_word("-Infinity"))
            out = -std::numeric_limits<double>::infinity();
        else
            return number(out);
        return true;
    }

    bool object(Json& out, int depth) {
        // Each level of nesting uses a level of recursion, so this limit also bounds the stack.
        // Exactly MAX_DEPTH open containers are accepted; the next one is refused before its
        // bracket is consumed.
        if (depth > MAX_DEPTH)
            return fail("Nesting too deep", pos_);
        ++pos_; // '{'
        // `out` must become an object before the reference to its members is taken, and must not
        // be assigned again while `members` is in use.
        out = Json::object();
        Members members(out.get_ref<Json::object_t&>());
        skip_ws();
        if (pos_ < s_.size() && s_[pos_] == '}') {
            ++pos_;
            return true;
        }
        // Each round starts where a key must stand. After a comma that means a closing brace is
        // not accepted, so {"a":1,} fails at the '}'.
        while (true) {
            if (pos_ >= s_.size() || s_[pos_] != '"')
                return fail("Expecting property name enclosed in double quotes", pos_);
            std::string key;
            if (!string(key))
                return false;
            skip_ws();
            if (pos_ >= s_.size() || s_[pos_] != ':')
                return fail("Expecting ':' delimiter", pos_);
            ++pos_;
            skip_ws();
            Json item;
            if (!value(item, depth))
                return false;
            // Taken after the item was read, so a refused repeat is reported just past its value.
            // The repeat is noticed only then, which means a repeat inside that value is reported
            // first.
            const std::size_t key_end = pos_;
            // A refused key is not moved from: it names the repeat.
            if (!members.insert(std::move(key), std::move(item), refuse_repeats_)) {
                repeated_ = std::move(key); // NOLINT(bugprone-use-after-move)
                return fail("Duplicate key", key_end);
            }
            skip_ws();
            if (pos_ < s_.size() && s_[pos_] == '}') {
                ++pos_;
                return true;
            }
            if (pos_ >= s_.size() || s_[pos_] != ',')
                return fail("Expecting ',' delimiter", pos_);
            ++pos_;
            skip_ws();
        }
    }

    bool array(Json& out, int depth) {
        if (depth > MAX_DEPTH)
            return fail("Nesting too deep", pos_);
        ++pos_; // '['
        out = Json::array();
        skip_ws();
        if (pos_ < s_.size() && s_[pos_] == ']') {
            ++pos_;
            return true;
        }
        // Each round needs a value, so in [1,] the ']' after the comma reaches number() and fails
        // as "Expecting value". The empty array was dealt with above.
        while (true) {
            Json item;
            if (!value(item, depth))
                return false;
            out.push_back(std::move(item));
            skip_ws();
            if (pos_ < s_.size() && s_[pos_] == ']') {
                ++pos_;
                return true;
            }
            if (pos_ >= s_.size() || s_[pos_] != ',')
                return fail("Expecting ',' delimiter", pos_);
            ++pos_;
            skip_ws();
        }
    }

    // Reads four hex digits without moving the cursor, so a caller can look ahead at a possible
    // second escape. `unit` may be partly filled when this returns false.
    bool hex4(std::size_t at, unsigned& unit) const noexcept {
        if (at + 4 > s_.size())
            return false;
        unit = 0;
        for (std::size_t k = 0; k < 4; ++k) {
            const int h = text::hex_digit_value(s_[at + k]);
            if (h < 0)
                return false;
            unit = unit * 16 + static_cast<unsigned>(h);
        }
        return true;
    }

    // pos_ is just past "\u"; leaves it past the escape (or the surrogate pair).
    bool unicode_escape(std::string& out) {
        unsigned unit = 0;
        if (!hex4(pos_, unit))
            return fail("Invalid \\uXXXX escape", pos_ - 1);
        pos_ += 4;
        char32_t cp = unit;
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            unsigned low = 0;
            if (s_.substr(pos_, 2) == "\\u" && hex4(pos_ + 2, low) && low >= 0xDC00 &&
                low <= 0xDFFF) {
                pos_ += 6;
                cp = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
            } else {
                cp = 0xFFFD; // a lone surrogate has no UTF-8 form
            }
        } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
            cp = 0xFFFD;
        }
        text::append_utf8(out, cp);
        return true;
    }

    bool escape(std::string& out) {
        const std::size_t at = pos_;
        ++pos_; // '\'
        if (pos_ >= s_.size())
            return fail("Unterminated string starting at", at);
        const char c = s_[pos_++];
        // The quote, backslash and slash stand for themselves; the letters name control
        // characters, which a string may not hold unescaped.
        switch (c) {
        case '"':
        case '\\':
        case '/':
            out += c;
            return true;
        case 'b':
            out += '\b';
            return true;
        case 'f':
            out += '\f';
            return true;
        case 'n':
            out += '\n';
            return true;
        case 'r':
            out += '\r';
            return true;
        case 't':
            out += '\t';
            return true;
        case 'u':
            return unicode_escape(out);
        default:
            return fail("Invalid \\escape", at);
        }
    }

    // Expects the cursor on the opening quote and leaves it past the closing one. The position of
    // the opening quote is kept because that is where a string that never ends is reported.
    bool string(std::string& out) {
        const std::size_t start = pos_++;
        while (true) {
            // Plain ASCII is gathered and appended as one run; the loop stops at a byte that needs
            // a decision: a quote, a backslash, a control character or the start of a multi-byte
            // sequence.
            std::size_t run = pos_;
            while (run < s_.size()) {
                const auto c = static_cast<unsigned char>(s_[run]);
                if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80)
                    break;
                ++run;
            }
            out.append(s_.substr(pos_, run - pos_));
            pos_ = run;
            if (pos_ >= s_.size())
                return fail("Unterminated string starting at", start);
            const auto c = static_cast<unsigned char>(s_[pos_]);
            if (c == '"') {
                ++pos_;
                return true;
            }
            if (c == '\\') {
                if (!escape(out))
                    return false;
            } else if (c < 0x20) {
                return fail("Invalid control character at", pos_);
            } else if (!utf8_sequence(out)) {
                // utf8_sequence() does not move the cursor when it refuses, so this position is
                // the first byte of the bad sequence.
                return fail("Invalid UTF-8 at", pos_);
            }
        }
    }

    bool utf8_sequence(std::string& out) {
        std::size_t next = pos_;
        const char32_t cp = text::next_code_point(s_, next);
        const std::string_view bytes = s_.substr(pos_, next - pos_);
        // U+FFFD is what the decoder gives for a bad sequence, but a text may also contain that
        // character itself. Comparing the bytes tells the two apart: EF BF BD is accepted,
        // anything else decoded to U+FFFD is refused.
        if (cp == 0xFFFD && bytes != "\xEF\xBF\xBD")
            return false;
        out.append(bytes);
        pos_ = next;
        return true;
    }

    bool digits() noexcept {
        const std::size_t start = pos_;
        while (pos_ < s_.size() && is_digit(s_[pos_]))
            ++pos_;
        return pos_ > start;
    }

    bool number(Json& out) {
        const std::size_t start = pos_;
        if (pos_ < s_.size() && s_[pos_] == '-')
            ++pos_;
        if (pos_ >= s_.size() || !is_digit(s_[pos_]))
            return fail("Expecting value", start);
        // A leading zero stands alone, so "01" is read as 0 and the 1 is left for the caller to
        // reject.
        if (s_[pos_] == '0')
            ++pos_;
        else
            digits();
        bool integral = true;
        // The point is taken only with a digit behind it. In "1." the number ends at the 1 and the
        // point is left over.
        if (pos_ + 1 < s_.size() && s_[pos_] == '.' && is_digit(s_[pos_ + 1])) {
            ++pos_;
            digits();
            integral = false;
        }
        if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
            std::size_t save = pos_++;
            if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-'))
                ++pos_;
            if (digits())
                integral = false;
            else
                pos_ = save; // "1e" is the number 1 followed by junk
        }
        if (!integral)
            return floating(out, start);
        return integer(out, start);
    }

    // 9223372036854775807 fits the signed type, 9223372036854775808 only the unsigned one, and
    // 18446744073709551616 neither. Signed is tried first, so the unsigned type is used just for
    // values above its range. A negative number below that range skips the unsigned attempt.
    bool integer(Json& out, std::size_t start) {
        const char* first = s_.data() + start;
        const char* last = s_.data() + pos_;
        std::int64_t signed_value = 0;
        if (std::from_chars(first, last, signed_value).ec == std::errc{}) {
            out = signed_value;
            return true;
        }
        std::uint64_t unsigned_value = 0;
        if (*first != '-' && std::from_chars(first, last, unsigned_value).ec == std::errc{}) {
            out = unsigned_value;
            return true;
        }
        // Beyond 64 bits: the nearest double, as most readers do, or the digits kept.
        if (keep_text_) {
            out =
                number_text_value(std::string_view(first, static_cast<std::size_t>(last - first)));
            return true;
        }
        return floating(out, start);
    }

    bool floating(Json& out, std::size_t start) {
        const std::string_view text = s_.substr(start, pos_ - start);
        const double value = detail::decimal_value(text);
        // With texts kept, "1e400" (read as infinity) and "1e-400" (read as zero despite its 1)
        // keep their digits, while "0.0" stays an ordinary zero. A number merely rounded to the
        // nearest double is not kept as text.
        if (keep_text_ && (std::isinf(value) || (value == 0 && has_nonzero_digit(text))))
            out = number_text_value(text);
        else
            out = value;
        return true;
    }

    std::string_view s_;
    bool refuse_repeats_;
    bool keep_text_;
    std::size_t pos_ = 0;
    Failure failure_{"Expecting value", 0};
    std::optional<std::string> repeated_;
};

std::string describe(std::string_view text, const Failure& failure) {
    // Clamped so that the substr calls below cannot throw.
    const std::size_t pos = std::min(failure.pos, text.size());
    const std::string_view before = text.substr(0, pos);
    std::size_t line = 1;
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < before.size(); ++i) {
        if (before[i] == '\n') {
            ++line;
            line_start = i + 1;
        }
    }
    const std::size_t column = text::length(before.substr(line_start)) + 1;
    return std::string(failure.message) + ": line " + std::to_string(line) + " column " +
           std::to_string(column) + " (char " + std::to_string(text::length(before)) + ")";
}

} // namespace

std::optional<Json> parse(std::string_view text) noexcept {
    // The function is noexcept, so an exception that got past this block would end the process.
    try {
        Json out;
        Parser parser(text);
        if (!parser.run(out))
            return std::nullopt;
        return out;
    } catch (...) {
        // Out of memory.
        return std::nullopt;
    }
}

std::optional<Json> parse_refusing_repeats(std::string_view text) noexcept {
    try {
        Json out;
        Parser parser(text, true);
        if (!parser.run(out))
            return std::nullopt;
        return out;
    } catch (...) {
        // Out of memory.
        return std::nullopt;
    }
}

std::optional<std::string> repeated_key(std::string_view text) noexcept {
    try {
        Json out;
        Parser parser(text, true);
        if (parser.run(out))
            return std::nullopt;
        // Empty when the text failed for another reason. Reading stops at the first repeat, so
        // {"a":1,"a":2 yields "a" although the closing brace is absent.
        return parser.repeated_key();
    } catch (...) {
        // Out of memory.
        return std::nullopt;
    }
}

std::optional<Json> parse_lenient(std::string_view bytes) noexcept {
    if (auto value = parse(bytes))
        return value;
    // Valid UTF-8 would come through the repair unchanged and fail again, so the second attempt is
    // made just for texts with bad bytes.
    if (text::is_valid_utf8(bytes))
        return std::nullopt;
    try {
        // The repaired string is a temporary that lives until parse() returns; the Json result
        // owns its strings and does not point into it.
        return parse(text::decode_utf8_replace(bytes));
    } catch (...) {
        // Out of memory.
        return std::nullopt;
    }
}

namespace detail {

// Expects text already checked as a number; one that from_chars cannot read at all gives 0. On a
// range error from_chars leaves `value` untouched, so strtod_c has to tell overflow from
// underflow. It needs a terminated string, hence the copy.
double decimal_value(std::string_view text) {
    double value = 0;
    const auto res = std::from_chars(text.data(), text.data() + text.size(), value);
    if (res.ec == std::errc::result_out_of_range)
        value = strtod_c(std::string(text));
    return value;
}

} // namespace detail

Json parse_or_throw(std::string_view text, Unheld unheld) {
    Json out;
    Parser parser(text, false, unheld);
    // The message is built here, on failure, so a good text never pays for counting lines and
    // columns.
    if (!parser.run(out))
        throw JsonDecodeError(describe(text, parser.failure()));
    return out;
}

} // namespace korvid::json
