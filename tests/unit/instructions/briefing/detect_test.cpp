/*
 * Checks what can be learned from a workspace: which agents have an instruction file, which
 * project those files declare, and which project the local config names. The tests put files in
 * temporary folders, by hand or through `write_briefing`, and read them back with the detection
 * functions. Missing, malformed or undecodable input is expected to give an absent result, not an
 * error.
 */
#include "korvid/instructions/briefing/briefing.hpp"
#include "korvid/platform/local_config.hpp"

#include "fixture.hpp"
#include "scoped_env.hpp"

#include <gtest/gtest.h>

namespace korvid::briefing {
namespace {

using namespace testing;
using Keys = std::vector<std::string>;

TEST(BriefingDetect, AgentsByInstructionFile) {
    TempDir root("korvid-detect");
    EXPECT_EQ(detect_agents(root.path()), Keys{});
    write_file(root / "AGENTS.md", "x");
    // AGENTS.md is shared, so one file reports four agents.
    EXPECT_EQ(detect_agents(root.path()), (Keys{"codex", "opencode", "windsurf", "devin"}));
    write_file(root / "CLAUDE.md", "x");
    // Neither of these adds an agent: a .cursor folder without its rules file isn't enough, and a
    // link whose target is missing counts as no file.
    stdfs::create_directories(root / ".cursor");
    stdfs::create_symlink(root / "missing", root / "GEMINI.md");
    EXPECT_EQ(detect_agents(root.path()),
              (Keys{"claude-code", "codex", "opencode", "windsurf", "devin"}));
}

TEST(BriefingDetect, DeclaredProjectTable) {
    struct Case {
        std::string text;
        std::optional<std::string> expected;
    };
    const std::string start(TAG_START);
    const std::string end(TAG_END);
    // The id counts only on a whole line directly after the start tag or after the korvid heading
    // and its blank line. Thus "7 and more" and an id below body text give nothing. The end tag
    // may be missing, CRLF is accepted, the first block wins, and capital tags don't count here
    // although the merge accepts them. A single invalid UTF-8 byte makes the whole file
    // undeclared.
    const std::vector<Case> cases = {
        {start + "\n## korvid\n\nProject ID: 42\n\nbody\n" + end + "\n", "42"},
        {start + "\n## korvid\n\nbody\n" + end + "\nProject ID: 5\n", std::nullopt},
        {start + "\nProject ID: 1\n" + end + "\n" + start + "\nProject ID: 2\n" + end, "1"},
        {start + "\n## korvid\n\nProject ID: 3\nno end tag\n", "3"},
        {start + "\r\n## korvid\r\n\r\nProject ID: 6\r\n\r\nbody\r\n" + end, "6"},
        {"# Mine\n## korvid System-level Version Control\n\nProject ID: 8\n", "8"},
        // Only the project line where korvid writes it counts: a skill's or the user's
        // "Project ID:" further down is text.
        {start + "\n## korvid\n\nbody\n- **s**: prints Project ID: 99\n" + end, std::nullopt},
        {start + "\n## korvid\n\nbody\nProject ID: 99\n" + end, std::nullopt},
        {start + "\nno end tag\nProject ID: 3\n", std::nullopt},
        {"Project ID: 8\n## korvid System-level Version Control\n", std::nullopt},
        {"## korvid System-level Version Control\nold\nProject ID: 8\n", std::nullopt},
        {"Project ID: 8\nno block at all\n", std::nullopt},
        {"<!-- KORVID-START -->\nProject ID: 4\n<!-- KORVID-END -->\n", std::nullopt},
        {start + "\nproject id: 4\n" + end, std::nullopt},
        {start + "\nProject ID:\n  77\n" + end, std::nullopt},
        {start + "\n## korvid\n\nProject ID: 7 and more\n" + end, std::nullopt},
        {"\xff" + start + "\nProject ID: 1\n" + end, std::nullopt},
    };
    for (const auto& c : cases) {
        TempDir root("korvid-declared");
        write_file(root / "CLAUDE.md", c.text);
        EXPECT_EQ(declared_project_id(root.path(), "claude-code"), c.expected) << c.text;
        EXPECT_EQ(workspace_is_project_linked(root.path(), "claude-code"), c.expected.has_value());
    }
    TempDir root("korvid-declared");
    // An unknown agent gives an absent result here, whereas `write_briefing` throws for the same
    // name.
    EXPECT_EQ(declared_project_id(root.path(), "aider"), std::nullopt);
}

TEST(BriefingDetect, WorkspaceDeclaredProjectOrder) {
    TempDir root("korvid-workspace");
    EXPECT_EQ(workspace_declared_project(root.path()), std::nullopt);
    write_briefing(root.path(), "codex", "9");
    write_briefing(root.path(), "cursor", "3");
    // Cursor's 3 is preferred to the 9 in AGENTS.md.
    EXPECT_EQ(workspace_declared_project(root.path()), "3");
    // An undecodable GEMINI.md must not stop the lookup, which now prefers the 7 in CLAUDE.md to
    // both other ids.
    write_file(root / "GEMINI.md", "\xff\xfe");
    write_briefing(root.path(), "claude-code", "7");
    EXPECT_EQ(workspace_declared_project(root.path()), "7");
}

TEST(BriefingDetect, ConfiguredProject) {
    // A numeric id comes back as text, 42 as "42". Empty text, 0 and null all count as not set,
    // the same as a missing key.
    const std::vector<std::pair<Json, std::optional<std::string>>> cases = {
        {{{"project_id", 42}}, "42"},
        {{{"project_id", "p-1"}}, "p-1"},
        {{{"project_id", ""}}, std::nullopt},
        {{{"project_id", 0}}, std::nullopt},
        {{{"project_id", nullptr}}, std::nullopt},
        {{{"other", 1}}, std::nullopt},
    };
    for (const auto& [config, expected] : cases) {
        TempDir root("korvid-config");
        local_config::save_local_config(root.path(), config);
        EXPECT_EQ(config_project_id(root.path()), expected) << config.dump();
    }
    // No config is saved in this folder, so a missing file must also read as no project.
    TempDir bare("korvid-config");
    EXPECT_EQ(config_project_id(bare.path()), std::nullopt);
}

} // namespace
} // namespace korvid::briefing
