// The skill views: one line per skill in the list, and one skill in full.

#include "korvid/commands/skills/skills.hpp"

#include "korvid/display/output.hpp"
#include "korvid/support/json/member.hpp"
#include "korvid/support/text/text.hpp"

#include <array>
#include <vector>

namespace korvid::skills::detail {

namespace {

// Provenance -> label, in the order the views know them.
constexpr std::array<std::pair<std::string_view, std::string_view>, 4> SOURCE_LABELS{{
    {"platform", "korvid"},
    {"system", "system"},
    {"project", "custom"},
    {"personal", "personal"},
}};

using json::member;

const Json& metadata_of(const Json& skill) {
    static const Json empty = Json::object();
    const Json& metadata = member(skill, "metadata");
    return metadata.is_object() ? metadata : empty;
}

std::string shown(const Json& value) {
    return console::escape(json::text_form(value));
}

// The record's source, else its metadata's scope; absent when both are empty.
std::optional<std::string> provenance(const Json& skill) {
    const Json& source = member(skill, "source");
    if (!json::is_falsy(source))
        return json::text_form(source);
    const Json& scope = member(metadata_of(skill), "scope");
    if (!json::is_falsy(scope))
        return json::text_form(scope);
    return std::nullopt;
}

// The metadata name, else the context type, else `fallback`.
std::string display_name(const Json& skill, std::string_view fallback) {
    const Json& metadata = metadata_of(skill);
    if (metadata.contains("name"))
        return shown(metadata["name"]);
    if (skill.is_object() && skill.contains("contextType"))
        return shown(skill["contextType"]);
    return std::string(fallback);
}

// The personas joined with ", "; a value that is not a list shows as its text.
std::string personas_text(const Json& personas) {
    if (!personas.is_array())
        return shown(personas);
    std::vector<std::string> names;
    for (const Json& persona : personas)
        names.push_back(shown(persona));
    return text::join(names, ", ");
}

} // namespace

std::string source_label(std::string_view source) {
    for (const auto& [value, label] : SOURCE_LABELS) {
        if (value == source)
            return std::string(label);
    }
    return std::string(source);
}

std::string source_badge(const std::optional<std::string>& source) {
    if (!source)
        return {};
    for (const auto& [value, label] : SOURCE_LABELS) {
        if (value == *source)
            return " [dim](" + std::string(label) + ")[/dim]";
    }
    return {};
}

std::string list_line(const Json& skill) {
    const Json& metadata = metadata_of(skill);
    std::string line = "  [bold]" + display_name(skill, "?") + "[/bold]";
    if (const Json& category = member(metadata, "category"); !json::is_falsy(category))
        line += " [dim](" + shown(category) + ")[/dim]";
    line += source_badge(provenance(skill));
    if (const Json& personas = member(metadata, "personas"); !json::is_falsy(personas))
        line += " [dim]→ " + personas_text(personas) + "[/dim]";
    if (const Json& enabled = member(skill, "enabled");
        enabled.is_boolean() && !enabled.get<bool>())
        line += " [dim]\\[disabled][/dim]";
    return line;
}

std::string detail_header(const Json& skill) {
    const Json& metadata = metadata_of(skill);
    std::vector<std::string> lines{"[bold]" + display_name(skill, "Unknown") + "[/bold]"};
    if (const auto source = provenance(skill))
        lines.push_back("  [dim]source:[/dim] " + console::escape(source_label(*source)));
    if (const Json& category = member(metadata, "category"); !json::is_falsy(category))
        lines.push_back("  [dim]category:[/dim] " + shown(category));
    if (const Json& personas = member(metadata, "personas"); !json::is_falsy(personas))
        lines.push_back("  [dim]personas:[/dim] " + personas_text(personas));
    if (const Json& enabled = member(skill, "enabled"); !enabled.is_null())
        lines.push_back(std::string("  [dim]status:[/dim] ") +
                        (json::is_falsy(enabled) ? "disabled" : "enabled"));
    return text::join(lines, "\n");
}

void display_skills_list(const Json& skills) {
    std::vector<std::string> lines;
    for (const Json& skill : skills)
        lines.push_back(list_line(skill));
    output::section_display("Skills", text::join(lines, "\n"), "purple", false, true);
}

void display_skill_detail(const Json& skill) {
    // The header lines are mark-up and the content is Markdown: each is rendered as what it
    // is, in one section. Through the Markdown renderer the header's tags would print as
    // written and its lines would run together into one paragraph.
    auto& console = output::console();
    const bool decorated = output::is_decorated(console);
    if (decorated) {
        console.println();
        output::command_header("skill", console);
    }
    console.println(detail_header(skill));
    console.println();
    if (const Json& content = member(skill, "content"); !json::is_falsy(content))
        console.markdown(json::text_form(content));
    if (decorated)
        console.println();
}

} // namespace korvid::skills::detail
