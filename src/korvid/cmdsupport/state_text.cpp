/*
 * Turns parts of the architecture state into console mark-up, one string per output line.
 * format_declarative_state walks the categories, writes a heading for each and hands keyed entries
 * to entry_lines, which adds the fields through render_dict and the evidence through
 * format_file_entry. The lines collect in one vector that the helpers append to, and they are
 * joined with newlines only at the end. Text taken from the document goes through shown, summary
 * or console::escape before it is put between tags, so new output has to do the same.
 */
#include "korvid/cmdsupport/state_text.hpp"

#include "korvid/support/console/console.hpp"
#include "korvid/support/text/text.hpp"

namespace korvid::state_text {

namespace {

using json::Json;

// A compact description: its first line, at most this many characters.
constexpr std::size_t SUMMARY_LIMIT = 100;

// A string is taken as it is, so it prints without JSON quotes; any other value prints in its JSON
// text form. The result is already escaped, so callers must not escape it again.
std::string shown(const Json& value) {
    return console::escape(value.is_string() ? value.get_ref<const std::string&>()
                                             : json::text_form(value));
}

// A negative indent counts as 0: cast to an unsigned size it would ask for an enormous string.
std::string pad(int indent) {
    return std::string(static_cast<std::size_t>(std::max(indent, 0)), ' ');
}

std::string summary(const Json& description) {
    const std::string text = json::text_form(description);
    const auto lines = text::splitlines(text::strip(text));
    std::string first = lines.empty() ? std::string() : std::string(lines.front());
    // The ellipsis takes one of the 100 characters: a first line of 100 stays whole, one of 101
    // becomes 99 plus "…". A short first line with more text below it also gets the "…", as a sign
    // that something was left out.
    if (text::length(first) > SUMMARY_LIMIT || lines.size() > 1)
        first = std::string(text::prefix(first, SUMMARY_LIMIT - 1)) + "…";
    // Escaping comes after the cut, so escape characters do not count towards the limit and the
    // cut cannot split one.
    return console::escape(first);
}

// The document's version, serial and commit on one dim line; empty when it has none.
std::string metadata_line(const Json& metadata) {
    if (!metadata.is_object())
        return {};
    std::vector<std::string> parts;
    for (const auto& [key, label] :
         {std::pair{"version", "version "}, std::pair{"serial", "serial "},
          std::pair{"commit_sha", "commit "}}) {
        const auto found = metadata.find(key);
        if (found != metadata.end() && !found->is_null())
            parts.push_back(label + shown(*found));
    }
    return parts.empty() ? std::string() : "[dim]" + text::join(parts, " · ") + "[/dim]";
}

// In compact form an entry is a single line; otherwise its fields and evidence follow. An entry
// that is not a mapping has no fields to look up, so it prints as "slug: value" in both forms.
void entry_lines(std::vector<std::string>& lines, std::string_view slug, const Json& entry,
                 const std::string& dot_path, const std::optional<Json>& map_data, bool compact) {
    std::string head = "  [bold]" + console::escape(slug) + "[/bold]";
    if (!entry.is_object()) {
        lines.push_back(head + ": " + shown(entry));
        return;
    }
    if (const auto type = entry.find("type"); type != entry.end() && !json::is_falsy(*type))
        head += " [dim](" + shown(*type) + ")[/dim]";
    if (compact) {
        if (const auto d = entry.find("description"); d != entry.end() && !json::is_falsy(*d))
            head += " — " + summary(*d);
        lines.push_back(head);
        return;
    }
    lines.push_back(head);
    // The type already stands in the heading, so the fields are copied without it. If nothing else
    // is left, render_dict gets an empty mapping and adds no line.
    Json fields = Json::object();
    for (const auto& [key, value] : entry.items())
        if (key != "type")
            fields[key] = value;
    render_dict(lines, fields, 4);
    if (!map_data || !map_data->is_object())
        return;
    // The map is keyed by the full dotted path, such as "data_model.entities.user", and not by the
    // slug alone. A missing, empty or non-list value leaves out the evidence heading too.
    const auto evidence = map_data->find(dot_path);
    if (evidence == map_data->end() || !evidence->is_array() || evidence->empty())
        return;
    lines.push_back("    [dim]evidence:[/dim]");
    for (const auto& item : *evidence)
        lines.push_back("      " + format_file_entry(item));
}

} // namespace

std::string format_file_entry(const Json& entry) {
    // A plain string is the path itself. Anything else that is not a mapping, such as a number,
    // prints in its text form without colour.
    if (entry.is_string())
        return "[cyan]" + console::escape(entry.get_ref<const std::string&>()) + "[/cyan]";
    if (!entry.is_object())
        return shown(entry);
    const auto file = entry.find("file");
    std::string line =
        "[cyan]" + (file == entry.end() ? std::string("?") : shown(*file)) + "[/cyan]";
    // Only a non-empty list puts up the parentheses; `methods` of another kind is passed over.
    if (const auto methods = entry.find("methods");
        methods != entry.end() && methods->is_array() && !methods->empty()) {
        std::vector<std::string> names;
        for (const auto& method : *methods)
            names.push_back(shown(method));
        line += " [dim](" + text::join(names, ", ") + ")[/dim]";
    }
    if (const auto role = entry.find("role"); role != entry.end() && !json::is_falsy(*role))
        line += " — " + shown(*role);
    return line;
}

// Recurses into nested mappings, each two spaces deeper than its key. A value that is no mapping
// at the top becomes one indented line.
void render_dict(std::vector<std::string>& lines, const Json& mapping, int indent) {
    if (!mapping.is_object()) {
        lines.push_back(pad(indent) + shown(mapping));
        return;
    }
    for (const auto& [key, value] : mapping.items()) {
        const std::string head = pad(indent) + "[bold]" + console::escape(key) + ":[/bold]";
        // Tested before the other branches, because an empty list or mapping would otherwise leave
        // a bare key with nothing below it.
        if ((value.is_object() || value.is_array()) && value.empty()) {
            lines.push_back(head + " [dim](none)[/dim]");
        } else if (value.is_object()) {
            lines.push_back(head);
            render_dict(lines, value, indent + 2);
        } else if (value.is_array()) {
            lines.push_back(head);
            for (const auto& item : value) {
                // A mapping inside a list gets a bullet on a line of its own and its members two
                // further in: at indent 2 the bullet stands at 4 and the members at 6. A list
                // inside a list is not unfolded but printed as one text.
                if (item.is_object()) {
                    lines.push_back(pad(indent + 2) + "•");
                    render_dict(lines, item, indent + 4);
                } else {
                    lines.push_back(pad(indent + 2) + "• " + shown(item));
                }
            }
        } else {
            lines.push_back(head + " " + shown(value));
        }
    }
}

std::string format_declarative_state(const Json& state, const std::optional<Json>& map_data,
                                     bool compact) {
    std::vector<std::string> lines;
    const Json metadata =
        state.is_object() && state.contains("metadata") ? state["metadata"] : Json::object();
    if (const std::string line = metadata_line(metadata); !line.empty())
        lines.push_back(line);
    // A state that is not a mapping had an empty metadata object above, so the result here is an
    // empty string.
    if (!state.is_object())
        return text::join(lines, "\n");
    for (const auto& [category, section] : state.items()) {
        // Beside another category the metadata is only the dim line at the top. When it is the
        // sole member it is also printed as a section with all its fields.
        if (category == "metadata" && state.size() > 1)
            continue;
        if (!lines.empty())
            lines.emplace_back();
        const Json* records = &section;
        std::string prefix = category + ".";
        // Entities lie one level deeper than the entries of other categories. Pointing at them
        // makes the count and the slugs those of the entities, and the longer prefix keeps the
        // dotted paths in step with the evidence map.
        if (category == "data_model" && section.is_object() && section.contains("entities")) {
            records = &section["entities"];
            prefix = "data_model.entities.";
        }
        // A scalar section counts as one record.
        const std::size_t count = records->is_object() || records->is_array() ? records->size() : 1;
        lines.push_back("[bold]" + console::escape(category) + "[/bold] [dim](" +
                        std::to_string(count) + ")[/dim]");
        // The members of metadata are plain fields, not entries with a slug, so they go to
        // render_dict. Lists and scalars have no slugs either and leave by this branch.
        if (category == "metadata" || !records->is_object()) {
            if (records->is_object())
                render_dict(lines, *records, 2);
            else if (records->is_array())
                for (const auto& item : *records)
                    lines.push_back("  • " + shown(item));
            else
                lines.push_back("  " + shown(*records));
            continue;
        }
        for (const auto& [slug, entry] : records->items()) {
            // The full form sets a blank line before each entry, the first included. The category
            // heading was pushed above, so back() has an element to read.
            if (!compact && lines.back() != "")
                lines.emplace_back();
            entry_lines(lines, slug, entry, prefix + slug, map_data, compact);
        }
    }
    return text::join(lines, "\n");
}

} // namespace korvid::state_text
