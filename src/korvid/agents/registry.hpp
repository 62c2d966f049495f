#pragma once
// The agent registry: the adapters of the agents the system knows, found by name or by
// detection, and which coding agent the current process runs under.
//
// The adapters stand in one explicit table (registry.cpp), in KNOWN_AGENTS order; nothing
// registers itself when the program starts.

#include "korvid/agents/adapter.hpp"
#include "korvid/platform/agent_kinds.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvid::registry {

// The stable keys of the agents that have an adapter, in agent_kinds::AGENTS order.
inline constexpr auto KNOWN_AGENTS =
    agent_kinds::derive<std::string_view,
                        [](const agent_kinds::AgentFacts& row) { return row.adapter; },
                        [](const agent_kinds::AgentFacts& row) { return row.key; }>();

// A variable an agent sets in its own environment, and so in the environment of every command
// it runs: its presence says that this process descends from that agent's process. `value`
// empty means any value that is not blank; otherwise the value must be exactly that text.
struct ProcessMarker {
    std::string_view agent;
    std::string_view variable;
    std::string_view value;
};

// Each agent's agent_kinds process markers, under its key. Aider sets none of its own, so it is
// only ever named, through KORVID_AGENT.
inline constexpr auto PROCESS_MARKERS =
    agent_kinds::flatten<ProcessMarker, &agent_kinds::AgentFacts::process_markers,
                         [](const agent_kinds::AgentFacts& row,
                            const agent_kinds::ProcessMarker& marker) {
                             return ProcessMarker{row.key, marker.variable, marker.value};
                         }>();

// The keys of the agents whose process markers are present, each once, in KNOWN_AGENTS order.
[[nodiscard]] std::vector<std::string> agents_in_environment();

// The key of the coding agent this process runs under: the agent KORVID_AGENT names (when it
// names a known one), else the one agent whose process marker is present. When several
// agents' markers are present (one agent started inside another), the first of them, in
// KNOWN_AGENTS order, whose adapter's detect() also holds; failing that, the first of them.
// Absent when no marker is present, whatever stores, settings or credentials exist. Anything
// that runs the process can set these variables, so the answer is a label for provenance,
// never proof of identity.
[[nodiscard]] std::optional<std::string> detect_source_agent_name();

// Every adapter, in KNOWN_AGENTS order.
[[nodiscard]] const std::vector<const adapter::AgentAdapter*>& iter_adapters();

// The registry name of the agent a text names: a known key or a common alias or spelling
// ("claude", "codex", "codexcli"...), trimmed and lower-cased; any other text comes back
// trimmed and lower-cased, so that it finds no adapter.
[[nodiscard]] std::string normalize_agent_name(std::string_view raw);

// The adapter of the agent a text names (through normalize_agent_name), or nullptr.
[[nodiscard]] const adapter::AgentAdapter* get_adapter_by_name(std::string_view name);

// The adapter of detect_source_agent_name()'s agent; nullptr when there is none. Each
// adapter's detect() only breaks a tie between agents whose markers are all present; a
// detect() that throws counts as false.
[[nodiscard]] const adapter::AgentAdapter* detect_active_agent();

namespace detail {
// A known agent key from a name or a common alias ("claude", "codex", "gemini"...), trimmed
// and lower-cased; absent for anything else.
[[nodiscard]] std::optional<std::string> known_agent(std::string_view name);
} // namespace detail

} // namespace korvid::registry
