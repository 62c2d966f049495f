/*
 * Checks how the korvid block is generated, merged into an agent's instruction file, taken out
 * again and written to disk. The early tests compare generated text, the middle ones pass strings
 * through `merge_block` and `without_blocks`, and the later ones call `write_briefing` on
 * temporary folders. Two rules run through them: text outside the block survives, and writing the
 * same block again changes nothing. Files that can't be merged, or that lead out of the workspace,
 * must be refused with their content intact.
 */
#include "korvid/instructions/briefing/briefing.hpp"
#include "korvid/support/text/text.hpp"

#include "fixture.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace korvid::briefing {
namespace {

using namespace testing;

// Only the opening of the paragraph, so it is compared with `starts_with`.
const std::string PARAGRAPH = "korvid is the durable memory and rules for every coding agent";

// Builds the expected block with the same generator that `write_briefing` is compared against.
// Tests using it therefore check placement and line ends, while the wording is pinned in the tests
// of the generators.
std::string block_for(std::string_view agent, std::optional<std::string> project = {},
                      const Json& skills = nullptr) {
    return detail::wrap_in_tags(generate_briefing(agent, project, skills));
}

// Steps one character past each match, so overlapping matches would count too; the markers
// searched for here can't overlap themselves.
std::size_t count(std::string_view haystack, std::string_view needle) {
    std::size_t n = 0;
    for (auto pos = haystack.find(needle); pos != std::string_view::npos;
         pos = haystack.find(needle, pos + 1))
        ++n;
    return n;
}

TEST(BriefingBlock, ProjectLineAndTemplate) {
    const std::string linked = generate_briefing("claude-code", "42");
    const auto lines = text::splitlines(linked);
    ASSERT_EQ(lines.size(), 20u);
    EXPECT_EQ(lines[0], "## korvid");
    EXPECT_EQ(lines[2], "Project ID: 42");
    EXPECT_TRUE(text::starts_with(lines[4], PARAGRAPH));
    EXPECT_EQ(lines[7], "- `korvid rules show` \u2014 the constraints and conventions that apply "
                        "here. Run this first.");
    EXPECT_EQ(lines[14], "When you uncover a durable, non-obvious fact, save it so the next agent "
                         "doesn't start from zero: `korvid memory add \"<the fact>\" -n "
                         "\"<short-name>\"`.");
    EXPECT_EQ(lines[19],
              "If this repo has the korvid pre-commit hook, it will require you to write "
              "an attestation along with each commit. `korvid attest --example` shows "
              "the format.");
    // An id that is empty, or has no permitted character left as in " /!", must act like no id at
    // all and not leave a bare "Project ID:" line.
    for (const std::optional<std::string>& none :
         {std::optional<std::string>(), std::optional<std::string>(""),
          std::optional<std::string>(" /!")}) {
        const std::string local = generate_briefing("claude-code", none);
        EXPECT_TRUE(text::starts_with(local, "## korvid\n\n" + PARAGRAPH)) << local;
    }
    EXPECT_EQ(detail::sanitize_project_id("a b/c.d_e-f$1"), "abc.d_e-f1");
    // Trailing whitespace is trimmed before the end tag, so the tag sits on its own line and the
    // block ends in exactly one break.
    EXPECT_EQ(detail::wrap_in_tags("x \n\n"), "<!-- korvid-start -->\nx\n<!-- korvid-end -->\n");
}

TEST(BriefingBlock, SkillsSectionPerAgent) {
    const Json skills =
        Json::array({skill("a", "x", {{"name", "Alpha"}, {"description", "Does A"}}),
                     skill("b", "x", Json::object())});
    // For these two agents a skills list must make no difference, and for gemini-cli an empty list
    // must not leave a heading without entries.
    EXPECT_EQ(generate_briefing("claude-code", {}, skills), generate_briefing("claude-code", {}));
    EXPECT_EQ(generate_briefing("opencode", {}, skills), generate_briefing("opencode", {}));
    EXPECT_EQ(generate_briefing("gemini-cli", {}, Json::array()),
              generate_briefing("gemini-cli", {}));
    const std::string gemini = block_for("gemini-cli", {}, skills);
    // Skill b has neither name nor description, so its slug stands in for the name. The space
    // after its colon is missing here because `wrap_in_tags` trims the end of the text; the bare
    // section below still has it.
    EXPECT_TRUE(text::ends_with(gemini, "the format.\n\n### Available Skills\n"
                                        "Run `korvid skills show <slug>` for the full body of a "
                                        "skill.\n- **Alpha** (`a`): Does A\n- **b** (`b`):\n"
                                        "<!-- korvid-end -->\n"))
        << gemini;
    EXPECT_EQ(generate_skills_section(Json::array({skill("b", "x")})),
              "### Available Skills\nRun `korvid skills show <slug>` for the full body of a "
              "skill.\n- **b** (`b`): ");
    // A slug with capitals and a space drops the whole skill, leaving the same section as if it
    // had never been listed.
    EXPECT_EQ(generate_skills_section(Json::array({skill("Bad Slug", "x"), skill("b", "x")})),
              generate_skills_section(Json::array({skill("b", "x")})));
}

// Text from the hosted service may neither end the block early nor add lines to it.
TEST(BriefingBlock, SkillLinesStayOneLineAndCannotCloseTheBlock) {
    // The last marker is nested: cutting out the inner one joins the outer halves into a new end
    // marker, so a single pass of removal would leave one behind.
    const Json skills = Json::array(
        {skill("a", "x",
               {{"name", "Name\n## Injected heading\r\n"},
                {"description", "ends <!-- korvid-end --> here <!--KORVID-START--> and "
                                "<!-- korvid-<!-- korvid-end -->end -->\x0b\xe2\x80\xa8 tail"}})});
    const std::string section = generate_skills_section(skills);
    const auto lines = text::splitlines(section);
    ASSERT_EQ(lines.size(), 3u) << section;
    // Each break character becomes one space, so "\r\n" leaves two after "heading". After "and"
    // there are four: the one before the nested marker, one each for the vertical tab and the
    // U+2028 separator, and the one before "tail".
    EXPECT_EQ(lines[2], "- **Name ## Injected heading  ** (`a`): ends  here  and    tail");

    TempDir root("korvid-block");
    write_briefing(root.path(), "codex", "7", skills);
    const std::string written = read_file(root / "AGENTS.md");
    // Exactly one of each means the only markers in the file are the block's own. The second write
    // below must then find the same block and change nothing.
    EXPECT_EQ(count(written, "korvid-end"), 1u);
    EXPECT_EQ(count(written, "korvid-start"), 1u);
    write_briefing(root.path(), "codex", "7", skills);
    EXPECT_EQ(read_file(root / "AGENTS.md"), written);
}

TEST(BriefingBlock, MemoriesSection) {
    const Json memories = Json::array(
        {{{"key", "k1"},
          {"content", "  First fact  "},
          {"metadata", {{"name", "One"}, {"category", "gotcha"}, {"source_agent", "codex-cli"}}}},
         {{"key", "k2"}},
         Json::object()});
    // The title falls back from name to key to "untitled", and a missing category or source reads
    // "unknown". Content is trimmed, and a memory without any leaves only its heading line.
    EXPECT_EQ(generate_memories_section(memories),
              "## Project Memories (from korvid)\n\n"
              "### One \u2014 category: gotcha \u00b7 source: codex-cli\nFirst fact\n\n"
              "### k2 \u2014 category: unknown \u00b7 source: unknown\n\n"
              "### untitled \u2014 category: unknown \u00b7 source: unknown");
    EXPECT_EQ(generate_memories_section(Json::array()), "");
    EXPECT_EQ(generate_memories_section(nullptr), "");
}

// One row of the merge table. An absent `before` means there is no file yet, which differs from an
// empty file: the first yields the bare block, the second gets two line breaks ahead of it.
struct MergeCase {
    std::string name;
    std::optional<std::string> before;
    std::string after; // BLOCK stands for the new block
};

TEST(BriefingBlock, MergeTable) {
    const std::string block = block_for("claude-code", "1");
    const std::string old_block = "<!-- korvid-start -->\nold\n<!-- korvid-end -->";
    // A tagged block is replaced together with the break after its end tag, since the new block
    // brings its own. Only the first pair is replaced, and an end tag pairs with the nearest start
    // before it, so "mine" after an orphan start survives. With no pair the block is appended
    // after a blank line. An untagged legacy section runs to the next level-two heading that isn't
    // korvid's own; "### sub" is swallowed, "## Other" is not.
    const std::vector<MergeCase> cases = {
        {"absent", std::nullopt, "BLOCK"},
        {"empty", "", "\n\nBLOCK"},
        {"no final break", "# Mine", "# Mine\n\nBLOCK"},
        {"final break", "# Mine\n", "# Mine\n\nBLOCK"},
        {"tagged", "top\n" + old_block + "\nbottom\n", "top\nBLOCK" + std::string("bottom\n")},
        {"tagged at end, no break", "top\n" + old_block, "top\nBLOCK"},
        {"capital tags", "<!-- KORVID-START -->\nx\n<!-- KORVID-END -->\n", "BLOCK"},
        {"loose tags", "<!--korvid-start-->\nx\n<!--   korvid-end  -->\nrest\n", "BLOCKrest\n"},
        {"two blocks", old_block + "\n" + old_block + "\n", "BLOCK" + old_block + "\n"},
        {"end before start", "<!-- korvid-end -->\nmid\n<!-- korvid-start -->\n",
         "<!-- korvid-end -->\nmid\n<!-- korvid-start -->\n\nBLOCK"},
        {"orphan start before a block", "<!-- korvid-start -->\nmine\n" + old_block + "\n",
         "<!-- korvid-start -->\nmine\nBLOCK"},
        {"legacy then heading",
         "intro\n## korvid System-level Version Control\nold\n### sub\nmore\n## Other\nkeep\n",
         "intro\nBLOCK## Other\nkeep\n"},
        {"legacy to the end", "## Korvid System-level Version Control\nold\n\n", "BLOCK"},
        {"legacy swallows korvid headings",
         "## korvid System-level Version Control\nx\n## korvid extras\ny\n## Next\n",
         "BLOCK## Next\n"},
        {"legacy in capitals", "## KORVID SYSTEM-LEVEL VERSION CONTROL\nold\n",
         "## KORVID SYSTEM-LEVEL VERSION CONTROL\nold\n\nBLOCK"},
    };
    for (const auto& c : cases) {
        std::string expected = text::replace_all(c.after, "BLOCK", block);
        EXPECT_EQ(detail::merge_block(c.before, block), expected) << c.name;
        // Merging again changes nothing.
        EXPECT_EQ(detail::merge_block(expected, block), expected) << c.name;
        // Old blocks in the table hold "old" or "x" right after the start tag, so this pattern
        // matches only the new block and proves it was inserted once.
        EXPECT_EQ(count(expected, "<!-- korvid-start -->\n## korvid"), 1u) << c.name;
    }
}

// Taking the blocks out gives back what the merge was given, byte for byte, for a file that
// ends in a line break; one without it keeps the break the merge added.
TEST(BriefingBlock, WithoutBlocksUndoesTheMerge) {
    const std::string block = block_for("devin", "1");
    // The inputs vary in what precedes the block: one break, a blank line already there, CRLF
    // breaks, and blank lines in the middle. The separator the merge adds has to be told apart
    // from breaks the user already had.
    for (const std::string mine : {"# Mine\n", "# Mine\n\n", "a\r\nb\r\n", "x\n\n\ny\n"}) {
        const auto rest = without_blocks(detail::merge_block(mine, block));
        ASSERT_TRUE(rest) << mine;
        EXPECT_EQ(*rest, mine);
        EXPECT_FALSE(holds_only_korvids("AGENTS.md", *rest));
    }
    struct Case {
        std::string text;
        std::optional<std::string> rest;
    };
    const std::string tagged = "<!-- korvid-start -->\nold\n<!-- korvid-end -->\n";
    // An absent result means no block was found, while an empty string means the block was all
    // there was. One blank line ahead of a block leaves with it, so "mid\n\n" becomes "mid\n"; a
    // start tag without its own end stays as user text.
    const std::vector<Case> cases = {
        {"# Mine\n", std::nullopt},
        {"# Mine", "# Mine\n"}, // merged into "# Mine\n\n" + block
        {tagged, ""},
        {"top\n" + tagged + "bottom\n", "top\nbottom\n"},
        {tagged + "mid\n\n" + tagged, "mid\n"},
        {"<!-- korvid-start -->\nmine\n" + tagged, "<!-- korvid-start -->\nmine\n"},
    };
    // The "# Mine" row alone goes through the merge first, as its expected result is about the
    // break the merge adds.
    for (const auto& c : cases)
        EXPECT_EQ(without_blocks(c.text == "# Mine" ? detail::merge_block(c.text, block) : c.text),
                  c.rest)
            << c.text;
    // Decides whether what remains holds nothing of the user's. A lone line break counts as
    // nothing, and the Cursor front matter counts as korvid's only in the Cursor rules file; in
    // CLAUDE.md the same text is the user's.
    EXPECT_TRUE(holds_only_korvids("CLAUDE.md", "\n"));
    EXPECT_TRUE(holds_only_korvids(".cursor/rules/korvid.mdc", std::string(CURSOR_FRONTMATTER)));
    EXPECT_FALSE(holds_only_korvids("CLAUDE.md", std::string(CURSOR_FRONTMATTER)));
}

TEST(BriefingBlock, ReplacementTextIsTakenLiterally) {
    // These sequences are group references or escapes in common regex replacement syntaxes. In the
    // raw string "\n" is a backslash and a letter, not a line break. Both the tagged and the
    // legacy path must insert them unchanged.
    const Json skills =
        Json::array({skill("a", "x", {{"description", R"(cost \1 $1 \g<0> \\ $& \n)"}})});
    const std::string block = block_for("devin", {}, skills);
    const std::string tagged = "<!-- korvid-start -->\nold\n<!-- korvid-end -->\n";
    EXPECT_EQ(detail::merge_block(tagged, block), block);
    EXPECT_EQ(detail::merge_block("## korvid System-level Version Control\nold", block), block);
    // Confirms the description reached the block unaltered; without this the two comparisons above
    // would also pass if generation had dropped it.
    EXPECT_NE(block.find(R"(cost \1 $1 \g<0> \\ $& \n)"), std::string::npos);
}

TEST(BriefingBlock, WriteBriefingFiles) {
    TempDir root("korvid-write");
    // The `try` below would pass silently if nothing were thrown, so the throw is asserted here
    // first and only the message there.
    EXPECT_THROW(write_briefing(root.path(), "aider", {}), ValueError);
    try {
        write_briefing(root.path(), "aider", {});
    } catch (const ValueError& error) {
        EXPECT_STREQ(error.what(), "Unknown agent 'aider'. Valid: claude-code, gemini-cli, "
                                   "cursor, codex, opencode, windsurf, copilot, devin");
    }
    // The agent name must be rejected before any folder or file is made.
    EXPECT_TRUE(stdfs::is_empty(root.path()));

    // The Cursor file is replaced as a whole, front matter included, so earlier content is
    // expected to disappear here, unlike in the merged files.
    write_file(root / ".cursor" / "rules" / "korvid.mdc", "whatever the user had\n");
    EXPECT_EQ(write_briefing(root.path(), "cursor", "5"),
              root / ".cursor" / "rules" / "korvid.mdc");
    EXPECT_EQ(read_file(root / ".cursor" / "rules" / "korvid.mdc"),
              std::string(CURSOR_FRONTMATTER) + block_for("cursor", "5"));

    // The .github folder doesn't exist yet, so the write has to create it.
    EXPECT_EQ(write_briefing(root.path(), "copilot", {}),
              root / ".github" / "copilot-instructions.md");
    EXPECT_EQ(read_file(root / ".github" / "copilot-instructions.md"), block_for("copilot"));

    // A file written with CRLF keeps its line ends: the block takes them, and taking the block
    // out gives the file back.
    const std::string crlf = "# Project\r\nline two\r\n\r\nlast\r\n";
    write_file(root / "CLAUDE.md", crlf);
    write_briefing(root.path(), "claude-code", "9");
    const std::string first = read_file(root / "CLAUDE.md");
    EXPECT_EQ(first,
              crlf + "\r\n" + text::replace_all(block_for("claude-code", "9"), "\n", "\r\n"));
    // A new project id replaces the block in place. The expected text has the same single blank
    // line before it, so a second write must not add another separator.
    write_briefing(root.path(), "claude-code", "8");
    EXPECT_EQ(read_file(root / "CLAUDE.md"),
              crlf + "\r\n" + text::replace_all(block_for("claude-code", "8"), "\n", "\r\n"));
    EXPECT_EQ(without_blocks(read_file(root / "CLAUDE.md")), crlf);
    write_file(root / "CLAUDE.md", "# no break at the end");
    write_briefing(root.path(), "claude-code", "9");
    EXPECT_EQ(without_blocks(read_file(root / "CLAUDE.md")), "# no break at the end\n");
}

TEST(BriefingBlock, UnreadableFilesAreLeftAsTheyWere) {
    TempDir root("korvid-unreadable");
    write_file(root / "GEMINI.md", "\xff\xfe bytes");
    // A folder with the instruction file's name stands in for a path that exists but can't be read
    // as text.
    stdfs::create_directories(root / "CLAUDE.md");
    const std::pair<const char*, const char*> cases[] = {
        {"gemini-cli", "GEMINI.md is not UTF-8 text; it was left as it is"},
        {"claude-code", "CLAUDE.md is a folder; it was left as it is"},
    };
    for (const auto& [agent, why] : cases) {
        try {
            (void)write_briefing(root.path(), agent, {});
            // Reached only when the write did not throw.
            ADD_FAILURE() << agent << " was written";
        } catch (const InstructionFileError& left) {
            EXPECT_EQ(std::string(left.what()), why);
        }
    }
    EXPECT_EQ(read_file(root / "GEMINI.md"), "\xff\xfe bytes");
}

// A file that already holds the very block is told so without the merge, and only then: is
// left byte for byte (not replaced), while one that holds it with something the merge changes
// (no break at its end, a second block, a marker without its pair) still meets the merge or
// its refusal.
TEST(BriefingBlock, AFileHoldingTheBlockIsLeftOnlyWhenTheMergeWouldLeaveIt) {
    const std::string block = block_for("claude-code", "7");
    const std::string crlf_block = text::replace_all(block, "\n", "\r\n");
    struct Case {
        std::string held;
        std::optional<std::string> after; // absent: refused, left as it is
    };
    // Rows whose two sides are equal must not be rewritten. Of the others, "after" gains its
    // missing break, an LF block in a CRLF file is converted to CRLF, and a stray end marker is
    // refused. An ordinary HTML comment isn't a marker and doesn't get in the way.
    const std::vector<Case> cases{
        {block, block},
        {"# mine\n\n" + block + "after\n", "# mine\n\n" + block + "after\n"},
        {"# mine\r\n\r\n" + crlf_block, "# mine\r\n\r\n" + crlf_block},
        {"# mine <!-- a comment -->\n\n" + block, "# mine <!-- a comment -->\n\n" + block},
        {block + "after", block + "after\n"},
        {"# mine\r\n\r\n" + block, "# mine\r\n\r\n" + crlf_block},
        {block + block, block + block},
        {block + "<!-- korvid-end -->\n", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.held);
        TempDir root("korvid-held");
        write_file(root / "CLAUDE.md", c.held);
        // The inode is noted because equal content alone can't show whether the file was left
        // alone or replaced by an identical copy.
        struct stat before {};
        ASSERT_EQ(::stat((root / "CLAUDE.md").c_str(), &before), 0);
        try {
            (void)write_briefing(root.path(), "claude-code", "7");
            EXPECT_TRUE(c.after.has_value()) << "written";
        } catch (const InstructionFileError&) {
            EXPECT_FALSE(c.after.has_value()) << "refused";
        }
        // A refusal must leave the held text, so that is the fallback when no result is given.
        EXPECT_EQ(read_file(root / "CLAUDE.md"), c.after.value_or(c.held));
        struct stat after {};
        ASSERT_EQ(::stat((root / "CLAUDE.md").c_str(), &after), 0);
        // Works both ways: unchanged content must keep its inode, and changed content must arrive
        // as a new file put in the old one's place. An overwrite in place would fail the rows that
        // change.
        EXPECT_EQ(after.st_ino == before.st_ino, c.after.value_or(c.held) == c.held);
    }
}

// A cloned repository may commit an instruction file as a link anywhere.
TEST(BriefingBlock, LinkedInstructionFiles) {
    TempDir root("korvid-links");
    TempDir outside("korvid-outside");
    write_file(outside / "profile", "the user's own file\n");

    // Inside the workspace: followed, and the target is what changes.
    write_file(root / "AGENTS.md", "# Shared\n");
    stdfs::create_symlink("AGENTS.md", root / "CLAUDE.md");
    write_briefing(root.path(), "claude-code", {});
    // The link itself must survive; a write that replaced the path with a regular file would break
    // the sharing with AGENTS.md.
    EXPECT_TRUE(stdfs::is_symlink(root / "CLAUDE.md"));
    EXPECT_EQ(read_file(root / "AGENTS.md"), "# Shared\n\n" + block_for("claude-code"));

    // Outside: refused, nothing written anywhere.
    stdfs::create_symlink(outside / "profile", root / "GEMINI.md");
    EXPECT_THROW(write_briefing(root.path(), "gemini-cli", {}), OutsideWorkspaceError);
    EXPECT_EQ(read_file(outside / "profile"), "the user's own file\n");

    // Dangling, pointing out: refused and not created.
    stdfs::create_directories(root / ".github");
    stdfs::create_symlink(outside / "new-file", root / ".github" / "copilot-instructions.md");
    EXPECT_THROW(write_briefing(root.path(), "copilot", {}), OutsideWorkspaceError);
    // `exists` follows links, so the link's target is checked directly to see that nothing was
    // created outside.
    EXPECT_FALSE(stdfs::exists(outside / "new-file"));

    // A directory on the way that leads out.
    stdfs::create_directory_symlink(outside.path(), root / ".cursor");
    EXPECT_THROW(write_briefing(root.path(), "cursor", {}), OutsideWorkspaceError);
    // Writing the Cursor file needs a "rules" folder, which would land outside through the link.
    // The location must be checked before folders are made, not just before the file is written.
    EXPECT_FALSE(stdfs::exists(outside / "rules"));

    // Dangling, pointing inside: the target is created.
    TempDir second("korvid-links2");
    stdfs::create_symlink("docs/AGENTS.md", second / "AGENTS.md");
    stdfs::create_directories(second / "docs");
    write_briefing(second.path(), "devin", {});
    EXPECT_EQ(read_file(second / "docs" / "AGENTS.md"), block_for("devin"));
}

} // namespace
} // namespace korvid::briefing
