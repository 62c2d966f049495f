// The YAML writer's options for documents people diff: non-ASCII escaped and dates written
// unquoted, checked against python3's yaml module reading the same text and writing it again.

#include "korvid/support/yaml/yaml.hpp"

#include "../python_oracle.hpp"

#include <gtest/gtest.h>

namespace korvid::yaml {
namespace {

constexpr const char* REWRITE = R"(import sys
try:
    import yaml
except ImportError:
    sys.exit(3)
data = yaml.safe_load(open(sys.argv[1], encoding='utf-8').read())
open(sys.argv[2], 'w', encoding='utf-8').write(yaml.dump(data))
)";

Json load_keeping_dates(std::string_view text) {
    LoadOptions options;
    options.timestamp = [](std::string_view stamp, TimestampKind kind) {
        return timestamp_value(stamp, kind);
    };
    return load(text, options);
}

TEST(YamlDumpOptions, EscapedAndDatedTextIsWhatPythonWrites) {
    DumpOptions options;
    options.sort_keys = true;
    options.escape_unicode = true;
    options.timestamps_plain = true;
    const char* documents[] = {
        "d: 2024-01-02\n",
        "t: 2001-12-14t21:59:43.10-05:00\n",
        "t: 2001-12-14 21:59:43.000001Z\n",
        "t: 2001-12-14 2:59:43\n",
        "t: 2001-12-14T21:59:43+01\n",
        "s: '2024-01-02'\n",
        "b: {z: caf\xC3\xA9, a: \"\xF0\x9F\x98\x80 and \xE2\x80\x94 dash\"}\n",
        "\xD0\xBA\xD0\xBB\xD1\x8E\xD1\x87: [\xC3\xA9, 1, 2024-02-03]\n",
        "long: \"\xC3\xA9 a line of words that is long enough to be folded at the eighty "
        "column limit of the writer, twice over if need be, for good measure\"\n",
    };
    for (const char* document : documents) {
        const auto python = korvid::testing::run_python(REWRITE, document);
        if (!python.available)
            GTEST_SKIP() << "python3 with yaml is not installed";
        EXPECT_EQ(dump(load_keeping_dates(document), options), python.output) << document;
    }
}

TEST(YamlDumpOptions, DatesAreTextForJsonAndNamedByKind) {
    const Json value = load_keeping_dates("a: [2024-01-02, x]\nb: 2024-01-02 10:00:00\n");
    EXPECT_EQ(type_word(value.at("a")[0]), "date");
    EXPECT_EQ(type_word(value.at("b")), "datetime");
    EXPECT_EQ(type_word(value.at("a")[1]), "str");
    // An explicit tag lets a date's month and day be one digit; it is still a date.
    const Json tagged =
        load_keeping_dates("- !!timestamp 2001-2-1\n- !!timestamp 2001-2-1 1:02:03\n");
    EXPECT_EQ(type_word(tagged[0]), "date");
    EXPECT_EQ(type_word(tagged[1]), "datetime");
    EXPECT_EQ(dump(tagged, DumpOptions{.timestamps_plain = true}),
              "- 2001-02-01\n- 2001-02-01 01:02:03\n");
    EXPECT_EQ(timestamps_as_text(value),
              Json::parse(R"({"a": ["2024-01-02", "x"], "b": "2024-01-02 10:00:00"})"));
    // Without the option a binary value keeps its old form.
    EXPECT_EQ(dump(Json{{"d", value.at("a")[0]}}).rfind("d:\n- 50\n", 0), 0U);
}

} // namespace
} // namespace korvid::yaml
