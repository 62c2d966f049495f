// The agent hooks check against hook files written by the installer and by hand.

#include "fixture.hpp"

#include "korvid/agents/registry.hpp"
#include "korvid/platform/paths.hpp"
#include "korvid/services/agent_hooks.hpp"

namespace korvid::doctor_checks_test {
namespace {

using doctor_checks::check_agent_hooks;
using json::Json;
namespace hp = doctor_checks;

// Tests compare complete rows, so the status, the exact wording and the suggested fix are all
// pinned. The fix stays empty for a passing row.
DoctorCheck hooks_row(CheckStatus status, std::string detail, std::string fix = {}) {
    return row("agent_hooks", "agent hooks", status, std::move(detail), std::move(fix));
}
// Missing hooks and unknown agent names share one row: status FAIL with the same fix command,
// whatever the detail says.
DoctorCheck failing(std::string detail) {
    return hooks_row(CheckStatus::FAIL, std::move(detail), "korvid setup hooks");
}

// This command and the next one are the first two rows expected for claude-code, in this order,
// both under SessionStart.
const std::string CLAUDE_START = "korvid sync --session-start";
const std::string CLAUDE_RULES = "korvid rules context --phase session_start --event SessionStart";

// Uses a temporary directory as the repository. Tests write the agent list and the hook files
// below it and then pass its path to the check.
class AgentHooksTest : public HealthTest {
  protected:
    // Replaces the whole config file. Tests call it again between checks, which works because the
    // check reads the file anew on each call.
    void configure(std::string_view yaml) const {
        write_file(paths::config_yaml(root_.path()), yaml);
    }
    void write_json(const stdfs::path& rel, const Json& value) const {
        write_file(root_ / rel, json::dump_default(value));
    }
    // Every repository row of each agent, by the installer.
    void install(const std::vector<std::string>& agents) const {
        // The assertion below sits in a helper, so a failure there is recorded but returns from
        // the helper alone; the test itself carries on.
        const auto report = agent_hooks::install_agent_rows(root_.path(), agents, false, false);
        ASSERT_TRUE(report.invalid.empty());
    }
    // Throws on malformed JSON, so a damaged hook file fails the test instead of reading as an
    // empty value.
    [[nodiscard]] Json read_json(const stdfs::path& rel) const {
        return json::parse_or_throw(testkit::read_file(root_ / rel));
    }

