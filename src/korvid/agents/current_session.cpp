// Session-id resolution over the bound, agent-env and detected tiers.

#include "korvid/agents/current_session.hpp"

#include "korvid/agents/registry.hpp"
#include "korvid/support/fail_soft.hpp"
#include "korvid/support/log.hpp"
#include "korvid/support/text/text.hpp"

#include <cstdlib>

namespace korvid::current_session {
namespace {

// Works out a session id by asking its sources from strongest to weakest, stopping at the first
// that answers and returning the id with that source's name. Variables are read afresh on each
// call through one shared helper, and the adapter's own lookup, which may throw, comes last.
const log::Logger& logger() {
    return log::get("korvid_gatekit.agents.whichrun");
}

} // namespace

namespace detail {

std::optional<std::string> first_env_value(const std::vector<std::string>& names) {
    for (const std::string& name : names) {
        const char* value = std::getenv(name.c_str());
        // An unset variable is read as empty, so unset, empty and blank values all pass on to the
        // next name, while " ab " gives "ab".
        const std::string_view trimmed = text::strip(value != nullptr ? value : "");
        if (!trimmed.empty())
            return std::string(trimmed);
    }
    return std::nullopt;
}

} // namespace detail

ResolvedSession resolve_session(const adapter::AgentAdapter* adapter,
                                const std::filesystem::path& repo_root) {
    if (adapter == nullptr)
        return {std::nullopt, "unresolved"};
    if (auto bound = detail::first_env_value({std::string(HARNESS_SESSION_ENV)}))
        return {std::move(bound), "bound"};
    if (auto own = detail::first_env_value(adapter->session_id_env_vars()))
        return {std::move(own), "agent-env"};
    std::optional<std::string> detected;
    try {
        detected = adapter->get_session_id(repo_root);
    } catch (const std::exception&) {
        fail_soft::fell_back(logger(), "Adapter {} failed to detect a session id", adapter->name());
    }
    // An empty id counts as no answer, so "detected" is never reported without an id.
    if (detected && !detected->empty())
        return {std::move(detected), "detected"};
    return {std::nullopt, "unresolved"};
}

std::optional<std::string> native_session_id(std::string_view agent_name) {
    const adapter::AgentAdapter* found = nullptr;
    try {
        found = registry::get_adapter_by_name(agent_name);
    } catch (const std::exception&) {
        fail_soft::fell_back(logger(), "Could not load adapter {} for a native session id",
                             agent_name);
        return std::nullopt;
    }
    if (found == nullptr)
        return std::nullopt;
    // The harness variable is not consulted here, so a bound id does not stand in for the agent's
    // own.
    return detail::first_env_value(found->session_id_env_vars());
}

} // namespace korvid::current_session
