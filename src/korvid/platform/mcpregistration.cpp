/*
 * Registration here only throws: both parameters are left unnamed and unread, and no agent's
 * configuration is touched.
 */
#include "korvid/platform/mcpregistration.hpp"

namespace korvid::mcpregistration {

void install_mcp_for_agents(const std::filesystem::path&,
                            const std::optional<std::vector<std::string>>&) {
    throw ToolServerUnavailable("the agent tool-server registration is not available");
}

} // namespace korvid::mcpregistration
