/*
 * Checks which agents are reported for a home directory, from the stores found in it and from the
 * agent whose variables are set, and how agent names map to file map names. The detection test
 * fills one home step by step, so its expectations depend on the files written before them. The
 * environment is cleared first, so that the session running the tests cannot add an agent.
 */
#include "korvid/agents/agent_files.hpp"

#include "agent_env.hpp"
#include "korvid/agents/registry.hpp"
#include "scoped_env.hpp"
#include "testkit.hpp"

#include <gtest/gtest.h>

namespace korvid::agent_files {
namespace {

using Keys = std::vector<std::string>;
using testkit::TempDir;
using testkit::write_file;

// The agent table's variables, and the one by which Aider's adapter alone sees a session.
void clear_every_agent_variable(testkit::ScopedEnv& env) {
    testkit::clear_agent_environment(env);
    env.unset("AIDER_ANALYTICS_LOG");
}

TEST(AgentFiles, AgentsOnTheMachine) {
    testkit::ScopedEnv env;
    clear_every_agent_variable(env);
    TempDir home("korvid-home");
    EXPECT_EQ(detect_agents_global(home.path()), Keys{});
    stdfs::create_directories(home / ".claude" / "projects");
    EXPECT_EQ(detect_agents_global(home.path()), Keys{"claude-code"});
    write_file(home / ".codex" / "config.toml", "");
    stdfs::create_directories(home / ".local" / "share" / "opencode");
    write_file(home / ".claude.json", "{}");
    // Writing .claude.json beside the .claude directory adds no second claude-code entry. The
    // extra parentheses keep the commas of the list from splitting the macro's arguments.
    EXPECT_EQ(detect_agents_global(home.path()), (Keys{"claude-code", "codex", "opencode"}));

    // The running agent counts when the registry has its adapter.
    env.set("CLAUDECODE", "1");
    if (registry::get_adapter_by_name("claude-code") == nullptr)
        GTEST_SKIP() << "no Claude Code adapter registered yet";
    // With nothing in this home, only the CLAUDECODE variable can account for the result.
    TempDir empty_home("korvid-home");
    EXPECT_EQ(detect_agents_global(empty_home.path()), Keys{"claude-code"});
}

TEST(AgentFiles, FileMapAgentNames) {
    EXPECT_EQ(resolve_file_map_agent("claude-code"), "claude-code");
    EXPECT_EQ(resolve_file_map_agent("copilot"), "copilot");
    EXPECT_EQ(resolve_file_map_agent("codex-cli"), "codex");
    EXPECT_EQ(resolve_file_map_agent("codexcli"), "codex");
    EXPECT_EQ(resolve_file_map_agent(" Claude "), "claude-code");
    EXPECT_EQ(resolve_file_map_agent("aider"), std::nullopt);
    EXPECT_EQ(resolve_file_map_agent("no-such-agent"), std::nullopt);
}

} // namespace
} // namespace korvid::agent_files
