#pragma once
// The agent tool server's registration in `.mcp.json` and the agents' own configurations.
// Not built yet: until it is, registering answers ToolServerUnavailable, which the callers'
// best-effort guards log and step over, as for a component that cannot be loaded.

#include "korvid/support/errors.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace korvid::mcpregistration {

class ToolServerUnavailable : public Error {
  public:
    using Error::Error;
    [[nodiscard]] const char* class_name() const noexcept override {
        return "ToolServerUnavailable";
    }
};

// Registers the tool server for the agents (absent: the registration's own default).
// Throws ToolServerUnavailable while the registration is not built.
void install_mcp_for_agents(const std::filesystem::path& repo_root,
                            const std::optional<std::vector<std::string>>& agents);

} // namespace korvid::mcpregistration
