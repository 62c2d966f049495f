// The architecture overview text (`architecture.txt`): elements, connections and decisions
// of the synced architecture as short lines with console mark-up. A pure function: the
// writer compares its output with the stored file, so equal input must give equal text.

#include "korvid/services/context_cache/context_cache.hpp"

#include "korvid/support/errors.hpp"
#include "korvid/support/json/member.hpp"

namespace korvid::context_cache {
namespace {

// Hands back the reference it was given, so the result lives only as long as the caller's entry.
// One entry that is not a mapping aborts the whole overview: the throw leaves
// format_architecture_txt and no partial text is returned.
const Json& require_mapping(const Json& entry) {
    if (!entry.is_object())
        throw ValueError("architecture entries must be mappings");
    return entry;
}

// A collection that is present but null or empty counts as empty.
Json collection(const Json& architecture, std::string_view key) {
    Json value = json::member_or(architecture, key, Json::array());
    // Tested before the type check, so a null collection becomes an empty list, while a non-empty
    // string or mapping goes on to the throw below.
    if (json::is_falsy(value))
        return Json::array();
    if (!value.is_array())
        throw ValueError("architecture collections must be lists");
    return value;
}

// Appends a heading, one line per entry in input order, and a blank line. Nothing is sorted, so
// reordered input gives different text. The caller skips empty lists, which would otherwise leave
// a bare heading.
void add_elements(std::vector<std::string>& lines, const Json& elements) {
    lines.emplace_back("[bold]Elements:[/bold]");
    for (const Json& raw : elements) {
        const Json& element = require_mapping(raw);
        const Json name = json::member_or(element, "name", "unnamed");
        const Json kind = json::member_or(element, "type", "");
        const Json description = json::member_or(element, "description", "");
        // The backslash keeps the console from reading the bracketed type as mark-up. Type
        // "service" and name "api" give "  [dim]\[service][/dim] api"; without a type the line is
        // "  api".
        std::string line = json::is_falsy(kind) ? std::string("  ")
                                                : "  [dim]\\[" + json::text_form(kind) + "][/dim] ";
        line += json::text_form(name);
        if (!json::is_falsy(description))
            line += " \u2014 " + json::text_form(description);
        lines.push_back(std::move(line));
    }
    lines.emplace_back();
}

void add_connections(std::vector<std::string>& lines, const Json& connections) {
    lines.emplace_back("[bold]Connections:[/bold]");
    for (const Json& raw : connections) {
        const Json& connection = require_mapping(raw);
        Json label = json::member_or(connection, "label", nullptr);
        // An empty label falls back to the description just as a missing one does; if both are
        // empty, the parentheses are left out.
        if (json::is_falsy(label))
            label = json::member_or(connection, "description", nullptr);
        // Source "web", target "api" and label "HTTP" give "  web -> api (HTTP)"; a missing end
        // shows as "?".
        std::string line = "  " + json::text_form(json::member_or(connection, "source", "?")) +
                           " -> " + json::text_form(json::member_or(connection, "target", "?"));
        if (!json::is_falsy(label))
            line += " (" + json::text_form(label) + ")";
        lines.push_back(std::move(line));
    }
    lines.emplace_back();
}

void add_decisions(std::vector<std::string>& lines, const Json& decisions) {
    lines.emplace_back("[bold]Decisions:[/bold]");
    for (const Json& raw : decisions) {
        const Json& decision = require_mapping(raw);
        Json title = json::member_or(decision, "title", nullptr);
        // The title wins, then the name, then "unnamed".
        if (json::is_falsy(title))
            title = json::member_or(decision, "name", "unnamed");
        const Json status = json::member_or(decision, "status", "");
        std::string line = "  - " + json::text_form(title);
        if (!json::is_falsy(status))
            line += " [" + json::text_form(status) + "]";
        lines.push_back(std::move(line));
    }
    lines.emplace_back();
}

} // namespace

std::string format_architecture_txt(const Json& architecture) {
    std::vector<std::string> lines{"Architecture Overview", ""};
    Json elements = Json::array();
    Json connections = Json::array();
    Json decisions = Json::array();
    // A bare list holds elements only, so the other two sections stay empty and are omitted.
    if (architecture.is_array()) {
        elements = architecture;
    } else if (architecture.is_object()) {
        elements = collection(architecture, "elements");
        connections = collection(architecture, "connections");
        decisions = collection(architecture, "decisions");
    } else {
        throw ValueError("architecture must be a list or a mapping");
    }
    if (!elements.empty())
        add_elements(lines, elements);
    if (!connections.empty())
        add_connections(lines, connections);
    if (!decisions.empty())
        add_decisions(lines, decisions);
    if (elements.empty() && connections.empty() && decisions.empty()) {
        lines.emplace_back("No architecture data available.");
        lines.emplace_back();
    }
    // Newlines go between lines, not after the last. As the last line is always the blank one
    // closing a section or the notice, the text ends in exactly one newline: "Architecture
    // Overview\n\nNo architecture data available.\n".
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0)
            out += '\n';
        out += lines[i];
    }
    return out;
}

} // namespace korvid::context_cache
