// `rules add`: one rule to the hosted scope the command resolves, or to the personal rules
// file.

#include "korvid/commands/rules/rules.hpp"

#include "korvid/cmdsupport/preconditions.hpp"
#include "korvid/display/output.hpp"
#include "korvid/personal/personal_tree/personal_tree.hpp"
#include "korvid/protocol/api/api.hpp"
#include "korvid/services/context_target.hpp"
#include "korvid/support/console/console.hpp"
#include "korvid/support/errors.hpp"
#include "korvid/support/text/text.hpp"

#include <system_error>

namespace korvid::rules {

namespace {

using console::escape;

// Resolves the target once, then sends the rule down one of two paths: written to the personal
// rules file, or posted to a hosted scope. Both paths end in the same shape, because each hands a
// record with the service's key names to rules_text::public_rule, and with as_json set both print
// through emit_mutation. Messages about trouble go through the Voice built from as_json, while the
// plain success lines are reached only without it. A failed save on either path is reported and
// ends the command with Exit{1}.
constexpr std::string_view CONSTRAINT_NOTICE =
    "constraint rules need an evaluable config (check_type + params) to be checked by korvid "
    "rules check \u2014 this one will show as unevaluated until configured (e.g. edit it in "
    "korvidrules.yaml).";

constexpr std::string_view FALLBACK_NOTICE =
    "No API key found \u2014 saved to your personal (local) context only. Sign in to save it to "
    "the project.";

// An absent option becomes JSON null, but a present empty string stays an empty string. rule_data
// differs: it leaves out the key in both cases.
Json or_null(const std::optional<std::string>& value) {
    return value ? Json(*value) : Json();
}

void emit_mutation(std::string_view operation, const cockpit::Model& item) {
    cockpit::emit(cockpit::ContextMutationData(
        Json{{"primitive", "rule"}, {"operation", operation}, {"item", item.dump()}}));
}

// Saves first and reports after, so no success line or document appears for a rule that was not
// written. The record for the output is built from the options, not read back from the file.
void add_personal(const AddOptions& options, const context_target::ContextTarget& target,
                  const detail::Voice& voice) {
    // The lookup has to run before the save, since afterwards the rule would be found even when it
    // is new. A match needs both the type and the slug: the same slug under another rule type
    // still counts as created.
    const std::string candidate = personal_tree::slugify_rule_name(options.name);
    bool existed = false;
    for (const auto& rule : personal_tree::personal_rules_as_list())
        if (rule.value("ruleType", Json()) == options.rule_type &&
            rule.value("slug", Json()) == candidate) {
            existed = true;
            break;
        }
    std::string slug;
    try {
        slug = personal_tree::add_personal_rule({.rule_type = options.rule_type,
                                                 .name = options.name,
                                                 .description = options.description,
                                                 .rationale = options.rationale,
                                                 .status = options.status,
                                                 .force = options.force,
                                                 .command_pattern = options.command_pattern,
                                                 .enforcement = options.enforcement,
                                                 .applies_at = options.applies_at});
    } catch (const personal_tree::PersonalContextError& error) {
        voice.error(escape(error.what()));
        throw Exit{1};
    }
    // The keys are spelled as in rule_data's request body, so public_rule can shape a local rule
    // like a hosted one. The slug is the one add_personal_rule returned, not the candidate
    // computed above.
    Json raw = Json::object();
    raw["slug"] = slug;
    raw["ruleType"] = options.rule_type;
    raw["name"] = options.name;
    raw["description"] = options.description;
    raw["rationale"] = or_null(options.rationale);
    raw["status"] = options.status;
    raw["commandPattern"] = or_null(options.command_pattern);
    raw["enforcement"] = or_null(options.enforcement);
    raw["appliesAt"] = options.applies_at;
    const cockpit::Model item = rules_text::public_rule(raw, "personal", Json());
    // Choosing the personal scope outright prints no notice; only a target that fell back to it
    // does.
    if (target.fell_back_to_local())
        voice.warning(FALLBACK_NOTICE);
    if (options.as_json) {
        emit_mutation(existed ? "updated" : "created", item);
        return;
    }
    output::success("Rule saved: " + escape(options.name) + " [dim](" + escape(slug) + ")[/dim]");
    output::console().println("  [dim]saved to your personal (local) context \u2014 " +
                              escape(personal_tree::rules_file().string()) + "[/dim]");
}

// Builds the request body. The four required fields are sent even when empty, while optional ones
// are sent only with content, so the service sees a missing key rather than null or "".
Json rule_data(const AddOptions& options) {
    Json data = Json::object();
    data["ruleType"] = options.rule_type;
    data["name"] = options.name;
    data["description"] = options.description;
    data["status"] = options.status;
    if (text::non_empty(options.rationale))
        data["rationale"] = *options.rationale;
    if (text::non_empty(options.command_pattern))
        data["commandPattern"] = *options.command_pattern;
    if (text::non_empty(options.enforcement))
        data["enforcement"] = *options.enforcement;
    if (!options.applies_at.empty())
        data["appliesAt"] = options.applies_at;
    return data;
}

// Sends one write request and reports its outcome. The request, the shape check and the conversion
// share one try block, so an error from any of these steps gets the same "Failed to create rule"
// line.
void add_hosted(const AddOptions& options, const context_target::ContextTarget& target,
                const detail::Voice& voice) {
    Json data = rule_data(options);
    if (!options.as_json)
        output::info("Creating " + escape(options.rule_type) + ": " + escape(options.name));
    try {
        // The flag is added only when set; without it the body has no force key rather than a
        // false one.
        if (options.force)
            data["force"] = true;
        const Json response =
            api::write_scoped_rule(target.scope(), detail::wire_id(target.scope_id()),
                                   target.api_key().value_or(""), target.api_url(), data);
        if (!response.is_object())
            throw ValueError("the service answered with something other than a rule");
        const cockpit::Model item =
            rules_text::public_rule(response, target.scope(), target.scope_id());
        // The operation comes from the response, with "created" standing in when the member is
        // missing or null. For example, {"operation": "updated"} prints "updated", and {} prints
        // "created".
        if (options.as_json) {
            const auto operation = response.find("operation");
            emit_mutation(operation == response.end() || operation->is_null()
                              ? std::string("created")
                              : json::text_form(*operation),
                          item);
            return;
        }
        output::success("Rule created: " + escape(options.name));
        output::console().println("  [dim]korvid sync to update your local cache[/dim]");
    } catch (const Error& error) {
        voice.error("Failed to create rule: " + escape(error.what()));
        throw Exit{1};
    } catch (const std::system_error& error) {
        voice.error("Failed to create rule: " + escape(error.what()));
        throw Exit{1};
    }
}

} // namespace

void add(const AddOptions& options) {
    const context_target::ContextTarget target = preconditions::context_target_of(
        options.scope,
        {.local = options.local, .team_id = options.team_id, .system_id = options.system_id});
    const detail::Voice voice{options.as_json};
    // A notice only: the constraint is still saved, and the line comes before the save is tried,
    // so it can be followed by an error.
    if (options.rule_type == "constraint")
        voice.warning(CONSTRAINT_NOTICE);
    // The resolved kind decides, not options.local, so a target that fell back to the personal
    // scope takes the local path too.
    if (target.kind() == context_target::Scope::personal)
        add_personal(options, target, voice);
    else
        add_hosted(options, target, voice);
}

} // namespace korvid::rules
