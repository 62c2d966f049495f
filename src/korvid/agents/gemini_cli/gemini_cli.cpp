// Gemini CLI: detection, the session-start hook row and skills.

#include "korvid/agents/gemini_cli/gemini_cli.hpp"

#include "korvid/instructions/briefing/briefing.hpp"
#include "korvid/platform/agent_kinds.hpp"
#include "korvid/support/confine.hpp"
#include "korvid/support/errors.hpp"
#include "korvid/support/fail_soft.hpp"
#include "korvid/support/log.hpp"

#include <cstdlib>

namespace korvid::gemini_cli {

const log::Logger& logger() {
    return log::get("korvid_gatekit.agents.gemini_cli");
}

namespace {

bool env_set(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0';
}

} // namespace

namespace detail {

std::optional<stdfs::path> find_settings() {
    stdfs::path dir = stdfs::canonical(stdfs::current_path());
    while (true) {
        const stdfs::path candidate = dir / ".gemini" / "settings.json";
        if (stdfs::is_regular_file(candidate))
            return candidate;
        if (!dir.has_parent_path() || dir.parent_path() == dir)
            return std::nullopt;
        dir = dir.parent_path();
    }
}

} // namespace detail

bool GeminiCliAdapter::detect() const {
    try {
        // Only the presence of the key counts: its value is never kept or logged.
        if (env_set("GEMINI_API_KEY") || env_set("GEMINI_TELEMETRY_OUTFILE"))
            return true;
        return detail::find_settings().has_value();
    } catch (...) {
        fail_soft::fell_back(logger(), "detect fell back");
        return false;
    }
}

std::vector<adapter::HookRow> GeminiCliAdapter::get_hook_configs() const {
    return {adapter::hook_row(
        agent_kinds::facts(agent_kinds::Agent::GeminiCli).hooks.type, "SessionStart", "",
        "korvid rules context --phase session_start --event SessionStart --agent gemini-cli",
        "session_start")};
}

void GeminiCliAdapter::write_skills(const stdfs::path& repo_root,
                                    const std::vector<Json>& skills) const {
    try {
        // A committed link may send .gemini or its skills folder anywhere: nothing is created
        // or written unless the folder resolves inside the repository.
        const stdfs::path skills_dir =
            confine::inside_or_refuse(repo_root, repo_root / ".gemini" / "skills");
        stdfs::create_directories(skills_dir);
        briefing::SkillDirOptions options;
        options.fmt = "skill_md";
        options.use_subdirs = true;
        briefing::write_skill_files_to_dir(skills_dir, skills, options);
    } catch (const std::exception&) {
        fail_soft::fell_back(logger(), "Skill distribution to Gemini CLI failed (best-effort)");
    }
}

} // namespace korvid::gemini_cli
