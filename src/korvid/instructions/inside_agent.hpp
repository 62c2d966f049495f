#pragma once
// Whether this process runs inside a known coding agent, judged by the environment alone.

#include "korvid/platform/agent_kinds.hpp"

#include <array>
#include <string_view>

namespace korvid::inside_agent {

// The variables the known agents set for the commands they start (the agent table's inside
// variables), in the order tested.
inline constexpr auto AGENT_ENV_VARS =
    agent_kinds::flatten<std::string_view, &agent_kinds::AgentFacts::inside_variables,
                         [](const agent_kinds::AgentFacts&, std::string_view variable) {
                             return variable;
                         }>();

// True when any of AGENT_ENV_VARS is set to a non-empty value (whatever the value says).
[[nodiscard]] bool is_agent_environment() noexcept;

} // namespace korvid::inside_agent
