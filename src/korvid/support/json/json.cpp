/*
 * Writes Json values as text and reads numbers, identifiers and emptiness out of them. All
 * serialising goes through dumps, which hands a Writer a fresh string; value() picks a form by
 * type and recurses through array(), object() and member(), passing the depth down while
 * everything is appended to that one string. Floats are laid out by format_float, which text_form
 * also uses directly. A number kept as text travels as a tagged binary value, so number_text is
 * asked before a binary is treated as bytes.
 */
#include "korvid/support/json/json.hpp"

#include "korvid/support/checked.hpp"
#include "korvid/support/text/text.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <vector>

namespace korvid::json {
namespace {

constexpr char HEX_DIGITS[] = "0123456789abcdef";

void append_u_escape(std::string& out, unsigned unit) {
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4)
        out += HEX_DIGITS[(unit >> shift) & 0xF];
}

// The short escapes JSON writers use for the common control characters; 0 when the
// byte has none.
char short_escape(unsigned char c) noexcept {
    switch (c) {
    case '"':
        return '"';
    case '\\':
        return '\\';
    case '\n':
        return 'n';
    case '\r':
        return 'r';
    case '\t':
        return 't';
    case '\b':
        return 'b';
    case '\f':
        return 'f';
    default:
        return 0;
    }
}

bool needs_escape(unsigned char c, bool ascii) noexcept {
    // Non-ASCII bytes always take the slow path: they are escaped or checked as UTF-8.
    return c < 0x20 || c == '"' || c == '\\' || c >= (ascii ? 0x7F : 0x80);
}

// Consumes one code point starting at i. next_code_point moves i past it, and the loop in
// write_string relies on that to make progress.
void append_non_ascii(std::string& out, std::string_view s, std::size_t& i, bool ascii) {
    const std::size_t start = i;
    const char32_t cp = text::next_code_point(s, i);
    if (!ascii) {
        // Invalid bytes become U+FFFD so that the output is always valid UTF-8.
        if (cp == 0xFFFD)
            text::append_utf8(out, cp);
        else
            out.append(s.substr(start, i - start));
    } else if (cp >= 0x10000) {
        // Splits into a surrogate pair: U+1F600 gives v = 0xF600, whose upper bits 0x3D make D83D
        // and whose lower ten bits 0x200 make DE00.
        const char32_t v = cp - 0x10000;
        append_u_escape(out, 0xD800 + (v >> 10));
        append_u_escape(out, 0xDC00 + (v & 0x3FF));
    } else {
        append_u_escape(out, cp);
    }
}

void write_string(std::string& out, std::string_view s, bool ascii) {
    out += '"';
    std::size_t i = 0;
    while (i < s.size()) {
        // Plain bytes are gathered into a run and appended in one go; only the byte that ends the
        // run is handled singly below.
        std::size_t run = i;
        while (run < s.size() && !needs_escape(static_cast<unsigned char>(s[run]), ascii))
            ++run;
        out.append(s.substr(i, run - i));
        i = run;
        if (i >= s.size())
            break;
        const auto c = static_cast<unsigned char>(s[i]);
        if (c >= 0x7F) { // DEL is escaped too when writing ASCII only
            append_non_ascii(out, s, i, ascii);
        } else if (const char e = short_escape(c)) {
            out += '\\';
            out += e;
            ++i;
        } else {
            append_u_escape(out, c);
            ++i;
        }
    }
    out += '"';
}

template <typename Int> void write_integer(std::string& out, Int v) {
    // The longest 64-bit values take 20 characters, sign included, so the conversion cannot run
    // out of room and its error code needs no check.
    char buf[24];
    const auto res = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, res.ptr);
}

