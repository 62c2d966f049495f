/*
 * Checks the text that read_file_chunked returns for a window of lines: a header, numbered lines
 * between two rules, and hints for the neighbouring windows. window() and hint() build the
 * expected text independently, and data_of() unwraps a result after checking that it succeeded
 * without a note. The larger files put line ends and characters across read boundaries and go past
 * the caps, where counts and decoding could drift.
 */
#include "korvid/tools/read_kit/read_kit.hpp"

#include "../tools_fixture.hpp"

#include <fmt/format.h>

namespace korvid::toolstest {
namespace {

using read_kit::read_file_chunked;
using read_kit::ToolResult;

// Carries its own newline, so the formats below add none after it.
const std::string RULE = std::string(50, '=') + "\n";

// The expected window text for lines "line <i>".
std::string window(std::string_view path, std::size_t first, std::size_t last, std::size_t total,
                   std::string_view hints) {
    std::string body;
    for (std::size_t i = first; i <= last; ++i)
        body += fmt::format("{}{:>6}| line {}", i > first ? "\n" : "", i, i);
    return fmt::format("# File: {}\n# Lines {}-{} of {}\n{}{}\n{}{}", path, first, last, total,
                       RULE, body, RULE, hints);
}

// Text of one hint line. When both are present, Previous comes before Next.
std::string hint(std::string_view which, std::string_view path, std::size_t start,
                 std::int64_t max) {
    return fmt::format("{} chunk: read_file_chunked('{}', start_line={}, max_lines={})\n", which,
                       path, start, max);
}

class Chunked : public ToolsTree {
  protected:
    std::string data_of(const ToolResult& r) {
        EXPECT_TRUE(r.success) << r.error.value_or("");
        // A window cut short by a cap is not reported here; the header and the Next hint show it.
        EXPECT_FALSE(r.error);
        return r.success ? r.data.get<std::string>() : std::string();
    }
};

TEST_F(Chunked, WindowsAndHints) {
    write("ten.txt", numbered_lines(10));
    write("150.txt", numbered_lines(150));
    write("1000.txt", numbered_lines(1000));
    struct Case {
        std::string path;
        std::int64_t start;
        std::int64_t max;
        std::string expected;
    };
    // Next starts one past the last line shown, and Previous starts max lines earlier but not
    // below 1: 901 with 50 gives 851 and 951, while 51 with 100 gives 1. A start below 1 is
    // treated as 1. A hint is left out when nothing lies on that side.
    const Case cases[] = {
        {"ten.txt", 0, 100, window("ten.txt", 1, 10, 10, "")},
        {"ten.txt", -7, 3, window("ten.txt", 1, 3, 10, hint("Next", "ten.txt", 4, 3))},
        {"ten.txt", 10, 100, window("ten.txt", 10, 10, 10, hint("Previous", "ten.txt", 1, 100))},
        {"1000.txt", 1, 100, window("1000.txt", 1, 100, 1000, hint("Next", "1000.txt", 101, 100))},
        {"150.txt", 101, 100,
         window("150.txt", 101, 150, 150, hint("Previous", "150.txt", 1, 100))},
        {"150.txt", 51, 100, window("150.txt", 51, 150, 150, hint("Previous", "150.txt", 1, 100))},
        {"1000.txt", 901, 50,
         window("1000.txt", 901, 950, 1000,
                hint("Previous", "1000.txt", 851, 50) + hint("Next", "1000.txt", 951, 50))},
    };
    for (const auto& c : cases)
        EXPECT_EQ(data_of(read_file_chunked(c.path, root(), c.start, c.max)), c.expected)
            << c.path << " " << c.start;
}

TEST_F(Chunked, StartPastTheEnd) {
    write("ten.txt", numbered_lines(10));
    write("empty.txt", "");
    ToolResult past = read_file_chunked("ten.txt", root(), 11);
    EXPECT_FALSE(past.success);
    EXPECT_EQ(past.error, "start_line 11 is beyond file length (10 lines)");
    // An empty file has no lines, so even the default start is past its end.
    EXPECT_EQ(read_file_chunked("empty.txt", root()).error,
              "start_line 1 is beyond file length (0 lines)");
}

TEST_F(Chunked, ReachesEveryLineOfALargeFileAndCountsThemAll) {
    // Far past the bounded read's 100,000 characters and its line cap.
    write("big.txt", numbered_lines(60'000));
    EXPECT_EQ(data_of(read_file_chunked("big.txt", root(), 59'999, 10)),
              window("big.txt", 59'999, 60'000, 60'000, hint("Previous", "big.txt", 59'989, 10)));
    // A window of one line still needs the total, so the whole file is counted.
    EXPECT_EQ(data_of(read_file_chunked("big.txt", root(), 1, 1)),
              window("big.txt", 1, 1, 60'000, hint("Next", "big.txt", 2, 1)));
}

TEST_F(Chunked, NumberFieldWidth) {
    write("f.txt", "a\n\nb\n");
    // The last newline does not start a fourth line. The empty line keeps the space after its bar.
    EXPECT_EQ(data_of(read_file_chunked("f.txt", root())),
              "# File: f.txt\n# Lines 1-3 of 3\n" + RULE + "     1| a\n     2| \n     3| b\n" +
                  RULE);
    // Seven-digit numbers are written in full.
    write("million.txt", std::string(1'000'001, '\n') + "last");
    std::string data = data_of(read_file_chunked("million.txt", root(), 1'000'002, 5));
    EXPECT_NE(data.find("# Lines 1000002-1000002 of 1000002\n"), std::string::npos);
    EXPECT_NE(data.find(RULE + "1000002| last\n" + RULE), std::string::npos);
}

TEST_F(Chunked, LineEndsAndEncodings) {
    write("lf.txt", "a\nb\nc\n");
    write("crlf.txt", "a\r\nb\r\nc");
    write("mixed.txt", "a\rb\fc");
    write("sep.txt", "a\u2028b\u0085c");
    // The literal is split because b is a hex digit and would be read as part of the escape.
    write("latin.txt", "a\x85"
                       "b\xE9");
    auto body = [&](const std::string& path) {
        std::string d = data_of(read_file_chunked(path, root()));
        // Cuts just after the first rule, so the header goes and the closing rule stays.
        return d.substr(d.find(RULE) + RULE.size());
    };
    const std::string abc = "     1| a\n     2| b\n     3| c\n" + RULE;
    EXPECT_EQ(body("lf.txt"), abc);
    EXPECT_EQ(body("crlf.txt"), abc);
    EXPECT_EQ(body("mixed.txt"), abc);
    EXPECT_EQ(body("sep.txt"), abc);
    // Not UTF-8, so read as Latin-1, where 0x85 is a line end.
    EXPECT_EQ(body("latin.txt"), "     1| a\n     2| b\u00e9\n" + RULE);
}

TEST_F(Chunked, SequencesSplitAcrossReadChunks) {
    // A CR LF pair and a multi-byte character straddling the 1 MiB read boundary.
    const std::size_t mib = 1024 * 1024;
    // The CR is the last byte of the first MiB and the LF the first byte of the second.
    std::string bytes(mib - 1, 'a');
    bytes += "\r\n";
    // The b's fill up to offset 2 MiB - 2, so the two bytes of the accented letter fall on either
    // side of the 2 MiB boundary.
    bytes += std::string(mib - 2, 'b') + "\u00e9" + "\n" + "tail";
    write("split.txt", bytes);
    std::string d = data_of(read_file_chunked("split.txt", root(), 3, 1));
    // Counting the split CR LF as two line ends would give four lines.
    EXPECT_NE(d.find("# Lines 3-3 of 3\n"), std::string::npos) << d.substr(0, 80);
    EXPECT_NE(d.find("     3| tail\n"), std::string::npos);

    // Invalid UTF-8 only after the first chunk: the whole file is read as Latin-1.
    std::string late = "caf\xC3\xA9\n" + std::string(2 * mib, 'x') + "\xFF\n";
    write("late.txt", late);
    std::string first = data_of(read_file_chunked("late.txt", root(), 1, 1));
    // C3 A9 is valid UTF-8 for one character, but the FF byte near the end turns it into two
    // Latin-1 characters.
    EXPECT_NE(first.find("     1| caf\u00c3\u00a9\n"), std::string::npos);
    EXPECT_NE(first.find("# Lines 1-1 of 2\n"), std::string::npos) << first.substr(0, 200);
}

TEST_F(Chunked, AWindowHoldsAtMostMaxCharsCharacters) {
    std::string huge(250'000, 'z');
    write("wide.txt", huge + "\nnext\n");
    std::string d = data_of(read_file_chunked("wide.txt", root(), 1, 100));
    EXPECT_NE(d.find("# Lines 1-1 of 2\n"), std::string::npos);
    EXPECT_NE(d.find("     1| " + std::string(read_kit::MAX_CHARS, 'z') + "\n" + RULE),
              std::string::npos);
    EXPECT_NE(d.find(hint("Next", "wide.txt", 2, 100)), std::string::npos);
}

TEST_F(Chunked, AWindowHoldsAtMostMaxCharsLines) {
    write("blank.txt", std::string(300'000, '\n'));
    std::string d = data_of(read_file_chunked("blank.txt", root(), 1, 1'000'000));
    // Blank lines hold no text, so a cap on their characters alone would never stop this window.
    // The number of lines is capped as well.
    EXPECT_NE(d.find("# Lines 1-100000 of 300000\n"), std::string::npos);
    EXPECT_NE(d.find("100000| \n" + RULE), std::string::npos);
    // The hint repeats the max_lines asked for, not the number of lines delivered.
    EXPECT_NE(d.find(hint("Next", "blank.txt", 100'001, 1'000'000)), std::string::npos);
}

TEST_F(Chunked, PathIsShownAsGiven) {
    write("sub/f.txt", "x\n");
    const std::string given = "./sub/../sub/f.txt";
    // The header shows the argument unresolved, though the file is found through its resolved
    // path.
    EXPECT_EQ(data_of(read_file_chunked(given, root())),
              "# File: " + given + "\n# Lines 1-1 of 1\n" + RULE + "     1| x\n" + RULE);
}

TEST_F(Chunked, FailuresAreTheReadsOwn) {
    write("blob.bin", std::string("a\0b", 3));
    fifo("pipe");
    EXPECT_EQ(read_file_chunked("../x", root()).error, "Path outside repository: ../x");
    EXPECT_EQ(read_file_chunked("blob.bin", root()).error, "Binary file detected: blob.bin");
    EXPECT_EQ(read_file_chunked("pipe", root()).error, "Not a file: pipe");
    EXPECT_EQ(read_file_chunked("nope", root(), 1, 100, "utf-8", true).error,
              "File not found: nope");
    // The file is binary too, but max_lines is checked before that is found out.
    EXPECT_EQ(read_file_chunked("blob.bin", root(), 1, 0).error,
              "max_lines must be at least 1, not 0");
}

} // namespace
} // namespace korvid::toolstest
