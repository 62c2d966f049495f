#pragma once
// JSON values and the exact text forms korvid writes.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace korvid::json {

// Insertion-ordered: mappings written out keep the order their keys were added in.
using Json = nlohmann::ordered_json;

enum class Separators {
    Compact, // "," and ":"
    Default, // ", " and ": " (", " becomes "," at line ends when indenting)
};

struct DumpOptions {
    Separators separators = Separators::Default;
    bool ensure_ascii = true;  // non-ASCII as \uXXXX, astral planes as surrogate pairs
    std::optional<int> indent; // absent: one line; 0 or more: one member per line
    bool sort_keys = false;    // keys in code-point order instead of insertion order
    // False for a text other programs read as JSON: NaN and the infinities, which JSON has no
    // form for, are written as the JSON strings "NaN", "Infinity" and "-Infinity".
    bool allow_nan = true;
};

// The one writer: floats as the shortest text that reads back the same ("1.0", "1e-05"),
// NaN and infinities as NaN, Infinity, -Infinity (quoted when `allow_nan` is false), a number
// kept as its text (see number_text) as that text.
[[nodiscard]] std::string dumps(const Json& value, const DumpOptions& options = {});

// Shorthands for the two one-line forms the system writes most.
[[nodiscard]] std::string dump_compact(const Json& value, bool ensure_ascii = true);
[[nodiscard]] std::string dump_default(const Json& value, bool ensure_ascii = true);

// The shortest round-trip text of a float, always with a "." or an exponent.
[[nodiscard]] std::string format_float(double value);

// "Empty" as the system's rules use the word: null, false, zero, an empty text, list or
// mapping.
[[nodiscard]] bool is_falsy(const Json& value) noexcept;

// What a whole number beyond the 64-bit range reads as (see whole_number).
enum class OutOfRange {
    Absent,   // no number: an identifier or count no integer holds names nothing
    Saturate, // the nearer end of the range: a count too large to hold stays the largest
};

// A number read from outside as a whole number: an integer as it is, a float cut toward zero.
// Absent when the value is no number (booleans included) or is NaN; an infinite float or one
// beyond the 64-bit range, and an integer above it, read as `out_of_range` says. The one
// conversion of outside JSON numbers to integers: nlohmann's get<> wraps or is undefined there.
[[nodiscard]] std::optional<std::int64_t>
whole_number(const Json& value, OutOfRange out_of_range = OutOfRange::Absent) noexcept;

// A count, a sum of tokens or an amount of money read from outside: the number when it is
// finite and not negative. No count is NaN, infinite or below zero, so such a value is absent
// as a missing one is; so is a value that is no number.
[[nodiscard]] std::optional<double> amount(const Json& value) noexcept;

// An identifier as the service sent it: a text as it is, an integer as its digits. Absent for
// any other value: a float (what digits past the 64-bit range are read as) keeps no
// identifier's digits, and shown it would name another one.
[[nodiscard]] std::optional<std::string> id_text(const Json& value);

// A value as text is written into messages and plain files: a string unchanged, null as
// "None", booleans as "True" / "False", numbers in decimal (floats as format_float), lists
// and mappings in the default JSON form.
[[nodiscard]] std::string text_form(const Json& value);

// A number no double or 64-bit integer holds (digits past 64 bits, a decimal past the double
// range either way), kept as the text it was sent as: a binary value of its own subtype, which
// no reader takes for a number by mistake. whole_number and amount read it as the double
// nearest to it (id_text as no identifier); the writer writes the text back as it came.
inline constexpr std::uint64_t NUMBER_TEXT_SUBTYPE = 0x6e74;

// The text of a number kept as its text; absent for any other value.
[[nodiscard]] std::optional<std::string_view> number_text(const Json& value) noexcept;

// What the reader makes of a number no double or 64-bit integer holds.
enum class Unheld {
    Nearest,  // the nearest double: an infinity past the range, zero below it
    KeepText, // its text, kept (see number_text), for a document written out as received
};

// Parses one JSON document; absent when the text is not JSON (never throws).
[[nodiscard]] std::optional<Json> parse(std::string_view text) noexcept;

// Parses bytes another program wrote: each sequence that is not UTF-8 reads as U+FFFD, as a
// lenient text reader decodes it; absent when the text is not JSON (never throws).
[[nodiscard]] std::optional<Json> parse_lenient(std::string_view bytes) noexcept;

// Parses or throws JsonDecodeError (see support/errors.hpp) carrying the parser's text.
[[nodiscard]] Json parse_or_throw(std::string_view text, Unheld unheld = Unheld::Nearest);

namespace detail {
// The double a decimal text reads as, infinities and zeros included where it is out of range.
[[nodiscard]] double decimal_value(std::string_view text);
} // namespace detail

} // namespace korvid::json
