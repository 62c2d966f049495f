#include "korvid/platform/agent_kinds.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace korvid::agent_kinds {
namespace {

// facts() indexes the table by the enum: a row out of place answers for another agent.
TEST(AgentKinds, EachRowStandsAtItsAgentsPlace) {
    for (std::size_t i = 0; i < AGENTS.size(); ++i)
        EXPECT_EQ(static_cast<std::size_t>(AGENTS[i].agent), i) << AGENTS[i].key;
    EXPECT_EQ(&facts(Agent::Copilot), &AGENTS.back());
}

// A spelling that named two agents would send one agent's records, files or rows to the other.
TEST(AgentKinds, NoSpellingNamesTwoAgents) {
    std::set<std::string_view> keys;
    std::set<std::string_view> file_keys;
    std::set<std::string_view> spellings;
    for (const AgentFacts& row : AGENTS) {
        EXPECT_TRUE(keys.insert(row.key).second) << row.key;
        EXPECT_TRUE(file_keys.insert(row.file_key).second) << row.file_key;
        EXPECT_FALSE(row.label.empty()) << row.key;
        spellings.insert(row.key);
        for (const std::string_view alias : row.aliases)
            EXPECT_TRUE(spellings.insert(alias).second) << alias;
    }
    for (const AgentFacts& row : AGENTS) {
        const AgentFacts* named = by_stored_name(row.file_key);
        ASSERT_NE(named, nullptr) << row.file_key;
        EXPECT_EQ(named->agent, row.agent) << row.file_key;
    }
}

// The tool-server registration places a user-level file in Codex's home: another agent's there
// would be written into Codex's configuration.
TEST(AgentKinds, OnlyCodexKeepsItsToolServerEntryAtUserLevel) {
    for (const AgentFacts& row : AGENTS) {
        EXPECT_EQ(row.tool_server_user_level, row.agent == Agent::CodexCli) << row.key;
        if (row.tool_server_user_level) {
            EXPECT_FALSE(row.tool_server_file.empty());
        }
    }
}

TEST(AgentKinds, LookupsBySpelling) {
    struct Case {
        std::string_view text;
        const AgentFacts* spelled;
        const AgentFacts* stored;
    };
    const AgentFacts* const codex = &facts(Agent::CodexCli);
    const Case cases[] = {
        {"codex-cli", codex, codex},
        {"codex", codex, codex},
        {"  CodexCLI \n", codex, nullptr},
        {"Claude", &facts(Agent::ClaudeCode), nullptr},
        {"open_code", &facts(Agent::OpenCode), nullptr},
        {"gemini-cli", &facts(Agent::GeminiCli), &facts(Agent::GeminiCli)},
        {"aider", &facts(Agent::Aider), &facts(Agent::Aider)},
        // Served through a file alone: a stored name, but no adapter to find by spelling.
        {"windsurf", nullptr, &facts(Agent::Windsurf)},
        {"Cursor", &facts(Agent::Cursor), nullptr},
        {"", nullptr, nullptr},
        {"claude code", nullptr, nullptr},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(by_spelling(c.text), c.spelled) << '"' << c.text << '"';
        EXPECT_EQ(by_stored_name(c.text), c.stored) << '"' << c.text << '"';
    }
    EXPECT_EQ(by_key("codex"), nullptr);
    EXPECT_EQ(by_key("codex-cli"), codex);
}

TEST(AgentKinds, DerivedTablesFollowTheTable) {
    static constexpr auto hook_types =
        derive<std::string_view, [](const AgentFacts& row) { return !row.hooks.type.empty(); },
               [](const AgentFacts& row) { return row.hooks.type; }>();
    static_assert(hook_types.size() == 5);
    EXPECT_EQ(hook_types.front(), "claude-code-hook");
    EXPECT_EQ(hook_types.back(), "cursor-hook");

    static constexpr auto variables =
        flatten<std::string_view, &AgentFacts::process_markers,
                [](const AgentFacts&, const ProcessMarker& marker) { return marker.variable; }>();
    static_assert(variables.size() == 12);
    EXPECT_EQ(variables.front(), "CLAUDECODE");
    EXPECT_EQ(variables.back(), "CURSOR_SESSION_ID");
}

} // namespace
} // namespace korvid::agent_kinds
