// Line streaming and in-place parsing of JSON-lines files.

#include "korvid/support/jsonl.hpp"

#include "korvid/support/checked.hpp"
#include "korvid/support/text/text.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <system_error>
#include <unistd.h>

namespace korvid::jsonl {

// Reads JSON-lines files through a sliding buffer and parses single lines where they lie.
// LineReader::next() looks for a line break in the buffered bytes and calls fill() when there is
// none; fill() moves the unfinished line to the front, doubles a full buffer and reads more.
// LineParser hands such a line to simdjson, going through its own padded copy when the UTF-8 is
// bad. Both steps reuse their memory, so a line lasts until the next call to next(), and a
// document no longer than the line and parser behind it. The free functions at the end turn
// on-demand values into plain strings and integers.
fd::UniqueFd open_for_reading(const stdfs::path& path) {
    fd::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd)
        throw std::system_error(errno, std::generic_category(), "open " + path.string());
    // O_NONBLOCK only keeps a FIFO from stalling the open; reads of a regular file block.
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags >= 0)
        (void)::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
    return fd;
}

std::size_t read_some(const fd::UniqueFd& fd, char* into, std::size_t room) {
    for (;;) {
        const ssize_t got = ::read(fd.get(), into, room);
        if (got >= 0)
            return static_cast<std::size_t>(got);
        if (errno != EINTR)
            throw std::system_error(errno, std::generic_category(), "read");
    }
}

// The lower bound of 64 also keeps growth working: doubling a capacity of 0 would leave it at 0.
LineReader::LineReader(const stdfs::path& path, std::size_t buffer_bytes)
    : fd_(open_for_reading(path)), capacity_(std::max<std::size_t>(buffer_bytes, 64)) {
    // The padding lies beyond capacity_, so reads never fill it and even a line that ends at the
    // last usable byte has it behind it.
    buf_ = std::make_unique<char[]>(capacity_ + simdjson::SIMDJSON_PADDING);
}

LineReader::~LineReader() = default;

// Reads more of the file behind what is buffered; false when nothing more came.
bool LineReader::fill() {
    if (eof_)
        return false;
    // Moves the unfinished line to the front to make room, which is why earlier views die here.
    // The two ranges may overlap, so memcpy would not do.
    if (begin_ > 0) {
        std::memmove(buf_.get(), buf_.get() + begin_, end_ - begin_);
        end_ -= begin_;
        begin_ = 0;
    }
    // After the move begin_ is 0, so a full buffer means a single line with no break yet. Without
    // growing, read() would be asked for 0 bytes, return 0 and be taken for the end of the file.
    if (end_ == capacity_) {
        // One line fills the whole buffer: grow it to hold that line.
        const std::size_t grown = capacity_ * 2;
        auto bigger = std::make_unique<char[]>(grown + simdjson::SIMDJSON_PADDING);
        std::memcpy(bigger.get(), buf_.get(), end_);
        buf_ = std::move(bigger);
        capacity_ = grown;
    }
    const std::size_t got = read_some(fd_, buf_.get() + end_, capacity_ - end_);
    if (got == 0) {
        eof_ = true;
        return false;
    }
    end_ += got;
    return true;
}

bool LineReader::next(std::string_view& line) {
    // Everything before `scanned` is known to hold no line break, so a long line is not searched
    // again from its start after each fill().
    std::size_t scanned = begin_;
    for (;;) {
        const char* start = buf_.get() + scanned;
        const void* nl = std::memchr(start, '\n', end_ - scanned);
        if (nl) {
            const std::size_t stop =
                static_cast<std::size_t>(static_cast<const char*>(nl) - buf_.get());
            std::size_t len = stop - begin_;
            const char* first = buf_.get() + begin_;
            // Counted before a '\r' is dropped: "ab\r\n" has len 3 and adds 4 to the offset, while
            // the line handed out is "ab".
            offset_ += len + 1;
            if (len > 0 && first[len - 1] == '\r')
                --len;
            line = std::string_view(first, len);
            begin_ = stop + 1;
            return true;
        }
        // Measured before fill(), which changes both positions.
        const std::size_t pending = end_ - begin_;
        if (!fill()) {
            if (end_ == begin_)
                return false;
            // The last line has no line break.
            std::size_t len = end_ - begin_;
            const char* first = buf_.get() + begin_;
            offset_ += len;
            if (len > 0 && first[len - 1] == '\r')
                --len;
            line = std::string_view(first, len);
            // Marks the rest as handed out, so the next call finds nothing pending and returns
            // false.
            begin_ = end_;
            return true;
        }
        scanned = begin_ + pending; // fill() moved the pending bytes to the front
    }
}

