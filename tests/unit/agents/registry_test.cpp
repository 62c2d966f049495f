#include "korvid/agents/registry.hpp"

#include "testkit.hpp"
#include "unit/platform/platform_fixture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <map>

namespace korvid::registry {
namespace {

std::string text_upper(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

// Every variable the registry or an adapter's detect() reads from the environment.
const char* const AGENT_VARS[] = {
    "KORVID_AGENT",      "CLAUDECODE",        "CLAUDE_CODE_ENTRYPOINT",
    "CLAUDE_CODE",       "CODEX_THREAD_ID",   "CODEX_ENV",
    "CODEX_CLI_SESSION", "CODEX_HOME",        "ZARODU_SESSION_DB",
    "GEMINI_CLI",        "GEMINI_API_KEY",    "GEMINI_TELEMETRY_OUTFILE",
    "CURSOR_TRACE_ID",   "CURSOR_SESSION_ID", "OPENCODE",
    "OPENCODE_PID",      "AIDER_MODEL",       "AIDER_ANALYTICS_LOG"};

std::optional<std::string> detect_with(const std::map<std::string, std::string>& env) {
    platform_test::ScopedEnv scoped;
    for (const char* name : AGENT_VARS)
        scoped.unset(name);
    for (const auto& [name, value] : env)
        scoped.set(name, value);
    return detect_source_agent_name();
}

std::string label_of(const std::map<std::string, std::string>& env) {
    std::string label;
    for (const auto& [k, v] : env)
        label += k + "=" + v + " ";
    return label;
}

TEST(DetectSourceAgentName, FromTheAgentsOwnProcessVariablesOnly) {
    using M = std::map<std::string, std::string>;
    const std::pair<M, std::optional<std::string>> cases[] = {
        {{}, std::nullopt},
        {{{"CLAUDECODE", "1"}}, "claude-code"},
        {{{"CLAUDECODE", "true"}}, std::nullopt},
        {{{"CLAUDE_CODE_ENTRYPOINT", "cli"}}, "claude-code"},
        {{{"CODEX_THREAD_ID", "t-1"}}, "codex-cli"},
        {{{"ZARODU_SESSION_DB", " /x/sessions.db "}}, "devin"},
        {{{"ZARODU_SESSION_DB", "   "}}, std::nullopt},
        {{{"GEMINI_CLI", "1"}}, "gemini-cli"},
        {{{"CURSOR_TRACE_ID", "abc"}}, "cursor"},
        {{{"CURSOR_TRACE_ID", ""}}, std::nullopt},
        {{{"OPENCODE", "1"}}, "opencode"},
        {{{"OPENCODE_PID", "4242"}}, "opencode"},
        // A person's credentials and settings in the shell are no agent's process.
        {{{"CODEX_HOME", "/home/u/.codex"}}, std::nullopt},
        {{{"GEMINI_API_KEY", "k"}, {"GEMINI_TELEMETRY_OUTFILE", "/tmp/t.log"}}, std::nullopt},
        {{{"AIDER_MODEL", "gpt"}, {"AIDER_ANALYTICS_LOG", "/tmp/a.log"}}, std::nullopt},
        {{{"GEMINI_API_KEY", "k"}, {"OPENCODE", "1"}}, "opencode"},
        {{{"KORVID_AGENT", " Codex "}, {"CLAUDECODE", "1"}}, "codex-cli"},
        {{{"KORVID_AGENT", "devin"}}, "devin"},
        {{{"KORVID_AGENT", "aider"}}, "aider"},
        // An unknown name does not become provenance; detection goes on as without it.
        {{{"KORVID_AGENT", "trusted-admin"}, {"GEMINI_CLI", "1"}}, "gemini-cli"},
        {{{"KORVID_AGENT", "trusted-admin"}}, std::nullopt},
    };
    for (const auto& [env, expected] : cases)
        EXPECT_EQ(detect_with(env), expected) << label_of(env);
}

// One agent started inside another: both markers are present. The agents' own signals
// (credentials, stores, settings) break the tie; without them the registry's order does.
TEST(DetectSourceAgentName, TwoAgentsMarkersAreATieTheirDetectionBreaks) {
    using M = std::map<std::string, std::string>;
    const std::pair<M, std::string> cases[] = {
        {{{"CLAUDECODE", "1"}, {"GEMINI_CLI", "1"}}, "claude-code"},
        // Cursor's detect() holds on its marker; Gemini's needs its key or its settings.
        {{{"GEMINI_CLI", "1"}, {"CURSOR_TRACE_ID", "t"}}, "cursor"},
        {{{"GEMINI_CLI", "1"}, {"CURSOR_TRACE_ID", "t"}, {"GEMINI_API_KEY", "k"}}, "gemini-cli"},
        // Neither detects: the first in the registry's order.
        {{{"GEMINI_CLI", "1"}, {"OPENCODE", "1"}}, "opencode"},
    };
    testkit::TempDir home("korvid-registry-home");
    platform_test::ScopedEnv scoped;
    scoped.set("HOME", home.path().string());
    const platform_test::ScopedCwd cwd(home.path());
    for (const auto& [env, expected] : cases)
        EXPECT_EQ(detect_with(env), expected) << label_of(env);
}

TEST(DetectActiveAgent, IsTheAdapterOfTheAgentInTheEnvironment) {
    platform_test::ScopedEnv scoped;
    for (const char* name : AGENT_VARS)
        scoped.unset(name);
    EXPECT_EQ(detect_active_agent(), nullptr);
    EXPECT_TRUE(agents_in_environment().empty());
    scoped.set("CODEX_THREAD_ID", "t-1");
    scoped.set("OPENCODE", "1");
    EXPECT_EQ(agents_in_environment(), (std::vector<std::string>{"codex-cli", "opencode"}));
    scoped.unset("OPENCODE");
    ASSERT_NE(detect_active_agent(), nullptr);
    EXPECT_EQ(detect_active_agent()->name(), "codex-cli");
}

TEST(NormalizeAgentName, KnownKeysAliasesAndSpellings) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"claude-code", "claude-code"},
        {" Claude ", "claude-code"},
        {"claude_code", "claude-code"},
        {"codex", "codex-cli"},
        {"codexcli", "codex-cli"},
        {"CODEX-CLI", "codex-cli"},
        {"gemini", "gemini-cli"},
        {"devin", "devin"},
        {"OpenCode", "opencode"},
        {"cursor", "cursor"},
        {"aider", "aider"},
        {" Other Agent ", "other agent"},
        {"", ""},
    };
    for (const auto& [raw, expected] : cases)
        EXPECT_EQ(normalize_agent_name(raw), expected) << raw;
}

