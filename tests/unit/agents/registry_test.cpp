#include "korvid/agents/registry.hpp"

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

const char* const AGENT_VARS[] = {"KORVID_AGENT",      "CLAUDECODE",      "CLAUDE_CODE_ENTRYPOINT",
                                  "CLAUDE_CODE",       "CODEX_THREAD_ID", "CODEX_ENV",
                                  "CODEX_CLI_SESSION", "CODEX_HOME",      "ZARODU_SESSION_DB",
                                  "GEMINI_CLI",        "CURSOR_TRACE_ID", "CURSOR_SESSION_ID",
                                  "OPENCODE",          "AIDER_MODEL",     "AIDER_ANALYTICS_LOG"};

std::optional<std::string> detect_with(const std::map<std::string, std::string>& env) {
    for (const char* name : AGENT_VARS)
        ::unsetenv(name);
    for (const auto& [name, value] : env)
        ::setenv(name.c_str(), value.c_str(), 1);
    auto found = detect_source_agent_name();
    for (const char* name : AGENT_VARS)
        ::unsetenv(name);
    return found;
}

TEST(DetectSourceAgentName, FromTheAgentsOwnVariables) {
    using M = std::map<std::string, std::string>;
    const std::pair<M, std::optional<std::string>> cases[] = {
        {{}, std::nullopt},
        {{{"CLAUDECODE", "1"}}, "claude-code"},
        {{{"CLAUDECODE", "true"}}, std::nullopt},
        {{{"CLAUDE_CODE_ENTRYPOINT", "cli"}}, "claude-code"},
        {{{"CODEX_THREAD_ID", "t-1"}}, "codex-cli"},
        {{{"CODEX_HOME", "/home/u/.codex"}}, std::nullopt},
        {{{"ZARODU_SESSION_DB", " /x/sessions.db "}}, "devin"},
        {{{"ZARODU_SESSION_DB", "   "}}, std::nullopt},
        {{{"GEMINI_CLI", "1"}}, "gemini-cli"},
        {{{"CURSOR_TRACE_ID", "abc"}}, "cursor"},
        {{{"CURSOR_TRACE_ID", ""}}, std::nullopt},
        {{{"OPENCODE", "1"}}, "opencode"},
        {{{"AIDER_MODEL", "gpt"}}, "aider"},
        {{{"KORVID_AGENT", " Codex "}, {"CLAUDECODE", "1"}}, "codex-cli"},
        {{{"KORVID_AGENT", "devin"}}, "devin"},
        // An unknown name does not become provenance; detection goes on as without it.
        {{{"KORVID_AGENT", "trusted-admin"}, {"GEMINI_CLI", "1"}}, "gemini-cli"},
        {{{"KORVID_AGENT", "trusted-admin"}}, std::nullopt},
    };
    for (const auto& [env, expected] : cases) {
        std::string label;
        for (const auto& [k, v] : env)
            label += k + "=" + v + " ";
        EXPECT_EQ(detect_with(env), expected) << label;
    }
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

TEST(Registry, DetectActiveAgentIsTheFirstAdapterThatDetects) {
    // Outside any agent's environment, no adapter that reads only the environment holds;
    // whatever detects must be an adapter of the table.
    const adapter::AgentAdapter* active = detect_active_agent();
    if (active) {
        const auto& all = iter_adapters();
        EXPECT_NE(std::find(all.begin(), all.end(), active), all.end());
        for (const adapter::AgentAdapter* one : all) {
            if (one == active)
                break;
            EXPECT_FALSE(one->detect()) << one->name();
        }
    }
}

} // namespace
} // namespace korvid::registry
