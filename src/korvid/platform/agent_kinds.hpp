#pragma once
// The coding agents korvid knows, one row of plain facts each. Every per-agent table of the
// program (the registry's keys and process markers, the hook files, the tool-server files, the
// instruction files, the labels, the machine-wide markers) is derived from this one, and inside
// the program an agent is its `Agent` value: one grep of `Agent::CodexCli` finds every place that
// treats Codex CLI apart.
//
// The texts of a row are spellings that leave the program (files on disk, stored keys, printed
// labels); they stay as they are written here. Adding an agent is adding its `Agent` value and
// its row (and, when it gets an adapter, the adapter's line in agents/registry.cpp).

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace korvid::agent_kinds {

// In the order adapters are asked (a tie between agents goes to the first).
enum class Agent : std::uint8_t {
    ClaudeCode,
    CodexCli,
    Devin,
    OpenCode,
    GeminiCli,
    Cursor,
    Aider,
    Windsurf,
    Copilot,
};

// The shape of the hook output that carries advisory text into the agent's session.
enum class ContextPayload : std::uint8_t {
    None,   // the agent's hooks take none
    Flat,   // {"additional_context": ...}
    Nested, // {"hookSpecificOutput": {"hookEventName": ..., "additionalContext": ...}}
};

// A variable the agent sets in its own process, and so in every command it runs. `value`
// empty means any value that is not blank; otherwise the value must be exactly that text.
struct ProcessMarker {
    std::string_view variable;
    std::string_view value;
};

// Where korvid's hook rows for the agent go, relative to the repository root (or the home, for
// user-level rows); `type` is the hook type the adapter's rows carry.
struct HookFile {
    std::string_view type;
    std::string_view directory;
    std::string_view file;
};

struct AgentFacts {
    Agent agent{};
    // The registry key: what records, KORVID_AGENT and the adapter's name() spell.
    std::string_view key{};
    // The name in the repository configuration's agent list and setup's menu; it keys the
    // instruction file, the label and the machine-wide markers.
    std::string_view file_key{};
    // What setup's menu shows for the agent.
    std::string_view label{};
    // Whether an adapter in agents/ reads the agent's stores.
    bool adapter = false;
    // The managed block's file, relative to the workspace; empty for none.
    std::string_view instruction_file{};
    // The tool server's entry: a workspace file relative to the root, or, when user-level, a
    // file in the agent's own home (Codex's, paths::codex_home()); empty for none.
    std::string_view tool_server_file{};
    bool tool_server_user_level = false;
    // Empty type for an agent without hook rows.
    HookFile hooks{};
    ContextPayload context = ContextPayload::None;
    // The markers that name the agent as the one this process runs under (agents/registry).
    // Only variables the agent's own process sets: a credential or setting a user may export
    // in a shell profile is none.
    std::span<const ProcessMarker> process_markers{};
    // The variables by which instructions/inside_agent judges a process to run inside any agent.
    std::span<const std::string_view> inside_variables{};
    // Files or folders under the home that show the agent was used on this machine.
    std::span<const std::string_view> home_markers{};
    // The variable that moves the agent's own home away from its folder under the user's home
    // (Codex's, paths::codex_home()); empty for none.
    std::string_view home_variable{};
    // Other names users and stored files spell the agent with (matched trimmed, lower-cased).
    std::span<const std::string_view> aliases{};
};

namespace rows {
inline constexpr ProcessMarker CLAUDE_MARKERS[] = {
    {"CLAUDECODE", "1"}, {"CLAUDE_CODE_ENTRYPOINT", "cli"}, {"CLAUDE_CODE", "1"}};
inline constexpr std::string_view CLAUDE_INSIDE[] = {"CLAUDE_CODE", "CLAUDECODE",
                                                     "CLAUDE_CODE_ENTRYPOINT"};
inline constexpr std::string_view CLAUDE_HOME[] = {".claude.json", ".claude/projects"};
inline constexpr std::string_view CLAUDE_ALIASES[] = {"claude", "claude_code", "claudecode"};

inline constexpr ProcessMarker CODEX_MARKERS[] = {
    {"CODEX_THREAD_ID", ""}, {"CODEX_CLI_SESSION", ""}, {"CODEX_ENV", ""}};
inline constexpr std::string_view CODEX_INSIDE[] = {"CODEX_ENV"};
inline constexpr std::string_view CODEX_HOME[] = {".codex/config.toml"};
inline constexpr std::string_view CODEX_ALIASES[] = {"codex", "codex_cli", "codexcli"};

inline constexpr ProcessMarker DEVIN_MARKERS[] = {{"ZARODU_SESSION_DB", ""}};

inline constexpr ProcessMarker OPENCODE_MARKERS[] = {{"OPENCODE", ""}, {"OPENCODE_PID", ""}};
inline constexpr std::string_view OPENCODE_HOME[] = {".local/share/opencode"};
inline constexpr std::string_view OPENCODE_ALIASES[] = {"open-code", "open_code"};

inline constexpr ProcessMarker GEMINI_MARKERS[] = {{"GEMINI_CLI", ""}};
inline constexpr std::string_view GEMINI_INSIDE[] = {"GEMINI_CLI"};
inline constexpr std::string_view GEMINI_HOME[] = {".gemini/tmp"};
inline constexpr std::string_view GEMINI_ALIASES[] = {"gemini", "gemini_cli", "geminicli"};

inline constexpr ProcessMarker CURSOR_MARKERS[] = {{"CURSOR_TRACE_ID", ""},
                                                   {"CURSOR_SESSION_ID", ""}};
inline constexpr std::string_view CURSOR_INSIDE[] = {"CURSOR_SESSION_ID", "CURSOR_TRACE_ID"};
inline constexpr std::string_view CURSOR_HOME[] = {".cursor/chats"};

// A shell profile sets AIDER_MODEL for every process, so it tells that some agent may run but
// never names Aider as the running one: Aider sets no marker of its own.
inline constexpr std::string_view AIDER_INSIDE[] = {"AIDER_MODEL"};
} // namespace rows

// One row per agent, in `Agent` order.
inline constexpr std::array<AgentFacts, 9> AGENTS{{
    {.agent = Agent::ClaudeCode,
     .key = "claude-code",
     .file_key = "claude-code",
     .label = "Claude Code",
     .adapter = true,
     .instruction_file = "CLAUDE.md",
     .tool_server_file = ".mcp.json",
     .hooks = {"claude-code-hook", ".claude", "settings.json"},
     .context = ContextPayload::Nested,
     .process_markers = rows::CLAUDE_MARKERS,
     .inside_variables = rows::CLAUDE_INSIDE,
     .home_markers = rows::CLAUDE_HOME,
     .aliases = rows::CLAUDE_ALIASES},
    {.agent = Agent::CodexCli,
     .key = "codex-cli",
     .file_key = "codex",
     .label = "Codex/OpenAI",
     .adapter = true,
     .instruction_file = "AGENTS.md",
     .tool_server_file = "config.toml",
     .tool_server_user_level = true,
     .hooks = {"codex-hook", ".codex", "hooks.json"},
     .context = ContextPayload::Nested,
     .process_markers = rows::CODEX_MARKERS,
     .inside_variables = rows::CODEX_INSIDE,
     .home_markers = rows::CODEX_HOME,
     .home_variable = "CODEX_HOME",
     .aliases = rows::CODEX_ALIASES},
    // Setup's menu has always shown Devin by its key.
    {.agent = Agent::Devin,
     .key = "devin",
     .file_key = "devin",
     .label = "devin",
     .adapter = true,
     .instruction_file = "AGENTS.md",
     .hooks = {"devin-hook", ".devin", "config.json"},
     .process_markers = rows::DEVIN_MARKERS},
    {.agent = Agent::OpenCode,
     .key = "opencode",
     .file_key = "opencode",
     .label = "OpenCode",
     .adapter = true,
     .instruction_file = "AGENTS.md",
     .process_markers = rows::OPENCODE_MARKERS,
     .home_markers = rows::OPENCODE_HOME,
     .aliases = rows::OPENCODE_ALIASES},
    {.agent = Agent::GeminiCli,
     .key = "gemini-cli",
     .file_key = "gemini-cli",
     .label = "Gemini CLI",
     .adapter = true,
     .instruction_file = "GEMINI.md",
     .tool_server_file = ".gemini/settings.json",
     .hooks = {"gemini-hook", ".gemini", "settings.json"},
     .context = ContextPayload::Nested,
     .process_markers = rows::GEMINI_MARKERS,
     .inside_variables = rows::GEMINI_INSIDE,
     .home_markers = rows::GEMINI_HOME,
     .aliases = rows::GEMINI_ALIASES},
    {.agent = Agent::Cursor,
     .key = "cursor",
     .file_key = "cursor",
     .label = "Cursor",
     .adapter = true,
     .instruction_file = ".cursor/rules/korvid.mdc",
     .tool_server_file = ".cursor/mcp.json",
     .hooks = {"cursor-hook", ".cursor", "hooks.json"},
     .context = ContextPayload::Flat,
     .process_markers = rows::CURSOR_MARKERS,
     .inside_variables = rows::CURSOR_INSIDE,
     .home_markers = rows::CURSOR_HOME},
    {.agent = Agent::Aider,
     .key = "aider",
     .file_key = "aider",
     .label = "Aider",
     .adapter = true,
     .inside_variables = rows::AIDER_INSIDE},
    // Served only through their instruction files.
    {.agent = Agent::Windsurf,
     .key = "windsurf",
     .file_key = "windsurf",
     .label = "Windsurf",
     .instruction_file = "AGENTS.md"},
    {.agent = Agent::Copilot,
     .key = "copilot",
     .file_key = "copilot",
     .label = "GitHub Copilot",
     .instruction_file = ".github/copilot-instructions.md"},
}};

// The orders in which some derived tables list their agents, as the program has always listed
// them; each names exactly the agents its table holds (arrange() refuses to build otherwise).
// Setup's menu numbers the instruction files so, and detection lists them so.
inline constexpr Agent SETUP_MENU[] = {Agent::ClaudeCode, Agent::GeminiCli, Agent::Cursor,
                                       Agent::CodexCli,   Agent::OpenCode,  Agent::Windsurf,
                                       Agent::Copilot,    Agent::Devin};
inline constexpr Agent HOOK_FILE_ORDER[] = {Agent::ClaudeCode, Agent::CodexCli, Agent::GeminiCli,
                                            Agent::Cursor, Agent::Devin};
inline constexpr Agent WORKSPACE_TOOL_SERVER_ORDER[] = {Agent::ClaudeCode, Agent::Cursor,
                                                        Agent::GeminiCli};

[[nodiscard]] constexpr bool has_instruction_file(const AgentFacts& row) noexcept {
    return !row.instruction_file.empty();
}
[[nodiscard]] constexpr bool has_hook_file(const AgentFacts& row) noexcept {
    return !row.hooks.type.empty();
}
[[nodiscard]] constexpr bool has_workspace_tool_server(const AgentFacts& row) noexcept {
    return !row.tool_server_file.empty() && !row.tool_server_user_level;
}

[[nodiscard]] constexpr const AgentFacts& facts(Agent agent) noexcept {
    return AGENTS[static_cast<std::size_t>(agent)];
}

// The row whose registry key is exactly `key`; nullptr for any other text.
[[nodiscard]] const AgentFacts* by_key(std::string_view key) noexcept;

// The row whose registry key or configuration name is exactly `name` ("codex-cli" and "codex"
// both find Codex CLI); nullptr for any other text.
[[nodiscard]] const AgentFacts* by_stored_name(std::string_view name) noexcept;

// The row of an agent with an adapter whose key or alias is `name`, trimmed and lower-cased;
// nullptr for any other text.
[[nodiscard]] const AgentFacts* by_spelling(std::string_view name);

// A derived table: `make(row)` for each row `keep(row)` holds, in table order.
template <typename T, auto keep, auto make> constexpr auto derive() {
    constexpr std::size_t size =
        static_cast<std::size_t>(std::count_if(AGENTS.begin(), AGENTS.end(), keep));
    std::array<T, size> out{};
    std::size_t next = 0;
    for (const AgentFacts& row : AGENTS)
        if (keep(row))
            out[next++] = make(row);
    return out;
}

// A derived table in a given order: `make(row)` for each agent of `order`, which must name every
// row `keep(row)` holds, each once, and no other (a table built otherwise does not compile).
template <typename T, auto keep, auto make, std::size_t N>
consteval std::array<T, N> arrange(const Agent (&order)[N]) {
    std::array<bool, AGENTS.size()> listed{};
    std::array<T, N> out{};
    for (std::size_t i = 0; i < N; ++i) {
        const AgentFacts& row = facts(order[i]);
        auto& seen = listed[static_cast<std::size_t>(row.agent)];
        if (!keep(row) || seen)
            throw "the order names an agent its table does not hold, or one twice";
        seen = true;
        out[i] = make(row);
    }
    if (static_cast<std::size_t>(std::count_if(AGENTS.begin(), AGENTS.end(), keep)) != N)
        throw "the order leaves out an agent its table holds";
    return out;
}

// A derived table of one column's entries: `make(row, entry)` for each entry of each row's
// `column`, in table order.
template <typename T, auto column, auto make> constexpr auto flatten() {
    constexpr std::size_t size = [] {
        std::size_t total = 0;
        for (const AgentFacts& row : AGENTS)
            total += (row.*column).size();
        return total;
    }();
    std::array<T, size> out{};
    std::size_t next = 0;
    for (const AgentFacts& row : AGENTS)
        for (const auto& entry : row.*column)
            out[next++] = make(row, entry);
    return out;
}

} // namespace korvid::agent_kinds
