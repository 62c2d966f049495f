/*
 * Pins the phase tables and the rule by which row_matches decides whether a configured hook row
 * belongs to a phase. The table tests keep current and retired phases apart and hold
 * LEGACY_COMMANDS to known phases, while the decision table and the cross product fix how a
 * declared phase and a command text combine. The last test ties these together: collect_rows
 * flattens whole agent configurations into (phase, command) pairs, and row_matches is asked about
 * both phase tables for the pairs found.
 */
#include "korvid/agents/hook_rows.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace korvid::hook_rows {
namespace {

// JSON null is what a row without the phase key looks like, since collect_rows falls back to a
// default Json. The cases below use it for a missing command too.
const Json NONE = nullptr;

TEST(HookRows, PhaseSetsAreDisjointAndTypeStrict) {
    for (const auto& entry : PHASES) {
        EXPECT_TRUE(is_declared(std::string(entry.phase)));
        EXPECT_FALSE(is_retired(std::string(entry.phase)));
    }
    // A retired phase is still known, just no longer declared, so is_known has to span both tables
    // while is_declared and is_retired exclude each other.
    for (const auto& entry : RETIRED_PHASES) {
        EXPECT_TRUE(is_retired(std::string(entry.phase)));
        EXPECT_TRUE(is_known(std::string(entry.phase)));
        EXPECT_FALSE(is_declared(std::string(entry.phase)));
    }
    // Lookups do not convert or normalise: an array or object that merely contains the right word
    // is refused, and so are strings that differ in case or by a leading blank.
    for (const Json& value :
         {Json(nullptr), Json(1), Json(true), Json::array({"pre_commit"}),
          Json::object({{"pre_commit", 1}}), Json("PRE_COMMIT"), Json(" pre_commit"), Json("")}) {
        EXPECT_FALSE(is_known(value)) << value.dump();
    }
}

TEST(HookRows, LegacyCommandsCoverEveryKnownPhaseWithThirtySixStrings) {
    std::set<std::string_view> phases;
    std::size_t count = 0;
    for (const auto& entry : LEGACY_COMMANDS) {
        EXPECT_TRUE(is_known(std::string(entry.phase))) << entry.phase;
        phases.insert(entry.phase);
        count += entry.commands.size();
    }
    // The set folds a phase listed twice into one, so 11 counts distinct phases, while 36 counts
    // the strings of all entries together. Adding or dropping a legacy string means changing the
    // second number.
    EXPECT_EQ(phases.size(), 11u);
    EXPECT_EQ(count, 36u);
    // The quoted matcher lines keep their inner quotes exactly.
    EXPECT_EQ(
        LEGACY_COMMANDS[8].commands[3],
        R"cmd(sh -c 'payload=$(cat); printf %s "$payload" | grep -qE "(pytest|npm (run )?test|yarn test|pnpm test|go test|cargo test|make test|vitest|jest)" && printf %s "$payload" | korvid ledger mark tests-run --from-hook || true')cmd");
}

TEST(HookRows, HookFileForKnownTypesOnly) {
    const std::filesystem::path root = "/repo";
    EXPECT_EQ(hook_file_for(root, "codex-hook"), root / ".codex" / "hooks.json");
    EXPECT_EQ(hook_file_for(root, "cursor-hook"), root / ".cursor" / "hooks.json");
    EXPECT_EQ(hook_file_for(root, "devin-hook"), root / ".devin" / "config.json");
    // The hook type is compared exactly and must be a string, so "Codex-hook" and an array holding
    // "codex-hook" get no path, just like an agent type that has no hook file here.
    for (const Json& value : {Json("claude-code"), Json(""), Json(3), Json(nullptr),
                              Json("Codex-hook"), Json::array({"codex-hook"})})
        EXPECT_FALSE(hook_file_for(root, value)) << value.dump();
}

// One question to row_matches. The row's phase and command are Json, not strings, because a
// configuration file can hold null, numbers or arrays there; phase is the one asked about.
struct MatchCase {
    Json row_phase;
    Json command;
    std::string phase;
    bool expected;
};

TEST(HookRows, RowMatchesDecisionTable) {
    // A known phase in the row decides alone: pre_commit refuses pre_push although the text is a
    // pre_push command. Otherwise (null, 7, "PRE_COMMIT") the command text is compared with the
    // legacy strings of the asked phase. Whitespace around the text is ignored, but a doubled
    // blank inside it or an added "--agent cursor" breaks the match.
    const std::vector<MatchCase> cases = {
        {"pre_commit", "anything at all", "pre_commit", true},
        {"pre_commit", NONE, "pre_commit", true},
        {"pre_commit", "korvid rules context --phase pre_push --event PreToolUse", "pre_push",
         false},
        {"stop_gate", NONE, "stop_gate", true},
        {NONE, "korvid sync --session-start ", "session_sync", true},
        {NONE, "\n korvid sync --session-start\n", "session_sync", true},
        {NONE, "korvid sync --session-start --agent cursor", "session_sync", false},
        {NONE, "korvid sync --session-start", "session_start", false},
        {NONE, "korvid sync  --session-start", "session_sync", false},
        {"PRE_COMMIT", "korvid rules context --phase pre_commit --event PreToolUse", "pre_commit",
         true},
        {" pre_commit", NONE, "pre_commit", false},
        {7, "korvid loop gate --agent cursor", "stop_gate", true},
        {Json::array({"pre_commit"}), 42, "pre_commit", false},
        {"someone_elses_phase", "my own hook", "pre_commit", false},
        {NONE, "korvid rules context --event PreToolUse --agent devin", "no_such_phase", false},
        {NONE, Json::array({"korvid sync --session-start"}), "session_sync", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(row_matches(c.row_phase, c.command, c.phase), c.expected)
            << c.row_phase.dump() << " / " << c.command.dump() << " / " << c.phase;
}

TEST(HookRows, EveryLegacyStringMatchesOnlyItsOwnPhase) {
    // A row without the phase key is recognised by its text alone, so one string listed under two
    // phases would be claimed by both. Asking about every pair of entries catches that as soon as
    // a string is added in the wrong place.
    for (const auto& owner : LEGACY_COMMANDS) {
        for (const auto command : owner.commands) {
            for (const auto& other : LEGACY_COMMANDS) {
                EXPECT_EQ(row_matches(NONE, std::string(command), other.phase),
                          owner.phase == other.phase)
                    << command << " for " << other.phase;
            }
            // A row that declares some other known phase is never claimed by its text.
            EXPECT_EQ(row_matches("attention", std::string(command), owner.phase),
                      owner.phase == "attention");
        }
    }
}

// Every object holding a "command" in an agent's hook configuration, as (phase, command).
void collect_rows(const Json& node, std::vector<std::pair<Json, Json>>& rows) {
    // The walk does not depend on an agent's nesting: it descends into all members, including
    // those of an object that already gave a row. Strings and numbers end the recursion.
    if (node.is_object()) {
        // The phase is passed on whatever its type, so a number such as the 12 in the cursor
        // configuration reaches row_matches unchanged.
        if (node.contains("command"))
            rows.emplace_back(node.value(KORVID_PHASE_KEY, Json()), node["command"]);
        for (const auto& [key, value] : node.items())
            collect_rows(value, rows);
    } else if (node.is_array()) {
        for (const auto& value : node)
            collect_rows(value, rows);
    }
}

// Hook configurations in each agent's own file shape: rows with the phase key, rows from
// before it, and the user's own rows beside them.
TEST(HookRows, RowsInTheAgentsConfigurationShapes) {
    // The Stop and session_start rows have no phase key and must be found by their text;
    // my-own-start.sh has neither a key nor a known text and must stay unclaimed.
    const Json claude = Json::parse(R"js({
      "permissions": {"allow": ["Bash(git status)"]},
      "hooks": {
        "SessionStart": [{"matcher": "", "hooks": [
          {"type": "command", "command": "korvid sync --session-start --agent claude-code",
           "korvidPhase": "session_sync"},
          {"type": "command", "command": "korvid rules context --phase session_start --event SessionStart"},
          {"type": "command", "command": "~/bin/my-own-start.sh"}]}],
        "PreToolUse": [{"matcher": "Bash", "hooks": [
          {"type": "command", "command": "korvid rules context --event PreToolUse --agent claude-code --from-hook",
           "korvidPhase": "enforcement", "timeout": 10}]}],
        "Stop": [{"hooks": [{"type": "command", "command": "korvid loop gate --agent claude-code"}]}]
      }})js");
    const Json codex = Json::parse(R"js({"hooks": {
        "SessionStart": [{"hooks": [{"type": "command",
          "command": "korvid rules context --phase session_start --event SessionStart --agent codex-cli"}]}],
        "PreToolUse": [{"matcher": "shell", "hooks": [{"type": "command",
          "command": "korvid rules context --phase pre_commit --event PreToolUse --agent codex-cli --scope git",
          "korvidPhase": "pre_commit"}]}]}})js");
    const Json gemini = Json::parse(R"js({"general": {"disableAutoUpdate": true}, "hooks": {
        "SessionStart": [{"matcher": "*", "hooks": [{"name": "korvid", "type": "command",
          "command": "korvid rules context --phase session_start --event SessionStart --agent gemini-cli"}]}],
        "BeforeTool": [{"hooks": [{"type": "command", "command": "npx prettier --check ."}]}]}})js");
    // Rows sit directly under the event here, without an inner "hooks" list. The first command
    // runs a sync and a rules call in one line, yet it belongs to session_start alone, because the
    // text is compared as a whole and not searched for parts.
    const Json cursor = Json::parse(R"js({"version": 1, "hooks": {
        "sessionStart": [{"command": "korvid sync --session-start >/dev/null 2>&1; korvid rules context --phase session_start --agent cursor"}],
        "stop": [{"command": "korvid loop gate --agent cursor"}],
        "beforeShellExecution": [{"command": "./audit.sh", "korvidPhase": 12}]}})js");
    const Json devin = Json::parse(R"js({"hooks": {
        "PreToolUse": [{"matcher": "exec", "hooks": [
          {"type": "command", "command": "korvid rules context --phase pre_push --event PreToolUse --agent devin"},
          {"type": "command", "command": "korvid attention record --from-hook --agent devin",
           "korvidPhase": "attention"}]}]}})js");

    // Lists the rows that korvid claims. A row found in the configuration but not listed here is
    // expected to match no phase at all. The pointer refers to the local documents above, which
    // outlive the list.
    struct Expect {
        const Json* config;
        std::vector<std::pair<std::string, std::string>> matched; // (command, phase)
    };
    const std::vector<Expect> expectations = {
        {&claude,
         {{"korvid sync --session-start --agent claude-code", "session_sync"},
          {"korvid rules context --phase session_start --event SessionStart", "session_start"},
          {"korvid rules context --event PreToolUse --agent claude-code --from-hook",
           "enforcement"},
          {"korvid loop gate --agent claude-code", "stop_gate"}}},
        {&codex,
         {{"korvid rules context --phase session_start --event SessionStart --agent codex-cli",
           "session_start"},
          {"korvid rules context --phase pre_commit --event PreToolUse --agent codex-cli --scope "
           "git",
           "pre_commit"}}},
        {&gemini,
         {{"korvid rules context --phase session_start --event SessionStart --agent gemini-cli",
           "session_start"}}},
        {&cursor,
         {{"korvid sync --session-start >/dev/null 2>&1; korvid rules context --phase "
           "session_start --agent cursor",
           "session_start"},
          {"korvid loop gate --agent cursor", "stop_gate"}}},
        {&devin,
         {{"korvid rules context --phase pre_push --event PreToolUse --agent devin", "pre_push"},
          {"korvid attention record --from-hook --agent devin", "attention"}}},
    };

    for (const auto& expect : expectations) {
        std::vector<std::pair<Json, Json>> rows;
        collect_rows(*expect.config, rows);
        for (const auto& [row_phase, command] : rows) {
            std::set<std::string> matched_phases;
            // The spans give both tables one type whatever their lengths. Asking about retired
            // phases as well shows a row that is claimed by a second phase, not just one that is
            // missed.
            for (const auto& table : {std::span<const PhaseEntry>(PHASES),
                                      std::span<const PhaseEntry>(RETIRED_PHASES)}) {
                for (const auto& entry : table) {
                    if (row_matches(row_phase, command, entry.phase))
                        matched_phases.insert(std::string(entry.phase));
                }
            }
            // Stays empty for the user's own rows, so the comparison below also proves that
            // nothing claims them.
            std::set<std::string> wanted;
            for (const auto& [cmd, phase] : expect.matched) {
                if (command == cmd)
                    wanted.insert(phase);
            }
            EXPECT_EQ(matched_phases, wanted) << command.dump();
        }
    }
}

} // namespace
} // namespace korvid::hook_rows
