// The interactive tail of a refresh: the agent-facing files of the working tree brought in
// line with the refreshed project. Skipped on the git-hook path, where a hook that edits
// tracked files mid-commit would hand the developer changes they did not make.

#include "korvid/agents/agent_files.hpp"
#include "korvid/instructions/briefing/briefing.hpp"
#include "korvid/platform/agent_kinds.hpp"
#include "korvid/platform/local_config.hpp"
#include "korvid/services/project_sync/project_sync.hpp"
#include "korvid/services/project_sync/refresh.hpp"
#include "korvid/services/project_sync/skills.hpp"
#include "korvid/support/fail_soft.hpp"
#include "korvid/support/log.hpp"

namespace korvid::project_sync {

using json::Json;

namespace {

// The agents whose instruction files are rewritten: the configured ones in their order, else
// those whose instruction file exists, else Claude Code (whose file is then created).
Json briefing_agents(const stdfs::path& repo_root) {
    Json configured = local_config::load_repo_config(repo_root).agents();
    if (configured.is_array() && !configured.empty())
        return configured;
    Json agents = Json::array();
    for (const auto& name : briefing::detect_agents(repo_root))
        agents.push_back(name);
    if (agents.empty())
        agents.push_back(agent_kinds::facts(agent_kinds::Agent::ClaudeCode).file_key);
    return agents;
}

void write_one_briefing(const stdfs::path& repo_root, const Json& name,
                        const std::string& project_id, const Json& skills) {
    if (!name.is_string()) {
        logger().debug("Agent file write failed for {}: not an agent name", json::text_form(name));
        return;
    }
    const std::string& raw = name.get_ref<const std::string&>();
    try {
        // A registry name writes the file of its configuration name (the agent table's); a
        // name that maps to nothing is refused by write_briefing with its own message.
        const auto key = agent_files::resolve_file_map_agent(raw);
        (void)briefing::write_briefing(repo_root, key ? *key : raw, project_id, skills);
    } catch (const std::exception&) {
        fail_soft::fell_back(logger(), "Agent file write failed for {}", raw);
    }
}

} // namespace

void detail::update_workspace(const stdfs::path& repo_root, const api::Id& project_id,
                              const SkillsOutcome& skills,
                              const std::vector<const adapter::AgentAdapter*>& adapters) {
    ensure_platform_skills(repo_root);
    // A failed skills fetch leaves every agent the skills it has; an empty answer is still
    // an answer, and distribution decides what it means.
    if (skills.fetched)
        detail::distribute_skills(repo_root, skills.list, adapters);
    const Json listed = skills.list.empty() ? Json() : skills.list;
    for (const Json& name : briefing_agents(repo_root))
        write_one_briefing(repo_root, name, project_id.text(), listed);
}

} // namespace korvid::project_sync
