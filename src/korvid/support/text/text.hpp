#pragma once
// UTF-8 text as the system counts it: in code points, with Unicode-aware white space.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvid::text {

// Whether an optional text was given and holds at least one byte (white space counts as
// something): an option left out and an option given as "" both read as not given.
[[nodiscard]] inline bool non_empty(const std::optional<std::string>& value) noexcept {
    return value && !value->empty();
}

[[nodiscard]] bool is_valid_utf8(std::string_view bytes) noexcept;

// Whether every byte is ASCII (so the text is valid UTF-8 without a closer look).
[[nodiscard]] bool is_ascii(std::string_view bytes) noexcept;

// The byte length of the UTF-8 sequence a lead byte starts (1 for ASCII), 0 for a byte that
// cannot start one. Whether the sequence is well formed is is_valid_utf8's question.
[[nodiscard]] std::size_t utf8_sequence_length(unsigned char lead) noexcept;

// Decodes bytes as UTF-8, replacing each invalid sequence with U+FFFD.
[[nodiscard]] std::string decode_utf8_replace(std::string_view bytes);

// Reads bytes as Latin-1 and returns them as UTF-8 (every byte is a code point).
[[nodiscard]] std::string latin1_to_utf8(std::string_view bytes);

// Code points of valid UTF-8 text (invalid bytes count one each).
[[nodiscard]] std::size_t length(std::string_view text) noexcept;

// The first `count` code points of text (all of it when shorter).
[[nodiscard]] std::string_view prefix(std::string_view text, std::size_t count) noexcept;

// Code points [start, start + count) of text; count npos means to the end.
[[nodiscard]] std::string_view slice(std::string_view text, std::size_t start,
                                     std::size_t count = std::string_view::npos) noexcept;

// Unicode white space: \t to \r, space, the separators \x1c-\x1f, U+0085, U+00A0, U+1680,
// U+2000-U+200A, U+2028, U+2029, U+202F, U+205F and U+3000.
[[nodiscard]] bool is_space(char32_t cp) noexcept;

// A word character as regular expressions read "\w" in a text: a letter or a digit of any
// script (numbers of every kind included), or "_".
[[nodiscard]] bool is_word_char(char32_t cp) noexcept;

[[nodiscard]] std::string_view strip(std::string_view text) noexcept;
[[nodiscard]] std::string_view lstrip(std::string_view text) noexcept;
[[nodiscard]] std::string_view rstrip(std::string_view text) noexcept;
// Strips only the given ASCII characters from both ends.
[[nodiscard]] std::string_view strip_chars(std::string_view text, std::string_view chars) noexcept;

// Unicode-aware lower case (full simple case mapping of each code point).
[[nodiscard]] std::string lower(std::string_view text);
[[nodiscard]] std::string upper(std::string_view text);
// Title case as words are capitalised: a letter after a cased letter in lower case, any other
// letter in its title form ("oauth2client" gives "Oauth2Client", "ǆemal" gives "ǅemal").
[[nodiscard]] std::string title(std::string_view text);

// The line boundaries: \n, \r, \r\n (one boundary), \v, \f, \x1c-\x1e, U+0085, U+2028 and
// U+2029. The byte length of the boundary that starts at pos (pos < text.size()), 0 when none
// does.
[[nodiscard]] std::size_t line_boundary(std::string_view text, std::size_t pos) noexcept;

// Splits at every line boundary; the boundaries are dropped unless keep_ends.
[[nodiscard]] std::vector<std::string_view> splitlines(std::string_view text,
                                                       bool keep_ends = false);

// Splits on runs of white space, dropping empty pieces.
[[nodiscard]] std::vector<std::string_view> split_whitespace(std::string_view text);

// Splits on every occurrence of sep, keeping empty pieces (n separators give n + 1 pieces);
// an empty sep throws korvid::ValueError.
[[nodiscard]] std::vector<std::string_view> split(std::string_view text, std::string_view sep);

// CR LF and a lone CR turned into LF, as a text-mode reader sees a file.
[[nodiscard]] std::string normalise_line_endings(std::string_view text);

[[nodiscard]] std::string join(const std::vector<std::string>& parts, std::string_view sep);
[[nodiscard]] std::string replace_all(std::string_view text, std::string_view from,
                                      std::string_view to);

[[nodiscard]] bool starts_with(std::string_view text, std::string_view prefix) noexcept;
[[nodiscard]] bool ends_with(std::string_view text, std::string_view suffix) noexcept;

// The value of an ASCII hexadecimal digit (either case); -1 for any other character.
[[nodiscard]] int hex_digit_value(char c) noexcept;

// A value as messages show it: in single quotes (double quotes when it holds a single quote
// and no double quote), with backslash escapes for that quote, backslashes, bytes that are
// not UTF-8 and characters that do not print (controls, format characters, separators other
// than the space, private use).
[[nodiscard]] std::string quoted(std::string_view value);

// Appends the UTF-8 form of one code point.
void append_utf8(std::string& out, char32_t cp);

// Decodes the code point at byte offset pos and advances pos; U+FFFD for invalid bytes.
[[nodiscard]] char32_t next_code_point(std::string_view text, std::size_t& pos) noexcept;

} // namespace korvid::text
