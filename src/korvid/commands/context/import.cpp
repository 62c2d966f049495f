// `korvid context import-personal`: the personal tree copied once to the signed-in user's
// personal team, skipping what the team already holds, so a failed run can simply be
// repeated.

#include "korvid/cmdsupport/cockpit/cockpit.hpp"
#include "korvid/cmdsupport/preconditions.hpp"
#include "korvid/commands/context/context.hpp"
#include "korvid/personal/personal_tree/personal_tree.hpp"
#include "korvid/protocol/api/memories.hpp"
#include "korvid/protocol/api/scoped.hpp"
#include "korvid/services/context_target.hpp"
#include "korvid/services/memory_store/memory_store.hpp"
#include "korvid/support/errors.hpp"
#include "korvid/support/json/member.hpp"
#include "korvid/support/text/text.hpp"
#include "korvid/support/time.hpp"

#include <iostream>
#include <set>
#include <stdexcept>
#include <system_error>

namespace korvid::context {

using json::Json;

namespace {

constexpr std::string_view SCOPE = "team";

// The only rule members rule_body sends. A member of a personal rule that is not listed here stays
// local, so a new field has to be added here to be copied.
constexpr std::string_view RULE_FIELDS[] = {"ruleType",    "name",      "description",
                                            "rationale",   "status",    "commandPattern",
                                            "enforcement", "appliesAt", "applicableFilePatterns",
                                            "checkType"};

// The member's text form; the empty text when absent.
std::string text_of(const Json& item, std::string_view key) {
    // An item that is not an object reads as having no members, so the identities below can be
    // built from any list entry.
    if (!item.is_object())
        return {};
    const auto it = item.find(key);
    if (it == item.end())
        return {};
    return json::text_form(*it);
}

// Both "skill:review" and "review" give "review", which lets prefixed and bare names match. One
// prefix is removed, not a run of them.
std::string without_skill_prefix(const std::string& text) {
    return text.starts_with("skill:") ? text.substr(6) : text;
}

// Case and surrounding blanks do not tell rules apart: " No Force Push " and "no force push" share
// a key. A rule without a name gets the empty key.
std::string name_key(const Json& rule) {
    return text::lower(text::strip(text_of(rule, "name")));
}

// The list under `key` of an answer, or the answer itself when it is a list.
Json list_in(const Json& answer, std::string_view key) {
    // An answer of any other shape gives an empty list, so the callers can loop over the result
    // without testing it.
    if (answer.is_array())
        return answer;
    if (answer.is_object()) {
        const auto it = answer.find(key);
        if (it != answer.end() && it->is_array())
            return *it;
    }
    return Json::array();
}

// A failed request ends the run with the protocol layer's curated message.
template <typename Call> decltype(auto) remote(Call&& call) {
    // CommandError is caught first so that it passes through unchanged; the two handlers after it
    // keep the message of the other errors but turn them into a CommandError. Exceptions of
    // further types are not converted.
    try {
        return call();
    } catch (const CommandError&) {
        throw;
    } catch (const Error& e) {
        throw CommandError(e.what());
    } catch (const std::system_error& e) {
        throw CommandError(e.what());
    }
}

Json result_item(std::string_view status, const Json& imported_at, int rules, int memories,
                 int skills) {
    return Json{{"status", status},
                {"imported_at", imported_at},
                {"rules", rules},
                {"memories", memories},
                {"skills", skills}};
}

// Just one form is printed: with JSON the sentence in line is dropped, and without it the
// operation and item are.
void report(bool as_json, std::string_view operation, const Json& item, const std::string& line) {
    if (as_json) {
        cockpit::emit(cockpit::ContextMutationData(
            Json{{"primitive", "personal-context"}, {"operation", operation}, {"item", item}}));
        return;
    }
    std::cout << line << "\n";
    std::cout.flush();
}

} // namespace

namespace detail {

// Type and normalised name joined by a newline, which keeps the two parts from running together. A
// team rule with type "command", no ruleType and the name " No Push " gives "command", a newline
// and "no push". The result must be built the same way as in personal_rule_identity, since
// import_personal compares the two as plain strings.
std::string team_rule_identity(const Json& rule) {
    const std::string type =
        json::present(rule, "ruleType") ? text_of(rule, "ruleType") : text_of(rule, "type");
    return type + '\n' + name_key(rule);
}

std::string personal_rule_identity(const Json& rule) {
    return text_of(rule, "ruleType") + '\n' + name_key(rule);
}

// The slug is preferred and contextType is the fallback. Either may carry the prefix, so it is
// stripped from whichever was chosen before the comparison with the personal identity.
std::string team_skill_identity(const Json& skill) {
    return without_skill_prefix(json::present(skill, "slug") ? text_of(skill, "slug")
                                                             : text_of(skill, "contextType"));
}

std::string personal_skill_identity(const Json& skill) {
    return without_skill_prefix(text_of(skill, "contextType"));
}

// Null members are left out just like absent ones, so the body never carries an explicit null at
// its top level.
Json rule_body(const Json& rule) {
    Json body = Json::object();
    for (const std::string_view field : RULE_FIELDS) {
        const auto it = rule.find(field);
        if (it != rule.end() && !it->is_null())
            body[std::string(field)] = *it;
    }
    return body;
}

// The slug is the same identity import_personal compares, so a skill is sent under the name it was
// looked up by. The name falls back to that slug, and description and content to empty text, while
// category, personas and triggers are omitted when missing or null. Metadata that is not an object
// counts as empty.
Json skill_body(const Json& skill) {
    const Json metadata = json::present(skill, "metadata") && skill["metadata"].is_object()
                              ? skill["metadata"]
                              : Json::object();
    const std::string slug = personal_skill_identity(skill);
    Json body = Json::object();
    body["slug"] = slug;
    body["name"] = json::present(metadata, "name") ? metadata["name"] : Json(slug);
    body["description"] =
        json::present(metadata, "description") ? metadata["description"] : Json("");
    body["content"] = skill.contains("content") ? skill["content"] : Json("");
    for (const char* key : {"category", "personas", "triggers"})
        if (metadata.contains(key) && !metadata[key].is_null())
            body[key] = metadata[key];
    return body;
}

} // namespace detail

void import_personal(bool as_json) {
    const Json meta = personal_tree::read_meta();
    // The stored import time is what makes the import happen once. This test precedes the lookup
    // of the target, so a repeated call sends no requests from here.
    if (json::present(meta, "imported_at")) {
        report(as_json, "skipped", result_item("already-imported", meta["imported_at"], 0, 0, 0),
               "Personal context was already imported.");
        return;
    }
    const context_target::ContextTarget target = preconditions::context_target_of(SCOPE);
    const std::string key = target.api_key().value_or("");
    const std::string& url = target.api_url();

    // The three team lists are read before the first write, so a failed read ends the run with
    // nothing sent.
    const Json team_rules = remote(
        [&] { return list_in(api::fetch_scoped_rules(SCOPE, std::nullopt, key, url), "rules"); });
    const Json team_memories = remote([&] {
        return list_in(api::fetch_scoped_memories_with_facets(SCOPE, std::nullopt, key, url),
                       "memories");
    });
    const Json team_skills = remote(
        [&] { return list_in(api::fetch_scoped_skills(SCOPE, std::nullopt, key, url), "skills"); });
    // These sets record what the team held when the run began; the loops below only look things up
    // in them.
    std::set<std::string> rule_ids, memory_ids, skill_ids;
    for (const Json& rule : team_rules)
        rule_ids.insert(detail::team_rule_identity(rule));
    for (const Json& memory : team_memories)
        memory_ids.insert(memory_store::memory_key(memory));
    for (const Json& skill : team_skills)
        skill_ids.insert(detail::team_skill_identity(skill));

    int rules = 0, memories = 0, skills = 0;
    for (const Json& rule : personal_tree::personal_rules_as_list()) {
        // A rule without a status counts as active. Of five rules, one inactive and two already on
        // the team, two are sent and counted.
        const std::string status = rule.contains("status") ? text_of(rule, "status") : "active";
        if (status != "active" || rule_ids.contains(detail::personal_rule_identity(rule)))
            continue;
        remote([&] {
            return api::write_scoped_rule(SCOPE, std::nullopt, key, url, detail::rule_body(rule));
        });
        ++rules;
    }
    // Memories have no status test: each one whose key the team lacks is sent, with empty content
    // or metadata filled in where missing.
    for (const Json& memory : personal_tree::load_personal_memories()) {
        const std::string memory_key = memory_store::memory_key(memory);
        if (memory_ids.contains(memory_key))
            continue;
        const Json body{
            {"key", memory_key},
            {"content", memory.contains("content") ? memory["content"] : Json("")},
            {"metadata", memory.contains("metadata") ? memory["metadata"] : Json::object()}};
        remote([&] { return api::upload_scoped_memory(SCOPE, std::nullopt, key, url, body); });
        ++memories;
    }
    for (const Json& skill : personal_tree::load_personal_skills()) {
        if (skill_ids.contains(detail::personal_skill_identity(skill)))
            continue;
        remote([&] {
            return api::write_scoped_skill(SCOPE, std::nullopt, key, url,
                                           detail::skill_body(skill));
        });
        ++skills;
    }
    // The metadata is written only after all uploads have returned. An exception in a loop leaves
    // imported_at unset, so the next run fetches the team lists again and skips the items it finds
    // there. The same time goes into the metadata and the report.
    const std::string imported_at = time::utc_now_iso();
    personal_tree::write_meta("connected", imported_at);
    report(as_json, "imported", result_item("imported", imported_at, rules, memories, skills),
           "Imported personal context: " + std::to_string(rules) + " rules, " +
               std::to_string(memories) + " memories, " + std::to_string(skills) + " skills");
}

} // namespace korvid::context