    TempDir root_;
};

TEST_F(AgentHooksTest, NoAgentsToVerify) {
    // Having nothing to verify is a warning, not a failure, and the fix differs: agents must be
    // listed before hooks can be installed.
    const DoctorCheck none =
        hooks_row(CheckStatus::WARN, "no agents configured — phase injection hooks not verified",
                  "add agents in .korvid/.platform/config.yaml and run korvid setup hooks");
    // Checked once before any config exists, so a missing file gives the same row as the unusable
    // ones below.
    EXPECT_EQ(check_agent_hooks(root_.path()), none);
    // In turn: an empty file, a scalar and a mapping where a list is needed, an empty list, a list
    // of falsy entries, a list at the top level, broken YAML, and a byte that is not valid UTF-8.
    // None of them raises an error; they all count as no agents.
    for (const std::string text :
         {"", "agents: claude-code\n", "agents: {claude-code: true}\n", "agents: []\n",
          "agents: ['', null, 0, false]\n", "- claude-code\n", "agents: [claude-code\n",
          "agents: [claude-code] \xff\n"}) {
        configure(text);
        EXPECT_EQ(check_agent_hooks(root_.path()), none) << text;
    }
}

TEST_F(AgentHooksTest, InstalledRowsBesideTheUsersOwnPass) {
    const std::vector<std::string> agents{"claude-code", "codex-cli", "gemini-cli", "cursor",
                                          "devin"};
    // The user's own rows were there first; the installer keeps them.
    write_json(".claude/settings.json",
               {{"permissions", {{"allow", Json::array({"Bash"})}}},
                {"hooks",
                 {{"PreToolUse",
                   Json::array({{{"matcher", "Bash"},
                                 {"hooks", Json::array({{{"type", "command"},
                                                         {"command", "./my-lint.sh"}}})}}})}}}});
    write_json(
        ".cursor/hooks.json",
        {{"version", 1}, {"hooks", {{"afterFileEdit", Json::array({{{"command", "./fmt.sh"}}})}}}});
    install(agents);
    // The last two names were not passed to the installer, yet they are reported as verified: an
    // agent that expects no rows in the repository has none that could be missing.
    configure("project_id: 3\nagents:\n  - claude-code\n  - codex-cli\n  - gemini-cli\n"
              "  - cursor\n  - devin\n  - aider\n  - opencode\n");
    EXPECT_EQ(check_agent_hooks(root_.path()),
              hooks_row(CheckStatus::PASS, "verified for claude-code, codex-cli, gemini-cli, "
                                           "cursor, devin, aider, opencode"));
    // The user's own command is still in first place, so the installer added to the list and did
    // not replace it.
    EXPECT_EQ(read_json(".claude/settings.json")["hooks"]["PreToolUse"][0]["hooks"][0]["command"],
              "./my-lint.sh");

    // An alias the registry knows names the same agent.
    configure("agents: [codex, claude]\n");
    EXPECT_EQ(check_agent_hooks(root_.path()),
              hooks_row(CheckStatus::PASS, "verified for codex, claude"));
}

TEST_F(AgentHooksTest, MissingRowsAreNamedByEventPerAgent) {
    install({"claude-code"});
    // Take the notification row out of Claude Code's file; Codex CLI has no file at all.
    Json settings = read_json(".claude/settings.json");
    // Removes the whole event, so exactly this name must show up in the detail.
    settings["hooks"].erase("Notification");
    write_json(".claude/settings.json", settings);
    // The empty name is skipped without a word, the unknown one is reported, and the duplicate is
    // checked and reported a second time. Entries keep the order of the config.
    configure("agents: [claude-code, codex-cli, nobody, '', claude-code]\n");
    // An event is named once for each missing row, not once overall: with no file at all,
    // codex-cli lacks two SessionStart rows and three PreToolUse rows.
    EXPECT_EQ(check_agent_hooks(root_.path()),
              failing("claude-code: missing Notification; codex-cli: missing SessionStart, "
                      "SessionStart, PreToolUse, PreToolUse, PreToolUse; nobody: unknown agent "
                      "name (no adapter); claude-code: missing Notification"));
}

// Windsurf and GitHub Copilot are served through their instruction files alone: no adapter,
// so no hook rows that could be missing. The row names them apart and passes; a name that is
// no agent at all still fails.
TEST_F(AgentHooksTest, InstructionFileOnlyAgentsHaveNoHooksToVerify) {
    configure("agents: [windsurf, copilot]\n");
    EXPECT_EQ(check_agent_hooks(root_.path()),
              hooks_row(CheckStatus::PASS,
                        "no hooks to verify for windsurf, copilot (instruction file only)"));

    install({"codex", "devin", "opencode"});
    // With both kinds in one list the detail has two parts, the verified names first and those
    // without hooks after the semicolon.
    configure("agents: [codex, devin, opencode, windsurf]\n");
    EXPECT_EQ(check_agent_hooks(root_.path()),
              hooks_row(CheckStatus::PASS, "verified for codex, devin, opencode; no hooks to "
                                           "verify for windsurf (instruction file only)"));

    // Once something fails, the detail lists the failures alone; the two names that are in order
    // are no longer mentioned.
    configure("agents: [windsurf, codex, vim]\n");
    EXPECT_EQ(check_agent_hooks(root_.path()), failing("vim: unknown agent name (no adapter)"));
}

TEST_F(AgentHooksTest, CommandsMatchExactlyUnderTheirEvent) {
    configure("agents: [gemini-cli]\n");
    // The single row this agent expects in the repository, so one missing or altered command fails
    // the whole check.
    const std::string expected =
        "korvid rules context --phase session_start --event SessionStart --agent gemini-cli";
    // Builds the nested form: event, list of groups, and in each group a hooks list with the
    // commands.
    const auto with_command = [](const std::string& event, const std::string& command) {
        return Json{{"hooks",
                     {{event, Json::array({{{"matcher", "*"},
                                            {"hooks", Json::array({{{"command", command}}})}}})}}}};
    };
    // The first five cases keep the file well formed and alter the command or its event; the
    // others alter the shape. In the second, substr(6) drops "korvid" so that the line begins with
    // "Korvid" and differs in case alone.
    const std::pair<std::string, Json> missing_cases[] = {
        {"trailing space", with_command("SessionStart", expected + " ")},
        {"case", with_command("SessionStart", "Korvid" + expected.substr(6))},
        {"added option", with_command("SessionStart", expected + " --quiet")},
        {"other event", with_command("PreToolUse", expected)},
        {"event spelled otherwise", with_command("sessionStart", expected)},
        {"event holds an object", {{"hooks", {{"SessionStart", {{"hooks", Json::array()}}}}}}},
        {"flat Cursor shape",
         {{"hooks", {{"SessionStart", Json::array({{{"command", expected}}})}}}}},
        {"hooks not an object", {{"hooks", Json::array()}}},
        {"not an object", Json::array()},
    };
    // A shape that does not fit is treated as a missing row, not as an error, so all cases end in
    // the same detail.
    for (const auto& [name, document] : missing_cases) {
        write_json(".gemini/settings.json", document);
        EXPECT_EQ(check_agent_hooks(root_.path()), failing("gemini-cli: missing SessionStart"))
            << name;
    }
    // Any group counts, whatever its matcher; a group without hooks is passed over.
    write_json(".gemini/settings.json",
               {{"hooks",
                 {{"SessionStart",
                   Json::array({{{"matcher", "x"}},
                                "not a group",
                                {{"matcher", "startup"},
                                 {"hooks", Json::array({42, {{"command", expected}}})}}})}}}});
    EXPECT_EQ(check_agent_hooks(root_.path()),
              hooks_row(CheckStatus::PASS, "verified for gemini-cli"));
    // Text that is not JSON also counts as missing rows. Bytes that are not UTF-8 are handled
    // differently: they raise an exception, as the last test shows.
    write_file(root_ / ".gemini/settings.json", "{ not json");
    EXPECT_EQ(check_agent_hooks(root_.path()), failing("gemini-cli: missing SessionStart"));
}

TEST_F(AgentHooksTest, CursorFileIsReadFlat) {
    configure("agents: [cursor]\n");
    // Here one command line does both the sync and the rules output, so a single entry satisfies
    // the check.
    const std::string command =
        "korvid sync --session-start >/dev/null 2>&1; korvid rules context --phase "
        "session_start --agent cursor";
    write_json(
        ".cursor/hooks.json",
        {{"version", 1}, {"hooks", {{"sessionStart", Json::array({{{"command", command}}})}}}});
    EXPECT_EQ(check_agent_hooks(root_.path()), hooks_row(CheckStatus::PASS, "verified for cursor"));
    // The nested form, right for the other agents, is refused here, just as the flat form was
    // refused in the test above. The shape is tied to the agent.
    write_json(
        ".cursor/hooks.json",
        {{"hooks",
          {{"sessionStart", Json::array({{{"hooks", Json::array({{{"command", command}}})}}})}}}});
    EXPECT_EQ(check_agent_hooks(root_.path()), failing("cursor: missing sessionStart"));
}

TEST_F(AgentHooksTest, UserLevelRowsAreNeverExpectedInTheRepository) {
    // The result has three states: rows, an empty list for a known agent with nothing to install
    // in the repository, and nullopt for an unknown name.
    const auto rows = hp::detail::expected_agent_hook_rows("claude-code");
    ASSERT_TRUE(rows);
    const adapter::AgentAdapter* claude = registry::get_adapter_by_name("claude-code");
    std::size_t user_level = 0;
    for (const auto& hook : claude->get_hook_configs())
        user_level += hook.user_level == true ? 1 : 0;
    // Without at least one user-level hook, the count below would say nothing about leaving them
    // out.
    EXPECT_GE(user_level, 1u);
    // The extra one is the session-start sync row, which is expected on top of the adapter's own
    // hooks. With 6 hooks of which 2 are user-level, 5 rows would be expected.
    EXPECT_EQ(rows->size(), claude->get_hook_configs().size() + 1 - user_level);
    EXPECT_EQ(rows->front(),
              (hp::detail::ExpectedRow{"claude-code-hook", "SessionStart", CLAUDE_START}));
    EXPECT_EQ((*rows)[1],
              (hp::detail::ExpectedRow{"claude-code-hook", "SessionStart", CLAUDE_RULES}));
    EXPECT_EQ(hp::detail::expected_agent_hook_rows("aider"),
              std::vector<hp::detail::ExpectedRow>{});
    EXPECT_EQ(hp::detail::expected_agent_hook_rows("nobody"), std::nullopt);
}

// The installed file is valid and just gains two bytes: 0xC3 announces a two-byte character, and
// "(" cannot be its second byte. The exception leaves the check, so the caller has to handle it; a
// bad byte in the config, by contrast, gives the warning row.
TEST_F(AgentHooksTest, HookFileThatIsNotUtf8LeavesTheCheck) {
    install({"claude-code"});
    configure("agents: [claude-code]\n");
    write_file(root_ / ".claude/settings.json",
               testkit::read_file(root_ / ".claude/settings.json") + "\xc3(");
    EXPECT_THROW((void)check_agent_hooks(root_.path()), hp::UnicodeDecodeError);
}

} // namespace
} // namespace korvid::doctor_checks_test
