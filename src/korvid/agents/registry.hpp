#pragma once
// The agent registry: which coding agent the current process runs under.
//
// Only the least that the memory domain needs stands here for now; the adapters and their
// lookup join it as they are built.

#include <optional>
#include <string>
#include <string_view>

namespace korvid::registry {

// The stable keys of the agents the system knows.
inline constexpr std::string_view KNOWN_AGENTS[] = {"claude-code", "codex-cli", "devin", "opencode",
                                                    "gemini-cli",  "cursor",    "aider"};

// The key of the coding agent this process runs under, judged from the environment the
// agent sets for the commands it starts (KORVID_AGENT, when it names a known agent, first);
// absent when none is recognised. Anything that runs the process can set these variables,
// so the answer is a label for provenance, never proof of identity.
[[nodiscard]] std::optional<std::string> detect_source_agent_name();

namespace detail {
// A known agent key from a name or a common alias ("claude", "codex", "gemini"...), trimmed
// and lower-cased; absent for anything else.
[[nodiscard]] std::optional<std::string> known_agent(std::string_view name);
} // namespace detail

} // namespace korvid::registry
