// Aider: detection by its environment or its chat history file.

#include "korvid/agents/aider.hpp"
#include "korvid/support/errors.hpp"
#include "korvid/support/fail_soft.hpp"
#include "korvid/support/log.hpp"

#include <cstdlib>

namespace korvid::aider {

namespace {

const log::Logger& logger() {
    return log::get("korvid_gatekit.agents.aider");
}

// A variable that is set but empty counts as unset.
bool env_set(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0';
}

} // namespace

namespace detail {

std::optional<stdfs::path> find_history() {
    // Resolving links first makes the climb follow the real parents: from /work/repo/src it tries
    // that folder, then /work/repo, /work and /.
    stdfs::path dir = stdfs::canonical(stdfs::current_path());
    while (true) {
        const stdfs::path candidate = dir / HISTORY_FILE;
        if (stdfs::is_regular_file(candidate))
            return candidate;
        // Tested after the lookup, so the root folder is searched too. The parent of a root path
        // is the root itself, and without this stop the loop would never end.
        if (dir == dir.root_path() || !dir.has_parent_path() || dir.parent_path() == dir)
            return std::nullopt;
        dir = dir.parent_path();
    }
}

} // namespace detail

bool AiderAdapter::detect() const {
    try {
        if (env_set("AIDER_MODEL") || env_set("AIDER_ANALYTICS_LOG"))
            return true;
        return detail::find_history().has_value();
    } catch (...) {
        // An unreadable or deleted working directory therefore counts as Aider not running.
        fail_soft::fell_back(logger(), "detect fell back");
        return false;
    }
}

SessionId AiderAdapter::get_session_id(const stdfs::path&) const {
    return std::nullopt;
}

} // namespace korvid::aider
