// Merging personal items under the repository's.

#include "korvid/services/personal_merge.hpp"

#include "korvid/instructions/briefing/briefing.hpp"
#include "korvid/services/memory_store/memory_store.hpp"
#include "korvid/support/errors.hpp"
#include "korvid/support/fail_soft.hpp"
#include "korvid/support/json/member.hpp"
#include "korvid/support/log.hpp"
#include "korvid/support/text/text.hpp"

#include <unordered_map>
#include <unordered_set>

namespace korvid::personal_merge {
namespace {

const log::Logger& logger() {
    return log::get("korvid_gatekit.services.layermerge");
}

const Json& items_of(const Json& list) {
    // Static, because the function returns a reference that must outlive the call. An array
    // argument is returned itself, not copied, and anything else reads as an empty list.
    static const Json none = Json::array();
    return list.is_array() ? list : none;
}

// A field as text for a key; absent and null stand as one placeholder no text can be.
std::string key_part(const Json& item, const char* field) {
    const Json* value = json::find_member(item, field);
    if (value == nullptr || value->is_null())
        return std::string(1, '\0');
    return briefing::as_text(*value);
}

// A skill whose slug cannot be extracted gets the empty slug, which merge_by_key never matches. It
// therefore stays in the result, and one malformed skill does not stop the merge.
std::string skill_slug(const Json& skill) {
    try {
        return briefing::extract_slug(skill);
    } catch (const std::exception&) {
        fail_soft::fell_back(logger(), "skill_slug fell back");
        return {};
    }
}

bool is_set(const Json* value) noexcept {
    if (value == nullptr || value->is_null())
        return false;
    // Only the empty string is turned away at this point; 0, false and an empty array count as
    // set.
    return !value->is_string() || !value->get_ref<const std::string&>().empty();
}

// Serves the shadow warning only and has no influence on which skill wins. A skill with source ""
// and metadata scope "team" is reported as "team".
std::string repo_source(const Json& skill) {
    if (const Json* source = json::find_member(skill, "source"); is_set(source))
        return briefing::as_text(*source);
    const Json& metadata = briefing::metadata_of(skill);
    if (const Json* scope = json::find_member(metadata, "scope"); is_set(scope))
        return briefing::as_text(*scope);
    return "project";
}

Json merge_section(const Json& personal_value, const Json& repo_value) {
    const Json personal = json::is_falsy(personal_value) ? Json::object() : personal_value;
    const Json repo = json::is_falsy(repo_value) ? Json::object() : repo_value;
    // Sections that are not both objects cannot be merged slug by slug, so the repository's value
    // is taken whole, or the personal one when the repository's is falsy.
    if (!personal.is_object() || !repo.is_object())
        return json::is_falsy(repo) ? personal : repo;
    Json merged = Json::object();
    for (const auto& [slug, entry] : personal.items()) {
        const auto own = repo.find(slug);
        // The repository's entry replaces the personal one entirely; fields inside an entry are
        // not combined. Personal {a: 1, b: 2} with repository {b: 3, c: 4} gives a 1, b 3, c 4.
        merged[slug] = own != repo.end() ? *own : entry;
    }
    for (const auto& [slug, entry] : repo.items()) {
        if (!merged.contains(slug))
            merged[slug] = entry;
    }
    return merged;
}

} // namespace

// Repository items come first, followed by the personal items whose key the repository lacks:
// repository [A, B] and personal [B, C] give [A, B, C]. Duplicates within one list are all kept.
// The first loop must finish before the second, since any repository item may shadow a personal
// one.
Json merge_by_key(const Json& personal, const Json& repo, const KeyFn& key_fn,
                  const ShadowFn& on_shadow) {
    std::unordered_set<std::string> repo_keys;
    Json merged = Json::array();
    for (const Json& item : items_of(repo)) {
        if (std::string key = key_fn(item); !key.empty())
            repo_keys.insert(std::move(key));
        merged.push_back(item);
    }
    for (const Json& item : items_of(personal)) {
        const std::string key = key_fn(item);
        // An empty key means the item cannot be identified, so it is kept rather than treated as
        // equal to other items without a key.
        if (!key.empty() && repo_keys.contains(key)) {
            if (on_shadow)
                on_shadow(key, item);
            continue;
        }
        merged.push_back(item);
    }
    return merged;
}

Json merge_memories(const Json& personal, const Json& repo) {
    // Keys are compared after memory_key has normalised them, so a personal row {"key": "x"} is
    // shadowed by a repository row {"contextType": "memory:x"}.
    return merge_by_key(personal, repo,
                        [](const Json& item) { return memory_store::memory_key(item); });
}

Json merge_skills(const Json& personal, const Json& repo) {
    // Holds pointers into the caller's repo list, which stays unmodified for the whole call. When
    // two repository skills share a slug the later one is named in the warning, though both stay
    // in the result.
    std::unordered_map<std::string, const Json*> repo_by_slug;
    for (const Json& skill : items_of(repo)) {
        if (std::string slug = skill_slug(skill); !slug.empty())
            repo_by_slug[std::move(slug)] = &skill;
    }
    const auto on_shadow = [&](const std::string& slug, const Json& personal_item) {
        const Json* source = json::find_member(personal_item, "source");
        logger().warning("personal skill '{}' (source={}) is shadowed by a repo skill of the same "
                         "slug (source={}) \u2014 the repo version wins",
                         slug, source != nullptr ? briefing::as_text(*source) : "personal",
                         repo_source(*repo_by_slug.at(slug)));
    };
    return merge_by_key(personal, repo, skill_slug, on_shadow);
}

Json merge_docs(const Json& personal, const Json& repo) {
    return merge_by_key(personal, repo, [](const Json& item) -> std::string {
        const Json* context_type = json::find_member(item, "contextType");
        if (context_type == nullptr || !context_type->is_string())
            return {};
        const auto& value = context_type->get_ref<const std::string&>();
        // "doc:guide" gives the key "guide"; any other contextType gives an empty key, so that
        // item is neither shadowed nor shadows another.
        return text::starts_with(value, "doc:") ? value.substr(4) : std::string();
    });
}

Json merge_rules_list(const Json& personal, const Json& repo) {
    return merge_by_key(personal, repo, [](const Json& item) {
        // The tab keeps this key from ever being empty, so even rules lacking both fields are
        // matched with each other, and a personal one gives way to a repository one.
        return key_part(item, "ruleType") + '\t' + key_part(item, "name");
    });
}

Json merge_rule_sections(const Json& personal, const Json& repo) {
    const Json none = Json::object();
    const Json& mine = personal.is_object() ? personal : none;
    const Json& theirs = repo.is_object() ? repo : none;
    Json merged = Json::object();
    for (const auto& [section, value] : mine.items()) {
        const auto other = theirs.find(section);
        // A section missing on the repository side is passed as null, so one-sided sections get
        // the same treatment as shared ones: a null section comes out as an empty object.
        merged[section] = merge_section(value, other != theirs.end() ? *other : Json());
    }
    for (const auto& [section, value] : theirs.items()) {
        if (!merged.contains(section))
            merged[section] = merge_section(Json(), value);
    }
    return merged;
}

} // namespace korvid::personal_merge
