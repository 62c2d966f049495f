// `rules show`: the offline listing (the rules cache of a linked project under the personal
// rules), the scoped reads (personal tree, hosted project, team, system), and the views of
// one rule and of one category.

#include "korvid/commands/rules/rules.hpp"

#include "korvid/cmdsupport/preconditions.hpp"
#include "korvid/cmdsupport/project_cache.hpp"
#include "korvid/display/output.hpp"
#include "korvid/personal/personal_tree/personal_tree.hpp"
#include "korvid/platform/repo/repo.hpp"
#include "korvid/platform/warnings.hpp"
#include "korvid/protocol/api/api.hpp"
#include "korvid/services/context_target.hpp"
#include "korvid/services/personal_merge.hpp"
#include "korvid/services/rules_cache.hpp"
#include "korvid/support/console/console.hpp"
#include "korvid/support/errors.hpp"
#include "korvid/support/fs/fs.hpp"
#include "korvid/support/text/text.hpp"

namespace korvid::rules {

namespace {

using cockpit::Model;
using console::escape;

// The sections that are mappings, each entry that is a mapping completed by `mark`; other
// entries pass as they are.
template <typename Mark> Json marked_sections(const Json& document, Mark mark) {
    // Callers can rely on the result being an object whose members are all mappings. Anything but
    // a mapping at the top, null included, gives an empty object, so a missing document needs no
    // test of its own.
    Json out = Json::object();
    if (!document.is_object())
        return out;
    for (const auto& [section, entries] : document.items()) {
        // A section that is a list or a plain value is dropped whole. From {"version": 1, "adrs":
        // {"a1": {}}}, for example, just "adrs" comes through.
        if (!entries.is_object())
            continue;
        Json kept = Json::object();
        for (const auto& [key, entry] : entries.items()) {
            // The mark writes into a copy, because the document is const and may be used again by
            // its owner.
            Json copy = entry;
            if (copy.is_object())
                mark(copy);
            kept[key] = std::move(copy);
        }
        out[section] = std::move(kept);
    }
    return out;
}

// The raw rules of a hosted scope. A refusal or failure of the service ends the command
// with its message as one error line: it is a failure of this command, not a crash.
Json hosted_rules(const context_target::ContextTarget& target, const ShowOptions& options,
                  const detail::Voice& voice) {
    Json response;
    try {
        api::RuleFilters filters{options.category, options.status};
        // The category and status filters go out with the request, and show() applies both again
        // to what comes back, so its result does not rest on how the service filters. A missing
        // API key is sent as an empty string.
        response =
            api::fetch_scoped_rules(target.scope(), detail::wire_id(target.scope_id()),
                                    target.api_key().value_or(""), target.api_url(), filters);
    } catch (const std::exception& error) {
        // The message can hold square brackets, which the console would read as markup such as
        // [bold]. Escaping prints them as they are.
        voice.error(escape(error.what()));
        throw Exit{1};
    }
    // A reply that is no object, or whose "rules" is absent or no array, counts as an empty list.
    // It ends in "No rules found." or an empty JSON list, not in an error exit.
    if (!response.is_object())
        return Json::array();
    const auto rules = response.find("rules");
    return rules != response.end() && rules->is_array() ? *rules : Json::array();
}

void print_listing(const Json& sections) {
    output::section_display("Project Rules", rules_text::format_declarative_rules(sections),
                            "purple", false, true);
}

// The predicate names what stays, so it is negated for erase_if. The items that stay keep their
// order.
template <typename Keep> void keep_only(std::vector<Model>& items, Keep keep) {
    std::erase_if(items, [&](const Model& item) { return !keep(item); });
}

// The type test has to come first, since get_ref throws when the value is not a string. A null or
// a number therefore never equals the text.
bool text_equals(const Json& value, std::string_view expected) {
    return value.is_string() && value.get_ref<const std::string&>() == expected;
}

// One accepted category: the words a user may type for it and the sections of the rules document
// it draws from. The views point at string literals, so a row owns no text.
struct CategoryRow {
    std::vector<std::string_view> words;
    std::vector<std::string_view> sections;
};

// No word stands in two rows, so a lookup finds at most one row; keep it so when adding words. The
// first section of a row also serves as the heading under which show_category gathers the others.
const std::array<CategoryRow, 5>& category_table() {
    static const std::array<CategoryRow, 5> table{{
        {{"principle", "principles"}, {"principles"}},
        {{"process"}, {"process"}},
        {{"adr", "adrs"}, {"adrs"}},
        {{"check", "checks", "invariant", "invariants"}, {"checks", "invariants"}},
        {{"constraint", "constraints", "guardrail", "guardrails"}, {"constraints", "guardrails"}},
    }};
    return table;
}

} // namespace

namespace detail {

// Gathers the offline document: personal rules first, then the cached project rules when the
// repository is linked, then the merge of both. The returned rules are nullopt only when there is
// nothing to show and no link, and show() stops there. Cache problems that make the project's
// rules unavailable end the command with exit code 1 instead of showing the personal rules alone.
AutoRules legacy_auto_rules(const Voice& voice) {
    // The source is overwritten here even if the entry names another one, unlike the project
    // entries below, which keep a source of their own.
    const Json personal = marked_sections(personal_tree::load_personal_rules(),
                                          [](Json& entry) { entry["source"] = "personal"; });
    Json project = Json::object();
    local_config::RepoConfig config;
    if (repo::find_repo_root()) {
        const project_cache::ProjectCache cache = project_cache::load_project_cache();
        config = cache.config;
        if (config.linked()) {
            const Json& project_id = config.project_id();
            if (const auto notice = project_cache::cache_notice(cache))
                voice.warning(*notice);
            // Read where the sync writes it: a file a committed link holds is no cache.
            const stdfs::path rules_file =
                warnings::cache_file(cache.cache_dir, "korvidrules.yaml");
            // Tested before loading, because a file that fails to load becomes an empty document
            // further down, and a project never synced would then look like one without rules.
            if (!fs::present(rules_file)) {
                voice.error("No rules cached. Run [bold]korvid sync[/bold].");
                throw Exit{1};
            }
            const auto state = rules_cache::read_rules_cache_state(cache.cache_dir);
            if (state.unreadable) {
                voice.error(detail::UNREADABLE_CACHE);
                throw Exit{1};
            }
            // A failed fetch is no reason to stop: the older rules are still on disk and are shown
            // under this warning.
            if (state.fetch_failed())
                voice.warning(
                    "The last sync could not reach korvid \u2014 these rules may be out of date.");
            // When the loader yields nothing, the null document turns into empty sections. The
            // source and the scope id are filled in only where an entry lacks them, so a rule that
            // came from another scope keeps its origin.
            project = marked_sections(load_rules_file(rules_file).value_or(Json()), [&](Json& e) {
                if (!e.contains("source"))
                    e["source"] = "project";
                if (!e.contains("scopeId"))
                    e["scopeId"] = project_id;
            });
        }
    }
    Json merged = personal_merge::merge_rule_sections(personal, project);
    // A linked repository gets its document back even when it is empty, so that show() can still
    // print the project listing. The link is tested before the config is moved from.
    if (!merged.empty() || config.linked())
        return {std::move(merged), std::move(config)};
    // With JSON output the hint is left out, and show() emits an empty rules list for the nullopt
    // returned below.
    if (!voice.json)
        output::info("No rules yet. Add one with [bold]korvid rules add[/bold], or link this "
                     "repository to a project with [bold]korvid setup[/bold].");
    return {std::nullopt, std::move(config)};
}

// Looks the id up as a key, section by section in RULE_SECTION_ORDER, and shows the first hit. An
// id present in two sections is shown from the earlier one.
void show_single_rule(const Json& data, std::string_view rule_id) {
    for (const auto& [section, rule_type] : rules_text::RULE_SECTION_ORDER) {
        const auto found = data.find(section);
        if (found == data.end() || !found->is_object())
            continue;
        const auto entry = found->find(rule_id);
        if (entry == found->end())
            continue;
        output::section_display("Rule: " + escape(rule_id),
                                rules_text::render_rule_detail(rule_type, rule_id, *entry),
                                "purple", false, true);
        return;
    }
    // Reached when no section holds the id. The id is user input, hence the quoting and the
    // escaping before it is placed in a marked-up message.
    output::error("Rule not found: " + escape(text::quoted(rule_id)));
    output::info("Run [bold]korvid rules show[/bold] to list available rules.");
    throw Exit{1};
}

// Turns the typed word into a table row, merges that row's sections into one and prints it.
// "Invariant", for example, is lowered to "invariant", finds the fourth row and shows checks and
// invariants together.
void show_category(const Json& data, std::string_view category) {
    const std::string word = text::lower(category);
    const CategoryRow* row = nullptr;
    for (const auto& candidate : category_table())
        for (const auto w : candidate.words)
            if (w == word)
                row = &candidate;
    if (row == nullptr) {
        output::error("Unknown category: " + escape(category));
        output::info("Available categories: principle, process, adr, check, constraint");
        throw Exit{1};
    }
    Json merged = Json::object();
    for (const auto section : row->sections) {
        const auto found = data.find(section);
        if (found == data.end() || !found->is_object())
            continue;
        // On a key found in two sections the later one wins: an "x" under both checks and
        // invariants is shown with its invariants entry.
        for (const auto& [key, entry] : found->items())
            merged[key] = entry;
    }
    const std::string body = rules_text::format_declarative_rules(
        Json{{std::string(row->sections.front()), std::move(merged)}});
    // The empty case is recognised by the formatter's own wording, so this text must change
    // together with the sentence in format_declarative_rules.
    if (text::strip(body) == "No rules defined.")
        output::info("No " + escape(category) + " rules defined.");
    else
        output::section_display("Rules: " + escape(category), body, "purple", false, true);
}

} // namespace detail

// Loads the rules along one of two paths, offline or scoped, into the same pair of variables,
// narrows them, and then prints JSON or one of the terminal views. The clash of options is
// rejected before anything is read.
void show(const ShowOptions& options) {
    if (text::non_empty(options.rule_id) && text::non_empty(options.category))
        throw UsageError("Cannot combine a rule id with --category.");
    const detail::Voice voice{options.as_json};
    // Both conditions are needed: --local leaves the scope text at automatic but still asks for a
    // scoped read.
    const bool offline =
        context_target::scope_from_text(options.scope) == context_target::Scope::automatic &&
        !options.local;

    // Two forms of the same rules: the flat items feed the JSON output and the test for an empty
    // result, while the sections feed the terminal views.
    std::vector<Model> items;
    Json sections;
    bool linked = false;
    if (offline) {
        detail::AutoRules found = detail::legacy_auto_rules(voice);
        if (!found.rules) {
            // A caller reading JSON gets a well-formed document here too, with an empty list in
            // place of no output.
            if (options.as_json)
                cockpit::emit(cockpit::RulesData(Json{{"rules", Json::array()}}));
            return;
        }
        linked = found.config.linked();
        const Json project_id = found.config.project_id();
        // The flattening reads the sections, so it has to run before they are moved out at the end
        // of this branch.
        items = rules_text::flatten_rule_sections(*found.rules, linked ? "project" : "personal",
                                                  project_id);
        // A linked repository's document is the project's: personal rules stay out of it.
        if (options.as_json && linked)
            keep_only(items, [](const Model& item) {
                return context_target::scope_from_json(item["owningScope"]) !=
                       context_target::Scope::personal;
            });
        sections = std::move(*found.rules);
    } else {
        const context_target::ContextTarget target = preconditions::context_target_of(
            options.scope,
            {.local = options.local, .team_id = options.team_id, .system_id = options.system_id});
        // Personal rules are read from the local tree; any other kind of target goes to the
        // service, where a failure ends the command inside hosted_rules.
        const Json raw = target.kind() == context_target::Scope::personal
                             ? personal_tree::personal_rules_as_list()
                             : hosted_rules(target, options, voice);
        for (const auto& rule : raw)
            if (rule.is_object())
                items.push_back(rules_text::public_rule(rule, target.scope(), target.scope_id()));
        // Grouping the flat rules back into sections lets the scoped path share the terminal views
        // with the offline one.
        sections = detail::rules_sections(items);
    }

    if (text::non_empty(options.status))
        keep_only(items,
                  [&](const Model& item) { return text_equals(item["status"], *options.status); });
    // This is an exact match on ruleType and applies to scoped reads. show_category makes its own
    // choice from the sections, and there plurals and capitals are accepted.
    if (text::non_empty(options.category) && !offline)
        keep_only(items, [&](const Model& item) {
            return text_equals(item["ruleType"], *options.category);
        });
    // A rule answers to its id or to the slug in its metadata. A missing slug reads as null, which
    // text_equals rejects.
    if (text::non_empty(options.rule_id))
        keep_only(items, [&](const Model& item) {
            return text_equals(item["id"], *options.rule_id) ||
                   text_equals(item["metadata"].value("slug", Json()), *options.rule_id);
        });

    // JSON output comes before the lookups that can fail, so an unknown rule id gives an empty
    // list and a normal return, where the terminal view reports an error and exits with 1.
    if (options.as_json) {
        Json rules = Json::array();
        for (const Model& item : items)
            rules.push_back(item.dump());
        cockpit::emit(cockpit::RulesData(Json{{"rules", std::move(rules)}}));
        return;
    }
    // Placed before the test for an empty result, so that a wrong id is reported as not found and
    // not as "No rules found."
    if (text::non_empty(options.rule_id)) {
        detail::show_single_rule(sections, *options.rule_id);
        return;
    }
    // For a linked repository read offline the listing is printed even without items, which keeps
    // the project heading on screen.
    if (items.empty()) {
        if (offline && linked)
            print_listing(sections);
        else
            output::info("No rules found.");
        return;
    }
    if (text::non_empty(options.category)) {
        detail::show_category(sections, *options.category);
        return;
    }
    print_listing(sections);
}

} // namespace korvid::rules
