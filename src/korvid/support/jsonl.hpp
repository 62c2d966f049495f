#pragma once
// Streaming JSON-lines files (agents' transcripts and rollouts, often hundreds of
// megabytes): lines come through a buffer that holds a window of the file, never the whole
// file, and only the lines a cheap substring prefilter lets through are parsed, with
// simdjson on-demand, in place in that buffer (no copy per line).

#include "korvid/support/fd.hpp"

#include <simdjson.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace korvid::jsonl {

namespace stdfs = std::filesystem;
namespace od = simdjson::ondemand;

inline constexpr std::size_t DEFAULT_BUFFER_BYTES = std::size_t{256} * 1024;

// Opens a file for reading line by line; a FIFO does not stall the open. Throws
// std::system_error when the file cannot be opened.
[[nodiscard]] fd::UniqueFd open_for_reading(const stdfs::path& path);
// Reads what comes next into `into` (at most `room` bytes), resuming after signals; 0 at the
// end of the file. Throws std::system_error on a read error.
[[nodiscard]] std::size_t read_some(const fd::UniqueFd& fd, char* into, std::size_t room);

// The lines of one file, in order, without their line break ("\n", or "\r\n"). The buffer
// keeps its size unless a line is longer, and then grows to fit that line: memory stays
// bounded by the longest line, not by the file. Every line handed out is followed by at
// least simdjson::SIMDJSON_PADDING readable bytes, so it can be parsed where it lies.
class LineReader {
  public:
    // Throws std::system_error when the file cannot be opened.
    explicit LineReader(const stdfs::path& path, std::size_t buffer_bytes = DEFAULT_BUFFER_BYTES);
    ~LineReader();
    LineReader(const LineReader&) = delete;
    LineReader& operator=(const LineReader&) = delete;

    // The next line; false at the end of the file. The view stays valid until the next call.
    // Throws std::system_error on a read error. A last line without a line break counts.
    [[nodiscard]] bool next(std::string_view& line);

    // Bytes of the file consumed so far (line breaks included).
    [[nodiscard]] std::uint64_t offset() const noexcept { return offset_; }

  private:
    bool fill();

    fd::UniqueFd fd_;
    std::unique_ptr<char[]> buf_;
    std::size_t capacity_ = 0; // usable bytes; the allocation adds the padding
    std::size_t begin_ = 0;    // first byte not yet handed out
    std::size_t end_ = 0;      // one past the last byte read
    bool eof_ = false;
    std::uint64_t offset_ = 0;
};

// True for a line that is empty or white space only.
[[nodiscard]] bool is_blank(std::string_view line) noexcept;

// Parses lines in place. The parser is reused from line to line; a document is valid until
// the next parse. A line with invalid UTF-8 is repaired (each bad sequence becomes U+FFFD,
// as a lenient text reader would decode it) into a side buffer and parsed from there.
class LineParser {
  public:
    LineParser();
    ~LineParser();
    LineParser(const LineParser&) = delete;
    LineParser& operator=(const LineParser&) = delete;

    // `line` must be followed by simdjson::SIMDJSON_PADDING readable bytes (any LineReader
    // line is). On-demand parsing is lazy: errors may surface while the document is read.
    [[nodiscard]] simdjson::simdjson_result<od::document> parse(std::string_view line);

    // Whether the whole line is one valid JSON value (a full, validating parse); same
    // padding rule and UTF-8 repair as parse().
    [[nodiscard]] bool validate(std::string_view line);

  private:
    std::string_view repaired(std::string_view line);

    od::parser parser_;
    simdjson::dom::parser validator_;
    simdjson::padded_string repaired_;
};

// Copies `line` into a padded string, so it can be parsed where it does not lie in a
// LineReader buffer (tests, strings built in memory).
[[nodiscard]] simdjson::padded_string padded(std::string_view line);

// What a scan saw: every line, the blank ones, the ones the prefilter turned away, the ones
// parsed (handed to the callback).
struct ScanCounts {
    std::size_t lines = 0;
    std::size_t blank = 0;
    std::size_t filtered = 0;
    std::size_t parsed = 0;
};

// The common loop: every non-blank line of the file is offered to `wanted(line)`; each line
// it accepts is parsed in place and handed to `on_line(error, document, line)`: a non-zero
// error means the parse failed at once (the document is then unusable); errors found
// later surface while the document is read. `on_line` returns false to stop early. Throws
// what LineReader throws.
template <typename Wanted, typename OnLine>
ScanCounts scan(const stdfs::path& path, Wanted&& wanted, OnLine&& on_line) {
    LineReader reader(path);
    LineParser parser;
    ScanCounts counts;
    std::string_view line;
    while (reader.next(line)) {
        ++counts.lines;
        if (is_blank(line)) {
            ++counts.blank;
            continue;
        }
        if (!wanted(line)) {
            ++counts.filtered;
            continue;
        }
        ++counts.parsed;
        od::document doc;
        const simdjson::error_code error = parser.parse(line).get(doc);
        if (!on_line(error, doc, line))
            break;
    }
    return counts;
}

// Lenient readers for on-demand values, as agents' stores need them: a member that is
// missing or of another type reads as absent.
[[nodiscard]] std::optional<std::string_view> string_of(od::value value) noexcept;
[[nodiscard]] std::optional<std::string_view> string_member(od::object object,
                                                            std::string_view key) noexcept;
// An integer as safe_int reads it: integers as they are, finite floats truncated, anything
// else (missing, null, booleans, text, containers) 0.
[[nodiscard]] std::int64_t int_of(od::value value) noexcept;
// A float as such an integer: truncated toward zero, clamped to the 64-bit range; 0 when
// not finite.
[[nodiscard]] std::int64_t truncate_to_int(double real) noexcept;

} // namespace korvid::jsonl
