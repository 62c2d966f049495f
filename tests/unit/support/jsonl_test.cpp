/*
 * Checks how files of one JSON document per line are read, from cutting the lines to pulling
 * single values out of them. LineReader splits the file, scan drops blank and filtered lines and
 * hands the rest to a callback as simdjson on-demand documents, and int_of and string_member read
 * the fields. Such a document is parsed as it is walked, so errors can surface at any step and
 * values are used before moving on. The last test runs both routes, reader with parser and scan,
 * over recorded transcripts and compares their counts.
 */
#include "korvid/support/jsonl.hpp"

#include "testkit.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvid::jsonl {
namespace {

using testkit::TempDir;
using testkit::write_file;

// Each line is copied before the next call, so the result does not depend on how long the reader
// keeps the bytes behind its view.
std::vector<std::string> lines_of(const stdfs::path& path, std::size_t buffer) {
    LineReader reader(path, buffer);
    std::vector<std::string> out;
    std::string_view line;
    while (reader.next(line))
        out.emplace_back(line);
    return out;
}

// The 10000-byte line has to be pieced together from many fills of a 64-byte buffer. The carriage
// return is dropped with the newline, an empty line is still a line, and the last one needs no
// newline.
TEST(LineReader, LinesOfAnyLengthThroughASmallBuffer) {
    TempDir dir;
    const std::string big(10000, 'b');
    const std::string content = "a\r\n\n" + big + "\n" + "{\"x\":1}\n" + "last";
    write_file(dir / "f.jsonl", content);
    const std::vector<std::string> expected = {"a", "", big, "{\"x\":1}", "last"};
    for (const std::size_t buffer : {64, 100, 4096, 1 << 20})
        EXPECT_EQ(lines_of(dir / "f.jsonl", buffer), expected) << buffer;

    // Once drained, the offset counts the bytes of the file, line endings included, and not just
    // the text handed out.
    LineReader reader(dir / "f.jsonl", 64);
    std::string_view line;
    while (reader.next(line)) {
    }
    EXPECT_EQ(reader.offset(), content.size());
}

TEST(LineReader, EmptyFileAndErrors) {
    TempDir dir;
    write_file(dir / "empty", "");
    EXPECT_TRUE(lines_of(dir / "empty", 64).empty());
    // A lone newline ends one empty line, whereas a file of no bytes has no lines at all.
    write_file(dir / "nl", "\n");
    EXPECT_EQ(lines_of(dir / "nl", 64), std::vector<std::string>{""});
    EXPECT_THROW(LineReader(dir / "missing"), std::system_error);
    // Opening a directory succeeds, so the error comes from the first read and not from the
    // constructor, as it does for a missing path.
    LineReader on_dir(dir.path());
    std::string_view line;
    EXPECT_THROW((void)on_dir.next(line), std::system_error);
}

TEST(IsBlank, AsciiAndUnicodeWhiteSpace) {
    EXPECT_TRUE(is_blank(""));
    EXPECT_TRUE(is_blank(" \t\r\f\v"));
    EXPECT_TRUE(is_blank("\x1c\x1f"));
    EXPECT_TRUE(is_blank("\xc2\xa0 ")); // no-break space
    EXPECT_FALSE(is_blank(" {}"));
    EXPECT_FALSE(is_blank("\xc3\xa9"));
}

TEST(Scan, PrefilterDecidesWhatIsParsedInPlace) {
    TempDir dir;
    const std::string long_text(300000, 'q');
    write_file(dir / "t.jsonl",
               "{\"type\":\"user\",\"n\":1}\n"
               "\n"
               "{\"type\":\"assistant\",\"n\":2,\"pad\":\"" +
                   long_text +
                   "\"}\n"
                   "  \n"
                   "{\"type\":\"assistant\",\"n\":3,\"note\":\"caf\xe9\"}\n" // Latin-1 byte
                   "{\"type\":\"assistant\",\"n\":\n"                        // cut short
                   "{\"type\":\"summary\"}");
    std::vector<std::int64_t> seen;
    std::vector<std::string> notes;
    int broken = 0;
    // The seven lines split into two blank, two without the quoted word and three passed on. The
    // line cut short counts as parsed, because it reaches the callback and fails there.
    const ScanCounts counts = scan(
        dir / "t.jsonl",
        [](std::string_view line) { return line.find("\"assistant\"") != std::string_view::npos; },
        [&](simdjson::error_code error, od::document& doc, std::string_view) {
            od::object object;
            od::value n;
            // The order matters: doc is usable only when error is clear, and object only once
            // get_object has succeeded. The truncated line may fail at any of the three.
            if (error || doc.get_object().get(object) || object.find_field_unordered("n").get(n)) {
                ++broken;
                return true;
            }
            // Read n before looking up note, since an on-demand value must be used before the walk
            // moves on to another field.
            seen.push_back(int_of(n));
            if (auto note = string_member(object, "note"))
                notes.emplace_back(*note);
            return true;
        });
    EXPECT_EQ(counts.lines, 7u);
    EXPECT_EQ(counts.blank, 2u);
    EXPECT_EQ(counts.filtered, 2u);
    EXPECT_EQ(counts.parsed, 3u);
    EXPECT_EQ(seen, (std::vector<std::int64_t>{2, 3}));
    EXPECT_EQ(notes, std::vector<std::string>{"caf\xef\xbf\xbd"}); // U+FFFD
    EXPECT_EQ(broken, 1);
}

TEST(Scan, StopsWhenTheCallbackSaysSo) {
    TempDir dir;
    write_file(dir / "t.jsonl", "{}\n{}\n{}\n");
    int calls = 0;
    // The callback returns false on its second call. That line is still counted, and the third is
    // not.
    const ScanCounts counts = scan(
        dir / "t.jsonl", [](std::string_view) { return true; },
        [&](simdjson::error_code, od::document&, std::string_view) { return ++calls < 2; });
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(counts.lines, 2u);
}

// Validation has to visit the whole text: tru inside an object and words after the closing brace
// would go unseen if nobody asked for them.
TEST(LineParser, ValidateIsAFullParse) {
    LineParser parser;
    const std::pair<std::string, bool> cases[] = {
        {"{\"a\":[1,2,{\"b\":null}]}", true},
        {"[1,2", false},
        {"{\"a\":1} trailing", false},
        {"\"caf\xe9\"", true}, // repaired, then valid
        {"42", true},
        {"", false},
        {"{\"a\":tru}", false},
    };
    for (const auto& [text, valid] : cases) {
        // simdjson may read a little past the end of its input, so the text is copied into a
        // buffer with room behind it, and the view covers just the text.
        const auto buffer = padded(text);
        EXPECT_EQ(parser.validate(std::string_view(buffer.data(), buffer.size())), valid) << text;
    }
}

// int_of never fails on these: fractions are cut towards zero, so -2.5 gives -2, numbers too large
// stop at the int64 maximum, and anything that is not a number, even the string 12, gives 0.
TEST(ReadersOfValues, LenientIntegersAndStrings) {
    LineParser parser;
    const auto text = padded(R"({"i":7,"f":7.9,"neg":-2.5,"b":true,"s":"12","n":null,"big":1e300,)"
                             R"("u":18446744073709551615,"str":"x"})");
    // doc reads from both text and parser, so they have to outlive it.
    od::document doc;
    ASSERT_FALSE(parser.parse(std::string_view(text.data(), text.size())).get(doc));
    od::object object;
    ASSERT_FALSE(doc.get_object().get(object));
    const std::pair<const char*, std::int64_t> cases[] = {
        {"i", 7},
        {"f", 7},
        {"neg", -2},
        {"b", 0},
        {"s", 0},
        {"n", 0},
        {"big", std::numeric_limits<std::int64_t>::max()},
        {"u", std::numeric_limits<std::int64_t>::max()},
    };
    for (const auto& [key, expected] : cases) {
        od::value v;
        ASSERT_FALSE(object.find_field_unordered(key).get(v)) << key;
        EXPECT_EQ(int_of(v), expected) << key;
    }
    EXPECT_EQ(string_member(object, "str"), "x");
    // A member of another type and a missing one look the same to the caller.
    EXPECT_EQ(string_member(object, "i"), std::nullopt);
    EXPECT_EQ(string_member(object, "absent"), std::nullopt);
}

} // namespace
} // namespace korvid::jsonl

