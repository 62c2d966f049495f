#pragma once
// The tools korvid's agent tool server serves, as data: each tool's name, its description
// for the agent and its input schema. The handlers live with the `mcp` command group.

#include "korvid/platform/mcp_server.hpp"

#include <string_view>
#include <vector>

namespace korvid::mcp_catalog {

inline constexpr std::string_view GET_PROJECT_RULES = "get_project_rules";
inline constexpr std::string_view GET_MEMORIES = "get_memories";
inline constexpr std::string_view DISCOVER_TEAMS = "discover_teams";
inline constexpr std::string_view SYNC_PROJECT = "sync_project";
inline constexpr std::string_view WRITE_ATTESTATION = "write_attestation";
inline constexpr std::string_view SAVE_MEMORY = "save_memory";
inline constexpr std::string_view GET_CHANGE_IMPACT = "get_change_impact";

// Every served tool, in the order they are listed. Built on each call (cheap; no state).
[[nodiscard]] std::vector<mcp_server::Tool> tool_table();

} // namespace korvid::mcp_catalog
