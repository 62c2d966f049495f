#pragma once
// Whether this process runs inside a known coding agent, judged by the environment alone.

#include <array>
#include <string_view>

namespace korvid::inside_agent {

// The variables the known agents set for the commands they start, in the order tested.
inline constexpr std::array<std::string_view, 8> AGENT_ENV_VARS{
    "CLAUDE_CODE",       "CLAUDECODE",      "CLAUDE_CODE_ENTRYPOINT",
    "CURSOR_SESSION_ID", "CURSOR_TRACE_ID", "AIDER_MODEL",
    "CODEX_ENV",         "GEMINI_CLI",
};

// True when any of AGENT_ENV_VARS is set to a non-empty value (whatever the value says).
[[nodiscard]] bool is_agent_environment() noexcept;

} // namespace korvid::inside_agent
