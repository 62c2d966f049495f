/*
 * Pins the exact text the JSON reader accepts and the JSON writer produces, along with the helpers
 * that turn parsed values into whole numbers, amounts, ids and saturating sums. Many tests walk a
 * table of inputs and expected literals and print the input of a failing row. Writer tests usually
 * parse their input first, so a change in the reader can fail them too. The last two tests take
 * their expected values from a Python process instead of literals, and are skipped when python3 is
 * absent.
 */
#include "korvid/support/checked.hpp"
#include "korvid/support/errors.hpp"
#include "korvid/support/json/json.hpp"
#include "korvid/support/json/strict.hpp"

#include "../python_oracle.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <optional>
#include <random>

namespace korvid::json {
namespace {

// A failed parse is recorded without stopping the test. The caller gets a null Json instead, so
// the comparison that follows may fail as well, and the message from here names the text that
// caused it.
Json must_parse(std::string_view text) {
    auto value = parse(text);
    EXPECT_TRUE(value.has_value()) << text;
    return value.value_or(Json());
}

// Fields not set here, such as allow_nan, keep the defaults of DumpOptions. An indent of nullopt
// writes a single line, while an indent of 0 still breaks lines, so the two must stay distinct.
DumpOptions options(Separators separators, bool ascii, std::optional<int> indent = {},
                    bool sort = false) {
    DumpOptions o;
    o.separators = separators;
    o.ensure_ascii = ascii;
    o.indent = indent;
    o.sort_keys = sort;
    return o;
}

const auto COMPACT = options(Separators::Compact, true);
const auto DEFAULT = options(Separators::Default, true);

// The expected text is that of the parsed value, not of the input, so spellings are normalised on
// the way: 1e16 comes out as 1e+16, and the integer -0 as 0.
struct DumpCase {
    const char* input; // parsed with parse()
    DumpOptions options;
    const char* expected;
};

// With an indent, a line break takes the place of the blank after a comma, while the blank after a
// colon still depends on the separators. Empty arrays and objects stay closed up even when
// indented. Sorting reaches nested objects and goes by character code, so Z comes before a, and
// the accented letter after b.
TEST(JsonDumps, WritesEachFormWithItsSeparatorsIndentEscapesAndKeyOrder) {
    const char* record = R"({"a": 1, "b": [true, false, null], "c": "x"})";
    const DumpCase cases[] = {
        {record, COMPACT, R"({"a":1,"b":[true,false,null],"c":"x"})"},
        {record, DEFAULT, R"({"a": 1, "b": [true, false, null], "c": "x"})"},
        {record, options(Separators::Default, true, 2),
         "{\n  \"a\": 1,\n  \"b\": [\n    true,\n    false,\n    null\n  ],\n  \"c\": \"x\"\n}"},
        {record, options(Separators::Compact, true, 1),
         "{\n \"a\":1,\n \"b\":[\n  true,\n  false,\n  null\n ],\n \"c\":\"x\"\n}"},
        {R"({"a": [1]})", options(Separators::Default, true, 0), "{\n\"a\": [\n1\n]\n}"},
        {R"({"a": [], "b": {}})", options(Separators::Default, true, 2),
         "{\n  \"a\": [],\n  \"b\": {}\n}"},
        {"[]", options(Separators::Default, true, 4), "[]"},
        {R"({"b": 1, "a": {"d": 1, "c": 2}, "\u00e9": 3, "Z": 4})",
         options(Separators::Default, true, std::nullopt, true),
         R"({"Z": 4, "a": {"c": 2, "d": 1}, "b": 1, "\u00e9": 3})"},
        {R"("\u00e9\ud83d\ude00\n\t\"\\\b\f\r\u0001\u001f\u007f/")", COMPACT,
         R"("\u00e9\ud83d\ude00\n\t\"\\\b\f\r\u0001\u001f\u007f/")"},
        {R"("\u00e9\ud83d\ude00\n\u0001\u2028")", options(Separators::Compact, false),
         "\"\xC3\xA9\xF0\x9F\x98\x80\\n\\u0001\xE2\x80\xA8\""},
        {"[1.0, 1e-05, 1e16, 0.0001, 123456789012345.0, -0.0, NaN, Infinity, -Infinity]", DEFAULT,
         "[1.0, 1e-05, 1e+16, 0.0001, 123456789012345.0, -0.0, NaN, Infinity, -Infinity]"},
        {"[0.1, 1e22, 1.5e300, 5e-324, 2.5, 1e15, 0.00012, 1234567890123456789.0]", COMPACT,
         "[0.1,1e+22,1.5e+300,5e-324,2.5,1000000000000000.0,0.00012,1.2345678901234568e+18]"},
        {"[9223372036854775807, -9223372036854775808, 18446744073709551615, -0]", COMPACT,
         "[9223372036854775807,-9223372036854775808,18446744073709551615,0]"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(dumps(must_parse(c.input), c.options), c.expected) << c.input;
}

TEST(JsonDumps, ShorthandsAndInvalidUtf8) {
    // A list of pairs whose first items are strings builds an object, not an array of arrays.
    const Json value = {{"k", "\xC3\xA9"}, {"n", 2}};
    EXPECT_EQ(dump_compact(value), R"({"k":"\u00e9","n":2})");
    EXPECT_EQ(dump_compact(value, false), "{\"k\":\"\xC3\xA9\",\"n\":2}");
    EXPECT_EQ(dump_default(value), R"({"k": "\u00e9", "n": 2})");
    // Bytes that are not UTF-8 come out as U+FFFD, never as invalid output.
    const Json broken = std::string("a\xFF\xE2\x82z");
    // FF is replaced on its own and the cut-off sequence E2 82 as one unit, so three bad bytes
    // give two U+FFFD, and the z after them survives.
    EXPECT_EQ(dump_compact(broken), R"("a\ufffd\ufffdz")");
    EXPECT_EQ(dump_compact(broken, false), "\"a\xEF\xBF\xBD\xEF\xBF\xBDz\"");
}

// The positional form covers magnitudes from 1e-4 up to, but not including, 1e16, and a whole
// value gets .0 so that it reads back as a float. Doubles just below 1e16 are 2 apart, which makes
// 9999999999999998.0 the last one written that way.
TEST(JsonFormatFloat, ShortestRoundTripText) {
    const std::pair<double, const char*> cases[] = {
        {1.0, "1.0"},
        {-2.0, "-2.0"},
        {0.5, "0.5"},
        {1e-05, "1e-05"},
        {1e-4, "0.0001"},
        {1e16, "1e+16"},
        {9999999999999998.0, "9999999999999998.0"},
        {123456789012345.0, "123456789012345.0"},
        {1.0 / 3.0, "0.3333333333333333"},
        {-0.0, "-0.0"},
        {0.0, "0.0"},
        {1e100, "1e+100"},
        {1.7976931348623157e308, "1.7976931348623157e+308"},
        {5e-324, "5e-324"},
        {std::numeric_limits<double>::quiet_NaN(), "NaN"},
        {std::numeric_limits<double>::infinity(), "Infinity"},
        {-std::numeric_limits<double>::infinity(), "-Infinity"},
    };
    for (const auto& [value, expected] : cases)
        EXPECT_EQ(format_float(value), expected);
}

// A repeated key keeps its first place and takes its last value, so a stays ahead of b but holds
// 3. By default a number outside the range of a double is rounded: 1E400 becomes Infinity and
// 1e-400 becomes 0.0.
TEST(JsonParse, ReadsValuesExactly) {
    const std::pair<const char*, const char*> cases[] = {
        {" \t\r\n{\"a\" : [1, 2.5, \"x\", {}]} \n", R"({"a":[1,2.5,"x",{}]})"},
        {R"("\ud83d\ude00 \u00E9 \/")", R"("\ud83d\ude00 \u00e9 /")"},
        {R"({"a": 1, "b": 2, "a": 3})", R"({"a":3,"b":2})"},
        {"[NaN, Infinity, -Infinity]", "[NaN,Infinity,-Infinity]"},
        {"[1E400, -1e400, 1e-400, -0.0]", "[Infinity,-Infinity,0.0,-0.0]"},
        {"\"\xC3\xA9\xF0\x9F\x98\x80\"", R"("\u00e9\ud83d\ude00")"},
        // A lone surrogate has no UTF-8 form: it reads as U+FFFD.
        {R"(["\ud800x", "\udc00"])", R"(["\ufffdx","\ufffd"])"},
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(dump_compact(must_parse(text)), expected) << text;
}

// Read for a document printed as received, a number no double or 64-bit integer holds keeps
// its text and is written back as it came; every other value is read and written as ever.
// Written for other programs, the output is JSON throughout: NaN and the infinities, which
// have no JSON form, are the JSON strings of their text form.
TEST(JsonParse, NumbersNoReaderHoldsKeepTheirText) {
    // Differs from the options of the second check in the loop in allow_nan alone, so a difference
    // between the two outputs comes from that switch.
    const DumpOptions strict{
        .separators = Separators::Compact, .indent = std::nullopt, .allow_nan = false};
    // What counts is whether the value is lost, not how small it is. 5e-324 is the smallest double
    // and is held; 1e-400 would round to zero, so it keeps its text; 0e-400 really is zero and is
    // written as 0.0. Among integers, 18446744073709551615 is held and 18446744073709551616 keeps
    // its text.
    const std::pair<const char*, const char*> cases[] = {
        {R"({"error": 1.5e400})", R"({"error":1.5e400})"},
        {"[-1.5E+400, 1e-400, -2.5e-999]", "[-1.5E+400,1e-400,-2.5e-999]"},
        {"[1000000000000000000000000000000, -99999999999999999999]",
         "[1000000000000000000000000000000,-99999999999999999999]"},
        {"[18446744073709551616, 18446744073709551615, -9223372036854775809]",
         "[18446744073709551616,18446744073709551615,-9223372036854775809]"},
        // What a double holds, zero written small included, is read and written as ever.
        {"[1E5, 1.50, 0e-400, 0.000e-999, 1e308, 5e-324]", "[100000.0,1.5,0.0,0.0,1e+308,5e-324]"},
        {"[NaN, Infinity, -Infinity]", R"(["NaN","Infinity","-Infinity"])"},
        {R"({"a": {"b": [1e400]}, "a": {"b": [2e400]}})", R"({"a":{"b":[2e400]}})"},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(dumps(parse_or_throw(text, Unheld::KeepText), strict), expected) << text;
        // The row of NaN and infinities is the one whose output depends on allow_nan; the others
        // must match under both settings. The string_view makes the test compare characters, where
        // two plain pointers would compare addresses.
        EXPECT_EQ(dumps(parse_or_throw(text, Unheld::KeepText),
                        {.separators = Separators::Compact, .indent = std::nullopt}),
                  expected == std::string_view(R"(["NaN","Infinity","-Infinity"])")
                      ? "[NaN,Infinity,-Infinity]"
                      : expected)
            << text;
    }
    // A kept number does not answer to is_number, so code that checks the type has to ask
    // number_text as well.
    const Json kept = parse_or_throw("1e400", Unheld::KeepText);
    EXPECT_EQ(number_text(kept), "1e400");
    EXPECT_FALSE(kept.is_number());
    EXPECT_EQ(text_form(kept), "1e400");
    EXPECT_FALSE(is_falsy(kept));
    // The default reading rounds at once and leaves no text to return: 1e400 is already infinity
    // here, and the long integer below is already the double 1e+30.
    EXPECT_EQ(number_text(must_parse("1e400")), std::nullopt);
    EXPECT_EQ(dumps(must_parse("1e400"), strict), "\"Infinity\"");
    EXPECT_EQ(dumps(must_parse("1e400")), "Infinity");
    EXPECT_EQ(dumps(must_parse("1000000000000000000000000000000"), strict), "1e+30");
}

TEST(JsonParse, BigObjectsKeepOrderAndLastDuplicate) {
    // A hundred distinct keys, then three of them again: one from the middle, the last and the
    // first. The repeats must overwrite in place, so the size stays 100.
    std::string text = "{";
    for (int i = 0; i < 100; ++i)
        text += "\"k" + std::to_string(i) + "\": " + std::to_string(i) + ", ";
    text += "\"k5\": \"five\", \"k99\": null, \"k0\": [0]}";
    const Json value = must_parse(text);
    // Fatal, because the lookups below go through a const Json, where a key that is not there has
    // no value to give.
    ASSERT_EQ(value.size(), 100u);
    EXPECT_EQ(value.begin().key(), "k0");
    EXPECT_EQ(value["k0"], Json::array({0}));
    EXPECT_EQ(value["k5"], "five");
    EXPECT_TRUE(value["k99"].is_null());
    // The object keeps its members as a sequence, so back() is the one added last. k99 is still
    // there after being overwritten, although k0 was repeated after it.
    EXPECT_EQ(value.get_ref<const Json::object_t&>().back().first, "k99");
}

// Refusing repeats: a key twice at any depth, in a small object or an indexed big one, is no
// document, and the repeat is named; the same key in two objects is no repeat.
TEST(JsonParse, RefusedRepeatsAreNamed) {
    // The text is closed properly, so the second k7 is the only reason to refuse it.
    std::string big = "{";
    for (int i = 0; i < 40; ++i)
        big += "\"k" + std::to_string(i) + "\": " + std::to_string(i) + ", ";
    big += "\"k7\": 0}";
    // A repeated of nullopt means that no repeat is met before the text ends or breaks; it does
    // not mean that the text is valid.
    struct Case {
        std::string text;
        std::optional<std::string> repeated;
    };
    const std::vector<Case> cases = {
        {R"({"hooks": {"a": []}, "hooks": {}})", "hooks"},
        {R"({"a": {"x": 1, "y": 2, "x": 3}})", "x"},
        {R"([{"a": 1}, {"a": 2}])", std::nullopt},
        {R"({"a": {"a": 1}})", std::nullopt},
        {big, "k7"},
        {R"({"a": 1, "a": 2, )", "a"},           // the repeat comes before the broken end
        {R"({"a": [1,, "a": 2})", std::nullopt}, // broken before any repeat
    };
    for (const Case& c : cases) {
        EXPECT_EQ(repeated_key(c.text), c.repeated) << c.text;
        const auto strict = parse_refusing_repeats(c.text);
        const auto lenient = parse(c.text);
        // With a repeat, the lenient result is left out of the comparison, since it can be a
        // value, as for the hooks row, or nothing, as for the row that breaks off after its second
        // a.
        if (c.repeated) {
            EXPECT_FALSE(strict) << c.text;
        } else {
            // Without a repeat the two readers must agree, and that includes refusing the row with
            // the double comma.
            EXPECT_EQ(strict.has_value(), lenient.has_value()) << c.text;
            if (strict) {
                EXPECT_EQ(*strict, *lenient) << c.text;
            }
        }
    }
}

TEST(JsonParse, KeepsSixtyFourBitIntegersExact) {
    const Json max_signed = must_parse("9223372036854775807");
    // is_number_integer is also true of unsigned storage, so the second half is what shows that
    // the largest signed value is stored as signed.
    EXPECT_TRUE(max_signed.is_number_integer() && !max_signed.is_number_unsigned());
    EXPECT_EQ(max_signed.get<std::int64_t>(), std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(must_parse("-9223372036854775808").get<std::int64_t>(),
              std::numeric_limits<std::int64_t>::min());
    const Json big = must_parse("18446744073709551615");
    EXPECT_TRUE(big.is_number_unsigned());
    EXPECT_EQ(big.get<std::uint64_t>(), std::numeric_limits<std::uint64_t>::max());
    // One step past either end of the integer range falls back to a double, which is where
    // exactness ends. 1.0 stays a float although its value is whole.
    EXPECT_TRUE(must_parse("18446744073709551616").is_number_float());
    EXPECT_TRUE(must_parse("-9223372036854775809").is_number_float());
    EXPECT_TRUE(must_parse("1.0").is_number_float());
}

// Fractions are cut towards zero, so -7.9 gives -7 and not -8. The two modes differ just for
// numbers beyond the signed range, where Absent gives nothing and Saturate gives the nearer end.
// Booleans, null, strings and arrays are absent in both.
TEST(JsonWholeNumber, OutsideNumbersNeverWrap) {
    constexpr auto MAX = std::numeric_limits<std::int64_t>::max();
    constexpr auto MIN = std::numeric_limits<std::int64_t>::min();
    const std::optional<std::int64_t> none;
    struct Case {
        const char* text;                     // parsed with parse()
        std::optional<std::int64_t> absent;   // OutOfRange::Absent
        std::optional<std::int64_t> saturate; // OutOfRange::Saturate
    };
    // The rows around 2^63 guard the bound check on doubles. MAX has no exact double and rounds up
    // to 2^63, so a test of value <= double(MAX) would let 2^63 through to a cast that cannot hold
    // it. -2^63 is exact, so that end is inclusive.
    const Case cases[] = {
        {"12", 12, 12},
        {"-9223372036854775808", MIN, MIN},
        {"9223372036854775807", MAX, MAX},
        {"9223372036854775808", none, MAX}, // unsigned, one past the range
        {"18446744073709551615", none, MAX},
        {"7.9", 7, 7},
        {"-7.9", -7, -7},
        {"-9223372036854775808.0", MIN, MIN}, // -2^63 is exact and in range
        {"9223372036854775808.0", none, MAX}, // 2^63 is not
        {"2e111", none, MAX},
        {"-2e111", none, MIN},
        {"1e999", none, MAX}, // read as infinity
        {"-1e999", none, MIN},
        {"true", none, none},
        {"null", none, none},
        {"\"12\"", none, none},
        {"[1]", none, none},
    };
    for (const auto& c : cases) {
        // A number kept as its text reads as the double it is nearest to.
        for (const Unheld unheld : {Unheld::Nearest, Unheld::KeepText}) {
            const Json value = parse_or_throw(c.text, unheld);
            EXPECT_EQ(whole_number(value), c.absent) << c.text;
            EXPECT_EQ(whole_number(value, OutOfRange::Saturate), c.saturate) << c.text;
        }
    }
    // NaN lies on neither side of the range, so there is no end to saturate to and it is absent in
    // both modes.
    const Json nan = std::nan("");
    EXPECT_EQ(whole_number(nan), none);
    EXPECT_EQ(whole_number(nan, OutOfRange::Saturate), none);
}

// Counts and amounts keep their value only when some count can be it; ids keep the digits
// the service sent, or are absent when a float took their place.
TEST(JsonCountsAndIds, WhatNoCountOrIdCanBeIsAbsent) {
    const std::optional<double> no_amount;
    const std::optional<std::string> no_id;
    // An amount is a finite number not below zero; an id is a string or an integer held exactly.
    // So -5 is an id but no amount, and 2.5 an amount but no id.
    struct Case {
        const char* text; // parsed with parse()
        std::optional<double> amount;
        std::optional<std::string> id;
    };
    // As doubles, 18446744073709551615 and 18446744073709551616 are the same value, 2^64, so their
    // rows expect equal amounts. The first was read as an integer and still has its digits for an
    // id; the second has lost them.
    const Case cases[] = {
        {"12", 12.0, "12"},
        {"0", 0.0, "0"},
        {"-0.0", 0.0, no_id},
        {"2.5", 2.5, no_id},
        {"1e308", 1e308, no_id},
        {"-5", no_amount, "-5"},
        {"-9223372036854775809", no_amount, no_id}, // a float: past the signed range below
        {"9223372036854775808", 9223372036854775808.0, "9223372036854775808"},
        {"18446744073709551615", 18446744073709551615.0, "18446744073709551615"},
        {"18446744073709551616", 18446744073709551616.0, no_id}, // past 64 bits: a float
        {"1e400", no_amount, no_id},                             // read as infinity
        {"-1e400", no_amount, no_id},
        {"NaN", no_amount, no_id},
        {"\"f-7\"", no_amount, "f-7"},
        {"\"12\"", no_amount, "12"},
        {"true", no_amount, no_id},
        {"null", no_amount, no_id},
        {"[1]", no_amount, no_id},
    };
    for (const auto& c : cases) {
        // 1e400 is infinity in one mode and kept text in the other. Both must give the same
        // answer, so a caller need not know how the document was read.
        for (const Unheld unheld : {Unheld::Nearest, Unheld::KeepText}) {
            const Json value = parse_or_throw(c.text, unheld);
            EXPECT_EQ(json::amount(value), c.amount) << c.text;
            EXPECT_EQ(json::id_text(value), c.id) << c.text;
        }
    }
    // -0.0 compares equal to 0.0, so the table cannot see the sign. This check makes sure that the
    // amount is plain zero.
    EXPECT_FALSE(std::signbit(*json::amount(must_parse("-0.0"))));
}

// Both functions stop at the end that the true result would pass, instead of wrapping, and are
// exact otherwise. MIN - MAX lies far below the range and gives MIN, while -1 - MIN is exactly MAX
// and needs no clamping.
TEST(CheckedSums, HeldAtTheEndsOfTheRange) {
    constexpr auto MAX = std::numeric_limits<std::int64_t>::max();
    constexpr auto MIN = std::numeric_limits<std::int64_t>::min();
    struct Case {
        std::int64_t a, b, sum, difference;
    };
    const Case cases[] = {
        {2, 3, 5, -1},       {MAX, 1, MAX, MAX - 1}, {MAX, MAX, MAX, 0}, {MIN, -1, MIN, MIN + 1},
        {MIN, MAX, -1, MIN}, {0, MIN, MIN, MAX}, // 0 - MIN is one past MAX
        {-1, MIN, MIN, MAX},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(checked::add(c.a, c.b), c.sum) << c.a << " + " << c.b;
        EXPECT_EQ(checked::subtract(c.a, c.b), c.difference) << c.a << " - " << c.b;
    }
}

TEST(JsonParse, RefusesWhatIsNotJson) {
    // A named string, because the table holds just a pointer to its characters and they must
    // outlive the loop. The arrays are never closed, so however deep the reader goes, the answer
    // has to be a refusal.
    const std::string deep(2000, '[');
    // NaN is accepted in that exact spelling, so nan and -NaN are refused. Strings must arrive as
    // valid UTF-8: a raw FF byte or a surrogate encoded as ED A0 80 is refused, although the same
    // surrogate written as an escape reads as U+FFFD. A leading byte order mark is refused too.
    const char* cases[] = {"",
                           "   ",
                           "{",
                           "[1,]",
                           "{\"a\":1,}",
                           "01",
                           "1.",
                           ".5",
                           "+1",
                           "'x'",
                           "\"\\x\"",
                           "\"a\nb\"",
                           "nul",
                           "[1] x",
                           "\"\xFF\"",
                           "{a:1}",
                           "tru",
                           "-",
                           "1e",
                           "\"\\u12\"",
                           "\"abc",
                           "[1 2]",
                           "{\"a\" 1}",
                           "nan",
                           "-NaN",
                           "\xEF\xBB\xBF{}",
                           "\"\xED\xA0\x80\"",
                           deep.c_str()};
    for (const char* text : cases)
        EXPECT_FALSE(parse(text).has_value()) << text;
}

TEST(JsonParse, ThrowsDecodeErrorWithPosition) {
    // Positions count characters, not bytes. In the row with the accented letter, the offending 1
    // is at byte 8 but at char 7; its line starts at char 2, which gives column 7 - 2 + 1 = 6.
    struct Case {
        const char* text;
        const char* message;
    } const cases[] = {
        {"", "Expecting value: line 1 column 1 (char 0)"},
        {"[1,]", "Expecting value: line 1 column 4 (char 3)"},
        {"{\"a\":1,}",
         "Expecting property name enclosed in double quotes: line 1 column 8 (char 7)"},
        {"{\n \"\xC3\xA9\" 1}", "Expecting ':' delimiter: line 2 column 6 (char 7)"},
        {"[1] 2", "Extra data: line 1 column 5 (char 4)"},
    };
    for (const auto& c : cases) {
        // A text that parses runs on into ADD_FAILURE. An exception of another type is not caught
        // here and fails the test through GoogleTest.
        try {
            (void)parse_or_throw(c.text);
            ADD_FAILURE() << "no error for " << c.text;
        } catch (const JsonDecodeError& e) {
            EXPECT_STREQ(e.what(), c.message);
            EXPECT_EQ(error_class_name(e), "JSONDecodeError");
        }
    }
    EXPECT_EQ(parse_or_throw("[1]"), Json::array({1}));
}

// The same documents through the reference writer and ours, in every form.
TEST(JsonOracle, DumpsMatchPythonByteForByte) {
    // Python gets one document per line, so unusual characters are spelled as escapes: a raw
    // U+2028 would make splitlines cut its document in two and shift the results after it.
    const std::vector<std::string> documents = {
        R"({"v": 1, "data": {"id": 12, "name": "r\u00e9sum\u00e9", "tags": [], "meta": {}}})",
        R"([1.0, 1e-05, 1e16, 0.0001, 123456789012345.0, -0.0, 2.5e-7, 1e300, 0.1, 100.0])",
        R"([NaN, Infinity, -Infinity, 9223372036854775807, -9223372036854775808])",
        R"("\u0000\u0001\u001f\u007f\u0080\u00ff\u0100\u2028\u2029\ud7ff\ue000\ufffd\ufeff")",
        R"(["\ud800\udc00", "\udbff\udfff", "\ud83d\ude00 emoji", "tab\there", "q\"b\\s/"])",
        R"({"z": [[], [[]], {}], "a": {"y": null, "b": true, "\u00e9": false, "A": "x"}})",
        R"({"b": 1, "a": 2, "B": 3, "\u00e0": 4, "\ud83d\ude00": 5, "": 6})",
        R"([[[[{"deep": [1, [2, [3, {"x": []}]]]}]]]])",
        R"("")",
        "null",
        "true",
        "0",
        "-1.5",
        "[]",
        "{}",
    };
    std::string input;
    for (const auto& doc : documents)
        input += doc + "\n";
    // Takes the input path as its first argument and the output path as its second. The output is
    // one JSON array with an entry per document, each the list of its dumps in the order of forms.
    const char* script = R"(
import json, sys
forms = [dict(separators=(',', ':')), dict(), dict(ensure_ascii=False),
         dict(separators=(',', ':'), ensure_ascii=False, sort_keys=True),
         dict(indent=2), dict(indent=2, separators=(',', ':'), sort_keys=True, ensure_ascii=False),
         dict(indent=0), dict(indent=4, sort_keys=True)]
out = []
for line in open(sys.argv[1], encoding='utf-8').read().splitlines():
    value = json.loads(line)
    out.append([json.dumps(value, **form) for form in forms])
open(sys.argv[2], 'w', encoding='utf-8').write(json.dumps(out))
)";
    const auto run = testing::run_python(script, input);
    if (!run.available)
        GTEST_SKIP() << "python3 is not available";
    // Must name the same layouts in the same order as forms in the script, because results are
    // matched by index. Where the script gives no separators, Python writes a blank after the
    // colon, and one after the comma unless an indent is set.
    const std::vector<DumpOptions> forms = {
        options(Separators::Compact, true),
        options(Separators::Default, true),
        options(Separators::Default, false),
        options(Separators::Compact, false, std::nullopt, true),
        options(Separators::Default, true, 2),
        options(Separators::Compact, false, 2, true),
        options(Separators::Default, true, 0),
        options(Separators::Default, true, 4, true),
    };
    // Python's output is read by the parser under test, so a fault in reading strings can show up
    // here as a writer mismatch. The size check is fatal because the loop indexes expected by
    // document.
    const Json expected = must_parse(run.output);
    ASSERT_EQ(expected.size(), documents.size());
    for (std::size_t d = 0; d < documents.size(); ++d) {
        const Json value = must_parse(documents[d]);
        for (std::size_t f = 0; f < forms.size(); ++f)
            EXPECT_EQ(dumps(value, forms[f]), expected[d][f].get<std::string>())
                << "document " << d << " form " << f;
    }
}

TEST(JsonOracle, FloatsMatchPythonRepr) {
    // The fixed seed keeps a failure repeatable. The listed values sit at the edges: where the
    // positional form gives way to exponents, and the smallest subnormal and smallest normal
    // doubles.
    std::mt19937_64 random(20240611);
    std::vector<double> values = {1e15, 1e16,      1e17,   1e-4,
                                  1e-5, 0.1 + 0.2, 5e-324, 2.2250738585072014e-308};
    for (int i = 0; i < 3000; ++i) {
        // Random bit patterns reach very large, very small and negative values alike. Infinities
        // and NaN are drawn again because Python's repr spells them inf and nan, unlike
        // format_float.
        double value = 0;
        do {
            const std::uint64_t bits = random();
            std::memcpy(&value, &bits, sizeof value);
        } while (!std::isfinite(value));
        // In the second value, the shift by 11 leaves 53 bits, which a double holds exactly.
        // Scaling down by at most 2^79 keeps the result below 2^53, about 9e15, and so under the
        // 1e16 where exponents begin.
        values.push_back(value);
        // Also values of everyday magnitude, where the positional form is used.
        values.push_back(
            std::ldexp(static_cast<double>(random() >> 11), -static_cast<int>(random() % 80)));
    }
    std::string input;
    for (const double v : values) {
        // Hexadecimal form carries the bits exactly, so Python starts from the same double and no
        // decimal rounding can blur the comparison.
        char buf[64];
        std::snprintf(buf, sizeof buf, "%a\n", v);
        input += buf;
    }
    const char* script = R"(
import sys
lines = open(sys.argv[1]).read().split()
open(sys.argv[2], 'w').write('\n'.join(repr(float.fromhex(x)) for x in lines))
)";
    const auto run = testing::run_python(script, input);
    if (!run.available)
        GTEST_SKIP() << "python3 is not available";
    std::vector<std::string> expected;
    std::string line;
    std::istringstream lines(run.output);
    while (std::getline(lines, line))
        expected.push_back(line);
    ASSERT_EQ(expected.size(), values.size());
    for (std::size_t i = 0; i < values.size(); ++i) {
        // Fatal, so that one general fault stops at the first of the 6008 values instead of
        // reporting each.
        ASSERT_EQ(format_float(values[i]), expected[i]) << i;
        // And the text reads back to the same bits.
        const Json back = must_parse(expected[i]);
        ASSERT_EQ(back.get<double>(), values[i]) << expected[i];
    }
}

} // namespace
} // namespace korvid::json
