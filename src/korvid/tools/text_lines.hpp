#pragma once
// Lines of text as the file tools count them, split at text::line_boundary's boundaries (in
// Latin-1, the byte 0x85 is NEL). A boundary at the very end starts no further line; an empty
// text has no lines. Two forms: over decoded UTF-8 text, and streaming over a file's raw bytes.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace korvid::text_lines {

// One line of valid UTF-8 text: its content [start, end) and where the next line starts.
struct Line {
    std::size_t start = 0;
    std::size_t end = 0;
    std::size_t next = 0;
};

// The line that begins at `pos` (pos < text.size()).
[[nodiscard]] Line line_at(std::string_view text, std::size_t pos) noexcept;

// Calls f(line_text) for each line of valid UTF-8 text, in order, until f returns false.
template <typename F> void for_each_line(std::string_view text, F&& f) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        Line line = line_at(text, pos);
        if (!f(text.substr(line.start, line.end - line.start)))
            return;
        pos = line.next;
    }
}

// The byte length of the first `count` lines of text with their boundaries (the whole text
// when it has no more lines than that).
[[nodiscard]] std::size_t prefix_of_lines(std::string_view text, std::size_t count) noexcept;

// The number of lines of valid UTF-8 text.
[[nodiscard]] std::size_t count_lines(std::string_view text) noexcept;

enum class ByteEncoding {
    Utf8,   // strict: an invalid sequence stops the scan
    Ascii,  // strict: any byte above 0x7F stops the scan
    Latin1, // every byte is one character; 0x85 is NEL
};

// Streams a file's raw bytes chunk by chunk, finding line boundaries and checking the
// encoding on the way. Sequences and CR LF pairs split across chunks are handled.
class LineScanner {
  public:
    // Called for each piece of a line's content (a line may arrive in several pieces, each
    // holding whole characters): the 1-based line number and the raw bytes.
    using PieceSink = std::function<void(std::size_t line, std::string_view bytes)>;

    LineScanner(ByteEncoding encoding, PieceSink sink);

    // Feeds the next chunk; false once the bytes are invalid in the encoding.
    bool feed(std::string_view chunk);
    // Ends the stream; false when it ends inside a character.
    bool finish();

    // Lines seen so far (after finish: the number of lines of the whole text).
    [[nodiscard]] std::size_t lines() const noexcept;

  private:
    std::size_t scan(std::string_view bytes, bool at_end);
    void emit(std::string_view bytes);
    void end_line();

    ByteEncoding encoding_;
    PieceSink sink_;
    std::string carry_;
    std::size_t line_ = 1;   // the line being read
    bool line_open_ = false; // some content or a boundary is pending for line_
    bool invalid_ = false;
};

} // namespace korvid::text_lines
