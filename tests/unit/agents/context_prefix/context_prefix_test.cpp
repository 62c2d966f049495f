/*
 * Checks how a context size given as an anchor is split into rows for instructions, skills, tool
 * schemas and a base that takes the remainder. The fixture points HOME at a temporary directory,
 * and the tests then write instruction, skill and server files there or below the working
 * directory. Some tests go through context_prefix and compare its rows as JSON text; others call
 * the detail functions that measure one source. Tool schemas come from a process-wide lister that
 * the fixture replaces, and a listing counter shows whether a result was loaded or came from the
 * cache file.
 */
#include "korvid/agents/context_prefix/context_prefix.hpp"

#include "testkit.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace korvid::context_prefix {
namespace {

using testkit::read_file;
using testkit::TempDir;
using testkit::write_file;

// A throwaway HOME and a working directory below it; no tool server unless a test sets one.
class Makeup : public ::testing::Test {
  protected:
    void SetUp() override {
        ::setenv("HOME", home_.path().c_str(), 1);
        // The directory has to exist because stdfs::canonical, used on it further down, throws for
        // a missing path.
        stdfs::create_directories(cwd());
        set_tool_lister({});
    }
    // The lister set by tool_server holds a pointer to this fixture, so it must be dropped before
    // the fixture is destroyed.
    void TearDown() override { set_tool_lister({}); }

    [[nodiscard]] stdfs::path home() const { return home_.path(); }
    // Two levels below home, so a test can put a file in the parent directory without touching
    // home itself.
    [[nodiscard]] stdfs::path cwd() const { return home_ / "work" / "repo"; }
    // Lies under the temporary HOME, so a test starts with no cache and its first measurement has
    // to call the lister.
    [[nodiscard]] stdfs::path cache() const {
        return home() / ".korvid" / "cache" / "mcp-schema.json";
    }
    void skill(const stdfs::path& base, const std::string& dir, const std::string& text) const {
        write_file(base / dir / "SKILL.md", text);
    }
    // A tool server with `tools` tools; counts how often it is listed.
    void tool_server(int tools) {
        // Replaces the previous lister but leaves listings_ as it is, so counts add up across
        // several calls within one test.
        set_tool_lister([this, tools] {
            ++listings_;
            std::vector<ToolSchema> out;
            for (int i = 0; i < tools; ++i)
                out.push_back({"t" + std::to_string(i), "d\xc3\xa9", Json{{"type", "object"}}});
            return out;
        });
    }
    // The entry is named "k", so it is recognised by its command and not by its name.
    void korvid_configured() const {
        write_file(cwd() / ".mcp.json",
                   R"({"mcpServers":{"k":{"command":"korvid","args":["mcp"]}}})");
    }

