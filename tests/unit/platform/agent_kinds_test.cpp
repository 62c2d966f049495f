/*
 * Checks the table of agent facts and the lists other parts of the program hold about agents. The
 * first tests guard the table itself: its order, the uniqueness of its names and the rule for
 * user-level files. The next ones cover the lookups by key, spelling and stored name, and the
 * compile-time helpers that build smaller tables from the rows. The last test spells out whole
 * lists as literals, so an edit to the table that alters a stored name or an order shows up as a
 * failure.
 */
#include "korvid/platform/agent_kinds.hpp"

#include "korvid/agents/hook_rows.hpp"
#include "korvid/agents/registry.hpp"
#include "korvid/instructions/briefing/briefing.hpp"
#include "korvid/instructions/inside_agent.hpp"
#include "korvid/services/guardrails/guardrails.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

namespace korvid::agent_kinds {
namespace {

// facts() indexes the table by the enum: a row out of place answers for another agent.
TEST(AgentKinds, EachRowStandsAtItsAgentsPlace) {
    // A row's position has to equal the number of its enum value, since facts() does not search
    // for the agent.
    for (std::size_t i = 0; i < AGENTS.size(); ++i)
        EXPECT_EQ(static_cast<std::size_t>(AGENTS[i].agent), i) << AGENTS[i].key;
    // Compares addresses, so facts() must return the table's own row and not a copy, and Copilot
    // must be the last row.
    EXPECT_EQ(&facts(Agent::Copilot), &AGENTS.back());
}

// A spelling that named two agents would send one agent's records, files or rows to the other.
TEST(AgentKinds, NoSpellingNamesTwoAgents) {
    // The views refer to text held by the table and are used only within this test.
    std::set<std::string_view> keys;
    std::set<std::string_view> file_keys;
    std::set<std::string_view> spellings;
    for (const AgentFacts& row : AGENTS) {
        // insert() reports false in second when the name is already in the set, which is how a
        // repeated key shows.
        EXPECT_TRUE(keys.insert(row.key).second) << row.key;
        EXPECT_TRUE(file_keys.insert(row.file_key).second) << row.file_key;
        EXPECT_FALSE(row.label.empty()) << row.key;
        spellings.insert(row.key);
        // An alias fails if it repeats a spelling seen so far, its own row's key included.
        for (const std::string_view alias : row.aliases)
            EXPECT_TRUE(spellings.insert(alias).second) << alias;
    }
    for (const AgentFacts& row : AGENTS) {
        // The round trip matters: a name stored under file_key has to lead back to the row it came
        // from. The assertion on null comes first because the next line dereferences the pointer.
        const AgentFacts* named = by_stored_name(row.file_key);
        ASSERT_NE(named, nullptr) << row.file_key;
        EXPECT_EQ(named->agent, row.agent) << row.file_key;
    }
}

// The tool-server registration places a user-level file in Codex's home: another agent's there
// would be written into Codex's configuration.
TEST(AgentKinds, OnlyCodexKeepsItsToolServerEntryAtUserLevel) {
    for (const AgentFacts& row : AGENTS) {
        // Comparing the two truth values checks both directions: Codex must have the flag and
        // every other agent must lack it.
        EXPECT_EQ(row.tool_server_user_level, row.agent == Agent::CodexCli) << row.key;
        // A row with the flag also needs a file name, or there would be nothing to place in that
        // home.
        if (row.tool_server_user_level) {
            EXPECT_FALSE(row.tool_server_file.empty());
        }
    }
}

TEST(AgentKinds, LookupsBySpelling) {
    // Gives the row each lookup should return for one text, with nullptr for a text it must not
    // recognise. Comparing pointers shows that the very row of the table comes back.
    struct Case {
        std::string_view text;
        const AgentFacts* spelled;
        const AgentFacts* stored;
    };
    const AgentFacts* const codex = &facts(Agent::CodexCli);
    // by_spelling forgives case and surrounding blanks, as people type names; by_stored_name takes
    // the exact text only. So "Claude" is found by the first and not by the second, while "codex"
    // and "codex-cli" both count as stored names. A blank inside the name, as in "claude code", is
    // not forgiven.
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
        // The quotes in the failure text make leading and trailing blanks visible.
        EXPECT_EQ(by_spelling(c.text), c.spelled) << '"' << c.text << '"';
        EXPECT_EQ(by_stored_name(c.text), c.stored) << '"' << c.text << '"';
    }
    // by_key is the strictest lookup: "codex" is an alias and a stored name, but not the key.
    EXPECT_EQ(by_key("codex"), nullptr);
    EXPECT_EQ(by_key("codex-cli"), codex);
}

TEST(AgentKinds, DerivedTablesFollowTheTable) {
    // The first lambda picks the rows and the second says what to take from each. Both are
    // template arguments, so the size of the result is known at compile time and the static_assert
    // can test it.
    static constexpr auto hook_types =
        derive<std::string_view, [](const AgentFacts& row) { return !row.hooks.type.empty(); },
               [](const AgentFacts& row) { return row.hooks.type; }>();
    static_assert(hook_types.size() == 5);
    // The result follows the order of the rows, so the ends are enough to catch a reversed or
    // shifted table.
    EXPECT_EQ(hook_types.front(), "claude-code-hook");
    EXPECT_EQ(hook_types.back(), "cursor-hook");

    // Yields one element per marker, not per agent: an agent with three markers adds three, and
    // one without markers adds none.
    static constexpr auto variables =
        flatten<std::string_view, &AgentFacts::process_markers,
                [](const AgentFacts&, const ProcessMarker& marker) { return marker.variable; }>();
    // The same twelve variables appear with their agents in the test below.
    static_assert(variables.size() == 12);
    EXPECT_EQ(variables.front(), "CLAUDECODE");
    EXPECT_EQ(variables.back(), "CURSOR_SESSION_ID");
}

// The derived tables hold the spellings that leave the program (the files korvid writes in
// users' repositories, the keys its records and configurations store, the labels setup shows),
// in the order the program lists them: an edit of a row that changed one would strand what is
// already on disk.
TEST(AgentKinds, DerivedTablesKeepTheirStoredSpellings) {
    using Pair = std::pair<std::string_view, std::string_view>;
    // Copied from begin to end, so an added or missing agent fails as well as a changed order.
    // Windsurf and Copilot are in the table but not in this list.
    EXPECT_EQ(std::vector<std::string_view>(std::begin(registry::KNOWN_AGENTS),
                                            std::end(registry::KNOWN_AGENTS)),
              (std::vector<std::string_view>{"claude-code", "codex-cli", "devin", "opencode",
                                             "gemini-cli", "cursor", "aider"}));

    std::vector<std::vector<std::string_view>> markers;
    // Each struct is flattened to a list of texts, which can be compared as a whole and printed
    // when it differs.
    for (const registry::ProcessMarker& m : registry::PROCESS_MARKERS)
        markers.push_back({m.agent, m.variable, m.value});
    EXPECT_EQ(markers, (std::vector<std::vector<std::string_view>>{
                           {"claude-code", "CLAUDECODE", "1"},
                           {"claude-code", "CLAUDE_CODE_ENTRYPOINT", "cli"},
                           {"claude-code", "CLAUDE_CODE", "1"},
                           {"codex-cli", "CODEX_THREAD_ID", ""},
                           {"codex-cli", "CODEX_CLI_SESSION", ""},
                           {"codex-cli", "CODEX_ENV", ""},
                           {"devin", "ZARODU_SESSION_DB", ""},
                           {"opencode", "OPENCODE", ""},
                           {"opencode", "OPENCODE_PID", ""},
                           {"gemini-cli", "GEMINI_CLI", ""},
                           {"cursor", "CURSOR_TRACE_ID", ""},
                           {"cursor", "CURSOR_SESSION_ID", ""},
                       }));

    std::vector<std::vector<std::string_view>> hook_files;
    for (const hook_rows::HookTypeFile& f : hook_rows::HOOK_TYPE_FILES)
        hook_files.push_back({f.hook_type, f.directory, f.file});
    // This list has an order of its own: it ends with devin-hook, whereas the hook types derived
    // above in table order end with cursor-hook.
    EXPECT_EQ(hook_files, (std::vector<std::vector<std::string_view>>{
                              {"claude-code-hook", ".claude", "settings.json"},
                              {"codex-hook", ".codex", "hooks.json"},
                              {"gemini-hook", ".gemini", "settings.json"},
                              {"cursor-hook", ".cursor", "hooks.json"},
                              {"devin-hook", ".devin", "config.json"},
                          }));

    std::vector<Pair> files;
    for (const briefing::AgentFile& f : briefing::AGENT_FILE_MAP)
        files.emplace_back(f.agent, f.file);
    // The names here are the stored ones, so Codex appears as "codex" and not as its key
    // "codex-cli". Four agents share AGENTS.md, which means a file name alone does not identify an
    // agent.
    EXPECT_EQ(files, (std::vector<Pair>{{"claude-code", "CLAUDE.md"},
                                        {"gemini-cli", "GEMINI.md"},
                                        {"cursor", ".cursor/rules/korvid.mdc"},
                                        {"codex", "AGENTS.md"},
                                        {"opencode", "AGENTS.md"},
                                        {"windsurf", "AGENTS.md"},
                                        {"copilot", ".github/copilot-instructions.md"},
                                        {"devin", "AGENTS.md"}}));

    // A configuration name without a label is shown as itself.
    const std::set<Pair> labels(guardrails::AGENT_LABELS.begin(), guardrails::AGENT_LABELS.end());
    // Only the presence of these pairs is required, so further labels may exist. Devin's label
    // equals its name.
    for (const Pair& label : std::vector<Pair>{{"claude-code", "Claude Code"},
                                               {"gemini-cli", "Gemini CLI"},
                                               {"cursor", "Cursor"},
                                               {"codex", "Codex/OpenAI"},
                                               {"opencode", "OpenCode"},
                                               {"windsurf", "Windsurf"},
                                               {"copilot", "GitHub Copilot"},
                                               {"devin", "devin"}})
        EXPECT_TRUE(labels.contains(label)) << label.first;

    // Compared as sets, so order does not matter here. The content is not that of the process
    // markers: AIDER_MODEL appears only here, while CODEX_THREAD_ID and OPENCODE appear only
    // there, so one list cannot stand in for the other.
    EXPECT_EQ(std::set<std::string_view>(inside_agent::AGENT_ENV_VARS.begin(),
                                         inside_agent::AGENT_ENV_VARS.end()),
              (std::set<std::string_view>{"CLAUDE_CODE", "CLAUDECODE", "CLAUDE_CODE_ENTRYPOINT",
                                          "CURSOR_SESSION_ID", "CURSOR_TRACE_ID", "AIDER_MODEL",
                                          "CODEX_ENV", "GEMINI_CLI"}));
}

} // namespace
} // namespace korvid::agent_kinds
