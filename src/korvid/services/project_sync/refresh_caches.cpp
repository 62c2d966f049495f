// The best-effort caches of a refresh: skills, custom docs and memories, and the adapters
// that later receive skills. Each step runs in its own guard: a failure is one debug line and
// the refresh goes on. Every write goes through an atomic replace, so a hook reading the
// cache never sees half a file. Every folder and file is placed by confine first: one that a
// committed link takes out of the repository stops its step, whose refusal line the refresh
// returns; nothing outside is written or removed.

#include "korvid/agents/registry.hpp"
#include "korvid/instructions/briefing/briefing.hpp"
#include "korvid/platform/local_config.hpp"
#include "korvid/platform/paths.hpp"
#include "korvid/platform/warnings.hpp"
#include "korvid/protocol/api/errors.hpp"
#include "korvid/protocol/api/memories.hpp"
#include "korvid/services/project_sync/project_sync.hpp"
#include "korvid/services/project_sync/refresh.hpp"
#include "korvid/support/confine.hpp"
#include "korvid/support/errors.hpp"
#include "korvid/support/fail_soft.hpp"
#include "korvid/support/fs/fs.hpp"
#include "korvid/support/log.hpp"
#include "korvid/support/text/text.hpp"

#include <cerrno>
#include <system_error>
#include <unistd.h>
#include <utility>

