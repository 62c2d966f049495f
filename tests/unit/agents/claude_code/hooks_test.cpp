/*
 * Checks the Claude Code hook support: recognising the agent by its variables, the hook rows as
 * JSON, the shell command that captures commits, and the turning of notifications into attention
 * items. Rows and command are compared as exact text, so a change in key order or quoting fails
 * here. The command is also run in a real shell.
 */
#include "korvid/agents/claude_code/hooks.hpp"

#include "korvid/support/process.hpp"
#include "testkit.hpp"
#include "unit/platform/platform_fixture.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace korvid::claude_code {
namespace {

// Values match exactly: "true" and " 1" are refused for CLAUDECODE, and "CLI" is not "cli". One
// matching variable is enough, so the entrypoint wins although CLAUDECODE is "0".
TEST(ClaudeDetect, ExactValuesOfTheAgentsOwnVariables) {
    using Env = std::vector<std::pair<const char*, const char*>>;
    const std::pair<Env, bool> cases[] = {
        {{}, false},
        {{{"CLAUDECODE", "1"}}, true},
        {{{"CLAUDECODE", "true"}}, false},
        {{{"CLAUDECODE", " 1"}}, false},
        {{{"CLAUDE_CODE_ENTRYPOINT", "cli"}, {"CLAUDECODE", "0"}}, true},
        {{{"CLAUDE_CODE_ENTRYPOINT", "CLI"}}, false},
        {{{"CLAUDE_CODE", "1"}}, true},
    };
    for (const auto& [vars, want] : cases) {
        platform_test::ScopedEnv env;
        // The tests may themselves run inside Claude Code, whose variables would make the empty
        // case true.
        for (const char* name : {"CLAUDECODE", "CLAUDE_CODE_ENTRYPOINT", "CLAUDE_CODE"})
            env.unset(name);
        for (const auto& [name, value] : vars)
            env.set(name, value);
        EXPECT_EQ(detect(), want) << (vars.empty() ? "none" : vars[0].first);
    }
}

TEST(ClaudeHookRows, SevenRowsInOrderWithTheirKeys) {
    Json rows = Json::array();
    for (const auto& r : hook_configs())
        rows.push_back(r.to_json());
    // This must stop the test on a mismatch, because the loop below indexes the seven entries of
    // phases by row number.
    ASSERT_EQ(rows.size(), 7u);
    const char* const phases[] = {
        "session_start",           "pre_commit", "pre_push",      "enforcement",
        "auto_mark_spec_approved", "attention",  "commit_capture"};
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const Json& row = rows[i];
        EXPECT_EQ(row["type"], "claude-code-hook");
        EXPECT_EQ(row["phase"], phases[i]);
        // Optional keys are left out of rows that do not use them: only rows 1 and 2 carry "if",
        // and only the last carries user_level.
        EXPECT_EQ(row.contains("if"), i == 1 || i == 2) << i;
        EXPECT_EQ(row.contains("user_level"), i == 6) << i;
    }
    // The x delimiter is needed because the text contains )" after git *, which would end a plain
    // raw string.
    EXPECT_EQ(
        json::dump_compact(rows[1]),
        R"x({"type":"claude-code-hook","event":"PreToolUse","matcher":"Bash","if":"Bash(git *)",)x"
        R"x("command":"korvid rules context --phase pre_commit --event PreToolUse","phase":"pre_commit"})x");
    EXPECT_EQ(rows[0]["matcher"], "");
    EXPECT_EQ(rows[4]["matcher"], "ExitPlanMode");
    EXPECT_EQ(rows[6]["command"], std::string(COMMIT_CAPTURE_COMMAND));
    EXPECT_EQ(rows[6]["user_level"], true);
    EXPECT_EQ(
        json::dump_compact(session_start_config().to_json()),
        R"({"type":"claude-code-hook","event":"SessionStart","command":"korvid sync --session-start","phase":"session_sync"})");
}

TEST(ClaudeCommitCapture, ExactBytes) {
    EXPECT_EQ(COMMIT_CAPTURE_HEAD.size(), 80u);
    EXPECT_EQ(COMMIT_CAPTURE_TAIL.size(), 28u);
    EXPECT_EQ(std::string(COMMIT_CAPTURE_COMMAND), std::string(COMMIT_CAPTURE_HEAD) +
                                                       std::string(COMMIT_CAPTURE_CLI) +
                                                       std::string(COMMIT_CAPTURE_TAIL));
}

