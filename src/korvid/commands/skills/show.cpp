// `skills show`: the skills of one ownership scope, as a list, one skill, or a document.

#include "korvid/commands/skills/skills.hpp"

#include "korvid/cmdsupport/preconditions.hpp"
#include "korvid/display/output.hpp"
#include "korvid/personal/personal_tree/personal_tree.hpp"
#include "korvid/platform/api_context/api_context.hpp"
#include "korvid/platform/local_config.hpp"
#include "korvid/platform/paths.hpp"
#include "korvid/platform/repo/repo.hpp"
#include "korvid/protocol/api/api.hpp"
#include "korvid/services/context_target.hpp"
#include "korvid/services/personal_merge.hpp"
#include "korvid/support/confine.hpp"
#include "korvid/support/json/member.hpp"
#include "korvid/support/text/text.hpp"

#include <functional>

namespace korvid::skills {

namespace {

// What the skills of one run were read from.
struct Gathered {
    Json skills = Json::array();
    std::string default_scope;
    Json default_scope_id;
};

using json::member;

// The records of a skills answer: its `skills` member when it is an object, else itself.
Json records_of(const Json& response) {
    if (response.is_object())
        return response.contains("skills") ? response["skills"] : Json::array();
    return response;
}

std::optional<api::Id> id_of(const Json& value) {
    if (value.is_null())
        return std::nullopt;
    return api::id_from(value);
}

api::SkillFilters filters_of(const ShowOptions& options) {
    return {options.category, options.persona};
}

// One request to the hosted service. Its failures end the command with one line carrying the
// HTTP layer's message, never the bare error class the host would print.
Json fetch(const ShowOptions& options, const std::function<Json()>& request) {
    try {
        return request();
    } catch (const std::exception& e) {
        if (options.as_json)
            output::make_console(console::Stream::Stderr).println_plain(e.what());
        else
            output::error(console::escape(e.what()));
        throw Exit{1};
    }
}

// The personal skills layered under the repository's: its cache when there is one, else the
// linked project's skills from the service when a key is at hand.
Gathered gather_automatic(const ShowOptions& options) {
    const Json personal = personal_tree::load_personal_skills();
    Json repo_skills = Json::array();
    Json project_id;
    if (const auto root = repo::find_repo_root()) {
        const local_config::RepoConfig config = local_config::load_repo_config(*root);
        project_id = config.project_id();
        // Read where the sync writes it: a folder a committed link holds is no cache.
        if (auto cached = detail::read_skills_from_cache(*root, paths::platform_dir(*root))) {
            repo_skills = std::move(*cached);
        } else if (config.linked()) {
            const api_context::ApiContext api = api_context::resolve_api_context(root);
            if (!api.api_key.empty()) {
                repo_skills = records_of(fetch(options, [&] {
                    return api::fetch_skills(*id_of(project_id), api.api_key, api.api_url,
                                             filters_of(options));
                }));
            }
        }
    }
    // An answer that holds no list of records adds none.
    if (!repo_skills.is_array())
        repo_skills = Json::array();
    Gathered out;
    out.skills = personal_merge::merge_skills(personal, repo_skills);
    out.default_scope = repo_skills.empty() ? "personal" : "project";
    out.default_scope_id = project_id;
    return out;
}

Gathered gather_scoped(const ShowOptions& options) {
    const context_target::ContextTarget target = preconditions::context_target_of(
        options.scope, {options.local, options.team_id, options.system_id});
    Gathered out;
    out.default_scope = target.scope();
    out.default_scope_id = target.scope_id();
    if (target.kind() == context_target::Scope::personal) {
        out.skills = personal_tree::load_personal_skills();
        return out;
    }
    out.skills = records_of(fetch(options, [&] {
        return api::fetch_scoped_skills(target.scope(), id_of(target.scope_id()),
                                        target.api_key().value_or(""), target.api_url(),
                                        filters_of(options));
    }));
    return out;
}

bool has_category(const Json& record, const std::string& category) {
    const Json& value = member(member(record, "metadata"), "category");
    return value.is_string() && value.get_ref<const std::string&>() == category;
}

bool has_persona(const Json& record, const std::string& persona) {
    const Json& personas = member(member(record, "metadata"), "personas");
    if (!personas.is_array())
        return false;
    for (const Json& entry : personas) {
        if (entry.is_string() && entry.get_ref<const std::string&>() == persona)
            return true;
    }
    return false;
}

// The records that are objects and pass the category and persona filters, in order. The
// filters run on every source: cached and personal records were filtered by no one.
Json narrowed(const Json& skills, const ShowOptions& options) {
    Json out = Json::array();
    if (!skills.is_array())
        return out;
    for (const Json& record : skills) {
        if (!record.is_object())
            continue;
        if (text::non_empty(options.category) && !has_category(record, *options.category))
            continue;
        if (text::non_empty(options.persona) && !has_persona(record, *options.persona))
            continue;
        out.push_back(record);
    }
    return out;
}

} // namespace

void show(const ShowOptions& options) {
    const bool automatic =
        context_target::scope_from_text(options.scope) == context_target::Scope::automatic &&
        !options.local;
    const Gathered gathered = automatic ? gather_automatic(options) : gather_scoped(options);
    const Json skills_list = narrowed(gathered.skills, options);

    Json items = Json::array();
    for (const Json& record : skills_list) {
        const cockpit::Model item =
            detail::public_skill(record, gathered.default_scope, gathered.default_scope_id);
        // The cockpit lists a scope's own items: personal ones would show twice beside it.
        if (options.as_json && !gathered.default_scope_id.is_null() &&
            context_target::scope_from_json(item["owningScope"]) == context_target::Scope::personal)
            continue;
        if (text::non_empty(options.slug) && item["slug"] != *options.slug)
            continue;
        items.push_back(item.dump());
    }

    if (options.as_json) {
        cockpit::emit(cockpit::SkillsData({{"skills", items}}));
        return;
    }
    if (text::non_empty(options.slug)) {
        if (items.empty()) {
            output::error("Skill not found: " + console::escape(*options.slug));
            output::info("Run [bold]korvid skills show[/bold] to list available skills.");
            throw Exit{1};
        }
        detail::display_skill_detail(items.front());
        return;
    }
    if (skills_list.empty()) {
        output::info("No skills found.");
        return;
    }
    detail::display_skills_list(items);
}

} // namespace korvid::skills
