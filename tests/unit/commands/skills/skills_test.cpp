/*
 * Follows a skill from its Markdown file to the screen: the front matter is split from the body,
 * files or a legacy list become cached records, a record becomes the public item, and records are
 * looked up by slug and shown as a list or in detail. Most tests are tables of inputs and exact
 * outputs, so wording, key order and spacing are all part of what is checked. The last test runs
 * the views in a child process, because the output differs between a terminal and a pipe.
 */
#include "korvid/commands/skills/skills.hpp"

#include "korvid/display/output.hpp"

#include "testkit/captured_console.hpp"
#include "testkit/child_output.hpp"
#include "testkit/testkit.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

using namespace korvid;
using namespace korvid::skills::detail;
using json::Json;
using testkit::TempDir;
using testkit::write_file;
namespace stdfs = std::filesystem;

// ---- front matter --------------------------------------------------------------------------

TEST(SkillFile, FrontMatterTable) {
    // Holds both halves of the result, so that each row says whether a header was recognised and
    // what became of the text.
    struct Case {
        const char* what;
        std::string text;
        Json metadata;
        std::string body;
    };
    // Kept apart as raw bytes and joined at run time, so that no following character can be read
    // as part of a hex escape.
    const std::string bom = "\xEF\xBB\xBF";
    // Two outcomes are possible. With a valid header, the metadata is filled and the body loses
    // its surrounding white space: "\n\n  Check it.\n\n" gives "Check it.". Without one, the
    // metadata is an empty object and the whole text comes back untouched, fences and spaces
    // included. An empty or null header still counts as valid, whereas a list or broken YAML does
    // not.
    const std::vector<Case> cases = {
        {"blank header", "---\n---\nBody", Json::object(), "Body"},
        {"plain header", "---\nname: Review\ntype: quality\n---\n\n  Check it.\n\n",
         Json{{"name", "Review"}, {"type", "quality"}}, "Check it."},
        {"no header", "  Just text\n", Json::object(), "  Just text\n"},
        {"blank before the fence", "\n---\nname: x\n---\nB", Json::object(),
         "\n---\nname: x\n---\nB"},
        {"unclosed header", "---\nname: x\nBody\n", Json::object(), "---\nname: x\nBody\n"},
        {"malformed YAML", "---\nname: [unclosed\n---\nBody", Json::object(),
         "---\nname: [unclosed\n---\nBody"},
        {"not a mapping", "---\n- a\n- b\n---\nBody", Json::object(), "---\n- a\n- b\n---\nBody"},
        {"a null header", "---\nnull\n---\n Body \n", Json::object(), "Body"},
        // Only a line of exactly "---" closes the header.
        {"fence inside a value", "---\nname: a---b\n---\nBody", Json{{"name", "a---b"}}, "Body"},
        {"fence on a longer line", "---\nname: x\n--- not yet\n---\nBody", Json::object(),
         "---\nname: x\n--- not yet\n---\nBody"},
        {"CR LF", "---\r\nname: x\r\n---\r\nBody\r\n", Json{{"name", "x"}}, "Body"},
        // A byte-order mark stands before the fence: the text does not open with a header.
        {"byte-order mark", bom + "---\nname: x\n---\nBody", Json::object(),
         bom + "---\nname: x\n---\nBody"},
        {"header closing the text", "---\nname: x\n---", Json{{"name", "x"}}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto [metadata, body] = parse_skill_md(c.text);
        EXPECT_EQ(metadata, c.metadata);
        EXPECT_EQ(body, c.body);
    }
}

// ---- the skills cache ----------------------------------------------------------------------

TEST(SkillsCache, FolderFilesInCodePointOrder) {
    // Mixes good files with entries that must be passed over: another extension, bytes that are
    // not UTF-8, a directory with a matching name, and a file one level down.
    TempDir dir;
    const stdfs::path skills = dir / "skills";
    write_file(skills / "b.md", "---\nname: Bee\nscope: project\n---\nB body\n");
    write_file(skills / "a.md", "plain a\n");
    write_file(skills / "É.md", "---\nscope: null\n---\naccent\n");
    write_file(skills / "z.md", "zed");
    write_file(skills / "my.skill.md", "dots");
    write_file(skills / "notes.txt", "not a skill");
    // One unreadable file is left out without spoiling the rest of the folder.
    write_file(skills / "bad.md", "\xff\xfe not UTF-8");
    stdfs::create_directories(skills / "folder.md");
    write_file(skills / "nested/c.md", "not looked at");

    const auto records = read_skills_from_cache(dir.path(), dir.path());
    // Has to stop the test on failure, since the lines below dereference the optional.
    ASSERT_TRUE(records);
    std::vector<std::string> types;
    for (const Json& record : *records)
        types.push_back(record["contextType"]);
    // É is U+00C9 and z is U+007A, so É sorts last, where a language-aware order would put it
    // before z. Only the final extension is removed, which keeps the dot in "my.skill".
    EXPECT_EQ(types, (std::vector<std::string>{"skill:a", "skill:b", "skill:my.skill", "skill:z",
                                               "skill:É"}));
    // Compared as text to pin the key order too. The source is taken from the scope in the front
    // matter, and enabled is true though the file does not mention it.
    EXPECT_EQ(records->at(1).dump(), R"({"contextType":"skill:b","content":"B body",)"
                                     R"("metadata":{"name":"Bee","scope":"project"},)"
                                     R"("enabled":true,"source":"project"})");
    // A file without a header keeps its final newline, while the body of b.md above was trimmed.
    EXPECT_EQ(records->at(0)["content"], "plain a\n");
    // The source is null both for a file with no header and, at index 4, for a header whose scope
    // is null.
    EXPECT_TRUE(records->at(0)["source"].is_null());
    EXPECT_TRUE(records->at(4)["source"].is_null());
}

TEST(SkillsCache, WhatCountsAsACache) {
    struct Case {
        const char* what;
        // Three states are needed here: no folder, an empty folder, and a folder with one file.
        std::optional<std::string> folder_file; // a file in skills/; "" makes an empty folder
        std::optional<std::string> legacy;      // skills.json
        std::optional<Json> expected;
    };
    // An absent cache and an empty one are different answers: "[]" gives an empty array, but an
    // object or broken JSON gives no value. In a legacy list, entries that are not objects are
    // dropped, so 3, "y" and null go while {} stays.
    const std::vector<Case> cases = {
        {"nothing", std::nullopt, std::nullopt, std::nullopt},
        {"an empty folder hides the legacy file", "", R"([{"contextType": "skill:x"}])",
         std::nullopt},
        {"a folder of unreadable files", "\xff", R"([])", std::nullopt},
        {"the legacy list", std::nullopt, R"([{"contextType": "skill:x"}, 3, "y", null, {}])",
         Json::parse(R"([{"contextType": "skill:x"}, {}])")},
        {"an empty legacy list is a cache", std::nullopt, "[]", Json::array()},
        {"a legacy object", std::nullopt, R"({"skills": []})", std::nullopt},
        {"broken legacy JSON", std::nullopt, "[{", std::nullopt},
        {"legacy bytes that are not UTF-8", std::nullopt, "[\"\xff\"]", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        if (c.folder_file) {
            // Created on its own first, because the empty-folder row writes no file that would
            // bring the folder into being.
            stdfs::create_directories(dir / "skills");
            if (!c.folder_file->empty())
                write_file(dir / "skills/x.md", *c.folder_file);
        }
        if (c.legacy)
            write_file(dir / "skills.json", *c.legacy);
        EXPECT_EQ(read_skills_from_cache(dir.path(), dir.path()), c.expected);
    }
    // A directory under the legacy file's name exists but cannot be read as a file, and that must
    // end as no cache rather than an error.
    TempDir dir;
    stdfs::create_directories(dir / "skills.json");
    EXPECT_EQ(read_skills_from_cache(dir.path(), dir.path()), std::nullopt);
}

// ---- the public item -----------------------------------------------------------------------

TEST(PublicSkill, ConversionTable) {
    struct Case {
        const char* what;
        std::string raw;
        std::string scope;
        // A Json value rather than an integer, because a personal skill has null here.
        Json scope_id;
        std::string item;
    };
    // The slug comes from the slug field or else from the context type without its first "skill:"
    // prefix, and the context type is then rebuilt from it: "e" gives slug "e" and "skill:e". The
    // default id joins scope and context type, as in "project:skill:e". Only a literal false
    // disables a skill, so 0 does not, and metadata that is not an object becomes {}.
    const std::vector<Case> cases = {
        {"a cached record",
         R"({"contextType":"skill:review","content":"c",)"
         R"("metadata":{"name":"Code review","scope":"project"},)"
         R"("enabled":true,"source":"project"})",
         "project", 42,
         R"({"id":"project:skill:review","owningScope":"project","scopeId":42,)"
         R"("status":"active","metadata":{"name":"Code review","scope":"project"},)"
         R"("slug":"review","content":"c","enabled":true,"contextType":"skill:review",)"
         R"("source":"project"})"},
        {"a personal record", R"({"contextType":"skill:notes","content":"n","metadata":{}})",
         "personal", nullptr,
         R"({"id":"personal:skill:notes","owningScope":"personal","scopeId":null,)"
         R"("status":"active","metadata":{},"slug":"notes","content":"n","enabled":true,)"
         R"("contextType":"skill:notes"})"},
        {"slug wins over the context type", R"({"slug":"x","contextType":"skill:y"})", "project", 7,
         R"({"id":"project:skill:x","owningScope":"project","scopeId":7,"status":"active",)"
         R"("metadata":{},"slug":"x","content":"","enabled":true,"contextType":"skill:x"})"},
        {"disabled", R"({"contextType":"skill:d","enabled":false})", "project", 7,
         R"({"id":"project:skill:d","owningScope":"project","scopeId":7,"status":"disabled",)"
         R"("metadata":{},"slug":"d","content":"","enabled":false,"contextType":"skill:d"})"},
        {"enabled 0 or null is enabled", R"({"contextType":"e","enabled":0,"metadata":[1]})",
         "project", 7,
         R"({"id":"project:skill:e","owningScope":"project","scopeId":7,"status":"active",)"
         R"("metadata":{},"slug":"e","content":"","enabled":true,"contextType":"skill:e"})"},
        {"status wins",
         R"({"contextType":"skill:s","enabled":false,"status":"archived",)"
         R"("id":12})",
         "project", 7,
         R"({"id":"12","owningScope":"project","scopeId":7,"status":"archived",)"
         R"("metadata":{},"slug":"s","content":"","enabled":false,"contextType":"skill:s"})"},
        {"another owner gets no default id",
         R"({"contextType":"skill:t","owningScope":"team",)"
         R"("source":"project"})",
         "project", 7,
         R"({"id":"team:skill:t","owningScope":"team","scopeId":null,"status":"active",)"
         R"("metadata":{},"slug":"t","content":"","enabled":true,"contextType":"skill:t",)"
         R"("source":"team"})"},
        {"a given scope id stays, null included", R"({"contextType":"skill:u","scopeId":null})",
         "project", 7,
         R"({"id":"project:skill:u","owningScope":"project","scopeId":null,"status":"active",)"
         R"("metadata":{},"slug":"u","content":"","enabled":true,"contextType":"skill:u"})"},
        {"only one prefix comes off", R"({"contextType":"skill:skill:v"})", "personal", nullptr,
         R"({"id":"personal:skill:skill:v","owningScope":"personal","scopeId":null,)"
         R"("status":"active","metadata":{},"slug":"skill:v","content":"","enabled":true,)"
         R"("contextType":"skill:skill:v"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The first dump() turns the item into a Json value; the check after it dumps once more to
        // compare the written text.
        EXPECT_EQ(public_skill(Json::parse(c.raw), c.scope, c.scope_id).dump(),
                  Json::parse(c.item));
        // The key order is part of the document.
        EXPECT_EQ(public_skill(Json::parse(c.raw), c.scope, c.scope_id).dump().dump(),
                  Json::parse(c.item).dump());
    }
}

TEST(SkillLookups, FindBySlugAndExisted) {
    // The first record can be found under two names, and the last has neither a usable metadata
    // object nor a context type, so a lookup has to pass over it without failing.
    const Json records = Json::parse(R"([
        {"contextType": "skill:other", "metadata": {"slug": "wanted"}},
        {"contextType": "skill:wanted"},
        {"metadata": null}])");
    // Both of the first two records answer to "wanted", one through its metadata and one through
    // its context type; the earlier one is returned.
    EXPECT_EQ(find_skill_by_slug(records, "wanted"), records[0]);
    // A slug in the metadata does not hide the name in the context type: the same record is found
    // by either.
    EXPECT_EQ(find_skill_by_slug(records, "other"), records[0]);
    // The comparison is case-sensitive, and a search without a match runs through the record with
    // null metadata too.
    EXPECT_EQ(find_skill_by_slug(records, "Wanted"), std::nullopt);
    EXPECT_EQ(find_skill_by_slug(Json::array(), "x"), std::nullopt);

    // Covers a prefixed name, a bare one, a doubled prefix, a null and a missing context type.
    const Json personal = Json::parse(R"([
        {"contextType": "skill:one"}, {"contextType": "two"}, {"contextType": "skill:skill:three"},
        {"contextType": null}, {}])");
    EXPECT_TRUE(existed(personal, "one"));
    EXPECT_TRUE(existed(personal, "two"));
    EXPECT_FALSE(existed(personal, "ONE"));
    // One prefix is removed, so "skill:skill:three" is known as "skill:three" and not as "three".
    EXPECT_FALSE(existed(personal, "three"));
    EXPECT_TRUE(existed(personal, "skill:three"));
    EXPECT_FALSE(existed(Json::array(), "one"));
}

// ---- the views -----------------------------------------------------------------------------

TEST(SkillViews, LabelsAndBadges) {
    // The label and the badge can differ: an unknown source keeps its own text as label but gets
    // no badge.
    struct Case {
        std::optional<std::string> source;
        std::string label;
        std::string badge;
    };
    // The match is exact, so "Project" is not translated to "custom" as "project" is. A badge
    // brings its own leading space, which lets it be appended to a line directly.
    const std::vector<Case> cases = {
        {"platform", "korvid", " [dim](korvid)[/dim]"},
        {"system", "system", " [dim](system)[/dim]"},
        {"project", "custom", " [dim](custom)[/dim]"},
        {"personal", "personal", " [dim](personal)[/dim]"},
        {"team", "team", ""},
        {"Project", "Project", ""},
        {std::nullopt, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.source.value_or("<none>"));
        // The label function is given a plain string, so the row without a source can test only
        // the badge.
        if (c.source) {
            EXPECT_EQ(source_label(*c.source), c.label);
        }
        EXPECT_EQ(source_badge(c.source), c.badge);
    }
}

TEST(SkillViews, ListLinesAndDetailHeaders) {
    const Json full = Json::parse(R"({"contextType":"skill:cr","source":"project","enabled":false,
        "metadata":{"name":"Code review","category":"quality","personas":["reviewer","lead"]}})");
    // The backslash before the bracket keeps "[disabled]" from being read as a tag. The list marks
    // only disabled skills, whereas the detail header gives the status either way.
    EXPECT_EQ(list_line(full), "  [bold]Code review[/bold] [dim](quality)[/dim] "
                               "[dim](custom)[/dim] [dim]→ reviewer, lead[/dim] "
                               "[dim]\\[disabled][/dim]");
    EXPECT_EQ(detail_header(full), "[bold]Code review[/bold]\n"
                                   "  [dim]source:[/dim] custom\n"
                                   "  [dim]category:[/dim] quality\n"
                                   "  [dim]personas:[/dim] reviewer, lead\n"
                                   "  [dim]status:[/dim] disabled");

    // The metadata scope stands in for a missing source; names fall back to the context type.
    const Json scoped = Json::parse(
        R"({"contextType":"skill:p","enabled":true,"metadata":{"scope":"personal","personas":[]}})");
    // The empty personas list leaves no arrow here and no personas line in the header below.
    EXPECT_EQ(list_line(scoped), "  [bold]skill:p[/bold] [dim](personal)[/dim]");
    EXPECT_EQ(detail_header(scoped), "[bold]skill:p[/bold]\n"
                                     "  [dim]source:[/dim] personal\n"
                                     "  [dim]status:[/dim] enabled");

    // With almost everything missing, the two views use different placeholders, "?" and "Unknown".
    // An empty category counts as none, and without an enabled field there is no status line.
    const Json bare = Json::parse(R"({"source":"team","metadata":{"category":""}})");
    EXPECT_EQ(list_line(bare), "  [bold]?[/bold]");
    EXPECT_EQ(detail_header(bare), "[bold]Unknown[/bold]\n  [dim]source:[/dim] team");

    // Outside text prints as written, never as mark-up.
    const Json marked = Json::parse(
        R"({"metadata":{"name":"[red]x","category":"[b]","personas":["[i]"]},"source":"[u]"})");
    // Removing the mark-up must leave these brackets standing. If a name were inserted unescaped,
    // "[red]" would be taken for a tag and vanish. The source is absent from the list line because
    // "[u]" has no badge.
    EXPECT_EQ(console::strip_markup(list_line(marked)), "  [red]x ([b]) → [i]");
    EXPECT_EQ(console::strip_markup(detail_header(marked)),
              "[red]x\n  source: [u]\n  category: [b]\n  personas: [i]");
}

