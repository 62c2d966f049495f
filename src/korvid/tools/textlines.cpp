/*
 * Finds line boundaries in text, including CR LF pairs and the Unicode separators, in two ways.
 * The free functions walk a whole valid UTF-8 buffer: line_at finds one line, and the prefix and
 * count functions follow its next offset. LineScanner takes its input in chunks, checks the
 * encoding as it goes and hands numbered pieces of lines to a sink. Bytes it cannot judge yet wait
 * in carry_ for the next feed, so finish must follow the last chunk to settle them.
 */
#include "korvid/tools/textlines.hpp"

#include <array>
#include <cstdint>
#include <cstring>

namespace korvid::textlines {

namespace {

// ASCII bytes that end a line.
constexpr std::array<bool, 128> make_ascii_breaks() {
    std::array<bool, 128> table{};
    for (unsigned char c : {'\n', '\v', '\f', '\r', '\x1c', '\x1d', '\x1e'})
        table[c] = true;
    return table;
}
// Has entries for ASCII only, so a byte must be known to be below 0x80 before it is used as an
// index.
constexpr std::array<bool, 128> ASCII_BREAKS = make_ascii_breaks();

// Bytes that need a closer look while scanning valid UTF-8 text: the ASCII breaks and the
// lead bytes of NEL (C2 85) and of U+2028 / U+2029 (E2 80 A8 / A9).
constexpr std::array<bool, 256> make_utf8_interesting() {
    std::array<bool, 256> table{};
    for (std::size_t c = 0; c < 128; ++c)
        table[c] = ASCII_BREAKS[c];
    table[0xC2] = true;
    table[0xE2] = true;
    return table;
}
constexpr std::array<bool, 256> UTF8_INTERESTING = make_utf8_interesting();

// The cast matters where char is signed: a byte such as 0xE2 would otherwise become a negative
// table index.
unsigned char byte_at(std::string_view text, std::size_t i) noexcept {
    return static_cast<unsigned char>(text[i]);
}

// The length of the boundary at i in valid UTF-8 text, or 0 when none starts there.
std::size_t boundary_length(std::string_view text, std::size_t i) noexcept {
    unsigned char b = byte_at(text, i);
    if (b < 0x80) {
        if (!ASCII_BREAKS[b])
            return 0;
        if (b == '\r' && i + 1 < text.size() && text[i + 1] == '\n')
            return 2;
        return 1;
    }
    if (b == 0xC2 && i + 1 < text.size() && byte_at(text, i + 1) == 0x85)
        return 2;
    if (b == 0xE2 && i + 2 < text.size() && byte_at(text, i + 1) == 0x80 &&
        (byte_at(text, i + 2) == 0xA8 || byte_at(text, i + 2) == 0xA9))
        return 3;
    return 0;
}

// The length of the UTF-8 sequence a lead byte starts, 0 for a byte that cannot lead.
std::size_t sequence_length(unsigned char lead) noexcept {
    // C0 and C1 are left out because they could only start overlong forms.
    if (lead >= 0xC2 && lead <= 0xDF)
        return 2;
    if (lead >= 0xE0 && lead <= 0xEF)
        return 3;
    if (lead >= 0xF0 && lead <= 0xF4)
        return 4;
    return 0;
}

bool is_continuation(unsigned char b) noexcept {
    return (b & 0xC0) == 0x80;
}

// Checks a complete sequence of `length` bytes at p (no overlongs, no surrogates, nothing
// above U+10FFFF).
bool valid_sequence(const unsigned char* p, std::size_t length) noexcept {
    for (std::size_t k = 1; k < length; ++k)
        if (!is_continuation(p[k]))
            return false;
    if (length == 3) {
        // E0 80 8A would be a three-byte spelling of a line feed; ED A0 80 would be the surrogate
        // U+D800.
        if (p[0] == 0xE0 && p[1] < 0xA0)
            return false;
        if (p[0] == 0xED && p[1] > 0x9F)
            return false;
    }
    if (length == 4) {
        if (p[0] == 0xF0 && p[1] < 0x90)
            return false;
        if (p[0] == 0xF4 && p[1] > 0x8F)
            return false;
    }
    return true;
}

} // namespace

namespace {

// Whether any of eight bytes is a control character (below 0x20) or not ASCII: only those
// can start a line boundary.
bool may_hold_boundary(const char* p) noexcept {
    std::uint64_t word;
    std::memcpy(&word, p, sizeof word);
    constexpr std::uint64_t ones = 0x0101010101010101ULL;
    constexpr std::uint64_t highs = 0x8080808080808080ULL;
    // Subtracting 0x20 sets the high bit of a low byte: 0x0A gives 0xEA, while 'A' (0x41) gives
    // 0x21. A borrow can mark a neighbour wrongly, but only when a real low byte is present, so
    // the yes or no stays right.
    return (((word - ones * 0x20) & ~word) | word) & highs;
}

} // namespace

Line line_at(std::string_view text, std::size_t pos) noexcept {
    std::size_t i = pos;
    const std::size_t n = text.size();
    while (i < n) {
        if (i + 8 <= n && !may_hold_boundary(text.data() + i)) {
            i += 8;
            continue;
        }
        if (UTF8_INTERESTING[byte_at(text, i)])
            if (std::size_t length = boundary_length(text, i))
                return Line{pos, i, i + length};
        ++i;
    }
    // The last line has no break, so its end and next offset are both the text's size.
    return Line{pos, n, n};
}

bool is_ascii(std::string_view bytes) noexcept {
    std::size_t i = 0;
    std::uint64_t seen = 0;
    for (; i + 8 <= bytes.size(); i += 8) {
        std::uint64_t word;
        std::memcpy(&word, bytes.data() + i, sizeof word);
        seen |= word;
    }
    // The tail's bytes land in the lowest byte of seen, which the mask covers too. Empty input
    // counts as ASCII.
    for (; i < bytes.size(); ++i)
        seen |= static_cast<unsigned char>(bytes[i]);
    return (seen & 0x8080808080808080ULL) == 0;
}

std::size_t prefix_of_lines(std::string_view text, std::size_t count) noexcept {
    std::size_t pos = 0;
    // A boundary is at least one byte long, so pos always advances. For "a\nb" and a count of 1
    // the result is 2, break included.
    for (std::size_t n = 0; n < count && pos < text.size(); ++n)
        pos = line_at(text, pos).next;
    return pos;
}

std::size_t count_lines(std::string_view text) noexcept {
    std::size_t n = 0;
    for (std::size_t pos = 0; pos < text.size(); ++n)
        pos = line_at(text, pos).next;
    return n;
}

LineScanner::LineScanner(ByteEncoding encoding, PieceSink sink)
    : encoding_(encoding), sink_(std::move(sink)) {}

std::size_t LineScanner::lines() const noexcept {
    // line_ numbers the line in progress, so it counts only once it has received text. A carried
    // CR is not counted as a break until it is settled.
    return line_ - 1 + (line_open_ ? 1 : 0);
}

void LineScanner::emit(std::string_view bytes) {
    // A blank line sends nothing to the sink, yet end_line still advances the number, so the sink
    // can see gaps.
    if (bytes.empty())
        return;
    line_open_ = true;
    sink_(line_, bytes);
}

void LineScanner::end_line() {
    ++line_;
    line_open_ = false;
}

bool LineScanner::feed(std::string_view chunk) {
    if (invalid_)
        return false;
    if (carry_.empty()) {
        carry_.assign(chunk.substr(scan(chunk, false)));
    } else {
        // Carried bytes were never emitted, so rescanning them repeats nothing. A carried CR and a
        // chunk starting with LF thus end one line, not two. Pieces may view this local string, so
        // they do not outlive the call.
        std::string joined = carry_ + std::string(chunk);
        std::size_t used = scan(joined, false);
        carry_.assign(joined, used);
    }
    return !invalid_;
}

bool LineScanner::finish() {
    // With no more input, a carried CR ends its line and a partial sequence makes the input
    // invalid.
    if (!invalid_ && !carry_.empty())
        scan(carry_, true);
    carry_.clear();
    return !invalid_;
}

std::size_t LineScanner::scan(std::string_view bytes, bool at_end) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t n = bytes.size();
    std::size_t segment = 0;
    std::size_t i = 0;
    // Emits the pending text before the stop and returns how many bytes were used; the line stays
    // open.
    auto stop_at = [&](std::size_t at) {
        emit(bytes.substr(segment, at - segment));
        return at;
    };
    auto boundary = [&](std::size_t length) {
        emit(bytes.substr(segment, i - segment));
        end_line();
        i += length;
        segment = i;
    };
    while (i < n) {
        if (i + 8 <= n && !may_hold_boundary(bytes.data() + i)) {
            i += 8; // plain printable ASCII: nothing to check
            continue;
        }
        unsigned char b = p[i];
        if (b < 0x80) {
            if (!ASCII_BREAKS[b]) {
                ++i;
                continue;
            }
            if (b != '\r') {
                boundary(1);
            } else if (i + 1 < n) {
                boundary(p[i + 1] == '\n' ? 2 : 1);
            } else if (at_end) {
                boundary(1);
            } else {
                return stop_at(i); // a CR at the end may pair with the next chunk's LF
            }
            continue;
        }
        if (encoding_ == ByteEncoding::Latin1) {
            if (b == 0x85)
                boundary(1);
            else
                ++i;
            continue;
        }
        // Outside UTF-8 and Latin-1, a length of 0 rejects every non-ASCII byte.
        std::size_t length = encoding_ == ByteEncoding::Utf8 ? sequence_length(b) : 0;
        if (length == 0) {
            invalid_ = true;
            return stop_at(i);
        }
        // E2 80 at the end of a chunk needs a third byte, so both wait. This test also keeps the
        // reads below within the buffer.
        if (i + length > n) {
            if (at_end)
                invalid_ = true;
            return stop_at(i);
        }
        if (!valid_sequence(p + i, length)) {
            invalid_ = true;
            return stop_at(i);
        }
        if ((length == 2 && b == 0xC2 && p[i + 1] == 0x85) ||
            (length == 3 && b == 0xE2 && p[i + 1] == 0x80 &&
             (p[i + 2] == 0xA8 || p[i + 2] == 0xA9)))
            boundary(length);
        else
            i += length;
    }
    return stop_at(n);
}

} // namespace korvid::textlines
