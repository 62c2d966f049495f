/*
 * Tests the YAML reader and writer against expected text written here and against PyYAML run in a
 * Python process. Loaded values are compared as compact JSON text, so key order and the difference
 * between 1 and 1.0 count as well. One table of load cases and one generated set of values feed
 * several tests, so a new entry in either must also agree with PyYAML wherever that module is
 * installed. Values on which this code differs from PyYAML on purpose have tests of their own.
 */
#include "korvid/support/errors.hpp"
#include "korvid/support/yaml.hpp"

#include "python_oracle.hpp"

#include <gtest/gtest.h>

namespace korvid::yaml {
namespace {

// Turns a refusal into text, so a table row that fails to load shows up as a readable mismatch and
// the loop goes on to the next row. Only YamlError is caught; another exception type would still
// end the test.
std::string loaded(std::string_view text) {
    try {
        // With false, non-ASCII characters stay as raw UTF-8, which is the form the expected
        // strings use and the one Python gives with ensure_ascii=False.
        return json::dump_compact(load(text), false);
    } catch (const YamlError& e) {
        return std::string("error: ") + e.what();
    }
}

// A YAML text and the exact compact JSON it must load as. Both are C strings, so a case cannot
// contain a NUL byte.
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

TEST(YamlLoad, SafeLoadScalarTyping) {
    for (const auto& c : LOAD_CASES)
        EXPECT_EQ(loaded(c.yaml), c.json) << c.yaml;
}

// These inputs stay out of LOAD_CASES because Python integers have no size limit and would print
// every digit there. Here an integer outside the 64-bit ranges becomes the nearest double: the
// first is above 18446744073709551615 and rounds to 1e+20, the second is -2^64, below the signed
// minimum.
TEST(YamlLoad, BeyondSixtyFourBitsBecomesFloat) {
    EXPECT_EQ(loaded("a: 99999999999999999999\nb: -0x1_0000_0000_0000_0000"),
              R"({"a":1e+20,"b":-1.8446744073709552e+19})");
}

TEST(YamlLoad, RefusesMalformedDocuments) {
    // Besides broken syntax, these cover collections used as keys, aliases inside their own
    // anchor, a second document, unknown tags, values that do not fit their tag, and merges of
    // something other than a mapping. A plain = or << is refused as a value, although = loads as
    // an ordinary key in LOAD_CASES.
    const char* cases[] = {
        "a: [1, 2",        "a: b: c",        "a: =",         "a: !foo x",
        "? [1]\n: a",      "? {a: 1}\n: b",  "&a [*a]",      "&m {<<: *m}",
        "a: 1\n---\nb: 2", "a: !!int abc",   "a: !!float x", "a: !!bool maybe",
        "x: <<",           "<<: 1",          "<<: [1]",      "a: !!python/object:os.system x",
        "a: *nowhere",     "\"unterminated", "a:\n\t- tab",
    };
    for (const char* text : cases) {
        EXPECT_THROW((void)load(text), YamlError) << text;
        // The same refusal must come back as null here instead of an exception. Null alone does
        // not tell a caller that the text was bad, since load also gives null for an empty
        // document.
        EXPECT_TRUE(load_or_null(text).is_null()) << text;
    }
    try {
        (void)load("a: [1");
    } catch (const YamlError& e) {
        // The reported name uses PyYAML's spelling, YAMLError, and not that of the C++ type.
        EXPECT_EQ(error_class_name(e), "YAMLError");
    }
}

TEST(YamlLoad, RefusesExponentialAliasExpansion) {
    std::string bomb = "a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
    // Each level lists the one before it eight times, so a8 stands for 10 * 8^8 = 167772160
    // scalars although the text stays under a kilobyte. The reader has to refuse this rather than
    // build the expanded value.
    for (int i = 1; i < 9; ++i)
        bomb += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [*a" +
                std::to_string(i - 1) + ", *a" + std::to_string(i - 1) + ", *a" +
                std::to_string(i - 1) + ", *a" + std::to_string(i - 1) + ", *a" +
                std::to_string(i - 1) + ", *a" + std::to_string(i - 1) + ", *a" +
                std::to_string(i - 1) + ", *a" + std::to_string(i - 1) + "]\n";
    EXPECT_THROW((void)load(bomb), YamlError);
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

// Builds the values shared by the dump, round-trip and load comparisons. Each tricky string is
// placed in four positions, because the quoting and folding it needs can depend on where it
// stands.
json::Json corpus() {
    using json::Json;
    Json values = Json::array();
    for (const auto& s : TRICKY_STRINGS) {
        // In order: the string as the whole document, as a mapping value, as a mapping key, and as
        // a sequence item.
        values.push_back(s);
        values.push_back(Json{{"key", s}});
        values.push_back(Json{{s, "value"}});
        values.push_back(Json::array({s}));
    }
    // Whole documents for what single strings do not reach: nested and empty collections, keys out
    // of alphabetical order at several depths, number formatting and very long keys.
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
    // The parse result is dereferenced unchecked, so every text above must be one json::parse
    // accepts; that includes the non-standard NaN and Infinity.
    for (const char* doc : documents)
        values.push_back(*json::parse(doc));
    return values;
}

// The reference writer and ours, byte for byte, in the forms the system uses.
TEST(YamlOracle, DumpMatchesPythonSafeDump) {
    const json::Json values = corpus();
    // One JSON value per line. Line breaks inside strings are escaped in JSON, so output i belongs
    // to value i. Python's splitlines also breaks at U+0085, U+2028 and U+2029, so a value holding
    // one of those must reach the script escaped.
    std::string input;
    for (const auto& v : values)
        input += json::dump_compact(v) + "\n";
    // Reads the values from the first path and writes a JSON array to the second, with three texts
    // per value: unsorted, sorted, and unsorted with indent 4. The comparison loop relies on that
    // order. Exit status 3 marks a missing yaml module.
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
    // These are ASSERTs because the loop dereferences the result and indexes it by position; going
    // on after a failure would read missing entries.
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

// Compares JSON text rather than the values themselves because the corpus contains NaN, which is
// not equal to itself. The text also catches a changed key order or a float that came back as an
// integer.
TEST(YamlRoundTrip, DumpThenLoadGivesTheSameValue) {
    for (const auto& v : corpus()) {
        const std::string text = dump(v);
        EXPECT_EQ(json::dump_compact(load(text)), json::dump_compact(v)) << text;
    }
}

TEST(YamlDump, BlockLayout) {
    // The layout is spelled out so it is checked without Python too. Sequences under a key start
    // at the key's own column, 'yes' is quoted because it would otherwise load as true, and a line
    // break inside single quotes is written as an empty line. The escaped surrogate pair must come
    // out as one four-byte UTF-8 character.
    const auto value = *json::parse(
        R"({"name": "korvid", "tags": ["a", "b"], "nested": {"list": [{"k": 1, "j": [2]}], "none": null},)"
        R"( "empty": [], "map": {}, "text": "yes", "multi": "one\ntwo", "u": "\u00e9\ud83d\ude00"})");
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
    // A plain scalar as the whole document is followed by an end marker; quoted ones, as in the
    // next test, are not.
    EXPECT_EQ(dump(json::Json("plain")), "plain\n...\n");
    // The dot and the signed exponent matter: the reader takes 1e3 and 1.0e5 as strings, so a
    // shorter form would not load back as a number.
    EXPECT_EQ(dump(json::Json(1e16)), "1.0e+16\n...\n");
    EXPECT_EQ(dump(json::Json(nullptr)), "null\n...\n");
}

// Where the reference writer's single-quoted form would not read back through our reader,
// the string is double-quoted instead.
TEST(YamlDump, DoubleQuotesWhatTheReaderWouldMisread) {
    // These strings cannot join TRICKY_STRINGS, since the output differs from PyYAML's by design
    // and the byte comparison would fail. They end in several line breaks, consist of a single
    // one, or contain a Unicode line separator, which is written as an escape.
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
        // Repeats the check with the string as a mapping value, where the writer works inside a
        // nested context.
        const json::Json keyed = {{"k", value}};
        EXPECT_EQ(load(dump(keyed)), keyed);
    }
}

// Everything the reader accepts reads the same as in the reference loader.
TEST(FrontMatterSplit, ClosesOnlyAtADelimiterLine) {
    // When found is false, header and rest are not compared.
    struct Case {
        std::string_view document;
        bool found;
        std::string_view header;
        std::string_view rest;
    };
    // The header starts right after the three opening dashes, so it keeps the rest of that line:
    // "---\nname: a\n---\nbody\n" gives "\nname: a\n" and "body\n". The opening must be at the
    // very start of the text and may have a trailing space. The closing line must be exactly three
    // dashes, ended by LF, CRLF or the end of the text; a trailing space or a fourth dash does not
    // close.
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

TEST(YamlOracle, LoadMatchesPythonSafeLoad) {
    std::vector<std::string> texts;
    for (const auto& c : LOAD_CASES)
        texts.push_back(c.yaml);
    // Adding the writer's own output checks that both readers agree on everything dump produces
    // for the corpus.
    for (const auto& v : corpus())
        texts.push_back(dump(v));
    // Timestamps are built as plain strings, as our reader does; SafeLoader would make date
    // objects, which json.dumps rejects. Python's json.dumps also turns keys such as 2, True and
    // None into "2", "true" and "null", which is the form LOAD_CASES expects.
    const char* script = R"(
import json, sys
try:
    import yaml
except ImportError:
    sys.exit(3)
class Loader(yaml.SafeLoader):
    pass
Loader.add_constructor('tag:yaml.org,2002:timestamp', lambda l, n: l.construct_scalar(n))
out = [json.dumps(yaml.load(t, Loader=Loader), ensure_ascii=False, separators=(',', ':'))
       for t in json.load(open(sys.argv[1], encoding='utf-8'))]
open(sys.argv[2], 'w', encoding='utf-8').write(json.dumps(out))
)";
    // The texts span several lines, so they travel as one JSON array instead of one per line.
    json::Json input = json::Json::array();
    for (const auto& t : texts)
        input.push_back(t);
    const auto run = korvid::testing::run_python(script, json::dump_compact(input));
    if (!run.available)
        GTEST_SKIP() << "python3 with the yaml module is not available";
    const auto expected = json::parse(run.output);
    ASSERT_TRUE(expected.has_value());
    ASSERT_EQ(expected->size(), texts.size());
    // Each expected entry is itself a JSON text held in a string, so it is compared as is, without
    // parsing it again.
    for (std::size_t i = 0; i < texts.size(); ++i)
        EXPECT_EQ(loaded(texts[i]), (*expected)[i].get<std::string>()) << texts[i];
}

} // namespace
} // namespace korvid::yaml