TEST(SkillViews, SectionsAsPrinted) {
    const Json skills = Json::parse(R"([
        {"contextType":"skill:a","metadata":{"name":"A"},"enabled":true},
        {"contextType":"skill:b","metadata":{"name":"B","category":"c"},"enabled":true}])");
    {
        // Each view gets its own capture in its own block, so the second text does not begin with
        // the first.
        testkit::CapturedConsole captured;
        display_skills_list(skills);
        EXPECT_EQ(captured.text(), "  A\n  B (c)\n");
    }
    const Json detail = Json::parse(R"({"contextType":"skill:a","enabled":true,
        "metadata":{"name":"A [x]"},"content":"# Title\n\nUse **care**.\n"})");
    {
        testkit::CapturedConsole captured;
        display_skill_detail(detail);
        // The name keeps its brackets, while the content is rendered as Markdown: the heading mark
        // and the asterisks are gone. A blank line separates header and content.
        EXPECT_EQ(captured.text(), "A [x]\n  status: enabled\n\nTitle\n\nUse care.\n");
    }
}

// At a terminal both views are sections with their header rule and styles; piped, the lines
// alone. The header lines are mark-up in both: no tag is ever printed.
TEST(SkillViews, TerminalAndPipe) {
    const Json skill = Json::parse(R"({"contextType":"skill:a","enabled":false,"source":"project",
        "metadata":{"name":"Alpha"},"content":"Use **care**."})");
    // Runs one view in a child process whose output goes to the given sink. The console is made
    // inside the child, so that it is built for the child's own output and not for that of the
    // test runner.
    const auto run = [](testkit::Sink sink, const std::function<void()>& body) {
        return testkit::run_in_child({sink, testkit::Sink::Pipe, 60}, [&] {
            (void)output::exchange_console(output::make_console());
            body();
        });
    };
    const auto detail = [&] { display_skill_detail(skill); };
    // The list view takes an array, so the single skill is wrapped in one.
    const auto list = [&] { display_skills_list(Json::array({skill})); };

    // Through a pipe the result is exact and plain: no leading blank line, no title and no escape
    // codes.
    EXPECT_EQ(run(testkit::Sink::Pipe, detail).out,
              "Alpha\n  source: custom\n  status: disabled\n\nUse care.\n");
    EXPECT_EQ(run(testkit::Sink::Pipe, list).out, "  Alpha (custom) [disabled]\n");

    // The two lambdas have different types, so both are wrapped in std::function to share one
    // list.
    for (const auto& body : {std::function<void()>(detail), std::function<void()>(list)}) {
        const std::string tty = run(testkit::Sink::Terminal, body).out;
        EXPECT_TRUE(tty.starts_with("\n")) << tty;
        EXPECT_NE(tty.find("korvid skill"), std::string::npos) << tty;
        // The escape sequence switches to bold directly before the name, which shows that the bold
        // tag became a style.
        EXPECT_NE(tty.find("\x1b[1mAlpha"), std::string::npos) << tty;
        EXPECT_EQ(tty.find("[bold]"), std::string::npos) << tty;
        EXPECT_EQ(tty.find("[dim]"), std::string::npos) << tty;
        // The section closes with a blank line, matching the one it opens with.
        EXPECT_TRUE(tty.ends_with("\n\n")) << tty;
    }
}

} // namespace