    TempDir home_{"korvid-home"};
    int listings_ = 0;
};

// A missing result becomes "null", so a failed comparison prints it instead of dereferencing an
// empty optional. Comparing text also pins the order of rows and of the keys inside them.
std::string rows_of(const std::optional<Json>& makeup) {
    return makeup ? json::dump_compact((*makeup)["rows"]) : "null";
}

TEST(EstimateTokens, FourCharactersAToken) {
    // Division rounds down: 3 characters give 0 tokens and 7 give 1.
    const std::pair<std::int64_t, std::int64_t> cases[] = {{0, 0}, {3, 0}, {4, 1}, {7, 1}, {8, 2}};
    for (const auto& [chars, tokens] : cases)
        EXPECT_EQ(estimate_tokens_from_chars(chars), tokens) << chars;
}

TEST_F(Makeup, OnlyClaudeCodeWithAnAnchor) {
    // Another agent, an anchor of zero and an absent anchor all give no result at all, not an
    // empty list of rows.
    EXPECT_FALSE(context_prefix(cwd(), 1000, "codex-cli"));
    EXPECT_FALSE(context_prefix(cwd(), 0, "claude-code"));
    EXPECT_FALSE(context_prefix(cwd(), std::nullopt, "claude-code"));
    EXPECT_EQ(rows_of(context_prefix(cwd(), 1000, "claude-code")),
              R"([{"label":"System prompt & instructions","kind":"base","tokens":1000,)"
              R"("confidence":"opaque"}])");
    // A negative anchor still counts as present, unlike zero; the base row is drawn and its tokens
    // are clamped to 0.
    EXPECT_EQ(rows_of(context_prefix(cwd(), -5, "claude-code")),
              R"([{"label":"System prompt & instructions","kind":"base","tokens":0,)"
              R"("confidence":"opaque"}])");
}

TEST_F(Makeup, InstructionsAndSkillsLeaveTheRestToTheBase) {
    // Instruction files are collected from the working directory and its parent: 1000 + 600
    // characters give 400 tokens. With 50 for the skills, the base keeps 1000 - 400 - 50 = 550.
    // The skill characters are summed before dividing; rounding 190 and 10 separately would give
    // 47 + 2 = 49.
    write_file(cwd() / "CLAUDE.md", std::string(1000, 'a'));
    write_file(cwd().parent_path() / "CLAUDE.md", std::string(600, 'b'));
    write_file(home() / ".claude" / "CLAUDE.md", "");
    // Front matter of 190 and 10 characters: 50 tokens.
    skill(home() / ".claude" / "skills", "one", "---\n" + std::string(182, 'x') + "\n---\nbody");
    skill(home() / ".korvid" / "user" / "skills", "two", "---\nab\n---\nbody");
    const auto makeup = context_prefix(cwd(), 1000, "claude-code");
    EXPECT_EQ(
        rows_of(makeup),
        R"([{"label":"Custom instructions, rules & memory","kind":"instructions","tokens":400,)"
        R"("confidence":"approx"},{"label":"Skill menu","kind":"skills","tokens":50,"count":2,)"
        R"("confidence":"approx"},{"label":"System prompt & instructions","kind":"base",)"
        R"("tokens":550,"confidence":"opaque"}])");
    // Measured rows beyond the anchor: the base is clamped to 0, the others keep their values.
    EXPECT_EQ((*context_prefix(cwd(), 100, "claude-code"))["rows"][2]["tokens"], 0);
}

TEST_F(Makeup, InstructionFiles) {
    // Three characters round down to 0 tokens, yet the row is drawn because there is text. An
    // empty file, tested next, gives no row.
    write_file(cwd() / "CLAUDE.md", "abc");
    EXPECT_EQ(rows_of(context_prefix(cwd(), 10, "claude-code")),
              R"([{"label":"Custom instructions, rules & memory","kind":"instructions","tokens":0,)"
              R"("confidence":"approx"},{"label":"System prompt & instructions","kind":"base",)"
              R"("tokens":10,"confidence":"opaque"}])");
    write_file(cwd() / "CLAUDE.md", "");
    EXPECT_FALSE(detail::instructions_row(cwd()));

    // Inside ~/.claude the user-level file is counted once.
    write_file(home() / ".claude" / "CLAUDE.md", "x");
    // From here the same CLAUDE.md is reachable both as a file of the working directory and as the
    // user-level file, so the list must drop the duplicate.
    const auto files = detail::claude_instruction_files(home() / ".claude");
    EXPECT_EQ(
        std::count_if(files.begin(), files.end(),
                      [](const stdfs::path& f) { return f.parent_path().filename() == ".claude"; }),
        1);
}

TEST_F(Makeup, SkillMenuCountsFrontMatterOnly) {
    // None of these entries counts: a directory name containing ".disabled", front matter with
    // nothing between the fences, a byte order mark or blank line before the opening fence, a
    // SKILL.md directly in the base or two levels down, and a skill belonging to the project.
    const stdfs::path base = home() / ".claude" / "skills";
    skill(base, "off.disabled", "---\nname: a\n---\n");
    skill(base, "x.disabled.y", "---\nname: a\n---\n");
    skill(base, "empty", "---\n---\nbody");
    skill(base, "bom", "\xef\xbb\xbf---\nname: a\n---\n");
    skill(base, "blank", "\n---\nname: a\n---\n");
    write_file(base / "SKILL.md", "---\nname: a\n---\n");
    write_file(base / "deep" / "er" / "SKILL.md", "---\nname: a\n---\n");
    write_file(cwd() / ".claude" / "skills" / "proj" / "SKILL.md", "---\nname: a\n---\n");
    EXPECT_FALSE(detail::skills_row());
    // A closing fence of four dashes still closes; the match ends at the third dash.
    skill(base, "four", "---\nab\n----\n");
    const auto row = detail::skills_row();
    ASSERT_TRUE(row);
    EXPECT_EQ((*row)["count"], 1);
    EXPECT_EQ((*row)["tokens"], 2); // "---\nab\n---" is 10 characters
}

TEST(ReadText, LenientDecodingAndLineBreaks) {
    TempDir dir;
    // CRLF and a lone CR both become LF, and the invalid byte 0xff becomes U+FFFD, which is three
    // bytes in UTF-8.
    write_file(dir / "crlf", "a\r\nb\rc\xff\n");
    EXPECT_EQ(detail::read_text(dir / "crlf"), "a\nb\nc\xef\xbf\xbd\n");
    EXPECT_FALSE(detail::read_text(dir.path()));
    EXPECT_FALSE(detail::read_text(dir / "missing"));
    // The link exists but its target does not; the result is no text, not an exception.
    stdfs::create_symlink(dir / "nowhere", dir / "dangling");
    EXPECT_FALSE(detail::read_text(dir / "dangling"));
    write_file(dir / "a.json", "[1]");
    // Valid JSON whose top level is not an object is rejected like an unreadable file.
    EXPECT_FALSE(detail::read_json(dir / "a.json"));
    write_file(dir / "o.json", R"({"a":1})");
    EXPECT_EQ(detail::read_json(dir / "o.json"), (Json{{"a", 1}}));
}

TEST_F(Makeup, NoToolServerConfiguredMeansNoLoad) {
    tool_server(3);
    EXPECT_TRUE(detail::mcp_rows(cwd()).empty());
    write_file(cwd() / ".mcp.json", R"({"mcpServers":{"gh":{"command":"gh-mcp"}}})");
    EXPECT_TRUE(detail::mcp_rows(cwd()).empty());
    // A lister was available throughout, so the zero shows that the configuration is checked
    // before any tools are loaded.
    EXPECT_EQ(listings_, 0);
    EXPECT_FALSE(stdfs::exists(cache()));
}

TEST_F(Makeup, ToolServerThatCannotBeLoadedDrawsNoRow) {
    // SetUp cleared the lister, so the server is configured but cannot be listed. No cache is
    // written either, which leaves a later call free to measure.
    korvid_configured();
    EXPECT_TRUE(detail::mcp_rows(cwd()).empty());
    EXPECT_FALSE(stdfs::exists(cache()));
    // The other rows stay.
    EXPECT_EQ(rows_of(context_prefix(cwd(), 10, "claude-code")),
              R"([{"label":"System prompt & instructions","kind":"base","tokens":10,)"
              R"("confidence":"opaque"}])");
}

TEST_F(Makeup, ToolSchemasMeasuredOncePerVersion) {
    korvid_configured();
    tool_server(2);
    // Each schema: {"name": "tN", "description": "d\u00e9", "parameters": {"type": "object"}}
    const std::int64_t one = static_cast<std::int64_t>(
        std::string(R"({"name": "t0", "description": "d\u00e9", "parameters": {"type": "object"}})")
            .size());
    const std::string row = R"([{"label":"Tool schemas","kind":"mcp","tokens":)" +
                            std::to_string(2 * one / 4) + R"(,"count":2,"confidence":"exact"}])";
    EXPECT_EQ(json::dump_compact(Json(detail::mcp_rows(cwd()))), row);
    // The cache holds the character count, not tokens, and the version that decides whether it may
    // be reused.
    EXPECT_EQ(read_file(cache()), std::string(R"({"version": ")") + KORVID_VERSION +
                                      R"(", "tool_count": 2, "schema_chars": )" +
                                      std::to_string(2 * one) + "}");
    // Same row, but read from the cache: the counter stays at 1.
    EXPECT_EQ(json::dump_compact(Json(detail::mcp_rows(cwd()))), row);
    EXPECT_EQ(listings_, 1);

