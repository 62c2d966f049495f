#pragma once
// Which agent session this process belongs to, with the tier that answered, so that a caller
// showing a surprising id can say whether it was told the id or guessed it.
//
// Tiers, strongest first: "bound" (KORVID_SESSION_ID, set by the harness that started the
// agent), "agent-env" (the agent's own per-process variables, as its adapter declares them),
// "detected" (the adapter's guess from its session store), "unresolved". The two variable
// tiers are exact because a process inherits them from its own session only.

#include "korvid/agents/adapter.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvid::current_session {

inline constexpr std::string_view HARNESS_SESSION_ENV = "KORVID_SESSION_ID";

struct ResolvedSession {
    std::optional<std::string> session_id; // absent exactly when source is "unresolved"
    std::string source;
    friend bool operator==(const ResolvedSession&, const ResolvedSession&) = default;
};

// The session of the given agent (nullptr: no agent known, so "unresolved" without reading
// the environment). The adapter's store lookup runs only when no variable answered; its
// failure is logged at debug level and reads as no answer.
[[nodiscard]] ResolvedSession resolve_session(const adapter::AgentAdapter* adapter,
                                              const std::filesystem::path& repo_root);

// The "agent-env" tier alone, for a caller that knows the agent's canonical name only.
[[nodiscard]] std::optional<std::string> native_session_id(std::string_view agent_name);

namespace detail {
// The first variable among names whose value is not blank, trimmed.
[[nodiscard]] std::optional<std::string> first_env_value(const std::vector<std::string>& names);
} // namespace detail

} // namespace korvid::current_session
