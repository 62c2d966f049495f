/*
 * Agent names are turned into instruction-file keys in one place, resolve_file_map_agent, and
 * running_agent_key sends the name of the detected adapter through it. That key goes into the
 * briefing's machine-wide detection. Seeding takes write_agent_skills as a callback, so control
 * passes down into the briefing and comes back up to an adapter when skills are to be written.
 * Nothing is remembered between calls.
 */
#include "korvid/agents/agent_files.hpp"

#include "korvid/agents/registry.hpp"
#include "korvid/instructions/briefing/briefing.hpp"
#include "korvid/platform/agent_kinds.hpp"
#include "korvid/support/errors.hpp"
#include "korvid/support/fail_soft.hpp"
#include "korvid/support/log.hpp"

namespace korvid::agent_files {
namespace {

const log::Logger& logger() {
    return log::get("korvid_gatekit.agents.agentfiles");
}

using json::Json;

// The instruction-file key of a registry name (the two differ for Codex CLI alone).
std::string_view file_map_name(std::string_view registry_name) {
    // A name without a row passes through unchanged, so it is the caller's briefing lookup that
    // accepts or rejects it.
    const agent_kinds::AgentFacts* row = agent_kinds::by_key(registry_name);
    return row ? row->file_key : registry_name;
}

} // namespace

std::optional<std::string> resolve_file_map_agent(std::string_view raw) {
    if (briefing::agent_file(raw))
        return std::string(raw);
    // Only a name that is not already a key gets here: it is normalized, mapped to its file key
    // and looked up once more.
    const std::string name = registry::normalize_agent_name(raw);
    const std::string_view mapped = file_map_name(name);
    if (briefing::agent_file(mapped))
        return std::string(mapped);
    return std::nullopt;
}

std::optional<std::string> running_agent_key() {
    if (const auto* active = registry::detect_active_agent())
        return resolve_file_map_agent(active->name());
    return std::nullopt;
}

void write_agent_skills(const stdfs::path& target_dir, const std::string& agent,
                        const Json& skills) {
    const adapter::AgentAdapter* found = registry::get_adapter_by_name(agent);
    if (found == nullptr)
        return;
    try {
        // An array is handed over as the list it holds, not copied: seeding hands the same
        // skills to every agent.
        if (skills.is_array())
            found->write_skills(target_dir, skills.get_ref<const Json::array_t&>());
        else
            found->write_skills(target_dir, std::vector<Json>(skills.begin(), skills.end()));
    } catch (const std::exception&) {
        // The failure ends here, so the caller carries on as after a successful write and only the
        // log tells the difference.
        fail_soft::fell_back(logger(), "write_skills failed for {}", agent);
    }
}

std::vector<std::string> detect_agents_global(const std::optional<stdfs::path>& home) {
    return briefing::detect_agents_global(running_agent_key(), home);
}

std::vector<std::string> seed_agents(const stdfs::path& target_dir,
                                     const std::vector<std::string>& agents,
                                     std::vector<briefing::NotWritten>* not_written) {
    return briefing::seed_agents(target_dir, agents, write_agent_skills, not_written);
}

} // namespace korvid::agent_files
