/*
 * Supplies an empty toolbox whatever the arguments, and a schema publishing step that does
 * nothing.
 */
#include "korvid/commands/toolserverbook_tools.hpp"

namespace korvid::toolserverbook_tools {

mcpserver::Toolbox toolbox(const std::optional<stdfs::path>&, const apicontext::ApiContext&) {
    return mcpserver::Toolbox{};
}

void publish_tool_schemas() {}

} // namespace korvid::toolserverbook_tools