// Keeps references to the options and the output string, so both must outlive it. The depth passed
// around is the nesting level of the value being written, 0 for the outermost.
class Writer {
  public:
    Writer(const DumpOptions& options, std::string& out) : opt_(options), out_(out) {
        const bool compact = options.separators == Separators::Compact;
        // When indenting, a line break follows each comma, so the comma drops its space to leave
        // none at the line end.
        item_sep_ = compact || options.indent ? "," : ", ";
        key_sep_ = compact ? ":" : ": ";
        // A negative indent still breaks lines but adds no spaces; unclamped, it would turn into a
        // huge count in newline().
        indent_ = options.indent ? std::max(*options.indent, 0) : 0;
    }

    void value(const Json& v, int depth) {
        switch (v.type()) {
        case Json::value_t::object:
            object(v, depth);
            break;
        case Json::value_t::array:
            array(v, depth);
            break;
        case Json::value_t::string:
            write_string(out_, v.get_ref<const std::string&>(), opt_.ensure_ascii);
            break;
        case Json::value_t::boolean:
            out_ += v.get<bool>() ? "true" : "false";
            break;
        case Json::value_t::number_integer:
            write_integer(out_, v.get<std::int64_t>());
            break;
        case Json::value_t::number_unsigned:
            write_integer(out_, v.get<std::uint64_t>());
            break;
        case Json::value_t::number_float:
            floating(v.get<double>());
            break;
        case Json::value_t::binary:
            // A number kept as text goes out unquoted, exactly as stored; other binary values
            // become arrays.
            if (const auto text = number_text(v))
                out_ += *text;
            else
                binary(v, depth);
            break;
        default: // null and discarded values
            out_ += "null";
            break;
        }
    }

  private:
    void floating(double number) {
        // Without a JSON form, the number is written as the JSON string of its text form.
        if (!opt_.allow_nan && !std::isfinite(number))
            out_ += '"' + format_float(number) + '"';
        else
            out_ += format_float(number);
    }

    // Does nothing in one-line mode, so callers need no test of their own. With an indent of 2,
    // depth 3 starts the new line with six spaces.
    void newline(int depth) {
        if (!opt_.indent)
            return;
        out_ += '\n';
        out_.append(static_cast<std::size_t>(indent_) * static_cast<std::size_t>(depth), ' ');
    }

    void separator(bool first, int depth) {
        if (!first)
            out_ += item_sep_;
        newline(depth);
    }

    void array(const Json& v, int depth) {
        // Returning early keeps an empty array as [] when indenting, instead of putting its
        // brackets on two lines.
        if (v.empty()) {
            out_ += "[]";
            return;
        }
        out_ += '[';
        bool first = true;
        for (const auto& item : v) {
            separator(first, depth + 1);
            value(item, depth + 1);
            first = false;
        }
        // The closing bracket lines up with the line that opened the array, one level out from its
        // items.
        newline(depth);
        out_ += ']';
    }

    // Takes the depth of the enclosing object and adds the level for the member itself.
    void member(std::string_view key, const Json& item, bool first, int depth) {
        separator(first, depth + 1);
        write_string(out_, key, opt_.ensure_ascii);
        out_ += key_sep_;
        value(item, depth + 1);
    }

    void object(const Json& v, int depth) {
        if (v.empty()) {
            out_ += "{}";
            return;
        }
        out_ += '{';
        if (opt_.sort_keys) {
            // Sorts views and pointers into v, so no member is copied and the object keeps its
            // insertion order.
            std::vector<std::pair<std::string_view, const Json*>> items;
            items.reserve(v.size());
            for (const auto& [key, item] : v.get_ref<const Json::object_t&>())
                items.emplace_back(key, &item);
            // Byte order of UTF-8 is code-point order.
            std::sort(items.begin(), items.end(),
                      [](const auto& a, const auto& b) { return a.first < b.first; });
            bool first = true;
            for (const auto& [key, item] : items) {
                member(key, *item, first, depth);
                first = false;
            }
        } else {
            bool first = true;
            for (const auto& [key, item] : v.get_ref<const Json::object_t&>()) {
                member(key, item, first, depth);
                first = false;
            }
        }
        newline(depth);
        out_ += '}';
    }

