/*
 * Checks how the personal tree's files are written and read back, on real files under a test home
 * and on strings. Writes go through a temporary file and a rename, so the tests look at permission
 * bits, at what a failed rename leaves and at planted links. The front matter tests pair the
 * emitter with the parser and then feed the parser malformed headers. The metadata tests cover
 * defaults and the exact text written, and the last test puts half-written temporary files beside
 * real ones and expects no reader to notice.
 */
#include "korvid/personal/personal_tree/personal_tree.hpp"

#include "../home_fixture.hpp"
#include "korvid/support/fs/fs.hpp"
#include "korvid/support/regex.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

namespace korvid::personal_tree {
namespace {

namespace stdfs = std::filesystem;
using testing::HomeTest;
using testing::mode_of;

// Directory iteration has no fixed order, hence the sort. Hidden and temporary names are included,
// which is what lets callers detect leftovers.
std::vector<std::string> names_in(const stdfs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : stdfs::directory_iterator(dir))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

class PrivateWriteTest : public HomeTest {};

TEST_F(PrivateWriteTest, CreatesTheTreeOwnerOnlyAndTheFile0600) {
    ::umask(022);
    // Under umask 022 a plain create would give 0644 for the file and 0755 for the folder, so the
    // modes checked below must come from the write itself.
    detail::atomic_write(rules_file(), "a: 1\n");
    EXPECT_EQ(testkit::read_file(rules_file()), "a: 1\n");
    EXPECT_EQ(mode_of(rules_file()), 0600u);
    EXPECT_EQ(mode_of(tree()), 0700u);
    EXPECT_EQ(names_in(tree()), std::vector<std::string>{"rules.yaml"});
}

TEST_F(PrivateWriteTest, ReplacesAWiderFileWith0600) {
    testkit::write_file(rules_file(), "old\n");
    ::chmod(rules_file().c_str(), 0644);
    detail::atomic_write(rules_file(), "new\n");
    EXPECT_EQ(testkit::read_file(rules_file()), "new\n");
    // The old file's 0644 must not carry over: the result has the mode of a private file, whatever
    // stood there before.
    EXPECT_EQ(mode_of(rules_file()), 0600u);
}

TEST_F(PrivateWriteTest, AFailedRenameLeavesNoTemporaryFileAndTheTargetAsItWas) {
    const stdfs::path target = memory_dir() / "k.md";
    // A folder with something in it at the target path makes the final rename fail, after the
    // temporary file has already been written.
    stdfs::create_directories(target / "inner");
    EXPECT_THROW(detail::atomic_write(target, "text"), stdfs::filesystem_error);
    EXPECT_TRUE(stdfs::is_directory(target / "inner"));
    // k.md is the target folder itself; any further name would be a temporary file that the error
    // path forgot to remove.
    EXPECT_EQ(names_in(memory_dir()), std::vector<std::string>{"k.md"});
}

TEST_F(PrivateWriteTest, APlantedLinkAtAPredictableTemporaryNameIsNeverFollowed) {
    // Another local user could plant a link where a pid-named temporary file would go.
    const stdfs::path victim = home_.path() / "victim.txt";
    testkit::write_file(victim, "precious\n");
    stdfs::create_directories(tree());
    const std::string pid = std::to_string(::getpid());
    // For pid 1234 the link is rules.yaml.1234.tmp. A writer that opened that name and followed
    // the link would replace the victim's text with "mine".
    stdfs::create_symlink(victim, tree() / ("rules.yaml." + pid + ".tmp"));
    detail::atomic_write(rules_file(), "mine\n");
    EXPECT_EQ(testkit::read_file(victim), "precious\n");
    EXPECT_EQ(testkit::read_file(rules_file()), "mine\n");
    EXPECT_EQ(mode_of(rules_file()), 0600u);
}

TEST(NowIso, UtcWithMicrosecondsOrNone) {
    // The fraction is either missing or exactly six digits, and the offset is written as +00:00,
    // not Z. The \z matches only at the very end, so a trailing newline would fail.
    const regex::Regex form(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?\+00:00\z)");
    EXPECT_TRUE(form.matches(detail::now_iso())) << detail::now_iso();
}

TEST(FrontMatter, EmitsTheDocumentForm) {
    Json meta = Json::object();
    meta["name"] = "n";
    meta["tags"] = Json::array({"b", "a"});
    // The body loses white space at both ends and gets a single newline: "  body text \n\n" comes
    // out as "body text\n". List items keep their order, b before a.
    EXPECT_EQ(emit_frontmatter(meta, "  body text \n\n"),
              "---\nname: n\ntags:\n- b\n- a\n---\n\nbody text\n");
    // An empty body still gets the blank line after the header and the final newline, hence three
    // newlines after the closing hyphens.
    EXPECT_EQ(emit_frontmatter(meta, ""), "---\nname: n\ntags:\n- b\n- a\n---\n\n\n");
    const std::string empty_meta = emit_frontmatter(Json::object(), "b");
    // Empty metadata is written as {} so that the header is still a mapping and reads back as an
    // empty object.
    EXPECT_EQ(empty_meta, "---\n{}\n---\n\nb\n");
    const auto parsed = detail::parse_frontmatter(empty_meta);
    EXPECT_EQ(parsed.metadata, Json::object());
    EXPECT_EQ(parsed.body, "b");
}

TEST(FrontMatter, RoundTripsPlainValues) {
    Json meta = Json::object();
    meta["text"] = "yes"; // must stay text, not become a boolean
    // Like "yes" above, this looks like another YAML type, a timestamp, and has to come back as
    // the same string.
    meta["stamp"] = "2026-03-01T09:30:12+00:00";
    meta["int"] = 7;
    meta["float"] = 1.5;
    meta["flag"] = true;
    meta["nothing"] = nullptr;
    meta["list"] = Json::array({"x", 1});
    meta["map"] = Json{{"k", "v"}};
    meta["unicode"] = "caf\xc3\xa9";
    const auto parsed = detail::parse_frontmatter(emit_frontmatter(meta, "Body\n---\nmore"));
    EXPECT_EQ(parsed.metadata, meta);
    EXPECT_EQ(parsed.body, "Body\n---\nmore"); // Markdown rules in the body stay
}

TEST(FrontMatter, ValuesHoldingThreeHyphensReadBack) {
    // The header closes only at a line of its own, so these survive a round trip.
    Json meta = Json::object();
    meta["description"] = "before --- after";
    meta["dashes"] = "---";
    // The hardest value here: its middle line is exactly the closing mark. The emitter must quote
    // or indent it so that no bare line of three hyphens appears inside the header.
    meta["lines"] = "one\n---\ntwo";
    meta["tags"] = Json::array({"---", "a---b"});
    // 145 characters with spaces around the hyphens. An emitter that folds long text at spaces
    // could otherwise leave them alone on a line and end the header early.
    meta["long"] = std::string(70, 'w') + " --- " + std::string(70, 'z');
    const auto parsed = detail::parse_frontmatter(emit_frontmatter(meta, "body"));
    EXPECT_EQ(parsed.metadata, meta);
    EXPECT_EQ(parsed.body, "body");
}

TEST(FrontMatter, MalformedHeaders) {
    struct Case {
        std::string text;
        Json metadata;
        std::string body;
    };
    // Two kinds of failure differ in the body. With no opening mark at the first byte, no closing
    // line, or a list as header, the whole text is the body. A header that is closed but broken,
    // empty or false is dropped and only the rest remains. So "- x" between the marks stays in the
    // body, while "a: [1" disappears.
    const Case cases[] = {
        {"just text\n", Json::object(), "just text"},
        {"\n---\na: 1\n---\nb", Json::object(), "---\na: 1\n---\nb"},
        {"\xef\xbb\xbf---\na: 1\n---\nb", Json::object(), "\xef\xbb\xbf---\na: 1\n---\nb"},
        {"---\na: 1\nno close", Json::object(), "---\na: 1\nno close"},
        {"---\na: [1\n---\nrest\n", Json::object(), "rest"},
        {"---\n- x\n- y\n---\nrest", Json::object(), "---\n- x\n- y\n---\nrest"},
        {"---\n---\n\nrest\n", Json::object(), "rest"},
        {"---\nfalse\n---\nrest", Json::object(), "rest"},
        {"---\r\na: 1\r\n---\r\nrest\r\n", Json{{"a", 1}}, "rest"},
        {"---\na: 1\n---", Json{{"a", 1}}, ""},
        // The opening "---" need not stand alone on its line; the closing one must.
        {"--- \na: 1\n---\nrest", Json{{"a", 1}}, "rest"},
        {"---a: 1\n---\nrest", Json{{"a", 1}}, "rest"},
        {"--- # meta\na: 1\n---\nrest", Json{{"a", 1}}, "rest"},
        {"---\na: 1\n--- \nrest", Json::object(), "---\na: 1\n--- \nrest"},
        {"---a: 1", Json::object(), "---a: 1"},
    };
    for (const auto& c : cases) {
        const auto parsed = detail::parse_frontmatter(c.text);
        EXPECT_EQ(parsed.metadata, c.metadata) << c.text;
        EXPECT_EQ(parsed.body, c.body) << c.text;
    }
}

class MetaTest : public HomeTest {};

TEST_F(MetaTest, DefaultsForMissingOrUnusableFiles) {
    const Json defaults{{"mode", "local"}, {"imported_at", nullptr}};
    EXPECT_EQ(read_meta(), defaults);
    // In turn: an empty file, a list instead of a mapping, broken YAML and a byte that is not
    // valid UTF-8. Each reads as the defaults and none may throw.
    for (const std::string text : {"", "- a\n", "a: [\n", "mode: \xff\n"}) {
        testkit::write_file(meta_file(), text);
        EXPECT_EQ(read_meta(), defaults) << text;
    }
}

TEST_F(MetaTest, PresentKeysKeepTheirValues) {
    testkit::write_file(meta_file(), "mode: connected\nextra: 1\n");
    const Json meta = read_meta();
    EXPECT_EQ(meta["mode"], "connected");
    // imported_at is missing from the file and is filled in from the defaults, while the unknown
    // key "extra" is passed through.
    EXPECT_TRUE(meta["imported_at"].is_null());
    EXPECT_EQ(meta["extra"], 1);
    // A key present with null keeps null. Defaults fill in missing keys only, so "local" must not
    // appear here.
    testkit::write_file(meta_file(), "mode: null\n");
    EXPECT_TRUE(read_meta()["mode"].is_null());
}

TEST_F(MetaTest, WriteThenRead) {
    // The exact text is compared: keys in alphabetical order and the time in quotes, which keeps
    // YAML readers from taking it for a timestamp.
    write_meta("connected", "2026-03-01T09:30:12.123456+00:00");
    EXPECT_EQ(testkit::read_file(meta_file()),
              "imported_at: '2026-03-01T09:30:12.123456+00:00'\nmode: connected\n");
    const Json meta = read_meta();
    EXPECT_EQ(meta["mode"], "connected");
    EXPECT_EQ(meta["imported_at"], "2026-03-01T09:30:12.123456+00:00");
    EXPECT_EQ(mode_of(meta_file()), 0600u);
    // Leaving out the second argument writes null; the import time stored by the earlier call is
    // not kept.
    write_meta("local");
    EXPECT_EQ(testkit::read_file(meta_file()), "imported_at: null\nmode: local\n");
}

} // namespace
} // namespace korvid::personal_tree

