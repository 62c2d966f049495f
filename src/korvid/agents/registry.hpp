#pragma once
// The agent registry: the adapters of the agents the system knows, found by name or by
// detection, and which coding agent the current process runs under.
//
// The adapters stand in one explicit table (registry.cpp), in KNOWN_AGENTS order; nothing
// registers itself when the program starts.

#include "korvid/agents/adapter.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvid::registry {

// The stable keys of the agents the system knows.
inline constexpr std::string_view KNOWN_AGENTS[] = {"claude-code", "codex-cli", "devin", "opencode",
                                                    "gemini-cli",  "cursor",    "aider"};

// The key of the coding agent this process runs under, judged from the environment the
// agent sets for the commands it starts (KORVID_AGENT, when it names a known agent, first);
// absent when none is recognised. Anything that runs the process can set these variables,
// so the answer is a label for provenance, never proof of identity.
[[nodiscard]] std::optional<std::string> detect_source_agent_name();

// Every adapter, in KNOWN_AGENTS order.
[[nodiscard]] const std::vector<const adapter::AgentAdapter*>& iter_adapters();

// The registry name of the agent a text names: a known key or a common alias or spelling
// ("claude", "codex", "codexcli"...), trimmed and lower-cased; any other text comes back
// trimmed and lower-cased, so that it finds no adapter.
[[nodiscard]] std::string normalize_agent_name(std::string_view raw);

// The adapter of the agent a text names (through normalize_agent_name), or nullptr.
[[nodiscard]] const adapter::AgentAdapter* get_adapter_by_name(std::string_view name);

// The first adapter, in registry order, whose detect() holds; nullptr when none does. A
// detect() that throws counts as false.
[[nodiscard]] const adapter::AgentAdapter* detect_active_agent();

namespace detail {
// A known agent key from a name or a common alias ("claude", "codex", "gemini"...), trimmed
// and lower-cased; absent for anything else.
[[nodiscard]] std::optional<std::string> known_agent(std::string_view name);
} // namespace detail

} // namespace korvid::registry
