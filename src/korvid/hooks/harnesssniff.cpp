// Agent-environment detection.

#include "korvid/hooks/harnesssniff.hpp"

#include <cstdlib>
#include <string>

namespace korvid::harnesssniff {

bool is_agent_environment() noexcept {
    for (const std::string_view name : AGENT_ENV_VARS) {
        const char* value = std::getenv(std::string(name).c_str());
        // A variable set to an empty string counts as unset; any other value counts, even "0".
        if (value != nullptr && *value != '\0')
            return true;
    }
    return false;
}

} // namespace korvid::harnesssniff
