/*
 * Reads rules documents, JSON objects that map a section name to a mapping of slug to rule, and
 * turns them into mark-up, judgment lists or validated records. An entry may be an object or plain
 * text, so small helpers settle the label, status and alternative key spellings before anything is
 * built. The listing and the flattening walk the shared section table, while the judgment list
 * walks a shorter table of its own. Flattening completes each entry with its slug and rule type
 * and hands it to the record builder. Badly shaped sections are skipped rather than reported.
 */
#include "korvid/cmdsupport/rules_text.hpp"

#include "korvid/cmdsupport/cockpit/cockpit.hpp"
#include "korvid/support/console/console.hpp"
#include "korvid/support/json/member.hpp"
#include "korvid/support/text/text.hpp"

#include <algorithm>
#include <set>

namespace korvid::rules_text {

namespace {

using cockpit::Model;
using console::escape;
using json::Json;

// How each section is headed in a listing.
constexpr std::array<std::pair<std::string_view, std::string_view>, 7> SECTION_TITLES{{
    {"principles", "Principles"},
    {"process", "Process"},
    {"adrs", "ADRs"},
    {"checks", "Checks"},
    {"invariants", "Invariants"},
    {"constraints", "Constraints"},
    {"guardrails", "Guardrails"},
}};

// A section without a title in the table is headed by its own key.
std::string_view section_title(std::string_view section) {
    for (const auto& [key, title] : SECTION_TITLES)
        if (key == section)
            return title;
    return section;
}

// The value of the first of `keys` that the entry holds and that is not empty.
const Json* first_set(const Json& entry, std::initializer_list<const char*> keys) {
    // A plain-text entry has no members, so callers get null here and handle the text themselves.
    if (!entry.is_object())
        return nullptr;
    for (const char* key : keys) {
        const auto it = entry.find(key);
        // Falsy values are passed over, not just missing ones: with keys title and name, {"title":
        // "", "name": "Lint"} yields "Lint".
        if (it != entry.end() && !json::is_falsy(*it))
            return &*it;
    }
    return nullptr;
}

// Joins an array's items with commas, so ["src", "lib"] reads "src, lib"; any other value is shown
// in its text form.
std::string as_text(const Json& value) {
    if (value.is_array()) {
        std::vector<std::string> parts;
        for (const auto& item : value)
            parts.push_back(json::text_form(item));
        return text::join(parts, ", ");
    }
    return json::text_form(value);
}

std::string first_line(std::string_view text) {
    // Stripping before splitting drops leading blank lines, which would otherwise make the first
    // line empty: "\n\n Use tabs \nmore" gives "Use tabs".
    const auto lines = text::splitlines(text::strip(text));
    return lines.empty() ? std::string() : std::string(text::strip(lines.front()));
}

// A plain-text entry, or one whose status is missing or empty, counts as active.
std::string status_of(const Json& entry) {
    const Json* status = first_set(entry, {"status"});
    return status ? json::text_form(*status) : std::string("active");
}

// ---- Rule records

const Json* first_present(const Json& map, std::string_view first, std::string_view second) {
    // The order of the arguments is the precedence: the second spelling is consulted only when the
    // first is not present.
    const Json* found = json::present(map, first);
    return found ? found : json::present(map, second);
}

// A list of phases or patterns, copied; a lone text counts as a list of one.
Json list_copy(const Json* value) {
    if (value == nullptr)
        return Json::array();
    if (value->is_array())
        return *value;
    return Json::array({*value});
}

// The keys public_rule reads into declared fields; every other key rides along.
const std::set<std::string, std::less<>> DECLARED_RULE_KEYS{"id",
                                                            "owningScope",
                                                            "scopeId",
                                                            "status",
                                                            "metadata",
                                                            "ruleType",
                                                            "type",
                                                            "name",
                                                            "description",
                                                            "rationale",
                                                            "commandPattern",
                                                            "command_pattern",
                                                            "enforcement",
                                                            "appliesAt",
                                                            "applies_at",
                                                            "applicableFilePatterns",
                                                            "applicable_files",
                                                            "checkType",
                                                            "check_type"};

} // namespace

bool is_inactive_status(const Json& status) {
    if (!status.is_string())
        return false;
    // Lower-casing comes first because the table holds lower-case words; "Deprecated" therefore
    // matches. Surrounding spaces are not removed.
    const std::string lowered = text::lower(status.get_ref<const std::string&>());
    return std::find(INACTIVE_RULE_STATUSES.begin(), INACTIVE_RULE_STATUSES.end(), lowered) !=
           INACTIVE_RULE_STATUSES.end();
}

std::string rule_label(const Json& entry) {
    if (entry.is_string())
        return first_line(entry.get_ref<const std::string&>());
    // A title is returned whole, while a description is cut to its first line.
    if (const Json* title = first_set(entry, {"title"}))
        return json::text_form(*title);
    if (const Json* description = first_set(entry, {"description"}))
        return first_line(json::text_form(*description));
    return {};
}

std::vector<SemanticRule> collect_semantic_rules(const Json& rules) {
    // Process, constraints and guardrails are left out on purpose of the result; invariants come
    // out with the rule type "check", so the type alone does not tell which section a rule came
    // from.
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 4> JUDGED{{
        {"principles", "principle"},
        {"adrs", "adr"},
        {"checks", "check"},
        {"invariants", "check"},
    }};
    std::vector<SemanticRule> out;
    if (!rules.is_object())
        return out;
    for (const auto& [section, rule_type] : JUDGED) {
        const auto found = rules.find(section);
        if (found == rules.end() || !found->is_object())
            continue;
        for (const auto& [slug, entry] : found->items()) {
            // The contains test must precede the lookup, because operator[] on a const JSON object
            // requires the key to exist. Entries that are not objects carry no status and are
            // kept.
            if (entry.is_object() && entry.contains("status") &&
                is_inactive_status(entry["status"]))
                continue;
            out.push_back({slug, std::string(rule_type), rule_label(entry)});
        }
    }
    return out;
}

// Builds one block per non-empty section and joins the blocks with a blank line. Retired rules
// stay in the listing and in the count, marked by their status.
std::string format_declarative_rules(const Json& rules) {
    std::vector<std::string> blocks;
    if (rules.is_object()) {
        for (const auto& [section, rule_type] : RULE_SECTION_ORDER) {
            const auto found = rules.find(section);
            if (found == rules.end() || !found->is_object() || found->empty())
                continue;
            std::string block = "[bold]" + std::string(section_title(section)) + "[/bold] [dim](" +
                                std::to_string(found->size()) + ")[/dim]";
            for (const auto& [key, entry] : found->items()) {
                block += "\n  [dim]•[/dim] " + escape(key);
                const std::string label = rule_label(entry);
                if (!label.empty())
                    block += " [dim]— " + escape(label) + "[/dim]";
                // The comparison is exact, so a status spelled "Active" is shown; a missing one
                // has already become "active" and adds nothing.
                const std::string status = status_of(entry);
                if (status != "active")
                    block += " [dim](" + escape(status) + ")[/dim]";
            }
            blocks.push_back(std::move(block));
        }
    }
    if (blocks.empty())
        return "No rules defined.";
    return text::join(blocks, "\n\n");
}

// Puts together a heading, a type and status line, the description and then the optional fields.
// The heading falls back from title to name to the key, so it is there even for a plain-text
// entry.
std::string render_rule_detail(std::string_view rule_type, std::string_view rule_key,
                               const Json& entry) {
    const Json* title = first_set(entry, {"title", "name"});
    std::string out =
        "[bold]" + escape(title ? json::text_form(*title) : std::string(rule_key)) + "[/bold]";
    out += "\n[dim]type[/dim] " + escape(rule_type) + " [dim]· status[/dim] " +
           escape(status_of(entry));
    std::string description;
    if (entry.is_string())
        description = entry.get<std::string>();
    else if (const Json* found = first_set(entry, {"description"}))
        description = json::text_form(*found);
    // A description of nothing but white space is treated as absent, which avoids stray blank
    // lines.
    if (!text::strip(description).empty())
        out += "\n\n" + escape(text::strip(description));

    // Each row lists two spellings, the preferred one first; a field with a single spelling
    // repeats it so that all rows have the same shape.
    static constexpr std::array<std::pair<std::string_view, std::array<const char*, 2>>, 6> FIELDS{{
        {"Rationale", {"rationale", "rationale"}},
        {"Command pattern", {"commandPattern", "command_pattern"}},
        {"Enforcement", {"enforcement", "enforcement"}},
        {"Applies at", {"appliesAt", "applies_at"}},
        {"Files", {"applicableFilePatterns", "applicable_files"}},
        {"Check type", {"checkType", "check_type"}},
    }};
    std::string details;
    for (const auto& [label, keys] : FIELDS)
        if (const Json* value = first_set(entry, {keys[0], keys[1]}))
            details += "\n[dim]" + std::string(label) + ":[/dim] " + escape(as_text(*value));
    // Each detail already starts with a line break, so this extra one makes the blank line above
    // the group, and only when there is a group.
    if (!details.empty())
        out += "\n" + details;
    return out;
}

// Normalizes alternative spellings and fills defaults into a fresh object, then lets RuleItem
// validate it. With default scope "team", a rule holding just the slug "x" gets the id
// "team:check:x", the status "active" and an empty name.
Model public_rule(const Json& raw_in, std::string_view default_scope,
                  const Json& default_scope_id) {
    static const Json EMPTY = Json::object();
    // Both branches are const lvalues, so this binds without a copy; EMPTY is static and outlives
    // the pointers taken into raw below. A value that is not an object yields a record made of
    // defaults.
    const Json& raw = raw_in.is_object() ? raw_in : EMPTY;
    const Json* type = first_present(raw, "ruleType", "type");
    const Json* name = first_present(raw, "name", "slug");
    const Json* slug_value = json::present(raw, "slug");
    const Json* owner = first_present(raw, "owningScope", "source");

    const std::string rule_type = type ? json::text_form(*type) : "check";
    const std::string slug = slug_value ? json::text_form(*slug_value) : "";
    const std::string owning_scope = owner ? json::text_form(*owner) : std::string(default_scope);

    Json input = Json::object();
    const Json* id = json::present(raw, "id");
    input["id"] = id ? json::text_form(*id) : owning_scope + ":" + rule_type + ":" + slug;
    input["owningScope"] = owning_scope;
    // A scopeId that is given is kept, even when null. The default id belongs to the default
    // scope, so a rule owned by another scope gets null instead of an id that is not its own.
    if (raw.contains("scopeId"))
        input["scopeId"] = raw["scopeId"];
    else
        input["scopeId"] = owning_scope == default_scope ? default_scope_id : Json();
    const Json* status = json::present(raw, "status");
    input["status"] = status ? json::text_form(*status) : "active";
    // Metadata is built anew with the slug alone; the incoming key counts as declared, so the loop
    // below does not copy it over this.
    input["metadata"] = Json{{"slug", slug}};
    input["ruleType"] = rule_type;
    input["name"] = name ? json::text_form(*name) : "";
    const Json* description = json::present(raw, "description");
    input["description"] = description ? json::text_form(*description) : "";
    input["rationale"] = json::member(raw, "rationale");
    const Json* pattern = json::present(raw, "commandPattern");
    input["commandPattern"] = pattern ? *pattern : json::member(raw, "command_pattern");
    input["enforcement"] = json::member(raw, "enforcement");
    input["appliesAt"] = list_copy(first_present(raw, "appliesAt", "applies_at"));
    input["applicableFilePatterns"] =
        list_copy(first_present(raw, "applicableFilePatterns", "applicable_files"));
    const Json* check_type = json::present(raw, "checkType");
    input["checkType"] = check_type ? *check_type : json::member(raw, "check_type");
    // Skipping declared keys keeps raw values from overwriting the normalized ones, and leaves out
    // older spellings such as command_pattern once they are read. Undeclared keys such as slug and
    // source are carried into the record.
    for (const auto& [key, value] : raw.items())
        if (!DECLARED_RULE_KEYS.contains(key))
            input[key] = value;
    return cockpit::RuleItem(input);
}

// Retired rules are included here, unlike in collect_semantic_rules. Validation errors from
// public_rule are not caught, so one bad entry ends the whole call.
std::vector<Model> flatten_rule_sections(const Json& data, std::string_view default_scope,
                                         const Json& default_scope_id) {
    std::vector<Model> items;
    if (!data.is_object())
        return items;
    for (const auto& [section, rule_type] : RULE_SECTION_ORDER) {
        const Json* entries = json::present(data, section);
        if (entries == nullptr || !entries->is_object())
            continue;
        for (const auto& [slug, entry] : entries->items()) {
            // Gives every entry the shape of an object: the text "Use tabs" becomes
            // {"description": "Use tabs"}, and null becomes an empty description.
            const Json fields =
                entry.is_object()
                    ? entry
                    : Json{{"description", entry.is_null() ? "" : json::text_form(entry)}};
            // The slug and rule type come from where the entry is stored, and go in first so that
            // the entry's own fields, copied next, can override them.
            Json raw = Json{{"slug", slug}, {"ruleType", std::string(rule_type)}};
            for (const auto& [key, value] : fields.items())
                raw[key] = value;
            // An entry's source replaces the default scope for that entry alone; an owningScope in
            // the entry still wins inside public_rule.
            const Json* source = json::present(fields, "source");
            const std::string scope =
                source ? json::text_form(*source) : std::string(default_scope);
            const Json scope_id = fields.contains("scopeId") ? fields["scopeId"] : default_scope_id;
            items.push_back(public_rule(raw, scope, scope_id));
        }
    }
    return items;
}

} // namespace korvid::rules_text
