// Agent-environment detection.

#include "korvid/instructions/inside_agent.hpp"

#include <cstdlib>
#include <string>

namespace korvid::inside_agent {

// Walks AGENT_ENV_VARS until one is set and not empty, copying each name because getenv needs a
// null-terminated string.
bool is_agent_environment() noexcept {
    for (const std::string_view name : AGENT_ENV_VARS) {
        const char* value = std::getenv(std::string(name).c_str());
        if (value != nullptr && *value != '\0')
            return true;
    }
    return false;
}

} // namespace korvid::inside_agent
