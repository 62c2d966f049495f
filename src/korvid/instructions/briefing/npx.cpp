// The platform skills that the npx skills tool installed into a repository, read only.
//
// Directories are found by listing .agents/skills and kept only when the tool's lock file
// names them: the Codex CLI and Devin adapters write the project's own skills into the same
// directory, and those must never pass for platform skills. No path is ever built from
// lock-file data.

#include "korvid/instructions/briefing/briefing.hpp"

#include "korvid/personal/personal_tree/personal_tree.hpp"
#include "korvid/support/errors.hpp"
#include "korvid/support/fail_soft.hpp"
#include "korvid/support/fs/fs.hpp"
#include "korvid/support/log.hpp"
#include "korvid/support/text/text.hpp"
#include "korvid/tools/path_guard/path_guard.hpp"

#include <algorithm>

namespace korvid::briefing {
namespace {

// .agents/skills as it really lies, or absent when a link carries it out of the root.
std::optional<stdfs::path> install_dir(const stdfs::path& repo_root) {
    try {
        return resolve_in_workspace(repo_root, repo_root / ".agents" / "skills");
    } catch (const std::exception&) {
        fail_soft::fell_back(logger(), "install_dir fell back");
        return std::nullopt;
    }
}

} // namespace

std::set<std::string> npx_lock_keys(const stdfs::path& repo_root) {
    const auto bytes = fs::read_file(repo_root / "skills-lock.json");
    if (!bytes || !text::is_valid_utf8(*bytes))
        return {};
    const auto lock = json::parse(*bytes);
    if (!lock || !lock->is_object())
        return {};
    const auto skills = lock->find("skills");
    if (skills == lock->end() || !skills->is_object())
        return {};
    std::set<std::string> keys;
    for (const auto& [name, value] : skills->items())
        keys.insert(name);
    return keys;
}

std::vector<std::pair<std::string, stdfs::path>> npx_skill_dirs(const stdfs::path& repo_root) {
    const std::set<std::string> keys = npx_lock_keys(repo_root);
    if (keys.empty())
        return {};
    const auto dir = install_dir(repo_root);
    if (!dir)
        return {};
    std::vector<std::pair<std::string, stdfs::path>> found;
    std::error_code ec;
    stdfs::directory_iterator it(*dir, ec);
    for (; !ec && it != stdfs::directory_iterator(); it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (!text::starts_with(name, MANAGED_PREFIX) || !keys.contains(name))
            continue;
        std::error_code status_error;
        if (!stdfs::is_directory(it->symlink_status(status_error)))
            continue;
        found.emplace_back(name.substr(MANAGED_PREFIX.size()), it->path());
    }
    if (ec)
        return {};
    std::sort(found.begin(), found.end());
    return found;
}

std::set<std::string> installed_platform_slugs(const stdfs::path& repo_root) {
    std::set<std::string> slugs;
    for (auto& [slug, dir] : npx_skill_dirs(repo_root))
        slugs.insert(std::move(slug));
    return slugs;
}

bool npx_covers_agents_skills(const stdfs::path& repo_root) {
    return !installed_platform_slugs(repo_root).empty();
}

Json read_platform_skills_from_npx(const stdfs::path& repo_root) {
    Json skills = Json::array();
    for (const auto& [slug, dir] : npx_skill_dirs(repo_root)) {
        const stdfs::path file = dir / "SKILL.md";
        // Only a regular file: a link could hand us any file on the machine.
        std::error_code ec;
        if (!stdfs::is_regular_file(stdfs::symlink_status(file, ec)))
            continue;
        const auto content = fs::read_file(file);
        if (!content || !text::is_valid_utf8(*content) || text::strip(*content).empty() ||
            text::length(*content) > MAX_SKILL_SIZE)
            continue;
        skills.push_back(personal_tree::skill_record(slug, *content, "platform"));
    }
    return skills;
}

} // namespace korvid::briefing