    // Another version's cache, or one without schema_chars, is measured again.
    write_file(cache(), R"({"version": "0.0.0-old", "tool_count": 9, "schema_chars": 9})");
    (void)detail::mcp_rows(cwd());
    EXPECT_EQ(listings_, 2);
    EXPECT_NE(read_file(cache()).find(KORVID_VERSION), std::string::npos);
    write_file(cache(),
               std::string(R"({"version": ")") + KORVID_VERSION + R"(", "tool_count": 9})");
    (void)detail::mcp_rows(cwd());
    EXPECT_EQ(listings_, 3);

    // No tools: a row of nothing.
    stdfs::remove(cache());
    // A lister that returns an empty list differs from having no lister: the row is drawn with
    // zeros.
    tool_server(0);
    EXPECT_EQ(
        json::dump_compact(Json(detail::mcp_rows(cwd()))),
        R"([{"label":"Tool schemas","kind":"mcp","tokens":0,"count":0,"confidence":"exact"}])");
}

TEST_F(Makeup, UnwritableCacheStillGivesTheRow) {
    korvid_configured();
    tool_server(1);
    // A plain file blocks the cache directory, so nothing can be stored and both calls below list
    // the tools again.
    write_file(home() / ".korvid" / "cache", "a file where the directory belongs");
    EXPECT_EQ(detail::mcp_rows(cwd()).size(), 1u);
    EXPECT_EQ(detail::mcp_rows(cwd()).size(), 1u);
    EXPECT_EQ(listings_, 2);
}

TEST(IsKorvidServer, CommandLineInAnyCase) {
    // The name is searched for as part of the command or of a string argument, ignoring case. The
    // number among the arguments is skipped, args that is a plain string is not searched, and an
    // entry that is not a map does not match.
    const std::pair<Json, bool> cases[] = {
        {Json{{"command", "/opt/bin/KORVID"}}, true},
        {Json{{"command", "npx"}, {"args", Json::array({1, "@x/Korvid-mcp"})}}, true},
        {Json{{"command", "npx"}, {"args", "korvid"}}, false},
        {Json{{"command", "other"}}, false},
        {Json{{"args", Json::array({"serve"})}}, false},
        {Json("korvid"), false},
    };
    for (const auto& [entry, expected] : cases)
        EXPECT_EQ(detail::is_korvid_server(entry), expected) << entry.dump();
}

TEST_F(Makeup, ServerSourcesFirstNameWins) {
    tool_server(1);
    // A server named "korvid" counts whatever it starts; "Korvid" with another command not.
    write_file(cwd() / ".mcp.json", R"({"mcpServers":{"Korvid":{"command":"x"}}})");
    EXPECT_TRUE(detail::mcp_rows(cwd()).empty());
    write_file(cwd() / ".mcp.json", R"({"mcpServers":{"korvid":{"command":"x"}}})");
    EXPECT_EQ(detail::mcp_rows(cwd()).size(), 1u);

    // The project file's entry wins over the user's entry of the same name.
    write_file(cwd() / ".mcp.json", R"({"mcpServers":{"ctx":{"command":"x"}}})");
    write_file(home() / ".claude.json", R"({"mcpServers":{"ctx":{"command":"korvid"}}})");
    // The call above that returned a row has already filled the cache, so an empty result here
    // also shows that the configuration is checked before the cache is used.
    EXPECT_TRUE(detail::mcp_rows(cwd()).empty());
    stdfs::remove(cwd() / ".mcp.json");
    EXPECT_EQ(detail::mcp_rows(cwd()).size(), 1u);

    // This project's servers in ~/.claude.json, looked up by the exact resolved path.
    const std::string key = stdfs::canonical(cwd()).string();
    write_file(home() / ".claude.json",
               R"({"projects":{")" + key + R"(/":{"mcpServers":{"k":{"command":"korvid"}}}}})");
    EXPECT_TRUE(detail::mcp_rows(cwd()).empty());
    write_file(home() / ".claude.json",
               R"({"projects":{")" + key + R"(":{"mcpServers":{"k":{"command":"korvid"}}}}})");
    EXPECT_EQ(json::dump_compact(detail::mcp_server_entries(cwd())),
              R"({"k":{"command":"korvid"}})");

    // A present, non-empty mcpServers that is not a map fails the whole merge.
    write_file(cwd() / ".mcp.json", R"({"mcpServers":["korvid"]})");
    // The korvid entry in the user's file is still valid, but the error discards it too.
    // context_prefix absorbs the exception and goes without the tool row, keeping the base.
    EXPECT_THROW((void)detail::mcp_server_entries(cwd()), std::runtime_error);
    EXPECT_EQ(rows_of(context_prefix(cwd(), 10, "claude-code")),
              R"([{"label":"System prompt & instructions","kind":"base","tokens":10,)"
              R"("confidence":"opaque"}])");
    write_file(cwd() / ".mcp.json", R"({"mcpServers":[]})");
    // An empty list counts as no servers, so the merge succeeds and the project entry in the
    // user's file is found again.
    EXPECT_EQ(detail::mcp_rows(cwd()).size(), 1u);
}

} // namespace
} // namespace korvid::context_prefix
