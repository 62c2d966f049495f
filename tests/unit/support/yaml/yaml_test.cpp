/*
 * Checks the YAML reader and writer in three ways: against tables of text and expected result, by
 * writing a value and reading it back, and against python3's yaml module run on the same input.
 * The sources are shared: LOAD_CASES serves the table test and the reader's comparison with
 * Python, and corpus() serves the round trip and the comparisons of both writer and reader. A row
 * added there therefore has to hold for the reference module as well. Many results are compared as
 * compact JSON, whose text also fixes key order and number form. Tests that need Python skip
 * themselves when it is missing.
 */
#include "korvid/support/errors.hpp"
#include "korvid/support/yaml/yaml.hpp"

#include "../python_oracle.hpp"

#include <gtest/gtest.h>

namespace korvid::yaml {
namespace {

// Gives a refusal as text instead of an exception, so a table row that fails shows the reader's
// message beside the expected JSON. The false passed to dump_compact leaves non-ASCII characters
// as they are, which is how the expected strings hold them.
std::string loaded(std::string_view text) {
    try {
        return json::dump_compact(load(text), false);
    } catch (const YamlError& e) {
        return std::string("error: ") + e.what();
    }
}

// `json` is matched as text, so key order counts. A repeated key keeps its first place and takes
// the last value: {z: 1, a: 2, z: 3} gives z 3, then a 2. Keys merged by << come ahead of the
// mapping's own, even when written after them, and an own key overrides the merged value.
struct LoadCase {
    const char* yaml;
    const char* json;
};

// Plain scalars typed as a YAML 1.1 safe loader types them.
const LoadCase LOAD_CASES[] = {
    {"a: yes\nb: No\nc: ON\nd: off\ne: y\nf: n\ng: True\nh: FALSE\ni: tRUE\nj: Off",
     R"({"a":true,"b":false,"c":true,"d":false,"e":"y","f":"n","g":true,"h":false,"i":"tRUE","j":false})"},
    {"a: ~\nb: null\nc: Null\nd: NULL\ne:\nf: nULL\ng: ''",
     R"({"a":null,"b":null,"c":null,"d":null,"e":null,"f":"nULL","g":""})"},
    {"a: 1_000\nb: -0\nc: 017\nd: 0x_1F\ne: 0b101\nf: 1:30\ng: +12\nh: 09\ni: 0o17\nj: -1:00:01\n"
     "k: -9223372036854775808\nl: 18446744073709551615\nm: 0_\nn: 0xFF",
     R"({"a":1000,"b":0,"c":15,"d":31,"e":5,"f":90,"g":12,"h":"09","i":"0o17","j":-3601,)"
     R"("k":-9223372036854775808,"l":18446744073709551615,"m":0,"n":255})"},
    {"a: 1.5\nb: 1e3\nc: 1.0e5\nd: 1.0e+5\ne: .inf\nf: -.Inf\ng: .NaN\nh: 190:20:30.15\n"
     "i: 1_0.5\nj: 0.\nk: .5\nl: ._5\nm: +.INF\nn: .5E-3\no: 6.8523015e+5\np: -.5\nq: .Nan",
     R"({"a":1.5,"b":"1e3","c":"1.0e5","d":100000.0,"e":Infinity,"f":-Infinity,"g":NaN,)"
     R"("h":685230.15,"i":10.5,"j":0.0,"k":0.5,"l":"._5","m":Infinity,"n":0.0005,)"
     R"("o":685230.15,"p":"-.5","q":".Nan"})"},
    {"a: 2001-12-14\nb: 2001-12-14t21:59:43.10-05:00\nc: 2001-12-14 21:59:43.10\nd: 2001-1-1",
     R"({"a":"2001-12-14","b":"2001-12-14t21:59:43.10-05:00","c":"2001-12-14 21:59:43.10","d":"2001-1-1"})"},
    {"a: 'yes'\nb: \"1\"\nc: '~'\nd: |\n  line\n  two\ne: >-\n  folded\n  text\nf: \"\\u00e9\\n\"",
     "{\"a\":\"yes\",\"b\":\"1\",\"c\":\"~\",\"d\":\"line\\ntwo\\n\",\"e\":\"folded text\","
     "\"f\":\"\xC3\xA9\\n\"}"},
    {"a: !!str 1\nb: !!int '12'\nc: !!float '1'\nd: !!bool yes\ne: !!null ''\nf: !!str\n"
     "g: !!timestamp 2001-12-14\nh: !!str yes\ni: !!seq [1]\nj: !!map {k: v}",
     R"({"a":"1","b":12,"c":1.0,"d":true,"e":null,"f":"","g":"2001-12-14","h":"yes","i":[1],"j":{"k":"v"}})"},
    {"2: a\ntrue: b\n~: c\n1.5: d\n'x': e\n0x10: f\nno: g\n=: h",
     R"({"2":"a","true":"b","null":"c","1.5":"d","x":"e","16":"f","false":"g","=":"h"})"},
    {"base: &b {x: 1, y: 2}\nother:\n  <<: *b\n  y: 3\n  z: 4",
     R"({"base":{"x":1,"y":2},"other":{"x":1,"y":3,"z":4}})"},
    {"a: &a {x: 1}\nb: &b {x: 2, y: 2}\nc:\n  w: 0\n  <<: [*a, *b]",
     R"({"a":{"x":1},"b":{"x":2,"y":2},"c":{"x":1,"y":2,"w":0}})"},
    {"{z: 1, a: 2, z: 3, m: [x, {k: v}]}", R"({"z":3,"a":2,"m":["x",{"k":"v"}]})"},
    {"- a\n- - b\n  - c\n- k: v\n  l: [w]", R"(["a",["b","c"],{"k":"v","l":["w"]}])"},
    {"s: plain text:with colon\nt: 'it''s'\nu: a #not a comment? no, a comment\nv: \xC3\xA9",
     "{\"s\":\"plain text:with colon\",\"t\":\"it's\",\"u\":\"a\",\"v\":\"\xC3\xA9\"}"},
    {"a: \"x\\N\\_\\L\\x41\\u00e9\\t\"", "{\"a\":\"x\xC2\x85\xC2\xA0\xE2\x80\xA8"
                                         "A\xC3\xA9\\t\"}"},
    {"42", "42"},
    {"hello", R"("hello")"},
    {"", "null"},
    {"# nothing but a comment\n", "null"},
    {"---\n...\n", "null"},
};

// Scalars over several lines, in every style, and streams with several documents.
const char* const MULTILINE_CASES[] = {
    "a: plain\n  continued\n\n  after a blank\nb: 1",
    "- plain\n  continued # a comment\n- x: y\n    z",
    "a: 'single\n\n   quoted  \n  end'",
    "a: \"double \\\n  escaped break\\n\n\n  x\"",
    "a: |\n  keep\n\n   more\n\n\nb: x",
    "a: |-\n  strip\n\n",
    "a: |+\n  keep all\n\n\nb: 1",
    "a: >\n  folded\n  line\n\n   indented\n  back\n",
    "a: >2\n    lead\n  x\n",
    "a: |\n\n\n  after blanks\n",
    "- >-\n  one\n  two\n- |\n  x\n  \ttab",
    "k: '\n\n  '\n",
    "k: \"\\\n  \"\n",
    "a:\n  - b: |\n      deep\n    c: >\n      folded\n",
};

// Some numbers worked out: 017 is octal, 8 + 7 = 15; 1:30 is base sixty, 60 + 30 = 90;
// 190:20:30.15 is 190*3600 + 20*60 + 30.15 = 685230.15. A near miss stays text: 09 is not octal,
// 1e3 has no point, 1.0e5 has no sign in its exponent.
TEST(YamlLoad, SafeLoadScalarTyping) {
    for (const auto& c : LOAD_CASES)
        EXPECT_EQ(loaded(c.yaml), c.json) << c.yaml;
}

// Past 64 bits an integer becomes the double nearest to its exact value, whatever its base.
TEST(YamlLoad, BeyondSixtyFourBitsBecomesTheNearestFloat) {
    // The row ending in 0801 tests the rounding: above 2^64 doubles are 4096 apart, and 0x801 is
    // 2049, one more than half of that, so the value goes up to 2^64 + 4096. Cutting off the low
    // digits would give 2^64 instead. The 1 with 400 zeros is past the largest double and becomes
    // Infinity.
    const std::pair<std::string, std::string> cases[] = {
        {"99999999999999999999", "1e+20"},
        {"-9223372036854775809", "-9.223372036854776e+18"},
        {"-0x1_0000_0000_0000_0000", "-1.8446744073709552e+19"},
        {"0x1_0000_0000_0000_0801", "1.8446744073709556e+19"},
        {"-0b1" + std::string(63, '0') + std::string(12, '1'), "-3.777893186295716e+22"},
        {"02000000000000000000001", "1.8446744073709552e+19"},
        {"100000000000000000000:59", "6e+21"},
        {"1" + std::string(400, '0'), "Infinity"},
        {"-0x" + std::string(300, 'f'), "-Infinity"},
        // Within 64 bits every value stays exact.
        {"-9223372036854775808", "-9223372036854775808"},
        {"18446744073709551615", "18446744073709551615"},
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(loaded(text), expected) << text;
}

TEST(YamlLoad, RefusesMalformedDocuments) {
    const char* cases[] = {
        "a: [1, 2",
        "a: b: c",
        "a: =",
        "a: !foo x",
        "? [1]\n: a",
        "? {a: 1}\n: b",
        "&a [*a]",
        "&m {<<: *m}",
        "a: 1\n---\nb: 2",
        "a: !!int abc",
        "a: !!float x",
        "a: !!bool maybe",
        "x: <<",
        "<<: 1",
        "<<: [1]",
        "a: !!python/object:os.system x",
        "a: *nowhere",
        "\"unterminated",
        "a:\n\t- tab",
        // A quoted scalar left open at a line end does not swallow the lines after it.
        "a: 'open\nb: 2",
        "a: \"open\nb: 2\n",
        "- 'x\n- y\n",
        // Anchors are unique in a document, and an alias never points into itself.
        "a: &x 1\nb: &x 2",
        "&a x: &a 1",
        "&m {a: *m}",
        // Fuzzed front matter that once never returned.
        ",\n:",
        "---,\n:\n---\n",
        "a: !!timestamp 2001-12-14x",
        "\xff: bad byte",
        "a: \x01",
    };
    for (const char* text : cases) {
        EXPECT_THROW((void)load(text), YamlError) << text;
        EXPECT_TRUE(load_or_null(text).is_null()) << text;
    }
    // The fuzzed front matter, split as the readers of headers split it.
    const auto split = split_frontmatter("---,\n:\n---\nbody\n");
    // The header starts right after the opening three dashes, so the reader gets ",\n:\n", the
    // same shape as the fuzzed rows above.
    ASSERT_TRUE(split);
    EXPECT_THROW((void)load(split->header), YamlError);
    try {
        (void)load("a: [1");
    } catch (const YamlError& e) {
        EXPECT_EQ(error_class_name(e), "YAMLError");
    }
}

// Each level a list of `fanout` aliases of the level below; level 0 holds `leaves` copies of
// `leaf`.
std::string alias_bomb(const std::string& leaf, int leaves, int fanout, int levels) {
    // The expanded count grows as leaves * fanout^levels while the text grows with leaves + fanout
    // * levels: level 1 is written as `l1: &l1 [*l0, *l0, ...]`, and each later line names the
    // level below it.
    std::string text = "l0: &l0 [";
    for (int i = 0; i < leaves; ++i)
        text += (i == 0 ? "" : ", ") + leaf;
    text += "]\n";
    for (int level = 1; level <= levels; ++level) {
        const std::string below = "*l" + std::to_string(level - 1);
        text += "l" + std::to_string(level) + ": &l" + std::to_string(level) + " [";
        for (int i = 0; i < fanout; ++i)
            text += (i == 0 ? "" : ", ") + below;
        text += "]\n";
    }
    return text;
}

TEST(YamlLoad, RefusesAliasesThatExpandPastTheBudget) {
    const std::string kib(1024, 'x');
    // Many small nodes; few big leaves (9.5 KB of text standing for a terabyte); anchors
    // nested in anchors, each keeping its own copy of one big scalar.
    std::string nested = "a: ";
    // Opens 200 lists, each anchored and each holding all that follow. The 200 KiB scalar inside
    // then belongs to 200 anchored values, about 39 MiB if each keeps a copy, from a text of
    // little more than 200 KiB.
    for (int i = 0; i < 200; ++i)
        nested += "&n" + std::to_string(i) + " [";
    nested += std::string(200 * 1024, 'y') + std::string(200, ']') + "\n";
    // The first stands for 10 * 8^9 leaves, about 1.3 billion; the second for 9 * 9^9, about 3.5
    // billion, of 1 KiB each. An expansion has to be refused before it is carried out, as no test
    // could hold the result.
    const std::string bombs[] = {alias_bomb("x", 10, 8, 9), alias_bomb(kib, 9, 9, 9), nested};
    EXPECT_GT(bombs[1].size(), 9000U);
    EXPECT_LT(bombs[1].size(), 10000U);
    for (const auto& bomb : bombs) {
        try {
            (void)load(bomb);
            ADD_FAILURE() << "accepted a bomb of " << bomb.size() << " bytes";
        } catch (const YamlError& e) {
            // The message has to name the aliases, so a bomb refused for some other reason, such
            // as its depth, does not count as a pass.
            EXPECT_NE(std::string(e.what()).find("aliases expand"), std::string::npos) << e.what();
        }
    }
    // Within the budget aliases expand as written.
    const auto small = load(alias_bomb("x", 2, 3, 2));
    EXPECT_EQ(json::dump_compact(small["l2"]), R"([[["x","x"],["x","x"],["x","x"]],)"
                                               R"([["x","x"],["x","x"],["x","x"]],)"
                                               R"([["x","x"],["x","x"],["x","x"]]])");
}

TEST(YamlLoad, RefusesNestingPastTheDepthLimit) {
    const auto nested = [](std::size_t depth) {
        return std::string(depth, '[') + std::string(depth, ']');
    };
    EXPECT_NO_THROW((void)load(nested(MAX_DEPTH)));
    EXPECT_THROW((void)load(nested(MAX_DEPTH + 1)), YamlError);
    // At a depth like this the reader must give a YamlError and not run out of stack on the way
    // down.
    EXPECT_THROW((void)load(nested(100'000)), YamlError);
    // An alias puts a copy of its value where it stands, and the copy counts its depth from
    // there: the root mapping, `outer` lists, then the anchored `inner` lists.
    const auto aliased = [&](std::size_t outer, std::size_t inner) {
        return "a: &a " + nested(inner) + "\nb: " + std::string(outer, '[') + "*a" +
               std::string(outer, ']');
    };
    // 1 root + 500 + 499 is 1000 levels and is accepted; the next two make 1001 and are refused,
    // although neither text nests more than 1000 levels itself. The numbers are written out, so
    // they have to change with MAX_DEPTH.
    EXPECT_NO_THROW((void)load(aliased(500, 499)));
    EXPECT_THROW((void)load(aliased(500, 500)), YamlError);
    EXPECT_THROW((void)load(aliased(999, 1)), YamlError);
    // Anchors that each nest the one before: 30 KB of text once stood for 15,000 levels.
    std::string chain;
    // Each line nests 991 levels with the mapping, which is allowed alone; a1 is the first to go
    // over, as its alias adds the 990 lists of a0.
    for (int i = 0; i < 15; ++i)
        chain += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " " +
                 std::string(990, '[') + (i == 0 ? "x" : "*a" + std::to_string(i - 1)) +
                 std::string(990, ']') + "\n";
    EXPECT_THROW((void)load(chain), YamlError);
    LoadOptions outline;
    // The outline keeps one level of the result, yet the depth below it still counts and the chain
    // is refused.
    outline.compose_depth = 1;
    EXPECT_THROW((void)load(chain, outline), YamlError);
}

// An outline read keeps the first levels and the kind of what lies below them, and refuses
// every document that load() refuses.
TEST(YamlLoad, ComposeDepthKeepsTheOutline) {
    const auto outline = [](std::string_view text, std::size_t depth) {
        LoadOptions options;
        options.compose_depth = depth;
        try {
            return json::dump_compact(load(text, options), false);
        } catch (const YamlError& e) {
            return std::string("error: ") + e.what();
        }
    };
    // At depth 2 the root and its children are kept. What lies inside the children shows only its
    // kind: a mapping as {}, a list as [], a scalar as null. Anchored values and the sources of a
    // merge at a kept level are built whole, as an alias or the merged mapping needs them. For a
    // repeated key the last value decides the kind, so {a: {}, a: 1} gives null.
    const LoadCase cases[] = {
        {"a: {b: {c: 1}, d: [1, 2], e: 3, 7: x}", R"({"a":{"b":{},"d":[],"e":null,"7":null}})"},
        {"- [1, [2]]\n- x", R"([[null,[]],"x"])"},
        // An anchored value is built whole, so an alias higher up sees all of it.
        {"deep: {x: {y: &e {p: {q: 1}, r: 2}}}\nhere: *e",
         R"({"deep":{"x":{}},"here":{"p":{"q":1},"r":2}})"},
        {"top: {<<: {a: {b: 1}}, c: {d: 2}, e: &s 3}", R"({"top":{"a":{"b":1},"c":{},"e":3}})"},
        {"m: {n: {<<: {a: {b: 1}}, c: 2}}", R"({"m":{"n":{}}})"},
        {"k: {a: {}, a: 1}", R"({"k":{"a":null}})"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(outline(c.yaml, 2), c.json) << c.yaml;
    // Whatever load() refuses, however deep, an outline read refuses as well.
    for (const char* bad :
         {"a: {b: {c: !!int x}}", "a: {b: {c: {<<: [1]}}}", "a: {b: {c: *nowhere}}",
          "a: {b: {c: [unclosed}}", "a: {b: {c: &x 1, d: &x 2}}", "a: {b: {? [k] : v}}",
          "a: {b: {c: =}}", "a: {b: [<<]}", "a: {b: {c: !!float one}}", "a: {b: 0x_}",
          "a: [0x____]"}) {
        // rfind with position 0 matches only at the start, so this asks whether the result begins
        // with "error: ". The full load is checked too, which keeps a text that is in fact valid
        // out of the list.
        EXPECT_EQ(outline(bad, 1).rfind("error: ", 0), 0u) << bad;
        EXPECT_EQ(loaded(bad).rfind("error: ", 0), 0u) << bad;
    }
    EXPECT_EQ(outline("a: {b: {c: 1}}", SIZE_MAX), loaded("a: {b: {c: 1}}"));
}

// The form in which a common writer puts a string holding one line feed, and its relatives.
TEST(YamlLoad, QuotedScalarsMadeOfLineBreaks) {
    // Inside quotes a run of line breaks is folded: a single break becomes a space, and n breaks
    // become n - 1 line feeds. So two breaks give "\n" and three give "\n\n"; the spaces before
    // the closing quote are indentation and are dropped.
    const LoadCase cases[] = {
        {"k: '\n\n  '\n", R"({"k":"\n"})"},   {"k: '\n\n\n  '\n", R"({"k":"\n\n"})"},
        {"k: \"\n\n  \"\n", R"({"k":"\n"})"}, {"k: 'a\n\n  '\n", R"({"k":"a\n"})"},
        {"k: '\n  '\n", R"({"k":" "})"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(loaded(c.yaml), c.json) << c.yaml;
}

TEST(YamlTimestamps, KindOfAPlainScalar) {
    // A plain date needs two digits for month and day, while one followed by a time may have one:
    // 2001-1-1 is text, 2001-1-1 1:02:03 +5 a datetime. A time without seconds does not count.
    const std::pair<const char*, std::optional<TimestampKind>> cases[] = {
        {"2001-12-14", TimestampKind::date},
        {"2001-12-14t21:59:43.10-05:00", TimestampKind::datetime},
        {"2001-12-14 21:59:43.10", TimestampKind::datetime},
        {"2001-12-14T21:59:43Z", TimestampKind::datetime},
        {"2001-1-1 1:02:03 +5", TimestampKind::datetime},
        {"2001-1-1", std::nullopt},
        {"2001-12-14x", std::nullopt},
        {"2001-12-14T21:59", std::nullopt},
        {"12-14-2001", std::nullopt},
        {"text", std::nullopt},
    };
    for (const auto& [text, kind] : cases)
        EXPECT_EQ(timestamp_kind(text), kind) << text;
    EXPECT_EQ(kind_word(TimestampKind::date), "date");
    EXPECT_EQ(kind_word(TimestampKind::datetime), "datetime");
}

// Unquoted dates and date-times reach the caller's conversion with their kind; quoted ones,
// keys and other text do not.
TEST(YamlTimestamps, ConversionSeesEveryUnquotedTimestamp) {
    LoadOptions options;
    // Wraps the text in an object keyed by its kind, so the expected JSON shows which values went
    // through the conversion and which were left alone.
    options.timestamp = [](std::string_view text, TimestampKind kind) {
        return Json{{std::string(kind_word(kind)), std::string(text)}};
    };
    const auto value = load("a: 2001-12-14\n"
                            "b: '2001-12-14'\n"
                            "c: !!timestamp 2001-1-1\n"
                            "d: [2001-12-14 21:59:43.10]\n"
                            "2001-12-14: key\n"
                            "e: &t 2002-01-01T00:00:00Z\n"
                            "f: *t\n"
                            "g: 2001-1-1\n",
                            options);
    // c and g hold the same text: the explicit tag makes c a date, while plain 2001-1-1 stays
    // text. f, an alias of e, carries the converted value.
    EXPECT_EQ(json::dump_compact(value),
              R"({"a":{"date":"2001-12-14"},"b":"2001-12-14","c":{"date":"2001-1-1"},)"
              R"("d":[{"datetime":"2001-12-14 21:59:43.10"}],"2001-12-14":"key",)"
              R"("e":{"datetime":"2002-01-01T00:00:00Z"},"f":{"datetime":"2002-01-01T00:00:00Z"},)"
              R"("g":"2001-1-1"})");
    // A document that is one timestamp: the conversion tells it from text.
    std::optional<TimestampKind> seen;
    LoadOptions spy;
    spy.timestamp = [&seen](std::string_view text, TimestampKind kind) {
        seen = kind;
        return Json(text);
    };
    EXPECT_EQ(load("2001-12-14\n", spy), Json("2001-12-14"));
    EXPECT_EQ(seen, TimestampKind::date);
    // Without a conversion they stay text, and the conversion may refuse a value.
    EXPECT_EQ(load("a: 2001-12-14"), (Json{{"a", "2001-12-14"}}));
    LoadOptions strict;
    strict.timestamp = [](std::string_view text, TimestampKind) -> Json {
        throw YamlError("bad date " + std::string(text));
    };
    EXPECT_THROW((void)load("a: 2001-13-45", strict), YamlError);
}

TEST(YamlLoadAll, ReadsEveryDocumentOfAStream) {
    // An empty stream holds no documents and gives [], where load gives null for the same text. A
    // bare `---` does start a document, and its value is null. Anchors start afresh with each
    // document, so both lists may be called &a.
    const std::pair<const char*, const char*> cases[] = {
        {"", "[]"},
        {"# only a comment\n", "[]"},
        {"a: 1\n", R"([{"a":1}])"},
        {"a: 1\n---\nb: 2\n", R"([{"a":1},{"b":2}])"},
        {"--- 1\n--- [x]\n...\n--- \n", R"([1,["x"],null])"},
        {"---\n...\n---\n...\n", "[null,null]"},
        {"--- &a [1]\n--- &a [2]\n", "[[1],[2]]"},
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(json::dump_compact(Json(load_all(text))), expected) << text;
    // An error in any document fails the stream; an alias never reaches another document.
    for (const char* text : {"a: 1\n--- [x\n", "--- &a 1\n--- *a\n", "a: 1\n---\nb: !!int x\n"})
        EXPECT_THROW((void)load_all(text), YamlError) << text;
    EXPECT_THROW((void)load("a: 1\n---\nb: 2\n"), YamlError);
}

// Values the writer must quote, fold or escape to read back the same.
const std::vector<std::string> TRICKY_STRINGS = {
    "",
    " ",
    "yes",
    "No",
    "on",
    "OFF",
    "y",
    "n",
    "null",
    "Null",
    "~",
    "1",
    "-1",
    "1.5",
    "1e3",
    "1.0e+3",
    "0x1F",
    "0o17",
    "017",
    "09",
    "1:30",
    "1_000",
    ".inf",
    "-.inf",
    ".nan",
    ".5",
    "2001-12-14",
    "2001-12-14 21:59:43",
    "=",
    "<<",
    "-",
    "- x",
    "-x",
    "?",
    "? x",
    "?x",
    ":",
    ": x",
    "a:b",
    "a: b",
    "a:",
    "a #b",
    "a#b",
    "#a",
    "&a",
    "*a",
    "!a",
    "|a",
    ">a",
    "'a",
    "\"a",
    "%a",
    "@a",
    "`a",
    ",a",
    "a,b",
    "[a]",
    "{a}",
    "a]",
    "---",
    "--- a",
    "...",
    "a ",
    " a",
    "a\nb",
    "a\n",
    "\na",
    "a\n\nb",
    "a \nb",
    "a\n b",
    "\t",
    "a\tb",
    "\x01",
    "\x7f",
    "\xC3\xA9",
    "\xF0\x9F\x98\x80",
    "\xEF\xBB\xBF",
    "a\xC2\xA0"
    "b",
    "it's",
    "say \"hi\"",
    "back\\slash",
    "a\rb",
    "trailing\\",
    std::string(120, 'x'),
    std::string(122, 'k'),
    std::string(123, 'k'),
    "The quick brown fox jumps over the lazy dog and keeps running well past the eighty "
    "column limit of the writer, which folds it.",
    "*starts with an indicator and is long enough to be folded by the single quoted writer "
    "at eighty columns",
    "\x01 control first and then a long run of words so that the double quoted writer has to "
    "fold it at the width limit",
    "line one\nline two is long enough to go past the eighty column limit of the writer, "
    "yes indeed\n  indented third\n",
};

// Puts each string in four places, alone, as a value, as a key and in a list, since quoting and
// folding depend on where a scalar stands. The JSON documents after them add nesting, empty
// containers, number forms and long keys.
json::Json corpus() {
    using json::Json;
    Json values = Json::array();
    for (const auto& s : TRICKY_STRINGS) {
        values.push_back(s);
        values.push_back(Json{{"key", s}});
        values.push_back(Json{{s, "value"}});
        values.push_back(Json::array({s}));
    }
    const char* documents[] = {
        R"({"a": 1, "b": [1, 2], "c": {"d": null, "e": {"f": [true, false]}}, "g": [], "h": {}})",
        R"([[1, 2], [[3]], [], {}, [{"a": 1, "b": [2, {"c": 3}]}], {"x": [[]]}])",
        R"({"n": [0, -5, 9223372036854775807, 1.0, -0.0, 1e16, 1e-05, 0.1, 2.5e-300, NaN, Infinity, -Infinity]})",
        R"({"commit": "0123abc", "summary": "Fix: the parser's handling of \"quotes\"", "files": ["a.py", "b/c.py"], "meta": {"agent": "claude-code", "tokens": 1234, "ratio": 0.25}})",
        R"({"z": 1, "a": {"y": 2, "b": 3}, "m": [{"q": 1, "c": 2}]})",
        R"({"xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx": 1})",
        R"({"xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx": [1, {"a": []}]})",
        R"({"outer": {"list": [{"inner": "it's a long value that goes past the eighty column limit for sure, really"}]}})",
        "null",
        "true",
        "12",
        "1.5",
        "[]",
        "{}",
    };
    for (const char* doc : documents)
        values.push_back(*json::parse(doc));
    return values;
}

// The reference writer and ours, byte for byte, in the forms the system uses.
TEST(YamlOracle, DumpMatchesPythonSafeDump) {
    const json::Json values = corpus();
    // One value per line: compact JSON writes a line feed inside a string as an escape, so the
    // script can split the input at line ends.
    std::string input;
    for (const auto& v : values)
        input += json::dump_compact(v) + "\n";
    // For each value the script writes three forms, in the order the loop below reads them: keys
    // as given, keys sorted, and an indent of 4. It leaves with code 3 when the module is missing.
    const char* script = R"(
import json, sys
try:
    import yaml
except ImportError:
    sys.exit(3)
out = []
for line in open(sys.argv[1], encoding='utf-8').read().splitlines():
    v = json.loads(line)
    out.append([yaml.safe_dump(v, allow_unicode=True, sort_keys=False),
                yaml.safe_dump(v, allow_unicode=True, sort_keys=True),
                yaml.safe_dump(v, allow_unicode=True, sort_keys=False, indent=4)])
open(sys.argv[2], 'w', encoding='utf-8').write(json.dumps(out))
)";
    const auto run = korvid::testing::run_python(script, input);
    if (!run.available)
        GTEST_SKIP() << "python3 with the yaml module is not available";
    const auto expected = json::parse(run.output);
    ASSERT_TRUE(expected.has_value());
    ASSERT_EQ(expected->size(), values.size());
    DumpOptions sorted;
    sorted.sort_keys = true;
    DumpOptions wide;
    wide.indent = 4;
    for (std::size_t i = 0; i < values.size(); ++i) {
        const auto& v = values[i];
        EXPECT_EQ(dump(v), (*expected)[i][0].get<std::string>()) << json::dump_compact(v);
        EXPECT_EQ(dump(v, sorted), (*expected)[i][1].get<std::string>()) << json::dump_compact(v);
        EXPECT_EQ(dump(v, wide), (*expected)[i][2].get<std::string>()) << json::dump_compact(v);
    }
}

TEST(YamlRoundTrip, DumpThenLoadGivesTheSameValue) {
    for (const auto& v : corpus()) {
        const std::string text = dump(v);
        // Compared as text because NaN, which the corpus holds, is not equal to itself; the text
        // also tells 1 from 1.0 and shows a change in key order.
        EXPECT_EQ(json::dump_compact(load(text)), json::dump_compact(v)) << text;
    }
}

TEST(YamlDump, BlockLayout) {
    const auto value = *json::parse(
        R"({"name": "korvid", "tags": ["a", "b"], "nested": {"list": [{"k": 1, "j": [2]}], "none": null},)"
        R"( "empty": [], "map": {}, "text": "yes", "multi": "one\ntwo", "u": "\u00e9\ud83d\ude00"})");
    // `yes` is quoted because it would be read as true. The line feed in `multi` is written as a
    // blank line inside the quotes, as a single break would be read as a space.
    EXPECT_EQ(dump(value), "name: korvid\n"
                           "tags:\n"
                           "- a\n"
                           "- b\n"
                           "nested:\n"
                           "  list:\n"
                           "  - k: 1\n"
                           "    j:\n"
                           "    - 2\n"
                           "  none: null\n"
                           "empty: []\n"
                           "map: {}\n"
                           "text: 'yes'\n"
                           "multi: 'one\n"
                           "\n"
                           "  two'\n"
                           "u: \xC3\xA9\xF0\x9F\x98\x80\n");
    // A plain scalar that is a whole document is followed by the `...` end marker. 1e16 gets a
    // point and a signed exponent, because the reader takes an exponent form without them as text.
    EXPECT_EQ(dump(json::Json("plain")), "plain\n...\n");
    EXPECT_EQ(dump(json::Json(1e16)), "1.0e+16\n...\n");
    EXPECT_EQ(dump(json::Json(nullptr)), "null\n...\n");
}

// Where the reference writer's single-quoted form is one that some readers misread, the
// string is double-quoted instead, and reads back the same.
TEST(YamlDump, DoubleQuotesWhatTheReaderWouldMisread) {
    // \L, \P and \x85 are the escapes of U+2028, U+2029 and U+0085, which YAML 1.1 counts as line
    // breaks and would fold inside single quotes.
    const std::pair<std::string, std::string> cases[] = {
        {"a\n\n", "\"a\\n\\n\"\n"},
        {"\n", "\"\\n\"\n"},
        {"a\nb\n\n\n", "\"a\\nb\\n\\n\\n\"\n"},
        {"line\xE2\x80\xA8sep", "\"line\\Lsep\"\n"},
        {"\xC2\x85", "\"\\x85\"\n"},
        {"p\xE2\x80\xA9", "\"p\\P\"\n"},
    };
    for (const auto& [value, expected] : cases) {
        EXPECT_EQ(dump(json::Json(value)), expected);
        EXPECT_EQ(load(dump(json::Json(value))), json::Json(value));
        const json::Json keyed = {{"k", value}};
        EXPECT_EQ(load(dump(keyed)), keyed);
    }
}

TEST(FrontMatterSplit, ClosesOnlyAtADelimiterLine) {
    // `header` begins right after the opening dashes, so it keeps the rest of that line: a line
    // feed, or " \n" when a space follows. `rest` begins after the closing line.
    struct Case {
        std::string_view document;
        bool found;
        std::string_view header;
        std::string_view rest;
    };
    // The closing line must be just three dashes, with a carriage return allowed before its line
    // feed; the end of the text may stand in for the line feed. A space after the dashes is
    // accepted on the opening line but not on the closing one.
    const Case cases[] = {
        {"---\nname: a\n---\nbody\n", true, "\nname: a\n", "body\n"},
        {"---\ndescription: a --- b\n---\nbody", true, "\ndescription: a --- b\n", "body"},
        {"---\nname: a\r\n---\r\nbody", true, "\nname: a\r\n", "body"},
        {"---\n---", true, "\n", ""},
        {"--- \nname: a\n---\n", true, " \nname: a\n", ""},
        {"---\nname: a\n--- \nbody", false, "", ""},
        {"---\nname: a\n----\nbody", false, "", ""},
        {"---", false, "", ""},
        {"body\n---\nx\n---\n", false, "", ""},
        {" ---\nname: a\n---\n", false, "", ""},
    };
    for (const auto& c : cases) {
        const auto split = split_frontmatter(c.document);
        ASSERT_EQ(split.has_value(), c.found) << c.document;
        if (split) {
            EXPECT_EQ(split->header, c.header) << c.document;
            EXPECT_EQ(split->rest, c.rest) << c.document;
        }
    }
}

// What the reference loader gives for each text, as compact JSON (timestamps kept as text);
// `call` reads the text `t`. Absent when python3 or its yaml module is missing.
std::optional<std::vector<std::string>> reference_loads(const std::vector<std::string>& texts,
                                                        const std::string& call) {
    // `call` is pasted into json.dumps(...) as Python source. The loader subclass gives timestamps
    // back as text, as load does when no conversion is set, and the dump settings match the
    // compact, unescaped JSON of `loaded`.
    const std::string script = R"(
import json, sys
try:
    import yaml
except ImportError:
    sys.exit(3)
class Loader(yaml.SafeLoader):
    pass
Loader.add_constructor('tag:yaml.org,2002:timestamp', lambda l, n: l.construct_scalar(n))
out = [json.dumps()" + call + R"(, ensure_ascii=False, separators=(',', ':'))
       for t in json.load(open(sys.argv[1], encoding='utf-8'))]
open(sys.argv[2], 'w', encoding='utf-8').write(json.dumps(out))
)";
    const auto run = korvid::testing::run_python(script, json::dump_compact(Json(texts)));
    if (!run.available)
        return std::nullopt;
    const auto expected = json::parse(run.output);
    // A missing module is told apart from a bad answer: nullopt makes the caller skip, whereas
    // this adds a failure and returns as many empty strings as there are texts, so the caller's
    // indexing stays in range.
    if (!expected || expected->size() != texts.size()) {
        ADD_FAILURE() << "the reference loader gave no answer for every text";
        return std::vector<std::string>(texts.size());
    }
    return expected->get<std::vector<std::string>>();
}

// Everything the reader accepts reads the same as in the reference loader.
TEST(YamlOracle, LoadMatchesPythonSafeLoad) {
    std::vector<std::string> texts;
    for (const auto& c : LOAD_CASES)
        texts.push_back(c.yaml);
    for (const auto* text : MULTILINE_CASES)
        texts.push_back(text);
    for (const auto& v : corpus())
        texts.push_back(dump(v));
    const auto expected = reference_loads(texts, "yaml.load(t, Loader=Loader)");
    if (!expected)
        GTEST_SKIP() << "python3 with the yaml module is not available";
    for (std::size_t i = 0; i < texts.size(); ++i)
        EXPECT_EQ(loaded(texts[i]), (*expected)[i]) << texts[i];
}

// Every document of a stream reads as the reference loader reads it.
TEST(YamlOracle, LoadAllMatchesPythonSafeLoadAll) {
    // The rows cover block scalars that begin on the `---` line, a directive repeated for each
    // document, an empty stream, and an anchor name used again in the next document.
    const std::vector<std::string> streams = {
        "a: 1\n---\nb: [x, 2001-12-14]\n",
        "--- |\n  text\n--- >\n  folded\n  text\n...\n--- {k: yes}\n",
        "%YAML 1.1\n---\n- 1\n...\n%YAML 1.1\n---\n- 2\n",
        "",
        "--- &a {x: 1}\n---\n&a [y]\n",
    };
    // In Python load_all yields its documents one at a time, so list() gathers them into something
    // json.dumps can write.
    const auto expected = reference_loads(streams, "list(yaml.load_all(t, Loader=Loader))");
    if (!expected)
        GTEST_SKIP() << "python3 with the yaml module is not available";
    for (std::size_t i = 0; i < streams.size(); ++i)
        EXPECT_EQ(json::dump_compact(Json(load_all(streams[i])), false), (*expected)[i])
            << streams[i];
}

} // namespace
} // namespace korvid::yaml
