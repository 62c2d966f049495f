#include "korvid/agents/registry.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>

namespace korvid::registry {
namespace {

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

} // namespace
} // namespace korvid::registry
