#pragma once
// The tools korvid's agent tool server serves: thin handlers over the services, each answering
// one JSON object or a curated failure message.

#include "korvid/platform/api_context/api_context.hpp"
#include "korvid/platform/mcp_server.hpp"

#include <filesystem>
#include <optional>

namespace korvid::mcp_tools {

namespace stdfs = std::filesystem;

// The tool table and the handlers for a server started in `root` (absent outside a
// repository) with the API context resolved at start.
[[nodiscard]] mcp_server::Toolbox toolbox(const std::optional<stdfs::path>& root,
                                          const api_context::ApiContext& context);

// Makes the served tools' schemas known to the context makeup.
void publish_tool_schemas();

} // namespace korvid::mcp_tools