bool is_blank(std::string_view line) noexcept {
    for (const char c : line) {
        const auto byte = static_cast<unsigned char>(c);
        // Tab through carriage return, and the four separator controls 0x1c to 0x1f, count as
        // white space besides the blank.
        const bool ascii_space =
            byte == ' ' || (byte >= 0x09 && byte <= 0x0d) || (byte >= 0x1c && byte <= 0x1f);
        if (!ascii_space) {
            // Rare: a line that starts with something else than ASCII white space may still
            // be white space only in the Unicode sense.
            return byte >= 0x80 && text::strip(line).empty();
        }
    }
    return true;
}

LineParser::LineParser() = default;
LineParser::~LineParser() = default;

// The result points into repaired_, so the next repair invalidates it, along with any document
// still reading from it. parse() and validate() share this buffer.
std::string_view LineParser::repaired(std::string_view line) {
    const std::string fixed = text::decode_utf8_replace(line);
    repaired_ = simdjson::padded_string(fixed);
    return std::string_view(repaired_.data(), repaired_.size());
}

simdjson::simdjson_result<od::document> LineParser::parse(std::string_view line) {
    if (!simdjson::validate_utf8(line.data(), line.size())) {
        const std::string_view fixed = repaired(line);
        return parser_.iterate(fixed.data(), fixed.size(),
                               fixed.size() + simdjson::SIMDJSON_PADDING);
    }
    // The third argument is the readable size including padding. simdjson may read past the end of
    // the line, so it has to be told that those bytes exist.
    return parser_.iterate(line.data(), line.size(), line.size() + simdjson::SIMDJSON_PADDING);
}

bool LineParser::validate(std::string_view line) {
    std::string_view text = line;
    if (!simdjson::validate_utf8(line.data(), line.size()))
        text = repaired(line);
    // The DOM parser reads every byte of the value, so it validates where on-demand is lazy.
    simdjson::dom::element element;
    // The false forbids simdjson to copy the input for padding, so the caller's padding is relied
    // on. A separate parser is used, which leaves the state of parser_ alone.
    return validator_.parse(text.data(), text.size(), false).get(element) == simdjson::SUCCESS;
}

simdjson::padded_string padded(std::string_view line) {
    return simdjson::padded_string(line);
}

// simdjson unescapes the string into a buffer of its parser, so the view must be used or copied
// before that parser takes the next line.
std::optional<std::string_view> string_of(od::value value) noexcept {
    std::string_view out;
    if (value.get_string().get(out) != simdjson::SUCCESS)
        return std::nullopt;
    return out;
}

std::optional<std::string_view> string_member(od::object object, std::string_view key) noexcept {
    od::value value;
    // The unordered lookup finds the key wherever it stands, so callers may ask for members in any
    // order.
    if (object.find_field_unordered(key).get(value) != simdjson::SUCCESS)
        return std::nullopt;
    return string_of(value);
}

std::int64_t int_of(od::value value) noexcept {
    od::json_type type;
    if (value.type().get(type) != simdjson::SUCCESS || type != od::json_type::number)
        return 0;
    std::int64_t whole = 0;
    // The attempts go from exact to rough: 7 is returned as it is, 9223372036854775808 fits only
    // the unsigned type and becomes the largest signed value, and 2.9 fails both and is truncated
    // to 2.
    if (value.get_int64().get(whole) == simdjson::SUCCESS)
        return whole;
    std::uint64_t big = 0;
    if (value.get_uint64().get(big) == simdjson::SUCCESS)
        return std::numeric_limits<std::int64_t>::max();
    double real = 0;
    if (value.get_double().get(real) != simdjson::SUCCESS)
        return 0;
    return truncate_to_int(real);
}

std::int64_t truncate_to_int(double real) noexcept {
    // NaN and the infinities leave here, so only finite values reach the conversion. 1e300 is then
    // clamped to the largest 64-bit integer, and -2.9 becomes -2.
    if (!std::isfinite(real))
        return 0;
    return *checked::truncate_saturated(real);
}

} // namespace korvid::jsonl
