// The decisions of the commit hook path that need no repository: which commands may have
// made a commit, which tool responses report a failure, how fresh HEAD must be, and the nudge.

#include "korvid/cmdsupport/hook_output.hpp"
#include "korvid/commands/attest/attest.hpp"
#include "korvid/support/json/json.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace korvid::attest {
namespace {

using json::Json;

// The match wants `git` and then `commit` as whole lower-case words on one line, with other text
// allowed between them. It errs towards true: `git log --grep commit` qualifies although it
// commits nothing.
TEST(AttestHook, CommandsThatMayHaveMadeACommit) {
    struct Case {
        const char* command;
        bool qualifies;
    };
    const Case cases[] = {
        {"git commit -m x", true},
        {"cd app && git commit -m x", true},
        {"git -C sub commit", true},
        {"git log --grep commit", true}, // the freshness test stops this one
        {"git add -A; git commit --amend --no-edit", true},
        {"GIT COMMIT", false},
        {"gitcommit -m x", false},
        {"git commitment", false},
        {"legit commit", false},
        {"git\ncommit", false}, // the wildcard does not cross line breaks
        {"git status\ngit commit -m x", true},
        {"commit git", false},
        {"git status --short", false},
        {"echo commit", false},
        {"", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(detail::mentions_git_commit(c.command), c.qualifies) << c.command;
}

TEST(AttestHook, TheHookRowsCommandLineIsRecognisedWordForWord) {
    using Agent = std::optional<std::string>;
    struct Case {
        std::vector<const char*> argv;
        // Two layers of optional keep three answers apart: an outer nullopt means the line is not
        // the hook's, an inner nullopt means it is but names no agent, and a string is the agent
        // as given, which `--agent=` makes empty.
        std::optional<Agent> call;
    };
    // The flags may come in either order and `--user` leaves no trace in the result. `--from-hook`
    // must be there exactly once, a second `--agent` is refused, and in `--agent --user` the
    // second word is not taken as the agent's name.
    const Case cases[] = {
        {{"korvid", "attest", "add", "--from-hook", "--agent", "claude-code", "--user"},
         Agent("claude-code")},
        {{"korvid", "attest", "add", "--user", "--agent=codex", "--from-hook"}, Agent("codex")},
        {{"korvid", "attest", "add", "--from-hook"}, Agent()},
        {{"korvid", "attest", "add", "--from-hook", "--agent="}, Agent("")},
        // Anything else goes to the parser, which knows its errors and help.
        {{"korvid", "attest", "add", "--user", "--agent", "x"}, std::nullopt},
        {{"korvid", "attest", "add", "--from-hook", "--agent"}, std::nullopt},
        {{"korvid", "attest", "add", "--from-hook", "--agent", "--user"}, std::nullopt},
        {{"korvid", "attest", "add", "--from-hook", "--agent", "a", "--agent", "b"}, std::nullopt},
        {{"korvid", "attest", "add", "--from-hook", "--commit", "abc"}, std::nullopt},
        {{"korvid", "attest", "add", "--from-hook", "--help"}, std::nullopt},
        {{"korvid", "attest", "add", "--from-hook", "--from-hook"}, std::nullopt},
        {{"korvid", "attest", "check", "--from-hook"}, std::nullopt},
        {{"korvid", "sync", "add", "--from-hook"}, std::nullopt},
        {{"korvid", "attest", "add"}, std::nullopt},
    };
    // The vector holds no closing null pointer, unlike the argv of main, so hook_row_call has to
    // stop at the count it is given.
    for (const auto& c : cases)
        EXPECT_EQ(hook_row_call(static_cast<int>(c.argv.size()), c.argv.data()), c.call)
            << ::testing::PrintToString(std::vector<std::string>(c.argv.begin(), c.argv.end()));
}

TEST(AttestHook, ToolResponsesThatReportAFailure) {
    struct Case {
        const char* response; // the tool_response member, as JSON text
        bool failed;
    };
    // A failure needs the boolean true in `interrupted`, or a non-zero integer under either
    // spelling of the exit code; one bad code is enough when the other is 0. Booleans, texts and
    // fractions do not count as codes. The last value is the largest unsigned 64-bit integer,
    // which does not fit a signed one but is still non-zero.
    const Case cases[] = {
        {"null", false},
        {"[]", false},
        {"{}", false},
        {R"({"interrupted": true})", true},
        {R"({"interrupted": "yes"})", false},
        {R"({"interrupted": 1})", false},
        {R"({"exit_code": 0})", false},
        {R"({"exit_code": 1})", true},
        {R"({"exit_code": -1})", true},
        {R"({"exitCode": 2})", true},
        {R"({"exit_code": 0, "exitCode": 1})", true},
        {R"({"exit_code": false})", false},
        {R"({"exit_code": true})", false},
        {R"({"exit_code": "1"})", false},
        {R"({"exit_code": 1.5})", false},
        {R"({"exit_code": 18446744073709551615})", true},
    };
    for (const auto& c : cases) {
        Json payload = {{"tool_name", "Bash"}};
        payload["tool_response"] = Json::parse(c.response);
        EXPECT_EQ(detail::tool_failed(payload), c.failed) << c.response;
    }
    // A payload without any tool_response is no failure either.
    EXPECT_FALSE(detail::tool_failed(Json{{"tool_name", "Bash"}}));
}

TEST(AttestHook, HeadFreshnessBounds) {
    // The quarter second matters at the limit: a commit at 1799998200 is 1800.25 s old and stale,
    // while whole seconds would make it 1800.
    const double now = 1'800'000'000.25;
    struct Case {
        std::string committed;
        bool fresh;
    };
    // The whole text has to be a number that fits: a leading plus is accepted, a trailing `x` is
    // not, and the 23-digit value is refused. A commit 4.75 s ahead of now is not fresh.
    const Case cases[] = {
        {"1800000000", true},
        {"1799998200", false}, // 1800.25 s: the fraction of now counts
        {"1799998201", true},  // 1799.25 s
        {"1800000005", false}, // in the future
        {"+1800000000", true},
        {"", false},
        {"abc", false},
        {"1800000000x", false},
        {"18000000000000000000000", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(detail::committed_text_is_fresh(c.committed, now), c.fresh) << c.committed;
    // Exactly FRESH_HEAD_SECONDS old is still fresh.
    EXPECT_TRUE(detail::committed_text_is_fresh("1000", 1000.0 + FRESH_HEAD_SECONDS));
    EXPECT_FALSE(detail::committed_text_is_fresh("1000", 1001.0 + FRESH_HEAD_SECONDS));
}

TEST(AttestHook, TheNudgeLine) {
    const auto payload = hook_output::render_hook_context(
        "claude-code", "PostToolUse",
        detail::nudge_text("a81f2c0d9e1b00000000000000000000000000ff"));
    // Stops the test here when nothing was rendered, because the next check dereferences the
    // payload.
    ASSERT_TRUE(payload);
    // The whole line is compared, so key order and the blanks after colons and commas count as
    // well as the wording. The id is cut to its first seven characters in both places.
    EXPECT_EQ(
        hook_output::hook_line(*payload),
        R"({"hookSpecificOutput": {"hookEventName": "PostToolUse", "additionalContext": "korvid recorded commit a81f2c0 without an attestation. Write .korvid/.commit-attestation.yaml for it (format: `korvid attest --example`), then run `korvid attest add --commit a81f2c0` to attach it. Skip if this commit was intentionally unattested."}})");
}

} // namespace
} // namespace korvid::attest
