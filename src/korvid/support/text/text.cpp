/*
 * Reads, measures, cuts and rewrites UTF-8 text held in plain byte strings. Decoding rests on
 * decode_one, which moves a byte offset past one code point and says whether the bytes were valid;
 * counting, slicing and white-space trimming are loops around it. Line splitting, substring search
 * and character-set trimming compare bytes directly instead. Functions that return string_view,
 * alone or in a vector, point into the caller's buffer, so that buffer must outlive the result. No
 * state is kept between calls.
 */
#include "korvid/support/text/text.hpp"

#include "korvid/support/errors.hpp"

#include <cstdint>
#include <cstring>

#include <cstdio>

namespace korvid::text {
namespace {

// Text may also hold a genuine U+FFFD (EF BF BD), which decodes to this same value. Code that must
// tell the two apart needs the valid flag of decode_one or the bytes consumed, not the code point
// alone.
constexpr char32_t REPLACEMENT = 0xFFFD;

// Decodes one code point; on an invalid sequence consumes its maximal valid prefix (at
// least one byte) and reports it, so each bad sequence maps to one U+FFFD (Unicode's
// "maximal subpart" practice).
char32_t decode_one(std::string_view s, std::size_t& pos, bool& valid) noexcept {
    // Set before any early return, so that each failure path below reports an invalid sequence.
    // The caller must ensure pos < s.size(), because the lead byte is read unchecked.
    valid = false;
    const auto c = static_cast<unsigned char>(s[pos++]);
    if (c < 0x80) {
        valid = true;
        return c;
    }
    const std::size_t length = utf8_sequence_length(c);
    if (length == 0)
        return REPLACEMENT;
    // Keeps the payload bits of the lead byte: the mask is 0x1F for length 2, 0x0F for 3 and 0x07
    // for 4. For E2 82 AC this starts with 2, and the loop below builds 0x20AC.
    char32_t cp = c & (0x7F >> length);
    unsigned char lo = 0x80;
    unsigned char hi = 0xBF;
    if (c == 0xE0 || c == 0xF0)
        lo = c == 0xE0 ? 0xA0 : 0x90; // no overlong forms
    else if (c == 0xED)
        hi = 0x9F; // no surrogates
    else if (c == 0xF4)
        hi = 0x8F; // nothing above U+10FFFF
    for (std::size_t k = 1; k < length; ++k) {
        if (pos >= s.size())
            return REPLACEMENT;
        const auto b = static_cast<unsigned char>(s[pos]);
        // The rejected byte is not consumed, so it is read afresh as the next lead. E2 82 41 gives
        // one U+FFFD for E2 82 and then "A"; E0 80 stops after E0, as 80 is below the A0 needed
        // there.
        if (b < lo || b > hi)
            return REPLACEMENT;
        // The narrowed range applies to the second byte only; later ones may be any continuation
        // byte.
        lo = 0x80;
        hi = 0xBF;
        cp = (cp << 6) | (b & 0x3F);
        ++pos;
    }
    valid = true;
    return cp;
}

// Byte offset after `count` code points from `from` (or the end).
std::size_t advance(std::string_view s, std::size_t from, std::size_t count) noexcept {
    // Stops at the end of the text when count is larger, so the result is at most s.size() (given
    // from within the text) and is a valid substr position.
    std::size_t pos = from;
    while (count > 0 && pos < s.size()) {
        (void)next_code_point(s, pos);
        --count;
    }
    return pos;
}

// Byte offset just past the last code point that is not white space, no earlier than `from`.
// Scans backwards: every white-space character is a valid sequence opened by a lead byte,
// which no earlier sequence can swallow, so stepping back to the last lead byte and decoding
// from there meets the same code points a forward scan would.
std::size_t content_end(std::string_view s, std::size_t from) noexcept {
    std::size_t end = s.size();
    while (end > from) {
        std::size_t start = end - 1;
        // Steps back over at most three continuation bytes, since a sequence has at most four
        // bytes, and never before from.
        while (start > from && end - start < 4 &&
               (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80)
            --start;
        std::size_t pos = start;
        bool valid = false;
        const char32_t cp = decode_one(s, pos, valid);
        // The decoded sequence must end exactly at end. With a stray continuation byte after a
        // space, decoding from the space stops one byte short, and that byte counts as content.
        if (!valid || pos != end || !is_space(cp))
            break;
        end = start;
    }
    return end;
}

std::size_t content_start(std::string_view s) noexcept {
    std::size_t pos = 0;
    while (pos < s.size()) {
        std::size_t next = pos;
        if (!is_space(next_code_point(s, next)))
            break;
        pos = next;
    }
    return pos;
}

} // namespace

std::size_t utf8_sequence_length(unsigned char lead) noexcept {
    if (lead < 0x80)
        return 1;
    if (lead >= 0xC2 && lead <= 0xDF)
        return 2;
    if (lead >= 0xE0 && lead <= 0xEF)
        return 3;
    if (lead >= 0xF0 && lead <= 0xF4)
        return 4;
    // Continuation bytes (80-BF), C0 and C1, which could only begin overlong forms, and F5-FF,
    // which would exceed U+10FFFF.
    return 0;
}

namespace {

// The first bytes of the line ends line_boundary() knows: "\n", "\r", VT, FF, FS, GS, RS,
// and the lead bytes of U+0085, U+2028 and U+2029.
constexpr bool may_start_line_end(unsigned char c) noexcept {
    // Must accept the first byte of whatever line_boundary() recognises, or splitlines() would
    // skip that line end. C2 and E2 also begin many ordinary characters, so a match is only a
    // candidate.
    return (c >= '\n' && c <= '\r') || (c >= 0x1C && c <= 0x1E) || c == 0xC2 || c == 0xE2;
}

} // namespace

std::size_t line_boundary(std::string_view s, std::size_t pos) noexcept {
    const auto c = static_cast<unsigned char>(s[pos]);
    switch (c) {
    case '\r':
        return pos + 1 < s.size() && s[pos + 1] == '\n' ? 2 : 1;
    case '\n':
    case '\v':
    case '\f':
    case 0x1C:
    case 0x1D:
    case 0x1E:
        return 1;
    case 0xC2: // U+0085
        return pos + 1 < s.size() && static_cast<unsigned char>(s[pos + 1]) == 0x85 ? 2 : 0;
    case 0xE2: // U+2028, U+2029
        // substr shortens at the end of the text, so a cut-off sequence compares unequal instead
        // of being read past the end.
        return s.substr(pos, 3) == "\xE2\x80\xA8" || s.substr(pos, 3) == "\xE2\x80\xA9" ? 3 : 0;
    default:
        return 0;
    }
}

char32_t next_code_point(std::string_view text, std::size_t& pos) noexcept {
    // At the end pos does not move, so a loop must test pos against the size itself; waiting for a
    // special return value would never end.
    if (pos >= text.size())
        return REPLACEMENT;
    bool valid = false;
    return decode_one(text, pos, valid);
}

void append_utf8(std::string& out, char32_t cp) {
    // Surrogates and values above U+10FFFF have no UTF-8 form and are written as U+FFFD, which
    // keeps the output valid.
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        cp = REPLACEMENT;
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

bool is_ascii(std::string_view bytes) noexcept {
    const auto word_at = [](const char* at) {
        std::uint64_t word;
        // memcpy reads the word at any alignment, where a pointer cast would require an aligned
        // address.
        std::memcpy(&word, at, sizeof word);
        return word;
    };
    const char* at = bytes.data();
    std::size_t left = bytes.size();
    // Four words a step into four independent accumulators: the compiler turns them into
    // vector operations, several times faster than one chain of single words.
    std::uint64_t a = 0, b = 0, c = 0, d = 0;
    for (; left >= 32; at += 32, left -= 32) {
        a |= word_at(at);
        b |= word_at(at + 8);
        c |= word_at(at + 16);
        d |= word_at(at + 24);
    }
    std::uint64_t seen = a | b | c | d;
    for (; left >= 8; at += 8, left -= 8)
        seen |= word_at(at);
    for (; left > 0; ++at, --left)
        seen |= static_cast<unsigned char>(*at);
    // A byte is ASCII when its top bit is clear. OR-ing keeps any top bit that was seen, and the
    // mask tests all eight byte positions at once, so byte order does not matter. Empty input
    // gives true.
    return (seen & 0x8080808080808080ULL) == 0;
}

bool is_valid_utf8(std::string_view bytes) noexcept {
    if (is_ascii(bytes))
        return true;
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        bool valid = false;
        (void)decode_one(bytes, pos, valid);
        if (!valid)
            return false;
    }
    return true;
}

std::string decode_utf8_replace(std::string_view bytes) {
    // Nearly all text is valid already (ASCII is checked a word at a time): one copy.
    if (is_valid_utf8(bytes))
        return std::string(bytes);
    std::string out;
    // Only a first estimate: a single bad byte grows to the three bytes of U+FFFD.
    out.reserve(bytes.size());
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        const std::size_t start = pos;
        bool valid = false;
        const char32_t cp = decode_one(bytes, pos, valid);
        if (valid)
            out.append(bytes.substr(start, pos - start));
        else
            append_utf8(out, cp);
    }
    return out;
}

std::string latin1_to_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    // The cast to unsigned char matters where char is signed: E9 would otherwise become a huge
    // code point and end as U+FFFD instead of C3 A9.
    for (const char c : bytes)
        append_utf8(out, static_cast<unsigned char>(c));
    return out;
}