namespace korvid::project_sync {

using json::Json;

namespace {

// The skill records of a skills answer: a list as it stands, the "skills" member of a
// mapping (a null member: none), nothing for any other answer.
Json skill_records(const Json& data) {
    Json list = Json::array();
    if (data.is_array())
        list = data;
    else if (data.is_object() && data.contains("skills"))
        list = data["skills"];
    if (list.is_null())
        return Json::array();
    if (!list.is_array())
        throw api::TypeError("the skills answer holds no list");
    return list;
}

// A folder's place, or OutsideWorkspaceError with its refusal line.
confine::Folder placed_folder(const stdfs::path& repo_root, const stdfs::path& dir) {
    confine::Folder folder(repo_root, dir);
    if (!folder.ok())
        throw confine::OutsideWorkspaceError(folder.target().refusal);
    return folder;
}

// The place of a file below a placed folder, or OutsideWorkspaceError with its refusal line;
// absent, its line said, when something other than a file or a link stands at its name.
std::optional<stdfs::path> placed_file(const confine::Folder& folder, std::string_view name) {
    confine::WriteTarget target = folder.below(name);
    if (!target.ok())
        throw confine::OutsideWorkspaceError(target.refusal);
    return warnings::write_place(folder.root(), std::move(target));
}

// Runs one best-effort step: a refusal comes back as its line, any other failure as one debug
// line that starts with the step's label.
template <typename Fn>
std::optional<std::string> best_effort(std::string_view label, Fn&& step) noexcept {
    try {
        step();
    } catch (const confine::OutsideWorkspaceError& refused) {
        return std::string(refused.what());
    } catch (const std::exception&) {
        fail_soft::fell_back(logger(), "{} (non-fatal)", label);
    }
    return std::nullopt;
}

void write_skill_files(const stdfs::path& repo_root, const Json& skills) {
    const confine::Folder folder = placed_folder(repo_root, paths::skills_dir(repo_root));
    const stdfs::path& dir = folder.target().path;
    stdfs::create_directories(dir);
    std::set<std::string> cached;
    for (const Json& skill : skills) {
        std::string slug;
        try {
            slug = briefing::extract_slug(skill);
        } catch (const briefing::UnsafeSlugError& refused) {
            logger().warning("Skipping skill with unsafe slug during sync cache: {}",
                             refused.what());
            continue;
        }
        // Kept from pruning even when too large to rewrite: the older copy stays.
        cached.insert(slug);
        const std::string text = briefing::build_skill_file(skill, "skill_md");
        if (text.size() > briefing::MAX_SKILL_SIZE && text::length(text) > briefing::MAX_SKILL_SIZE)
            continue;
        if (const auto place = placed_file(folder, slug + ".md"))
            fs::atomic_write(*place, text);
    }
    for (const auto& entry : stdfs::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        if (name.size() < 3 || name.compare(name.size() - 3, 3, ".md") != 0 ||
            cached.count(name.substr(0, name.size() - 3)))
            continue;
        warnings::link_at(folder, name);
        // unlink(2), not a removal that would also take an empty directory of that name.
        if (::unlink(entry.path().c_str()) != 0)
            throw stdfs::filesystem_error("cannot remove a stale skill file", entry.path(),
                                          std::error_code(errno, std::generic_category()));
    }
    const stdfs::path legacy =
        placed_folder(repo_root, paths::platform_dir(repo_root)).target().path / "skills.json";
    if (fs::present(legacy, fs::Links::refuse))
        stdfs::remove(legacy);
}

// The valid documents of one scope, in order: (slug, content).
std::vector<std::pair<std::string, std::string>> valid_docs(const Json& docs) {
    std::vector<std::pair<std::string, std::string>> valid;
    if (!docs.is_array())
        return valid;
    for (const Json& doc : docs) {
        if (!doc.is_object())
            continue;
        const auto content = doc.find("content");
        if (content == doc.end() || !content->is_string())
            continue;
        try {
            valid.emplace_back(briefing::validate_slug(doc.value("slug", Json()), "custom doc"),
                               content->get<std::string>());
        } catch (const briefing::UnsafeSlugError& refused) {
            logger().warning("Skipping custom doc with unsafe slug: {}", refused.what());
        }
    }
    return valid;
}

void write_custom_docs(const stdfs::path& repo_root, const Json& custom_docs) {
    if (!custom_docs.is_object())
        throw api::TypeError("the custom docs answer is not a mapping");
    // Each scope's folder is removed by its name below the placed folder: a link there goes as
    // a link, never what it leads to.
    const confine::Folder folder = placed_folder(repo_root, paths::guidance_dir(repo_root));
    const stdfs::path& root = folder.target().path;
    for (const char* scope : {"system", "project"}) {
        const stdfs::path dir = root / scope;
        const Json docs = custom_docs.value(scope, Json());
        std::error_code ignored;
        if (json::is_falsy(docs)) {
            warnings::link_at(folder, scope);
            stdfs::remove_all(dir, ignored);
            continue;
        }
        const auto valid = valid_docs(docs);
        // Nothing usable came: the previous documents are better than none.
        if (valid.empty())
            continue;
        warnings::link_at(folder, scope);
        stdfs::remove_all(dir, ignored);
        stdfs::create_directories(dir);
        for (const auto& [slug, content] : valid)
            fs::atomic_write(dir / (slug + ".md"), content);
    }
}

// The memory records of a memories answer: a list as it stands, else the "memories" member
// of a mapping, else its "data" member.
Json memory_records(const Json& answer) {
    if (answer.is_array())
        return answer;
    if (!answer.is_object())
        return Json::array();
    for (const char* key : {"memories", "data"})
        if (const auto it = answer.find(key); it != answer.end())
            return *it;
    return Json::array();
}

} // namespace

detail::SkillsOutcome detail::cache_skills(const stdfs::path& repo_root,
                                           const std::optional<Json>& data) noexcept {
    SkillsOutcome out;
    out.fetched = data.has_value();
    if (!data)
        return out;
    out.refused = best_effort("Skills cache failed", [&] {
        out.list = skill_records(*data);
        if (!out.list.empty())
            write_skill_files(repo_root, out.list);
    });
    return out;
}

std::optional<std::string>
detail::cache_custom_docs(const stdfs::path& repo_root,
                          const std::optional<Json>& custom_docs) noexcept {
    if (!custom_docs)
        return std::nullopt;
    return best_effort("Custom docs write failed",
                       [&] { write_custom_docs(repo_root, *custom_docs); });
}

std::vector<const adapter::AgentAdapter*>
detail::distribution_adapters(const stdfs::path& repo_root) noexcept {
    const adapter::AgentAdapter* active = nullptr;
    try {
        active = registry::detect_active_agent();
    } catch (const std::exception&) {
        fail_soft::fell_back(logger(), "Active adapter detection failed (non-fatal)");
    }
    std::vector<const adapter::AgentAdapter*> adapters;
    try {
        const Json agents = local_config::load_repo_config(repo_root).agents();
        if (!agents.is_null() && !agents.is_array())
            throw api::TypeError("the configured agents are not a list");
        for (const Json& name : agents.is_array() ? agents : Json::array()) {
            if (!name.is_string())
                throw api::TypeError("a configured agent name is not text");
            // Through the agent table's spellings: a configuration name finds its adapter.
            if (const auto* found = registry::get_adapter_by_name(name.get<std::string>()))
                adapters.push_back(found);
        }
    } catch (const std::exception&) {
        fail_soft::fell_back(logger(), "Config-based adapter lookup failed (non-fatal)");
    }
    if (adapters.empty() && active)
        adapters.push_back(active);
    return adapters;
}

std::optional<std::string> detail::cache_memories(const stdfs::path& repo_root,
                                                  const api::Id& project_id,
                                                  std::string_view api_key,
                                                  std::string_view api_url) noexcept {
    return best_effort("Memory fetch/cache failed", [&] {
        const Json answer = api::fetch_memories_raw(project_id, api_key, api_url, {});
        const Json memories = memory_records(answer);
        // An empty answer keeps the old file: a server hiccup must not wipe the cache.
        if (json::is_falsy(memories))
            return;
        if (!memories.is_array())
            throw api::TypeError("the memories answer holds no list");
        json::DumpOptions options;
        options.separators = json::Separators::Default;
        options.ensure_ascii = true;
        options.indent = 2;
        const auto place = warnings::write_place(
            repo_root, confine::file_place(repo_root, paths::memories_file(repo_root)));
        if (!place)
            return;
        fs::atomic_write(*place, json::dumps(memories, options), {.mode = 0600});
    });
}

} // namespace korvid::project_sync