    // Byte strings have no JSON form; they are written as an array of their byte values.
    void binary(const Json& v, int depth) {
        // Going through a temporary array gives the bytes the same separators and indentation as
        // any other list: bytes 1 and 255 become [1, 255].
        Json bytes = Json::array();
        for (const auto byte : v.get_binary())
            bytes.push_back(static_cast<int>(byte));
        array(bytes, depth);
    }

    const DumpOptions& opt_;
    std::string& out_;
    std::string_view item_sep_;
    std::string_view key_sep_;
    // Zero does not mean one-line output; whether lines break is decided by opt_.indent being set.
    int indent_ = 0;
};

// Pads the exponent to at least two digits: -5 gives e-05, 16 gives e+16 and 100 gives e+100.
void append_exponent(std::string& out, int exponent) {
    out += 'e';
    out += exponent < 0 ? '-' : '+';
    const int magnitude = std::abs(exponent);
    if (magnitude < 10)
        out += '0';
    write_integer(out, magnitude);
}

} // namespace

std::string format_float(double value) {
    if (std::isnan(value))
        return "NaN";
    if (std::isinf(value))
        return value > 0 ? "Infinity" : "-Infinity";
    // Zero is settled here because the sign test further down, value < 0, is false for -0.0 and
    // would lose its minus.
    if (value == 0.0)
        return std::signbit(value) ? "-0.0" : "0.0";

    // The shortest digits that read back to the same double, laid out positionally for
    // decimal exponents in [-4, 16) and in scientific form otherwise.
    char buf[64];
    const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    const std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
    const std::size_t e_pos = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, e_pos))
        if (c >= '0' && c <= '9')
            digits += c;
    int exponent = 0;
    // from_chars accepts a minus but no leading plus, so a plus is skipped. For 125.0 the text
    // 1.25e+02 yields digits 125 and exponent 2, hence point 3.
    std::from_chars(sci.data() + e_pos + (sci[e_pos + 1] == '+' ? 2 : 1), sci.data() + sci.size(),
                    exponent);
    const int point = exponent + 1; // digits are 0.d1d2... times 10^point
    const auto ndigits = static_cast<int>(digits.size());

    std::string out = value < 0 ? "-" : "";
    // In terms of point, the limits fall so that 0.0001 (point -3) stays positional and 0.00001
    // (point -4) becomes 1e-05; 1e15 (point 16) is written out in full and 1e16 becomes 1e+16.
    if (point <= -4 || point > 16) {
        out += digits[0];
        if (ndigits > 1) {
            out += '.';
            out.append(digits, 1);
        }
        append_exponent(out, exponent);
    } else if (point <= 0) {
        out += "0.";
        // 0.00125 has digits 125 and point -2, so two zeros go between the decimal point and the
        // digits.
        out.append(static_cast<std::size_t>(-point), '0');
        out += digits;
    } else if (point >= ndigits) {
        // 1500.0 has digits 15 and point 4: two zeros fill the gap, and the added .0 keeps it
        // recognisable as a float.
        out += digits;
        out.append(static_cast<std::size_t>(point - ndigits), '0');
        out += ".0";
    } else {
        // The point falls inside the digits: 125 with point 2 gives 12.5.
        out.append(digits, 0, static_cast<std::size_t>(point));
        out += '.';
        out.append(digits, static_cast<std::size_t>(point));
    }
    return out;
}

std::string dumps(const Json& value, const DumpOptions& options) {
    std::string out;
    Writer(options, out).value(value, 0);
    return out;
}

// The special forms apply to the outermost value only. Inside a list or mapping, strings are
// quoted and null and booleans keep their JSON spelling, because the default branch hands over to
// the writer.
std::string text_form(const Json& value) {
    switch (value.type()) {
    case Json::value_t::string:
        return value.get<std::string>();
    case Json::value_t::boolean:
        return value.get<bool>() ? "True" : "False";
    case Json::value_t::null:
        return "None";
    case Json::value_t::number_float:
        return format_float(value.get<double>());
    default:
        return dump_default(value, false);
    }
}