namespace korvid::jsonl {
namespace {

// The type of a line's record, read by a full parse.
std::optional<std::string> record_type(LineParser& parser, std::string_view line) {
    od::document doc;
    od::object object;
    if (parser.parse(line).get(doc) || doc.get_object().get(object))
        return std::nullopt;
    // The type is returned as an owned string, so it stays valid after the parser moves on to
    // another line. A missing type or one that is not a string gives nullopt.
    auto type = string_member(object, "type");
    return type ? std::optional<std::string>(*type) : std::nullopt;
}

TEST(RealTranscripts, EveryLineParsesAndThePrefilterDropsNoAssistantLine) {
    const auto stores = testkit::real_agent_stores();
    if (!stores)
        GTEST_SKIP() << "../shared/fixtures/agents is absent";
    const stdfs::path projects = *stores / "claude" / ".claude" / "projects";
    std::size_t files = 0;
    for (const auto& entry : stdfs::recursive_directory_iterator(projects)) {
        if (entry.path().extension() != ".jsonl")
            continue;
        ++files;
        LineReader reader(entry.path(), 4096);
        LineParser parser;
        std::size_t assistant_by_parse = 0;
        std::string_view line;
        while (reader.next(line)) {
            if (is_blank(line))
                continue;
            EXPECT_TRUE(parser.validate(line)) << entry.path();
            if (record_type(parser, line) == "assistant")
                ++assistant_by_parse;
        }
        // The prefilter is a plain text search and may let through lines that merely mention the
        // word, so the callback checks the type again. Equal counts then show that it dropped no
        // assistant line.
        std::size_t assistant_by_prefilter = 0;
        (void)scan(
            entry.path(),
            [](std::string_view l) { return l.find("\"assistant\"") != std::string_view::npos; },
            [&](simdjson::error_code error, od::document& doc, std::string_view) {
                od::object object;
                if (!error && !doc.get_object().get(object) &&
                    string_member(object, "type") == "assistant")
                    ++assistant_by_prefilter;
                return true;
            });
        EXPECT_EQ(assistant_by_prefilter, assistant_by_parse) << entry.path();
        if (entry.path().filename() == "ab30f9e5-4c85-4a63-bdb3-31f78f19fc4a.jsonl") {
            EXPECT_EQ(assistant_by_parse, 8u); // five responses written as eight lines
        }
    }
    // Guards against a pass with nothing checked, as an empty directory would give.
    EXPECT_EQ(files, 3u);
}

} // namespace
} // namespace korvid::jsonl
