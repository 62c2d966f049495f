// OpenCode: skills mirrored into the repository's .opencode/skills.

#include "korvid/agents/opencode/opencode.hpp"

#include "korvid/instructions/briefing/briefing.hpp"
#include "korvid/support/confine.hpp"
#include "korvid/support/errors.hpp"
#include "korvid/support/fail_soft.hpp"

namespace korvid::opencode {

namespace detail {

void write_skills_impl(const stdfs::path& repo_root, const std::vector<Json>& skills) {
    const stdfs::path opencode_dir = repo_root / ".opencode";
    if (!stdfs::is_directory(opencode_dir))
        return; // not a repository OpenCode uses: .opencode/ is never created here
    // A committed link may send .opencode or its skills folder anywhere: nothing is created,
    // written or pruned unless the folder resolves inside the repository.
    const stdfs::path skills_dir = confine::inside_or_refuse(repo_root, opencode_dir / "skills");
    stdfs::create_directory(skills_dir);
    briefing::SkillDirOptions options;
    options.fmt = "skill_md";
    options.use_subdirs = true;
    briefing::write_skill_files_to_dir(skills_dir, skills, options);
}

} // namespace detail

void OpenCodeAdapter::write_skills(const stdfs::path& repo_root,
                                   const std::vector<Json>& skills) const {
    try {
        detail::write_skills_impl(repo_root, skills);
    } catch (const std::exception&) {
        fail_soft::fell_back(logger(), "Skill distribution to OpenCode failed (best-effort)");
    }
}

} // namespace korvid::opencode
