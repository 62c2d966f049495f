#include "korvid/tools/text_lines.hpp"

#include "korvid/support/text/text.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace korvid::text_lines {
namespace {

using Lines = std::vector<std::string>;

// Every boundary kind, CR LF, a boundary at the end, multi-byte text around them, and bytes
// that look like the start of a boundary without being one.
const std::vector<std::string> TEXTS = {
    "",
    "one",
    "a\nb\rc\r\nd\ve\ff\x1cg\x1dh\x1ei",
    "\xc2\x85x\xe2\x80\xa8y\xe2\x80\xa9z\n",
    "\r\n\r\n",
    "\r\r\n\n",
    "caf\xc3\xa9 \xe2\x80\x94 \xf0\x9f\x98\x80\nend\r",
    "no \xc2\xa0 break \xe2\x80\xa7 here \x1f or \t here",
    "a long first line that runs past eight bytes\nand another\n",
};

Lines by_line_at(std::string_view text) {
    Lines lines;
    for_each_line(text, [&](std::string_view line) {
        lines.emplace_back(line);
        return true;
    });
    return lines;
}

// The lines a scanner gives when the bytes arrive cut at the given places.
Lines by_scanner(std::string_view text, ByteEncoding encoding, const std::vector<std::size_t>& cuts,
                 bool& valid) {
    Lines lines;
    LineScanner scanner(encoding, [&](std::size_t line, std::string_view bytes) {
        lines.resize(std::max(lines.size(), line));
        lines[line - 1] += bytes;
    });
    std::size_t from = 0;
    valid = true;
    for (std::size_t cut : cuts) {
        valid = scanner.feed(text.substr(from, cut - from)) && valid;
        from = cut;
    }
    valid = scanner.feed(text.substr(from)) && valid;
    valid = scanner.finish() && valid;
    lines.resize(scanner.lines());
    return lines;
}

TEST(TextLines, SplitWhereTextSplitsLines) {
    for (const auto& text : TEXTS) {
        SCOPED_TRACE(testing::PrintToString(text));
        Lines expected;
        for (auto line : text::splitlines(text))
            expected.emplace_back(line);
        EXPECT_EQ(by_line_at(text), expected);
        EXPECT_EQ(count_lines(text), expected.size());
        // What follows the first k lines is the rest of the lines.
        for (std::size_t k = 0; k <= expected.size() + 1; ++k) {
            const std::string_view rest = std::string_view(text).substr(prefix_of_lines(text, k));
            EXPECT_EQ(by_line_at(rest),
                      Lines(expected.begin() + static_cast<long>(std::min(k, expected.size())),
                            expected.end()))
                << k;
        }
    }
}

TEST(TextLines, ScannerAgreesWhereverTheChunksAreCut) {
    for (const auto& text : TEXTS) {
        SCOPED_TRACE(testing::PrintToString(text));
        const Lines expected = by_line_at(text);
        bool valid = false;
        EXPECT_EQ(by_scanner(text, ByteEncoding::Utf8, {}, valid), expected);
        EXPECT_TRUE(valid);
        for (std::size_t cut = 1; cut < text.size(); ++cut) {
            EXPECT_EQ(by_scanner(text, ByteEncoding::Utf8, {cut}, valid), expected) << cut;
            EXPECT_TRUE(valid) << cut;
        }
        std::vector<std::size_t> every_byte;
        for (std::size_t cut = 1; cut < text.size(); ++cut)
            every_byte.push_back(cut);
        EXPECT_EQ(by_scanner(text, ByteEncoding::Utf8, every_byte, valid), expected);
    }
}

TEST(TextLines, ScannerChecksTheEncoding) {
    struct Case {
        std::string bytes;
        ByteEncoding encoding;
        bool valid;
        Lines lines; // what was read, up to the first invalid byte
    };
    const std::vector<Case> cases = {
        {"ok\n\xc3\xa9", ByteEncoding::Utf8, true, {"ok", "\xc3\xa9"}},
        {"a\n\xc3", ByteEncoding::Utf8, false, {"a"}},             // ends inside a character
        {"a\n\xc0\xaf", ByteEncoding::Utf8, false, {"a"}},         // overlong
        {"a\n\xed\xa0\x80", ByteEncoding::Utf8, false, {"a"}},     // surrogate
        {"a\n\xf4\x90\x80\x80", ByteEncoding::Utf8, false, {"a"}}, // past U+10FFFF
        {"ab\xff", ByteEncoding::Utf8, false, {"ab"}},
        {"ab\xc3\xa9", ByteEncoding::Ascii, false, {"ab"}},
        {"a\x85"
         "b\xe9",
         ByteEncoding::Latin1,
         true,
         {"a", "b\xe9"}}, // 0x85 is NEL
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.bytes));
        bool valid = true;
        EXPECT_EQ(by_scanner(c.bytes, c.encoding, {}, valid), c.lines);
        EXPECT_EQ(valid, c.valid);
    }
}

} // namespace
} // namespace korvid::text_lines
