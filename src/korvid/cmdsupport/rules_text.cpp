#include "korvid/cmdsupport/rules_text.hpp"

#include "korvid/support/console.hpp"
#include "korvid/support/text.hpp"

#include <algorithm>

namespace korvid::rules_text {

namespace {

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

std::string_view section_title(std::string_view section) {
    for (const auto& [key, title] : SECTION_TITLES)
        if (key == section)
            return title;
    return section;
}

// The value of the first of `keys` that the entry holds and that is not empty.
const Json* first_set(const Json& entry, std::initializer_list<const char*> keys) {
    if (!entry.is_object())
        return nullptr;
    for (const char* key : keys) {
        const auto it = entry.find(key);
        if (it != entry.end() && !json::is_falsy(*it))
            return &*it;
    }
    return nullptr;
}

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
    const auto lines = text::splitlines(text::strip(text));
    return lines.empty() ? std::string() : std::string(text::strip(lines.front()));
}

std::string status_of(const Json& entry) {
    const Json* status = first_set(entry, {"status"});
    return status ? json::text_form(*status) : std::string("active");
}

} // namespace

bool is_inactive_status(const Json& status) {
    if (!status.is_string())
        return false;
    const std::string lowered = text::lower(status.get_ref<const std::string&>());
    return std::find(INACTIVE_RULE_STATUSES.begin(), INACTIVE_RULE_STATUSES.end(), lowered) !=
           INACTIVE_RULE_STATUSES.end();
}

std::string rule_label(const Json& entry) {
    if (entry.is_string())
        return first_line(entry.get_ref<const std::string&>());
    if (const Json* title = first_set(entry, {"title"}))
        return json::text_form(*title);
    if (const Json* description = first_set(entry, {"description"}))
        return first_line(json::text_form(*description));
    return {};
}

std::vector<SemanticRule> collect_semantic_rules(const Json& rules) {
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
            if (entry.is_object() && entry.contains("status") &&
                is_inactive_status(entry["status"]))
                continue;
            out.push_back({slug, std::string(rule_type), rule_label(entry)});
        }
    }
    return out;
}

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
    if (!text::strip(description).empty())
        out += "\n\n" + escape(text::strip(description));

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
    if (!details.empty())
        out += "\n" + details;
    return out;
}

} // namespace korvid::rules_text
