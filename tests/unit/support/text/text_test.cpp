/*
 * Checks the text helpers for UTF-8, counting, stripping, splitting, casing and quoting. Most
 * tests compare fixed inputs with results written out as bytes, so the expectations do not depend
 * on the code under test. Where the input space is too large for that, the tests sweep it: the
 * ASCII scan over offsets and lengths, splitlines against a plain byte-by-byte version, and casing
 * and character classes against Python. Texts are byte strings, but lengths and positions count
 * code points, and invalid bytes are tolerated.
 */
#include "korvid/support/errors.hpp"
#include "korvid/support/json/json.hpp"
#include "korvid/support/text/text.hpp"

#include "../python_oracle.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

namespace korvid::text {
namespace {

using Views = std::vector<std::string_view>;

// Encodes one code point as a string of its own; a value that cannot be encoded gives U+FFFD.
std::string u8(char32_t cp) {
    std::string out;
    append_utf8(out, cp);
    return out;
}

const std::string FFFD = "\xEF\xBF\xBD";

// An option left out and an option given as "" are both not given; white space is something.
TEST(TextNonEmpty, OnlyATextWithABytePasses) {
    const std::pair<std::optional<std::string>, bool> cases[] = {
        {std::nullopt, false}, {"", false}, {" ", true}, {"\n", true}, {"x", true}};
    for (const auto& [value, expected] : cases)
        EXPECT_EQ(non_empty(value), expected) << (value ? "\"" + *value + "\"" : "absent");
}

TEST(TextUtf8, InvalidSequencesBecomeOneReplacementEach) {
    // One U+FFFD per maximal invalid subpart (the Unicode standard's recommended practice).
    const std::pair<std::string, std::string> cases[] = {
        {"a\xFF"
         "b",
         "a" + FFFD + "b"},
        {"\xE2\x82", FFFD},
        {"\xE0\x80", FFFD + FFFD},
        {"\xED\xA0\x80", FFFD + FFFD + FFFD}, // an encoded surrogate
        {"\xF4\x90\x80\x80", FFFD + FFFD + FFFD + FFFD},
        {"\xC0\xAF", FFFD + FFFD}, // overlong "/"
        {"\xF0\x9F\x98"
         "a",
         FFFD + "a"},
        {"\xC3\xA9\xF0\x9F\x98\x80", "\xC3\xA9\xF0\x9F\x98\x80"},
        {"", ""},
    };
    // E2 82 is the start of a valid sequence cut short, so it becomes one replacement. In E0 80
    // the second byte may not follow E0, so each byte is replaced by itself. After F0 9F 98 the
    // "a" is kept, because it belongs to no sequence.
    for (const auto& [bytes, expected] : cases) {
        EXPECT_EQ(decode_utf8_replace(bytes), expected);
        // A text is valid exactly when decoding leaves it unchanged.
        EXPECT_EQ(is_valid_utf8(bytes), bytes == expected);
        // Counting the raw bytes must agree with counting the decoded text, so an invalid part
        // counts as one code point.
        EXPECT_EQ(length(bytes), length(expected));
    }
}

TEST(TextUtf8, OneHighByteAnywhereIsNotAscii) {
    // Lengths that end inside a block of four words, inside a word, and on a boundary: one
    // byte of 0x80 or more at any place must be seen.
    for (const std::size_t size : {1u, 7u, 8u, 31u, 32u, 33u, 71u, 96u}) {
        // With words of eight bytes a block is 32 bytes, so 31 and 33 lie on either side of one
        // block, and 71 is two blocks and seven single bytes.
        const std::string plain(size, 'a');
        EXPECT_TRUE(is_ascii(plain)) << size;
        for (std::size_t at = 0; at < size; ++at) {
            std::string text = plain;
            text[at] = '\x80';
            EXPECT_FALSE(is_ascii(text)) << size << " at " << at;
            // A lone 0x80 is a continuation byte with no lead byte, so the text is also invalid
            // UTF-8.
            EXPECT_FALSE(is_valid_utf8(text)) << size << " at " << at;
        }
    }
}

TEST(TextUtf8, AsciiAtEveryAlignmentLengthAndPlace) {
    // The view starts at each offset within a word (the words are read unaligned), every length
    // up to past one block of four words and one word more, each high byte value at each
    // place; the bytes just outside the view are high, so reading past either end shows.
    std::string buffer(64, '\xFF');
    for (std::size_t offset = 0; offset < 8; ++offset) {
        for (std::size_t size = 0; size <= 40; ++size) {
            // The view starts at least 8 bytes into the buffer and ends at 8 + 7 + 40 = 55 at
            // most, so high bytes remain on both sides within the 64.
            std::fill_n(buffer.begin() + 8 + offset, size, 'a');
            const std::string_view view(buffer.data() + 8 + offset, size);
            EXPECT_TRUE(is_ascii(view)) << offset << '/' << size;
            for (std::size_t at = 0; at < size; ++at) {
                for (const char high : {'\x80', '\xC3', '\xFF'}) {
                    buffer[8 + offset + at] = high;
                    EXPECT_FALSE(is_ascii(view)) << offset << '/' << size << " at " << at;
                }
                // 0x7F is the highest ASCII value, one below the first byte that must be rejected.
                buffer[8 + offset + at] = '\x7F';
                EXPECT_TRUE(is_ascii(view)) << offset << '/' << size << " at " << at;
                buffer[8 + offset + at] = 'a';
            }
            // Without this refill, the next offset would have an "a" from this round just before
            // its view, and a read before the start would go unseen.
            std::fill(buffer.begin(), buffer.end(), '\xFF');
        }
    }
}

TEST(TextUtf8, CodePointsAndEncoding) {
    const std::string s = "a\xC3\xA9\xF0\x9F\x98\x80\xFF";
    std::size_t pos = 0;
    std::vector<char32_t> seen;
    // next_code_point() moves pos itself, here 0, 1, 3, 7, 8. It has to advance on the invalid
    // last byte too, or this loop would not end.
    while (pos < s.size())
        seen.push_back(next_code_point(s, pos));
    EXPECT_EQ(seen, (std::vector<char32_t>{U'a', 0xE9, 0x1F600, 0xFFFD}));
    EXPECT_EQ(pos, s.size());

    EXPECT_EQ(u8(0x24), "$");
    // This is the largest code point of two bytes; the largest of three and of four follow. A
    // surrogate and a value past U+10FFFF have no encoding and turn into U+FFFD.
    EXPECT_EQ(u8(0x7FF), "\xDF\xBF");
    EXPECT_EQ(u8(0xFFFF), "\xEF\xBF\xBF");
    EXPECT_EQ(u8(0x10FFFF), "\xF4\x8F\xBF\xBF");
    EXPECT_EQ(u8(0xD800), FFFD);
    EXPECT_EQ(u8(0x110000), FFFD);
    // The explicit lengths keep the zero byte, which would otherwise end the string. A Latin-1
    // byte is its own code point, so E9 and FF grow to two bytes each while 41 and 00 stay single.
    EXPECT_EQ(latin1_to_utf8(std::string("\xE9\x41\x00\xFF", 4)),
              std::string("\xC3\xA9\x41\x00\xC3\xBF", 6));
}

TEST(TextCount, LengthPrefixSliceInCodePoints) {
    const std::string s = "a\xC3\xA9\xF0\x9F\x98\x80z"; // a é 😀 z
    EXPECT_EQ(length(s), 4u);
    EXPECT_EQ(length(""), 0u);
    EXPECT_EQ(prefix(s, 2), "a\xC3\xA9");
    EXPECT_EQ(prefix(s, 0), "");
    // A count past the end is cut to the text, and slice() with a start past the end gives an
    // empty view instead of throwing.
    EXPECT_EQ(prefix(s, 99), s);
    // The last argument is a count, not an end position: two code points from position 1 are é and
    // the emoji.
    EXPECT_EQ(slice(s, 1, 2), "\xC3\xA9\xF0\x9F\x98\x80");
    EXPECT_EQ(slice(s, 2), "\xF0\x9F\x98\x80z");
    EXPECT_EQ(slice(s, 4), "");
    EXPECT_EQ(slice(s, 9, 1), "");
}

TEST(TextSpace, StripsUnicodeWhiteSpace) {
    // The padding mixes one-, two- and three-byte white space, including the control 0x1F, so
    // stripping has to step back over whole code points at the right edge. The space between x and
    // y must survive.
    const std::string padded = "\xC2\xA0\xE2\x80\x83 \x1F x y\t\xE3\x80\x80\n\xC2\x85";
    EXPECT_EQ(strip(padded), "x y");
    EXPECT_EQ(lstrip(padded), "x y\t\xE3\x80\x80\n\xC2\x85");
    EXPECT_EQ(rstrip(padded), "\xC2\xA0\xE2\x80\x83 \x1F x y");
    EXPECT_EQ(strip(" \t\n"), "");
    EXPECT_EQ(strip(""), "");
    // U+200B (zero width space) is not white space.
    EXPECT_EQ(strip("\xE2\x80\x8Bx"), "\xE2\x80\x8Bx");
    EXPECT_EQ(strip_chars("--a-b--", "-"), "a-b");
    EXPECT_EQ(strip_chars("---", "-"), "");
    // The second argument is a set of characters, not a prefix or suffix: x goes from the left and
    // y from the right.
    EXPECT_EQ(strip_chars("xay", "xy"), "a");
}

TEST(TextSplit, SplitlinesKnowsEveryBoundary) {
    // Eleven line ends give twelve lines. "\r\n" counts as one end, and 0x1F, although it is white
    // space, does not end a line.
    const std::string s =
        "a\nb\r\nc\rd\ve\ff\x1Cg\x1Dh\x1Ei\xC2\x85j\xE2\x80\xA8k\xE2\x80\xA9l\x1Fm";
    EXPECT_EQ(splitlines(s, true),
              (Views{"a\n", "b\r\n", "c\r", "d\v", "e\f", "f\x1C", "g\x1D", "h\x1E", "i\xC2\x85",
                     "j\xE2\x80\xA8", "k\xE2\x80\xA9", "l\x1Fm"}));
    EXPECT_EQ(splitlines(s).front(), "a");
    EXPECT_EQ(splitlines(s).size(), 12u);
    EXPECT_EQ(splitlines("x\n"), (Views{"x"}));
    // An end closes its line but opens no new one, so two newlines give two empty lines, not
    // three.
    EXPECT_EQ(splitlines("\n\n"), (Views{"", ""}));
    // The first "\r" stands alone and the second pairs with "\n", which makes two ends.
    EXPECT_EQ(splitlines("\r\r\n"), (Views{"", ""}));
    EXPECT_TRUE(splitlines("").empty());
    EXPECT_EQ(splitlines("no end"), (Views{"no end"}));
}

// Every short text over the bytes that make or break a line end, including pieces of the
// multi-byte ends cut at the text's edges, splits as a look at every byte with line_boundary()
// splits it.
TEST(TextSplit, SplitlinesMatchesABoundaryAtEveryByte) {
    // The plain version to compare with: line_boundary() gives the byte length of the line end at
    // pos, or 0 if there is none. Moving on by that length keeps the "\n" of a "\r\n" from
    // counting again.
    const auto every_byte = [](std::string_view text, bool keep_ends) {
        Views lines;
        std::size_t start = 0;
        std::size_t pos = 0;
        while (pos < text.size()) {
            const std::size_t boundary = line_boundary(text, pos);
            if (boundary == 0) {
                ++pos;
                continue;
            }
            lines.push_back(text.substr(start, (keep_ends ? pos + boundary : pos) - start));
            pos += boundary;
            start = pos;
        }
        // Text after the last end forms a line; when the text finishes with an end, no empty line
        // is added.
        if (start < text.size())
            lines.push_back(text.substr(start));
        return lines;
    };
    // The zero byte is appended on its own because a literal converted to a string stops at the
    // first zero.
    const std::string alphabet = std::string("a\r\n\v\x1C\x1F\xC2\x85\xE2\x80\xA8\xA9\xC3") + '\0';
    const std::size_t n = alphabet.size();
    for (std::size_t length = 0; length <= 5; ++length) {
        std::size_t total = 1;
        for (std::size_t i = 0; i < length; ++i)
            total *= n;
        // Each code is read as a number in base n, lowest digit first, so the texts of a given
        // length each come up once. With n = 14 and length 2, code 29 is 1 + 2 * 14 and spells
        // "\r\n". Length 5 gives 537824 texts.
        for (std::size_t code = 0; code < total; ++code) {
            std::string text;
            for (std::size_t rest = code, i = 0; i < length; ++i, rest /= n)
                text += alphabet[rest % n];
            for (const bool keep : {false, true})
                ASSERT_EQ(splitlines(text, keep), every_byte(text, keep))
                    << ::testing::PrintToString(text) << " keep_ends " << keep;
        }
    }
}

TEST(TextSplit, WhitespaceSeparatorAndJoin) {
    // The no-break and ideographic spaces separate words too, and runs or edges of white space
    // give no empty pieces.
    EXPECT_EQ(split_whitespace("  a\xC2\xA0"
                               "b\n c\xE3\x80\x80 "),
              (Views{"a", "b", "c"}));
    EXPECT_TRUE(split_whitespace(" \t ").empty());
    // With an explicit separator empty pieces are kept, so an empty text gives one empty piece,
    // not none.
    EXPECT_EQ(split("a,b,,c", ","), (Views{"a", "b", "", "c"}));
    EXPECT_EQ(split("", ","), (Views{""}));
    EXPECT_EQ(split("a--b--", "--"), (Views{"a", "b", ""}));
    EXPECT_THROW((void)split("abc", ""), ValueError);
    EXPECT_EQ(join({"a", "b", "c"}, ", "), "a, b, c");
    EXPECT_EQ(join({}, ","), "");
    EXPECT_EQ(replace_all("aaa", "a", "bb"), "bbbbbb");
    EXPECT_EQ(replace_all("abcabc", "bc", ""), "aa");
    // An empty pattern matches before each code point and at the end, but never between the two
    // bytes of é.
    EXPECT_EQ(replace_all("a\xC3\xA9", "", "-"), "-a-\xC3\xA9-");
    EXPECT_TRUE(starts_with("korvid", "kor"));
    EXPECT_FALSE(starts_with("ko", "kor"));
    EXPECT_TRUE(ends_with("korvid", "vid"));
    EXPECT_FALSE(ends_with("id", "vid"));
}

TEST(TextCase, FullUnicodeCasing) {
    EXPECT_EQ(lower("\xC3\x80\xC3\x89 \xCE\xA3\xCE\x91\xCE\xA3 \xD0\x9F\xD0\xA0\xD0\x98 \xC4\xB0"),
              "\xC3\xA0\xC3\xA9 \xCF\x83\xCE\xB1\xCF\x82 \xD0\xBF\xD1\x80\xD0\xB8 i\xCC\x87");
    // A lone capital sigma and one before a letter stay the medial form.
    EXPECT_EQ(lower("\xCE\xA3 \xCE\x91\xCE\xA3\xCE\x91"), "\xCF\x83 \xCE\xB1\xCF\x83\xCE\xB1");
    // Uppercasing can also lengthen a text: sharp s, the fi ligature and the n with apostrophe
    // each become two code points.
    EXPECT_EQ(upper("stra\xC3\x9F"
                    "e \xEF\xAC\x81 \xC5\x89"),
              "STRASSE FI \xCA\xBCN");
    EXPECT_EQ(upper("\xC3\xBF\xC4\x81\xCF\x89\xD1\x8F"), "\xC5\xB8\xC4\x80\xCE\xA9\xD0\xAF");
    EXPECT_EQ(lower("A\xFF"
                    "B"),
              "a\xFF"
              "b"); // invalid bytes pass through
    EXPECT_EQ(lower("MiXeD 123"), "mixed 123");
}

// Every code point of the basic plane and some of the others, against Python's str.
TEST(TextOracle, CasingWhiteSpaceAndWordCharactersMatchPython) {
    std::vector<char32_t> cps;
    // Surrogates are left out because u8() would turn each of them into U+FFFD. The range runs
    // past U+FFFF to take in cased letters beyond the basic plane, as does the block added next.
    for (char32_t cp = 0; cp < 0x10500; ++cp)
        if (cp < 0xD800 || cp > 0xDFFF)
            cps.push_back(cp);
    for (char32_t cp = 0x1E900; cp < 0x1E960; ++cp)
        cps.push_back(cp);
    json::Json input = json::Json::array();
    // Code points travel as numbers, so the script builds its characters without relying on the
    // UTF-8 encoder under test.
    for (const char32_t cp : cps)
        input.push_back(static_cast<std::uint32_t>(cp));
    const char* script = R"(
import json, sys, unicodedata
if unicodedata.unidata_version != '14.0.0':
    sys.exit(3)  # the tables hold Unicode 14's case mappings
cps = json.load(open(sys.argv[1]))
import re
word = re.compile(r"\w")
out = [[chr(c).lower(), chr(c).upper(), chr(c).isspace(), (chr(c) + "A" + chr(c)).title(),
        word.match(chr(c)) is not None] for c in cps]
json.dump(out, open(sys.argv[2], 'w'))
)";
    const auto run = korvid::testing::run_python(script, json::dump_compact(input));
    if (!run.available)
        GTEST_SKIP() << "python3 with Unicode 14 data is not available";
    const auto expected = json::parse(run.output);
    ASSERT_TRUE(expected.has_value());
    // The rows are matched to cps by index alone, so the sizes must agree before the loop starts.
    ASSERT_EQ(expected->size(), cps.size());
    for (std::size_t i = 0; i < cps.size(); ++i) {
        const std::string s = u8(cps[i]);
        // A row holds, in order, the lower, upper, white space, title and word results from the
        // script.
        const auto& row = (*expected)[i];
        ASSERT_EQ(lower(s), row[0].get<std::string>())
            << std::hex << static_cast<std::uint32_t>(cps[i]);
        ASSERT_EQ(upper(s), row[1].get<std::string>())
            << std::hex << static_cast<std::uint32_t>(cps[i]);
        ASSERT_EQ(is_space(cps[i]), row[2].get<bool>())
            << std::hex << static_cast<std::uint32_t>(cps[i]);
        // Title case: the code point's title form, and whether it counts as cased for the
        // letter after it.
        ASSERT_EQ(title(s + "A" + s), row[3].get<std::string>())
            << std::hex << static_cast<std::uint32_t>(cps[i]);
        ASSERT_EQ(is_word_char(cps[i]), row[4].get<bool>())
            << std::hex << static_cast<std::uint32_t>(cps[i]);
    }
}

TEST(Quoted, DisplayForm) {
    // The quotes are single by default and double when the text holds only single ones. With both
    // kinds present, single quotes win and the inner ones are escaped.
    EXPECT_EQ(quoted("it's"), "\"it's\"");
    EXPECT_EQ(quoted("say \"hi\" it's"), "'say \"hi\" it\\'s'");
    EXPECT_EQ(quoted("a\\b"), "'a\\\\b'");
    EXPECT_EQ(quoted("a\nb\tc\x01"), "'a\\nb\\tc\\x01'");
    EXPECT_EQ(quoted("caf\xc3\xa9"), "'caf\xc3\xa9'");
    EXPECT_EQ(quoted("\xc2\xa0"), "'\\xa0'");
    EXPECT_EQ(quoted("\xe2\x80\xa8"), "'\\u2028'");
    // An invalid byte appears by its own value and is not replaced by U+FFFD, so the display loses
    // nothing.
    EXPECT_EQ(quoted("\xff"), "'\\xff'");
    // Format characters, private use and separators escape too; other letters print.
    EXPECT_EQ(quoted("a\xd8\x80"), "'a\\u0600'");
    EXPECT_EQ(quoted("\xef\xbf\xb9"), "'\\ufff9'");
    EXPECT_EQ(quoted("\xf3\xa0\x80\x81"), "'\\U000e0001'");
    EXPECT_EQ(quoted("\xf3\xb0\x80\x80"), "'\\U000f0000'");
    EXPECT_EQ(quoted("\xee\x80\x80"), "'\\ue000'");
    EXPECT_EQ(quoted("\xe2\x80\x8b"), "'\\u200b'");
    EXPECT_EQ(quoted("\xe6\x97\xa5\xf0\x9f\x98\x80"), "'\xe6\x97\xa5\xf0\x9f\x98\x80'");
}

} // namespace
} // namespace korvid::text
