// Seeding a workspace that has no linked project: the managed instruction block and the
// skills for every agent that works in it.

#include "korvid/commands/sync/sync.hpp"

#include "korvid/agents/agent_files.hpp"
#include "korvid/display/output.hpp"
#include "korvid/instructions/briefing/briefing.hpp"
#include "korvid/personal/personal_tree/personal_tree.hpp"
#include "korvid/platform/local_config.hpp"
#include "korvid/platform/settings/settings.hpp"
#include "korvid/services/session_context.hpp"
#include "korvid/tools/path_guard/path_guard.hpp"

#include <algorithm>
#include <set>
#include <string>
#include <vector>

namespace korvid::sync::detail {

namespace {

using console::escape;

// The agent keys in ascending order, joined by ", ".
std::string agent_keys() {
    std::vector<std::string> keys;
    for (const briefing::AgentFile& entry : briefing::AGENT_FILE_MAP)
        keys.emplace_back(entry.agent);
    std::sort(keys.begin(), keys.end());
    std::string joined;
    for (const std::string& key : keys)
        joined += (joined.empty() ? "" : ", ") + key;
    return joined;
}

// Whether the folder is, or lies inside, the user data directory. A folder whose place
// cannot be told counts as inside: seeding must never write into the user's own tree.
bool inside_data_dir(const stdfs::path& target_dir) {
    const path_guard::Resolved target = path_guard::resolve(target_dir.native());
    const path_guard::Resolved data = path_guard::resolve(settings::get_config_dir().native());
    if (!target.ok() || !data.ok())
        return true;
    return path_guard::is_within(target.path, data.path);
}

long long count_of(const Json& counts, const char* key) {
    return counts.is_object() && counts.contains(key) && counts[key].is_number_integer()
               ? *json::whole_number(counts[key], json::OutOfRange::Saturate)
               : 0;
}

// The distinct platform skills installed in the folder.
long long platform_skill_count(const stdfs::path& target_dir) {
    std::set<std::string> kinds;
    const Json skills = briefing::read_platform_skills_from_npx(target_dir);
    for (const Json& skill : skills.is_array() ? skills : Json::array())
        if (skill.is_object() && skill.contains("contextType") && skill["contextType"].is_string())
            kinds.insert(skill["contextType"].get<std::string>());
    return static_cast<long long>(kinds.size());
}

} // namespace

stdfs::path seed_target(const session_context::SessionContext& session) {
    if (session.repo_root())
        return *session.repo_root();
    return stdfs::current_path();
}

void seed_local(const stdfs::path& target_dir, const std::vector<std::string>& explicit_agents) {
    output::command_header("sync");
    if (inside_data_dir(target_dir)) {
        output::warning("Refusing to seed inside the korvid data directory (" +
                        escape(settings::get_config_dir().string()) + ")");
        return;
    }

    std::set<std::string> agents;
    for (const std::string& raw : explicit_agents) {
        if (const auto key = agent_files::resolve_file_map_agent(raw))
            agents.insert(*key);
        else
            output::warning("Unknown agent '" + escape(raw) + "' (options: " + agent_keys() + ")");
    }
    const Json configured = local_config::load_repo_config(target_dir).agents();
    if (configured.is_array())
        for (const Json& entry : configured)
            if (const auto key = agent_files::resolve_file_map_agent(json::text_form(entry)))
                agents.insert(*key);
    for (const std::string& key : briefing::detect_agents(target_dir))
        agents.insert(key);

    if (agents.empty()) {
        output::warning("No agent instruction files found in " + escape(target_dir.string()));
        output::console().println(
            "  [dim]seed one explicitly, e.g. [bold]korvid sync --agent claude-code[/bold]  "
            "(options: " +
            agent_keys() + ")[/dim]");
        return;
    }

    const std::vector<std::string> written = agent_files::seed_agents(
        target_dir, std::vector<std::string>(agents.begin(), agents.end()));
    if (!written.empty()) {
        const Json counts = personal_tree::personal_counts();
        const long long skills = count_of(counts, "skills") + platform_skill_count(target_dir);
        std::string names;
        for (const std::string& agent : written)
            names += (names.empty() ? "" : ", ") + agent;
        output::success("Seeded " + names);
        output::console().println("  [dim]" + std::to_string(count_of(counts, "rules")) +
                                  " rules · " + std::to_string(count_of(counts, "memories")) +
                                  " memories · " + std::to_string(skills) +
                                  " skills available to your agents here[/dim]");
        return;
    }
    const session_context::SessionContext session =
        session_context::resolve_session(false, target_dir);
    if (session.mode() == session_context::MODE_LOCAL)
        output::warning("Nothing seeded (unknown agents?)");
    else
        output::warning("Nothing seeded — that workspace is " + session.mode() +
                        ", not local. Run [bold]korvid sync[/bold] inside it to link its "
                        "project instead.");
}

} // namespace korvid::sync::detail
