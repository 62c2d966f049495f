/*
 * Checks the JSON that hands rule text to an agent's hook, from choosing the payload to printing
 * it. render_hook_context picks a shape by agent name, or gives nothing for an agent it does not
 * serve, and hook_line turns the payload into one line of ASCII. A shared case table drives both
 * the exact comparisons and a second reading by python3.
 */
#include "korvid/cmdsupport/hook_output.hpp"

#include "json_oracle.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using korvid::hook_output::hook_line;
using korvid::hook_output::render_hook_context;

std::string line_for(std::string_view agent, std::string_view event, std::string_view text,
                     bool gate) {
    const auto payload = render_hook_context(agent, event, text, gate);
    return payload ? hook_line(*payload) : "<none>";
}

// The agent name is matched after trimming white space and ignoring case, as "  Claude-Code\n" and
// "\tCURSOR " show, but it must be the whole name: "claude" alone gets no payload.
struct PayloadCase {
    const char* agent;
    bool gate;
    const char* expected;
};

// Every agent with and without the gate. No shape ever carries a permission decision: an
// "allow" would approve the whole tool call on the user's behalf.
const PayloadCase PAYLOAD_CASES[] = {
    {"claude-code", false,
     R"({"hookSpecificOutput": {"hookEventName": "PreToolUse", "additionalContext": "rules"}})"},
    {"claude-code", true,
     R"({"hookSpecificOutput": {"hookEventName": "PreToolUse", "additionalContext": "rules"}})"},
    {"gemini-cli", false,
     R"({"hookSpecificOutput": {"hookEventName": "PreToolUse", "additionalContext": "rules"}})"},
    {"gemini-cli", true,
     R"({"hookSpecificOutput": {"hookEventName": "PreToolUse", "additionalContext": "rules"}})"},
    {"codex-cli", false,
     R"({"hookSpecificOutput": {"hookEventName": "PreToolUse", "additionalContext": "rules"}})"},
    {"codex-cli", true,
     R"({"hookSpecificOutput": {"hookEventName": "PreToolUse", "additionalContext": "rules"}})"},
    {"cursor", false, R"({"additional_context": "rules"})"},
    {"cursor", true, R"({"additional_context": "rules"})"},
    {"  Claude-Code\n", true,
     R"({"hookSpecificOutput": {"hookEventName": "PreToolUse", "additionalContext": "rules"}})"},
    {"\tCURSOR ", false, R"({"additional_context": "rules"})"},
    {"devin", false, "<none>"},
    {"opencode", true, "<none>"},
    {"aider", false, "<none>"},
    {"", true, "<none>"},
    {"claude", false, "<none>"},
};

TEST(RenderHookContext, ShapePerAgentAndGate) {
    for (const auto& c : PAYLOAD_CASES)
        EXPECT_EQ(line_for(c.agent, "PreToolUse", "rules", c.gate), c.expected)
            << "agent '" << c.agent << "' gate " << c.gate;
}

TEST(RenderHookContext, GateNeverCarriesAPermissionDecision) {
    for (const char* agent : {"claude-code", "gemini-cli", "codex-cli", "cursor"}) {
        // The text is just "x", so a hit for "allow" could come only from the payload's own
        // members.
        const auto payload = render_hook_context(agent, "PreToolUse", "x", true);
        ASSERT_TRUE(payload.has_value()) << agent;
        EXPECT_EQ(hook_line(*payload).find("permissionDecision"), std::string::npos) << agent;
        EXPECT_EQ(hook_line(*payload).find("allow"), std::string::npos) << agent;
    }
}

TEST(RenderHookContext, NestedMembersKeepTheirOrder) {
    const auto payload = render_hook_context("gemini-cli", "SessionStart", "summary", true);
    ASSERT_TRUE(payload.has_value());
    // Order matters because hook_line writes members as stored and the other tests compare whole
    // strings. A JSON type that sorts its keys would put additionalContext first and fail here.
    const auto& inner = (*payload)["hookSpecificOutput"];
    std::vector<std::string> keys;
    for (const auto& [key, value] : inner.items())
        keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"hookEventName", "additionalContext"}));
}

TEST(RenderHookContext, EventAndTextPassUnchanged) {
    EXPECT_EQ(line_for("claude-code", "", "", false),
              R"({"hookSpecificOutput": {"hookEventName": "", "additionalContext": ""}})");
    // The cursor shape has no place for the event name, so "ignored" does not appear. An empty
    // text still gives a payload, unlike an unknown agent.
    EXPECT_EQ(line_for("cursor", "ignored", "", false), R"({"additional_context": ""})");
    EXPECT_EQ(line_for("claude-code", " Session Start ", "  padded\n", false),
              R"({"hookSpecificOutput": {"hookEventName": " Session Start ", )"
              R"("additionalContext": "  padded\n"}})");
}

TEST(HookLine, OneAsciiLineWithEscapes) {
    // The bytes c3 a9 are U+00E9 and become one escape. The four bytes f0 9f 9a 80 are U+1F680,
    // which lies above U+FFFF and so needs the surrogate pair d83d, de80.
    const std::string text = "Rules for caf\xc3\xa9:\n\t- don't \"push\" \xf0\x9f\x9a\x80\r\n";
    const std::string line = line_for("claude-code", "SessionStart", text, false);
    EXPECT_EQ(line, R"({"hookSpecificOutput": {"hookEventName": "SessionStart", )"
                    R"("additionalContext": "Rules for caf\u00e9:\n\t- don't \"push\" )"
                    R"(\ud83d\ude80\r\n"}})");
    for (const char c : line)
        EXPECT_TRUE(static_cast<unsigned char>(c) >= 0x20 && static_cast<unsigned char>(c) < 0x7f);
}

TEST(HookLine, TextThatIsNotUtf8StillPrints) {
    // The byte ff cannot occur in UTF-8. It is replaced by U+FFFD and the text around it is kept,
    // so a stray byte does not cost the agent its rules.
    const std::string line = line_for("cursor", "", "bad \xff byte", false);
    EXPECT_EQ(line, R"({"additional_context": "bad \ufffd byte"})");
}

TEST(HookLine, PythonReadsEveryPayloadBack) {
    std::vector<std::string> lines;
    // The line feed in the text must leave hook_line as an escape. A raw one would split a payload
    // in two, and the oracle would return more verdicts than there are lines. Agents without a
    // payload add no line.
    for (const auto& c : PAYLOAD_CASES)
        if (auto payload = render_hook_context(c.agent, "PreToolUse", "r\xc3\xa9gle\n", c.gate))
            lines.push_back(hook_line(*payload));
    korvid::testing::expect_python_reads_back(lines, korvid::testing::OracleForm::Default);
}

TEST(PrintHookContext, PrintsOneLineOrNothing) {
    ::testing::internal::CaptureStdout();
    korvid::hook_output::print_hook_context(render_hook_context("cursor", "E", "a\nb"));
    // Both calls share one capture, so the single expected line also proves that an absent payload
    // prints nothing, not even a line feed.
    korvid::hook_output::print_hook_context(render_hook_context("devin", "E", "a"));
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "{\"additional_context\": \"a\\nb\"}\n");
}

} // namespace
