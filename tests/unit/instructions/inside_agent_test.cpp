#include "korvid/instructions/inside_agent.hpp"

#include "scoped_env.hpp"

#include <gtest/gtest.h>

#include <string>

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

TEST_F(InsideAgent, EveryListedVariableCountsWhenNonEmpty) {
    for (const auto name : AGENT_ENV_VARS) {
        env_.set(std::string(name), "");
        EXPECT_FALSE(is_agent_environment()) << name;
        env_.set(std::string(name), "0");
        EXPECT_TRUE(is_agent_environment()) << name;
        env_.unset(std::string(name));
    }
}

} // namespace
} // namespace korvid::inside_agent
