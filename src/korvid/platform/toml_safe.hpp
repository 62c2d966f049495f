#pragma once
// The bytes toml++ may be given. The parser Debian ships (3.3.0) has no defined behaviour on
// some inputs: its test for non-ASCII white space ends in an "unreachable" marker for most of
// U+00A1..U+0499, U+2C5E..U+3057 and U+FB26..U+FEFE (Latin-1 letters, Greek, Cyrillic, CJK
// punctuation...), and some text where it expects a key or a value breaks assumptions of its
// readers (`[` and a character no key starts with, a `}` in an array, a number or
// date that is not one).
// Where TOML allows any text (strings and comments) the parser never asks that test, except
// for the white space a line-ending backslash skips in a multi-line basic string.

#include <optional>
#include <string>
#include <string_view>

namespace korvid::toml_safe {

// Absent for a text toml++ could not read safely: invalid UTF-8, a non-ASCII character outside
// strings and comments (TOML allows none there; a byte order mark may open the text), one of
// those characters in the white space after a line-ending backslash, a table header that no
// key follows, a bracket that closes what is not open, a number, date or boolean that is not
// one by TOML's syntax (or is longer than any real one), or keys nested more than 1,000 dots
// deep (the table header's, then those of the keys on the way to a value).
// All but a few of those are not TOML at all; refusing them turns what would be an unsafe
// read into the failure of an unreadable file.
// Otherwise the text to give toml++: the same, but that a number it refuses to hold (an
// integer past 64 bits, a float past a double's range) stands as 0 or as an infinity.
[[nodiscard]] std::optional<std::string> for_parser(std::string_view text);

} // namespace korvid::toml_safe
