/*
 * Pins the wording that the setup commands print and the files they leave behind when an agent is
 * wired into a workspace. The first tests call the pure text helpers directly. The fixture tests
 * build a throwaway repository or folder, run ensure_impl, infer_agents or wire_folder on it, and
 * then compare the returned value, the console text and the files on disk. The fixture points HOME
 * at an empty folder before each body runs, so a result depends on what the test itself wrote.
 */
#include "korvid/commands/setup/setup.hpp"

#include "agent_env.hpp"
#include "captured_console.hpp"
#include "korvid/platform/paths.hpp"
#include "scoped_env.hpp"
#include "testkit.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace korvid::setup {
namespace {

using testkit::GitRepo;
using testkit::read_file;
using testkit::TempDir;
using testkit::write_file;

// A throwaway home: machine-level detection and user-level files see nothing of the user's.
class SetupWiring : public ::testing::Test {
  protected:
    // Runs before each test body, so HOME already names the empty folder when the code under test
    // looks for user-level files.
    void SetUp() override {
        env_.set("HOME", home_.path().string());
        testkit::clear_agent_environment(env_);
    }
    // Members are destroyed in reverse order: the home folder goes first, the environment helper
    // after it.
    testkit::ScopedEnv env_;
    TempDir home_{"korvid-home"};
};

TEST(SetupLines, StepLinesAndSummaries) {
    // The capture has to exist before the first step line is printed. The two marks differ, and so
    // do the separators: a done step joins its note with a dot, a skipped one with a dash.
    testkit::CapturedConsole console;
    step_done("API key");
    step_done("API key", "from config");
    step_skip("Project");
    step_skip("Project", "skipped");
    EXPECT_EQ(console.text(), "  ● API key\n"
                              "  ● API key · from config\n"
                              "  ○ Project\n"
                              "  ○ Project — skipped\n");

    struct Case {
        const char* agent;
        // Filled by position in the table: project text, git hooks added, mcp added, git hooks
        // failed, reason mcp was refused, reason the session-start hook was refused. Trailing
        // parts left out of the braces take their defaults.
        Wiring wiring;
        const char* line;
    };
    // A false flag alone drops its part from the line, while a failure or a reason keeps the part
    // and says what went wrong. So {false, true, true} reads "git hooks failed, mcp", and an mcp
    // reason turns "mcp" into "mcp not added: " plus that reason.
    const std::vector<Case> cases = {
        {"claude-code",
         {"project 42", true, true},
         "claude-code: instructions (project 42), session-start hook, git hooks, mcp"},
        {"cursor",
         {"no project yet", false, false},
         "cursor: instructions (no project yet), session-start hook"},
        {"codex",
         {"project 7", false, true},
         "codex: instructions (project 7), session-start hook, mcp"},
        {"claude-code",
         {"no project yet", false, true, true},
         "claude-code: instructions (no project yet), session-start hook, git hooks failed, mcp"},
        {"codex",
         {"no project yet", true, false, false, "/h/config.toml: Permission denied; it was left"},
         "codex: instructions (no project yet), session-start hook, git hooks, mcp not added: "
         "/h/config.toml: Permission denied; it was left"},
        {"claude-code",
         {"no project yet", true, true, false, "", ".claude/settings.json is not JSON; it was"},
         "claude-code: instructions (no project yet), session-start hook not added: "
         ".claude/settings.json is not JSON; it was, git hooks, mcp"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(detail::summary_line(c.agent, c.wiring), c.line);
    // The names come out in alphabetical order and joined by commas, so a new agent changes this
    // string.
    EXPECT_EQ(detail::sorted_agent_keys(),
              "claude-code, codex, copilot, cursor, devin, gemini-cli, opencode, windsurf");
}

TEST(SetupLines, DescriptionsAndDoctorCounts) {
    // The limit is 60 with the dots included: 60 characters pass unchanged, and 61 become 57 plus
    // "...", which is 60 again.
    EXPECT_EQ(detail::cut_description(std::string(60, 'x')), std::string(60, 'x'));
    EXPECT_EQ(detail::cut_description(std::string(61, 'x')), std::string(57, 'x') + "...");
    // Characters, not bytes: sixty accented letters stay whole.
    std::string accented;
    // Each letter takes two bytes in UTF-8, so the string is 120 bytes long and a byte count would
    // cut it.
    for (int i = 0; i < 60; ++i)
        accented += "é";
    EXPECT_EQ(detail::cut_description(accented), accented);

    // The arguments are passed, warnings and failed, and the total is their sum: 5, 1 and 1 give
    // "5/7". A count of zero leaves its part out.
    EXPECT_EQ(detail::doctor_summary(7, 0, 0), "7/7 passed");
    EXPECT_EQ(detail::doctor_summary(0, 0, 7), "0/7 passed · 7 failed");
    EXPECT_EQ(detail::doctor_summary(5, 2, 0), "5/7 passed · 2 warning(s)");
    EXPECT_EQ(detail::doctor_summary(5, 1, 1), "5/7 passed · 1 warning(s) · 1 failed");
}

// A wiring whose rows stand in the workspace's hook file.
Wiring rows_written(Wiring wiring) {
    // Set on a copy, so the expected values can stay short positional braces without naming every
    // field before this one.
    wiring.rows_in_repository = true;
    return wiring;
}

// What one agent's wiring does and reports, by kind of workspace.
TEST_F(SetupWiring, EnsureImplByWorkspace) {
    {
        SCOPED_TRACE("repository, project 42");
        GitRepo repo;
        // Must be written before the call: the id in this file is what turns "no project yet" into
        // "project 42".
        write_file(paths::config_yaml(repo.root()), "project_id: 42\n");
        EXPECT_EQ(ensure_impl(repo.root(), "claude-code"),
                  rows_written(Wiring{"project 42", true, true}));
        EXPECT_TRUE(stdfs::exists(repo.root() / "scripts" / "korvid-post-commit-upload.sh"));
    }
    {
        SCOPED_TRACE("plain folder");
        TempDir folder;
        // Without a repository there is nothing to hook, so the git hooks flag is false without
        // counting as a failure, and the agent's own files are still written.
        EXPECT_EQ(ensure_impl(folder.path(), "cursor"),
                  rows_written(Wiring{"no project yet", false, true}));
        EXPECT_FALSE(stdfs::exists(folder / "scripts"));
        EXPECT_FALSE(stdfs::exists(folder / ".gitignore"));
        EXPECT_TRUE(stdfs::exists(folder / ".cursor" / "rules" / "korvid.mdc"));
        EXPECT_TRUE(stdfs::exists(folder / ".cursor" / "mcp.json"));
    }
    {
        SCOPED_TRACE("repository without hooks; an agent that takes no entry");
        GitRepo repo;
        // An id of 0 counts as no project, the same as having no configuration file.
        write_file(paths::config_yaml(repo.root()), "project_id: 0\n");
        // The last argument turns the git hooks off. No rows_written here: this agent gets neither
        // an mcp entry nor rows in a workspace hook file.
        EXPECT_EQ(ensure_impl(repo.root(), "opencode", false),
                  (Wiring{"no project yet", false, false}));
        EXPECT_FALSE(stdfs::exists(repo.root() / "scripts"));
        EXPECT_FALSE(stdfs::exists(repo.root() / ".git" / "hooks" / "pre-commit"));
    }
    {
        SCOPED_TRACE("a file where scripts/ belongs");
        GitRepo repo;
        write_file(repo.root() / "scripts", "not a directory");
        // The folder cannot be created over a file, so the fourth value reports failed hooks. The
        // mcp entry does not depend on them and still goes in.
        EXPECT_EQ(ensure_impl(repo.root(), "claude-code"),
                  rows_written(Wiring{"no project yet", false, true, true}));
        EXPECT_FALSE(stdfs::exists(repo.root() / ".git" / "hooks" / "pre-commit"));
        EXPECT_FALSE(stdfs::exists(repo.root() / ".gitignore"));
    }
    {
        SCOPED_TRACE("a pre-commit hook that is a compiled program");
        GitRepo repo;
        const stdfs::path hook = repo.root() / ".git" / "hooks" / "pre-commit";
        write_file(hook, read_file("/bin/true"));
        EXPECT_EQ(ensure_impl(repo.root(), "claude-code"),
                  rows_written(Wiring{"no project yet", false, true, true}));
        // The program must survive byte for byte, since shell lines added to a binary would break
        // it.
        EXPECT_EQ(read_file(hook), read_file("/bin/true"));
    }
    {
        SCOPED_TRACE("a refused tool-server file");
        GitRepo repo;
        write_file(repo.root() / ".mcp.json", "{ // mine\n}");
        // A refused mcp file costs only that part: the git hooks and the session-start rows are
        // still added, and the reason names the file relative to the workspace.
        EXPECT_EQ(ensure_impl(repo.root(), "claude-code"),
                  rows_written(Wiring{"no project yet", true, false, false,
                                      ".mcp.json is not a JSON object korvid can read (comments "
                                      "are not JSON); it was left as it is"}));
        EXPECT_EQ(read_file(repo.root() / ".mcp.json"), "{ // mine\n}");
    }
    // The first text does not parse at all, the second parses but is a list. The reasons differ,
    // and both files must stay as they were.
    for (const auto& [text, why] :
         {std::pair{"{not json\n", "is not JSON"}, std::pair{"[1, 2]\n", "is not a JSON object"}}) {
        SCOPED_TRACE("a hook file that is " + std::string(why));
        GitRepo repo;
        write_file(repo.root() / ".claude" / "settings.json", text);
        // Compared without rows_written, because no rows could be put into the refused file. The
        // empty fifth value means mcp had no trouble.
        EXPECT_EQ(ensure_impl(repo.root(), "claude-code"),
                  (Wiring{"no project yet", true, true, false, "",
                          ".claude/settings.json " + std::string(why) + "; it was left as it is"}));
        EXPECT_EQ(read_file(repo.root() / ".claude" / "settings.json"), text);
    }
}

// Only a missing script is written; one that exists keeps its text and its mode.
TEST_F(SetupWiring, EnsureImplWritesOnlyMissingScripts) {
    GitRepo repo;
    // Differs from a freshly written script in both text and mode, so a rewrite or a chmod would
    // show.
    write_file(repo.root() / "scripts" / "korvid-attestation-check.sh", "#!/bin/sh\n# mine\n");
    ::chmod((repo.root() / "scripts" / "korvid-attestation-check.sh").c_str(), 0640);
    (void)ensure_impl(repo.root(), "claude-code");
    EXPECT_EQ(read_file(repo.root() / "scripts" / "korvid-attestation-check.sh"),
              "#!/bin/sh\n# mine\n");
    struct stat st {};
    // An assertion that stops the test, since st holds nothing useful when stat fails.
    ASSERT_EQ(::stat((repo.root() / "scripts" / "korvid-attestation-check.sh").c_str(), &st), 0);
    // The mask removes the file type bits, which st_mode carries next to the permissions.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    // This script was missing, so it is written, and git can run it only with the execute bit set.
    ASSERT_EQ(::stat((repo.root() / "scripts" / "korvid-post-commit-upload.sh").c_str(), &st), 0);
    EXPECT_TRUE(st.st_mode & S_IXUSR);
}

// Three sources are tried in order, and the first that yields agents wins: instruction files in
// the workspace, the stored list, then traces in the home folder.
TEST_F(SetupWiring, InferAgents) {
    struct Case {
        const char* name;
        const char* instruction_file; // empty: none
        const char* stored;           // the configuration's text; empty: none
        std::vector<std::string> expected;
    };
    // Order and duplicates matter in the expected lists: "codex-cli" resolves to codex and the
    // plain "codex" follows it, so codex appears twice.
    const std::vector<Case> cases = {
        {"workspace files win",
         "AGENTS.md",
         "agents: [claude-code]\n",
         {"codex", "opencode", "windsurf", "devin"}},
        {"stored names resolved, unknown dropped",
         "",
         "agents: [codex-cli, vim, codex]\n",
         {"codex", "codex"}},
        {"nothing anywhere", "", "", {}},
        {"stored list of unknown names only", "", "agents: [vim]\n", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir ws;
        // Looks at the first character: an empty string means the file is not created at all,
        // rather than created empty.
        if (*c.instruction_file)
            write_file(ws / c.instruction_file, "# x\n");
        if (*c.stored)
            write_file(paths::config_yaml(ws.path()), c.stored);
        EXPECT_EQ(infer_agents(ws.path()), c.expected);
    }
    // The machine's signals come last.
    write_file(home_ / ".gemini" / "tmp" / "x", "");
    // The trace in the home folder is written only after the table has run. All rows share that
    // home, and with the trace in place the rows that expect no agents would find gemini-cli.
    TempDir bare;
    EXPECT_EQ(infer_agents(bare.path()), std::vector<std::string>{"gemini-cli"});
}

TEST_F(SetupWiring, WireFolderWithoutAgentsSaysSo) {
    TempDir folder;
    testkit::CapturedConsole console;
    wire_folder(folder.path());
    EXPECT_EQ(console.text(), "  ○ Agents — none detected — korvid setup ensure --agent <a>\n");
    // Finding no agent must leave the folder untouched, not even a configuration file.
    EXPECT_TRUE(stdfs::is_empty(folder.path()));
}

} // namespace
} // namespace korvid::setup