namespace korvid::personal_tree {
namespace {

class CrashLeftoversTest : public testing::HomeTest {};

TEST_F(CrashLeftoversTest, HalfWrittenTemporaryFilesDisturbNoReader) {
    // A writer killed before its rename leaves its temporary file beside the target; the
    // target keeps its last whole version and no listing picks the leftover up.
    (void)add_personal_rule({.rule_type = "principle", .name = "Kept", .description = "d"});
    (void)save_personal_memory(
        {.name = "m", .content = "whole", .source_tool = "cli", .source_agent = {}, .key = "m"});
    (void)save_personal_skill({.name = "s", .content = "whole", .slug = "s"});
    write_meta("local");
    // Taken before any leftover exists, so the comparisons below show that the leftovers change
    // neither the rules nor the counts.
    const Json rules = load_personal_rules();
    const Json counts = personal_counts();
    // Covers every kind of file in the tree. n.md and d.md have no finished version, so a listing
    // that picked up temporary files would show an extra memory or a document.
    for (const stdfs::path& target :
         {rules_file(), memory_dir() / "m.md", memory_dir() / "n.md",
          skills_dir() / "s" / "SKILL.md", docs_dir() / "d.md", meta_file()}) {
        stdfs::create_directories(target.parent_path());
        // Uses the writer's own naming function, so the leftovers carry the names a killed write
        // would leave. The text stops inside the header, before any closing line.
        testkit::write_file(fs::detail::temp_path_for(target), "---\nname: half");
    }
    EXPECT_EQ(load_personal_rules(), rules);
    EXPECT_EQ(personal_counts(), counts);
    EXPECT_EQ(load_personal_memories()[0]["content"], "whole");
    EXPECT_EQ(load_personal_docs(), Json::array());
    EXPECT_EQ(read_meta()["mode"], "local");
    // The next write goes through as usual.
    (void)add_personal_rule({.rule_type = "principle", .name = "Next", .description = "d"});
    // Kept and Next: the write succeeded despite the leftover beside rules.yaml and lost no
    // earlier rule.
    EXPECT_EQ(load_personal_rules()["principles"].size(), 2u);
}

} // namespace
} // namespace korvid::personal_tree