// The wrapper runs through the real /bin/sh with a stub korvid on PATH that records its
// standard input and arguments, fails loudly, and must never fail the hook.
TEST(ClaudeCommitCapture, TheShellFilterStartsKorvidOnlyForCommits) {
    testkit::TempDir dir("korvid-capture");
    const auto stub = dir.path() / "korvid";
    testkit::write_file(stub, "#!/bin/sh\n"
                              "cat > \"$STUB_DIR/stdin\"\n"
                              "echo \"$@\" > \"$STUB_DIR/args\"\n"
                              "echo boom >&2\n"
                              "exit 3\n");
    ::chmod(stub.c_str(), 0755);
    struct Case {
        std::string payload;
        bool runs;
    };
    // Both words must be there: "git status" lacks commit and "ls commit" lacks git, while "git -C
    // sub commit" passes with options between them.
    const Case cases[] = {
        {R"({"tool_input":{"command":"git commit -m 'x'"}})", true},
        {R"({"tool_input":{"command":"git -C sub commit -qm x"}})", true},
        {R"({"tool_input":{"command":"git status"}})", false},
        {R"({"tool_input":{"command":"ls commit"}})", false},
        {"", false},
    };
    for (const auto& c : cases) {
        // The stdin file is the sign that the stub ran, so one left by an earlier case would make
        // a later one look started.
        std::filesystem::remove(dir.path() / "stdin");
        process::RunOptions options;
        options.input = c.payload;
        options.env_set = {{"PATH", dir.path().string() + ":/usr/bin:/bin"},
                           {"STUB_DIR", dir.path().string()}};
        const auto result =
            process::run({"/bin/sh", "-c", std::string(COMMIT_CAPTURE_COMMAND)}, options);
        // This holds even when the stub ran and exited with 3 after writing to standard error, so
        // the wrapper has to swallow both.
        EXPECT_EQ(result.exit_code, 0) << c.payload;
        EXPECT_EQ(result.err, "") << c.payload;
        EXPECT_EQ(std::filesystem::exists(dir.path() / "stdin"), c.runs) << c.payload;
        if (c.runs) {
            // The filter has to read the input to search it, yet korvid must still receive the
            // payload byte for byte.
            EXPECT_EQ(testkit::read_file(dir.path() / "stdin"), c.payload);
            EXPECT_EQ(testkit::read_file(dir.path() / "args"),
                      "attest add --from-hook --agent claude-code --user\n");
        }
    }
}

TEST(ClaudeAttention, NotificationsBecomeItems) {
    struct Case {
        const char* payload;
        const char* want; // compact JSON, or "null"
    };
    // "ALLOW this?" becomes a permission item, so case does not matter, and an empty
    // hook_event_name falls back to event. Surrounding blanks stay in the text, but a message of
    // blanks alone gives no item, nor does a non-string message, another event or a payload that
    // is not an object.
    const Case cases[] = {
        {R"({"hook_event_name":"Notification","message":"  Claude needs your permission to use Bash "})",
         R"({"kind":"permission","text":"  Claude needs your permission to use Bash "})"},
        {R"({"hook_event_name":"Notification","message":"Claude is waiting for your input"})",
         R"({"kind":"question","text":"Claude is waiting for your input"})"},
        {R"({"hook_event_name":"","event":"Notification","message":"ALLOW this?"})",
         R"({"kind":"permission","text":"ALLOW this?"})"},
        {R"({"hook_event_name":"Notification","message":"   "})", "null"},
        {R"({"hook_event_name":"Notification","message":5})", "null"},
        {R"({"hook_event_name":"PreToolUse","message":"approve?"})", "null"},
        {R"({"message":"approve?"})", "null"},
        {R"(["Notification"])", "null"},
    };
    for (const auto& c : cases) {
        const auto item = map_attention_event(json::parse_or_throw(c.payload));
        EXPECT_EQ(item ? json::dump_compact(item->to_json()) : "null", c.want) << c.payload;
    }
}

} // namespace
} // namespace korvid::claude_code