TEST(Registry, TableFollowsKnownAgentsAndNamesFindTheirAdapters) {
    // Every adapter in the table bears a known key, in KNOWN_AGENTS order, each once.
    std::size_t next = 0;
    for (const adapter::AgentAdapter* one : iter_adapters()) {
        ASSERT_NE(one, nullptr);
        while (next < std::size(KNOWN_AGENTS) && KNOWN_AGENTS[next] != one->name())
            ++next;
        ASSERT_LT(next, std::size(KNOWN_AGENTS)) << one->name() << " out of order or unknown";
        ++next;
        EXPECT_EQ(get_adapter_by_name(one->name()), one);
        EXPECT_EQ(get_adapter_by_name(text_upper(one->name())), one);
    }
    EXPECT_EQ(get_adapter_by_name("no-such-agent"), nullptr);
    EXPECT_EQ(get_adapter_by_name(""), nullptr);
}

// The agent table and the adapters meet one to one: an adapter without its row would be given
// no markers, hook file or instruction file, a row marked as having one would name no adapter.
// An adapter's hook rows go into its row's hook file, found by their type.
TEST(Registry, EveryAdapterHasItsRowOfFacts) {
    EXPECT_EQ(iter_adapters().size(), std::size(KNOWN_AGENTS));
    for (const adapter::AgentAdapter* one : iter_adapters()) {
        const agent_kinds::AgentFacts* row = agent_kinds::by_key(one->name());
        ASSERT_NE(row, nullptr) << one->name() << " has no row";
        EXPECT_TRUE(row->adapter) << one->name();
        auto rows = one->get_hook_configs();
        if (auto session_start = one->get_session_start_config())
            rows.push_back(*session_start);
        for (const adapter::HookRow& hook : rows)
            EXPECT_EQ(hook.type, row->hooks.type) << one->name();
        EXPECT_EQ(rows.empty(), row->hooks.type.empty()) << one->name();
    }
    for (const agent_kinds::AgentFacts& row : agent_kinds::AGENTS)
        EXPECT_EQ(get_adapter_by_name(row.key) != nullptr, row.adapter) << row.key;
    for (const ProcessMarker& marker : PROCESS_MARKERS)
        EXPECT_TRUE(std::find(std::begin(AGENT_VARS), std::end(AGENT_VARS), marker.variable) !=
                    std::end(AGENT_VARS))
            << marker.variable << " is not cleared by these tests";
}

} // namespace
} // namespace korvid::registry