std::size_t length(std::string_view text) noexcept {
    std::size_t count = 0;
    std::size_t pos = 0;
    while (pos < text.size()) {
        (void)next_code_point(text, pos);
        ++count;
    }
    return count;
}

std::string_view prefix(std::string_view text, std::size_t count) noexcept {
    return text.substr(0, advance(text, 0, count));
}

std::string_view slice(std::string_view text, std::size_t start, std::size_t count) noexcept {
    const std::size_t begin = advance(text, 0, start);
    if (count == std::string_view::npos)
        return text.substr(begin);
    // The second advance starts at begin, so the part before the slice is not walked twice. A
    // start past the end gives an empty view.
    return text.substr(begin, advance(text, begin, count) - begin);
}

bool is_space(char32_t cp) noexcept {
    if (cp <= 0x20)
        return cp == 0x20 || (cp >= 0x09 && cp <= 0x0D) || (cp >= 0x1C && cp <= 0x1F);
    switch (cp) {
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
        return true;
    default:
        return cp >= 0x2000 && cp <= 0x200A;
    }
}

std::string_view strip(std::string_view text) noexcept {
    const std::size_t begin = content_start(text);
    // For text that is all white space begin equals the size, content_end returns it unchanged,
    // and the result is empty.
    return text.substr(begin, content_end(text, begin) - begin);
}

