// Seeding a workspace: the managed block for each chosen agent plus best-effort skill
// mirrors, from the user's personal skills and the npx platform skills.

#include "korvid/instructions/briefing/briefing.hpp"

#include "korvid/personal/personal_tree/personal_tree.hpp"
#include "korvid/platform/agent_kinds.hpp"
#include "korvid/platform/warnings.hpp"
#include "korvid/support/fail_soft.hpp"
#include "korvid/support/log.hpp"

#include <algorithm>

namespace korvid::briefing {
namespace {

std::optional<std::string> slug_or_none(const Json& skill) {
    try {
        return extract_slug(skill);
    } catch (const UnsafeSlugError&) {
        fail_soft::fell_back(logger(), "slug_or_none fell back");
        return std::nullopt;
    }
}

// For each agent, the agent whose block its instruction file ends up holding. Agents that
// share one file (AGENTS.md, or a file linked to another inside the workspace) replace the
// same block in turn, so the file keeps the block of the last of them: each of them writes
// that block at once, and the file is written once, not once an agent (and not at all when
// it already holds it). Cursor's file is written whole, never merged, so it is never shared.
std::vector<std::string> final_block_agents(const stdfs::path& target_dir,
                                            const std::vector<std::string>& agents) {
    std::vector<std::string> finals = agents;
    std::vector<std::optional<stdfs::path>> files(agents.size());
    for (std::size_t i = 0; i < agents.size(); ++i) {
        const auto relative = agent_file(agents[i]);
        if (!relative || agents[i] == agent_kinds::facts(agent_kinds::Agent::Cursor).file_key)
            continue;
        try {
            files[i] = resolve_in_workspace(target_dir, target_dir / *relative);
        } catch (const std::exception&) {
            // its own write fails the same way: nothing to share
        }
    }
    for (std::size_t i = 0; i < agents.size(); ++i) {
        for (std::size_t j = agents.size(); files[i] && j-- > i + 1;) {
            if (files[j] == files[i]) {
                finals[i] = agents[j];
                break;
            }
        }
    }
    return finals;
}

} // namespace

std::vector<std::string> seed_agents(const stdfs::path& target_dir,
                                     const std::vector<std::string>& agents,
                                     const AgentSkillWriter& write_agent_skills,
                                     std::vector<NotWritten>* not_written) {
    Json skills = personal_tree::load_personal_skills();
    std::set<std::string> personal;
    for (const Json& skill : skills) {
        if (auto slug = slug_or_none(skill); slug && !slug->empty())
            personal.insert(std::move(*slug));
    }
    for (Json& platform : read_platform_skills_from_npx(target_dir)) {
        const auto slug = slug_or_none(platform);
        if (!slug || !personal.contains(*slug))
            skills.push_back(std::move(platform));
    }
    return seed_local_workspace(target_dir, agents, write_agent_skills, skills, not_written);
}

std::vector<std::string> seed_local_workspace(const stdfs::path& target_dir,
                                              const std::vector<std::string>& agents,
                                              const AgentSkillWriter& write_agent_skills,
                                              const Json& skills,
                                              std::vector<NotWritten>* not_written) {
    const bool have_skills = skills.is_array() && !skills.empty();
    // Every agent mirrors the same skills into the same editor directories, so the texts are
    // built once and the mirrors written once; each later agent meets the same outcome (and
    // the same failure) without comparing every file again. The agents' own writers are
    // handed this very list (agents/agent_files passes the array's list, not a copy), so it
    // is pinned: prepared once per flavour for all of them.
    const detail::SkillBuildCache build_once(
        have_skills ? std::span<const Json>(skills.get_ref<const Json::array_t&>())
                    : std::span<const Json>());
    std::optional<detail::PreparedSkills> prepared;
    bool mirrored = false;
    std::exception_ptr mirror_error;
    std::vector<std::string> seeded;
    // The skills section is the same in every block that lists the skills: made once.
    std::optional<std::string> skills_section;
    bool share_blocks = true;
    const bool listed = std::any_of(agents.begin(), agents.end(), [](const std::string& agent) {
        return agent_file(agent) && block_lists_skills(agent);
    });
    if (have_skills && listed) {
        try {
            skills_section = generate_skills_section(skills);
        } catch (const std::exception&) {
            // Each agent that lists the skills meets the failure itself, and reports it.
            skills_section.reset();
            share_blocks = false;
        }
    }
    const std::vector<std::string> final_blocks =
        share_blocks ? final_block_agents(target_dir, agents) : agents;
    for (std::size_t i = 0; i < agents.size(); ++i) {
        const std::string& agent = agents[i];
        if (!agent_file(agent))
            continue;
        try {
            auto project = declared_project_id(target_dir, agent);
            if (!project)
                project = config_project_id(target_dir);
            const std::string& block_agent = final_blocks[i];
            if (!skills_section && have_skills && block_lists_skills(block_agent))
                skills_section = generate_skills_section(skills);
            write_briefing_content(
                target_dir, block_agent,
                compose_briefing(block_agent, project, skills_section.value_or(std::string())));
            if (have_skills) {
                if (!mirrored) {
                    mirrored = true;
                    try {
                        prepared = detail::prepare_skills(skills, "skill_md");
                        // Agent::Cursor's and Agent::Windsurf's skill folders.
                        detail::write_cursor_skills(target_dir, *prepared);
                        detail::write_windsurf_skills(target_dir, *prepared);
                    } catch (...) {
                        mirror_error = std::current_exception();
                    }
                }
                if (mirror_error)
                    std::rethrow_exception(mirror_error);
                if (write_agent_skills)
                    write_agent_skills(target_dir, agent, skills);
            }
            seeded.push_back(agent);
        } catch (const OutsideWorkspaceError& refused) {
            // a file or folder linked out of the workspace: the user is told, the other
            // agents are still seeded
            warnings::warn(refused.what());
        } catch (const InstructionFileError& left) {
            if (not_written)
                not_written->push_back({agent, left.what()});
            fail_soft::fell_back(logger(), "Instruction file left as it is for {}", agent);
        } catch (const std::exception&) {
            fail_soft::fell_back(logger(), "Local seed failed for {}", agent);
        }
    }
    return seeded;
}

} // namespace korvid::briefing
