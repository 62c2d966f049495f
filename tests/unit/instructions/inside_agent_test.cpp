#include "korvid/instructions/inside_agent.hpp"

#include "scoped_env.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace korvid::inside_agent {
namespace {

class InsideAgent : public ::testing::Test {
  protected:
    void SetUp() override {
        for (const auto name : AGENT_ENV_VARS)
            env_.unset(std::string(name));
    }
    testkit::ScopedEnv env_;
};

TEST_F(InsideAgent, NoneSetIsNoAgent) {
    EXPECT_FALSE(is_agent_environment());
    // Variables of these agents that are not on the list do not count.
    env_.set("CODEX_THREAD_ID", "t");
    env_.set("OPENCODE", "1");
    EXPECT_FALSE(is_agent_environment());
}

// The variables the agents set in the shells they run, each enough alone, whatever its value
// says; an empty one is no agent.
TEST_F(InsideAgent, EachAgentsVariableCountsWhenNonEmpty) {
    const std::vector<std::pair<std::string, std::string>> variables = {
        {"Claude Code", "CLAUDECODE"},
        {"Claude Code", "CLAUDE_CODE"},
        {"Claude Code", "CLAUDE_CODE_ENTRYPOINT"},
        {"Cursor", "CURSOR_SESSION_ID"},
        {"Cursor", "CURSOR_TRACE_ID"},
        {"Aider", "AIDER_MODEL"},
        {"Codex CLI", "CODEX_ENV"},
        {"Gemini CLI", "GEMINI_CLI"},
    };
    for (const auto& [agent, name] : variables) {
        env_.set(name, "");
        EXPECT_FALSE(is_agent_environment()) << agent << ": " << name;
        env_.set(name, "0");
        EXPECT_TRUE(is_agent_environment()) << agent << ": " << name;
        env_.unset(name);
    }
}

} // namespace
} // namespace korvid::inside_agent
