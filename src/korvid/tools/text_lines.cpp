/*
 * Finds line boundaries in two ways: the free functions walk decoded text by calling line_at()
 * repeatedly, and LineScanner does the same over raw chunks while checking their encoding. Both
 * skip eight bytes at a time where no boundary can start. In the scanner, feed() hands bytes to
 * scan(), which passes line pieces to the sink and returns how far it got; the unread tail waits
 * in carry_ for the next chunk. finish() must come after the last feed() to settle that tail.
 */
#include "korvid/tools/text_lines.hpp"

#include "korvid/support/text/text.hpp"

#include <cstdint>
#include <cstring>

namespace korvid::text_lines {

namespace {

// Whether any of eight bytes is a control character (below 0x20) or not ASCII: only those
// can start a line boundary.
bool may_hold_boundary(const char* p) noexcept {
    std::uint64_t word;
    std::memcpy(&word, p, sizeof word);
    constexpr std::uint64_t ones = 0x0101010101010101ULL;
    constexpr std::uint64_t highs = 0x8080808080808080ULL;
    // Subtracting 0x20 sets the high bit of a control byte: 0x0A gives 0xEA, while "a" (0x61)
    // gives 0x41. A borrow can also flag the neighbouring byte, but only when a real control byte
    // caused it, so the yes or no answer stays exact.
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
        if (std::size_t length = text::line_boundary(text, i))
            return Line{pos, i, i + length};
        ++i;
    }
    return Line{pos, n, n};
}

// For "a\nb\nc" and a count of 2, pos goes 0, 2, 4, and 4 is returned.
std::size_t prefix_of_lines(std::string_view text, std::size_t count) noexcept {
    std::size_t pos = 0;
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
    // line_ is already one ahead after a boundary: "a\n" gives 2 - 1 + 0 = 1, and "a\nb" gives 2 -
    // 1 + 1 = 2.
    return line_ - 1 + (line_open_ ? 1 : 0);
}

// Empty lines never reach the sink, though end_line() still counts them. The view may point into a
// temporary buffer, so a sink that needs the bytes later must copy them.
void LineScanner::emit(std::string_view bytes) {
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
        // Joining lets scan() see a split character or CR LF whole; the carried bytes were not
        // emitted before, so none is reported twice.
        std::string joined = carry_ + std::string(chunk);
        std::size_t used = scan(joined, false);
        carry_.assign(joined, used);
    }
    return !invalid_;
}

bool LineScanner::finish() {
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
    auto stop_at = [&](std::size_t at) {
        emit(bytes.substr(segment, at - segment));
        return at;
    };
    auto boundary = [&](std::size_t length) {
        // The piece goes out before end_line(), so it carries the number of the line it belongs
        // to.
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
            const std::size_t length = text::line_boundary(bytes, i);
            if (length == 0) {
                ++i;
                continue;
            }
            // Otherwise "a\r" followed by "\nb" would count an extra empty line.
            if (b == '\r' && i + 1 == n && !at_end)
                return stop_at(i); // a CR at the end may pair with the next chunk's LF
            boundary(length);
            continue;
        }
        if (encoding_ == ByteEncoding::Latin1) {
            if (b == 0x85)
                boundary(1);
            else
                ++i;
            continue;
        }
        std::size_t length = encoding_ == ByteEncoding::Utf8 ? text::utf8_sequence_length(b) : 0;
        if (length == 0) {
            invalid_ = true;
            return stop_at(i);
        }
        // An incomplete sequence waits for the next chunk; at the end of the stream nothing can
        // complete it.
        if (i + length > n) {
            if (at_end)
                invalid_ = true;
            return stop_at(i);
        }
        if (!text::is_valid_utf8(bytes.substr(i, length))) {
            invalid_ = true;
            return stop_at(i);
        }
        if (text::line_boundary(bytes, i) == length)
            boundary(length);
        else
            i += length;
    }
    return stop_at(n);
}

} // namespace korvid::text_lines