// The view points into the value's own storage, so it is valid only while that value lives
// unchanged.
std::optional<std::string_view> number_text(const Json& value) noexcept {
    if (!value.is_binary())
        return std::nullopt;
    const auto& bytes = value.get_binary();
    if (!bytes.has_subtype() || bytes.subtype() != NUMBER_TEXT_SUBTYPE)
        return std::nullopt;
    return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

std::optional<std::int64_t> whole_number(const Json& value, OutOfRange out_of_range) noexcept {
    const bool saturate = out_of_range == OutOfRange::Saturate;
    if (const auto text = number_text(value)) {
        // Kept as text because no integer holds it: read as the double it is nearest to.
        const double number = detail::decimal_value(*text);
        return saturate ? checked::truncate_saturated(number) : checked::truncate(number);
    }
    switch (value.type()) {
    case Json::value_t::number_integer:
        return value.get<std::int64_t>();
    case Json::value_t::number_unsigned: {
        const auto big = value.get<std::uint64_t>();
        // Compared before the cast, since a larger value would not survive it: 9223372036854775808
        // is one too many and reads as absent, or as 9223372036854775807 when saturating.
        constexpr auto top = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
        if (big <= top)
            return static_cast<std::int64_t>(big);
        return saturate ? std::optional<std::int64_t>(std::numeric_limits<std::int64_t>::max())
                        : std::nullopt;
    }
    case Json::value_t::number_float:
        return saturate ? checked::truncate_saturated(value.get<double>())
                        : checked::truncate(value.get<double>());
    default:
        return std::nullopt;
    }
}

std::optional<double> amount(const Json& value) noexcept {
    const auto text = number_text(value);
    if (!value.is_number() && !text)
        return std::nullopt;
    const double number = text ? detail::decimal_value(*text) : value.get<double>();
    // Negative zero passes this test because it does not compare below zero; the addition that
    // follows turns it into plain zero.
    if (!std::isfinite(number) || number < 0)
        return std::nullopt;
    return number + 0.0; // a negative zero counts as zero
}

std::optional<std::string> id_text(const Json& value) {
    if (value.is_string())
        return value.get<std::string>();
    // True for signed and unsigned integers alike, but not for a number kept as text, which is a
    // binary value and so ends up absent.
    if (value.is_number_integer())
        return text_form(value);
    return std::nullopt;
}

bool is_falsy(const Json& value) noexcept {
    switch (value.type()) {
    case Json::value_t::null:
        return true;
    case Json::value_t::boolean:
        return !value.get<bool>();
    case Json::value_t::number_integer:
        return value.get<std::int64_t>() == 0;
    case Json::value_t::number_unsigned:
        return value.get<std::uint64_t>() == 0;
    case Json::value_t::number_float:
        return value.get<double>() == 0.0;
    case Json::value_t::string:
        return value.get_ref<const std::string&>().empty();
    case Json::value_t::array:
    case Json::value_t::object:
        return value.empty();
    // Binary values are never falsy, so a number kept as text counts as present even when its
    // nearest double is zero. NaN is not falsy either, as it does not equal zero.
    default:
        return false;
    }
}

std::string dump_compact(const Json& value, bool ensure_ascii) {
    DumpOptions options;
    options.separators = Separators::Compact;
    options.ensure_ascii = ensure_ascii;
    return dumps(value, options);
}

// Differs from dump_compact only in the separators: [1, 2] here, [1,2] there. Both stay on one
// line because indent is left unset.
std::string dump_default(const Json& value, bool ensure_ascii) {
    DumpOptions options;
    options.ensure_ascii = ensure_ascii;
    return dumps(value, options);
}

} // namespace korvid::json