std::string_view lstrip(std::string_view text) noexcept {
    return text.substr(content_start(text));
}

std::string_view rstrip(std::string_view text) noexcept {
    return text.substr(0, content_end(text, 0));
}

std::string_view strip_chars(std::string_view text, std::string_view chars) noexcept {
    const std::size_t begin = text.find_first_not_of(chars);
    if (begin == std::string_view::npos)
        return text.substr(0, 0);
    const std::size_t end = text.find_last_not_of(chars);
    return text.substr(begin, end - begin + 1);
}

std::vector<std::string_view> splitlines(std::string_view text, bool keep_ends) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    std::size_t pos = 0;
    while (pos < text.size()) {
        // Most bytes cannot start a line end: skip them without a closer look.
        while (pos < text.size() && !may_start_line_end(static_cast<unsigned char>(text[pos])))
            ++pos;
        if (pos >= text.size())
            break;
        const std::size_t boundary = line_boundary(text, pos);
        // A C2 or E2 that opened some other character; its continuation bytes cannot match either,
        // so moving on by one byte is enough.
        if (boundary == 0) {
            ++pos;
            continue;
        }
        const std::size_t end = keep_ends ? pos + boundary : pos;
        lines.push_back(text.substr(start, end - start));
        pos += boundary;
        start = pos;
    }
    // Adds a last line without a line end. "a\n" gives just "a", "a\n\nb" gives "a", "" and "b",
    // and empty text gives no lines.
    if (start < text.size())
        lines.push_back(text.substr(start));
    return lines;
}

std::string normalise_line_endings(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r') {
            out += '\n';
            // Skips the LF of a CR LF pair, already written as one "\n": "\r\r\n" becomes two line
            // feeds.
            if (i + 1 < text.size() && text[i + 1] == '\n')
                ++i;
        } else {
            out += text[i];
        }
    }
    return out;
}

std::vector<std::string_view> split_whitespace(std::string_view text) {
    std::vector<std::string_view> parts;
    std::size_t pos = 0;
    // npos means that no word is open; otherwise this is the byte offset where the current word
    // began.
    std::size_t word_start = std::string_view::npos;
    while (pos < text.size()) {
        const std::size_t at = pos;
        const bool space = is_space(next_code_point(text, pos));
        if (space && word_start != std::string_view::npos) {
            parts.push_back(text.substr(word_start, at - word_start));
            word_start = std::string_view::npos;
        } else if (!space && word_start == std::string_view::npos) {
            word_start = at;
        }
    }
    if (word_start != std::string_view::npos)
        parts.push_back(text.substr(word_start));
    return parts;
}

std::vector<std::string_view> split(std::string_view text, std::string_view sep) {
    // An empty separator would be found at start each time without moving it, and the loop would
    // never end.
    if (sep.empty())
        throw ValueError("empty separator");
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        const std::size_t found = text.find(sep, start);
        if (found == std::string_view::npos)
            break;
        parts.push_back(text.substr(start, found - start));
        start = found + sep.size();
    }
    // Always adds the rest, even if empty: "a," gives "a" and "", and empty text gives one empty
    // piece.
    parts.push_back(text.substr(start));
    return parts;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0)
            out += sep;
        out += parts[i];
    }
    return out;
}

std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
    std::string out;
    if (from.empty()) {
        // An empty `from` matches before every code point and at the end.
        std::size_t pos = 0;
        // With "-" as the replacement, "ab" becomes "-a-b-". Stepping by code point keeps the
        // insertions out of multi-byte characters.
        out += to;
        while (pos < text.size()) {
            const std::size_t start = pos;
            (void)next_code_point(text, pos);
            out += text.substr(start, pos - start);
            out += to;
        }
        return out;
    }
    std::size_t start = 0;
    while (true) {
        const std::size_t found = text.find(from, start);
        if (found == std::string_view::npos)
            break;
        out += text.substr(start, found - start);
        out += to;
        // Continues after the match in the source text, so inserted text is never searched again
        // and matches do not overlap.
        start = found + from.size();
    }
    out += text.substr(start);
    return out;
}

bool starts_with(std::string_view text, std::string_view prefix) noexcept {
    return text.substr(0, prefix.size()) == prefix;
}

bool ends_with(std::string_view text, std::string_view suffix) noexcept {
    // The size test must come first: with a longer suffix the subtraction would wrap round and
    // substr would throw inside a noexcept function.
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

int hex_digit_value(char c) noexcept {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

} // namespace korvid::text
