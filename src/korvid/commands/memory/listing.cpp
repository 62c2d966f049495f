// The terminal result of `memory show`: one memory in full, or the capped index with the
// filter block. Every outside value is escaped before it joins a mark-up line; the body is
// printed with mark-up off.

#include "korvid/commands/memory/memory.hpp"

#include "korvid/display/output.hpp"
#include "korvid/services/memory_store/memory_store.hpp"
#include "korvid/support/json/member.hpp"
#include "korvid/support/text/text.hpp"

namespace korvid::memory {
namespace {

// For values that go straight into a mark-up line. Text that is compared first, such as a name
// against its key, uses json::text_form and is escaped later.
std::string shown(const Json& value) {
    return console::escape(json::text_form(value));
}

// The result is always an object, empty when the metadata is missing, falsy or of another kind, so
// callers can look up fields without testing it.
Json metadata_of(const Json& memory) {
    Json metadata = json::member_or(memory, "metadata", nullptr, json::Falsy::Missing);
    return metadata.is_object() ? metadata : Json::object();
}

// Returns unescaped text. Both printers escape it themselves, and escaping here as well would do
// it twice.
std::string scope_label(const Json& memory, std::string_view default_scope) {
    const Json scope = json::member_or(memory, "scope", nullptr, json::Falsy::Missing);
    return scope.is_null() ? std::string(default_scope) : json::text_form(scope);
}

// The values joined by ", ", or "—" when that leaves nothing.
std::string facet_text(const Json& values) {
    // The returned text is already escaped and ready to join a mark-up line. A value that is not
    // an array leaves this empty and ends as the dash.
    std::vector<std::string> parts;
    if (values.is_array()) {
        for (const Json& value : values)
            parts.push_back(json::text_form(value));
    }
    // The joined text is tested, not the number of parts, so a list holding one empty string also
    // shows as "—". ["auth", "edge"] gives "auth, edge".
    const std::string joined = text::join(parts, ", ");
    return joined.empty() ? "—" : console::escape(joined);
}

// Prints one memory as a single line: scope in brackets, key, then name and description where they
// add something.
void print_index_line(const Json& memory, std::string_view default_scope) {
    const Json metadata = metadata_of(memory);
    const std::string key = memory_store::memory_key(memory);
    const Json name_value = json::member_or(metadata, "name", nullptr, json::Falsy::Missing);
    // A missing name becomes the key, and the comparison below then drops it, so the key is not
    // printed twice. Key `rfc-7807-errors` with name "RFC-7807 errors" shows both.
    const std::string name = name_value.is_null() ? key : json::text_form(name_value);
    // The backslash makes the first bracket literal; without it the scope label would be read as a
    // mark-up tag.
    std::string line = "[dim]\\[" + console::escape(scope_label(memory, default_scope)) +
                       "][/dim] [bold]" + console::escape(key) + "[/bold]";
    if (!name.empty() && name != key)
        line += "  " + console::escape(name);
    const Json description =
        json::member_or(metadata, "description", nullptr, json::Falsy::Missing);
    if (!description.is_null())
        line += "  [dim]— " + shown(description) + "[/dim]";
    output::console().println(line);
}

// Prints the values that can be filtered by. A missing list reads as an empty array and facets
// that are no object as null; facet_text turns both into the dash.
void print_filter_block(const Json& facets) {
    const auto list = [&](const char* name) {
        return facet_text(facets.is_object() ? facets.value(name, Json::array()) : Json());
    };
    auto& out = output::console();
    // Decorated output gets an aligned block. Otherwise everything goes on one line, such as
    // `filters: category=project | tag=auth, edge | source=—`.
    if (output::is_decorated()) {
        out.println("\n[dim]Filter by:[/dim]");
        out.println("  [dim]category[/dim] " + list("categories"));
        out.println("  [dim]tag[/dim]      " + list("tags"));
        out.println("  [dim]source[/dim]   " + list("sourceAgents"));
        return;
    }
    out.println("filters: category=" + list("categories") + " | tag=" + list("tags") +
                " | source=" + list("sourceAgents"));
}

} // namespace

namespace detail {

void print_full(const Json& memory, std::string_view scope) {
    const Json metadata = metadata_of(memory);
    const std::string key = memory_store::memory_key(memory);
    const Json name_value = json::member_or(metadata, "name", nullptr, json::Falsy::Missing);
    const std::string name = name_value.is_null() ? key : json::text_form(name_value);
    auto& out = output::console();
    out.println("[dim]\\[" + console::escape(scope) + "][/dim] [bold]" + console::escape(name) +
                "[/bold]  [dim](" + console::escape(key) + ")[/dim]");

    // Each piece is escaped as it is added and may carry mark-up of its own, so the joined line
    // must not be escaped again. A category, a tag and an agent give `project  #auth
    // [dim]agent[/dim]`.
    std::vector<std::string> bits;
    if (const Json category = json::member_or(metadata, "category", nullptr, json::Falsy::Missing);
        !category.is_null())
        bits.push_back(shown(category));
    if (const Json tags = json::member_or(metadata, "tags", nullptr, json::Falsy::Missing);
        tags.is_array()) {
        for (const Json& tag : tags)
            bits.push_back("#" + shown(tag));
    }
    if (const Json agent = json::member_or(metadata, "source_agent", nullptr, json::Falsy::Missing);
        !agent.is_null())
        bits.push_back("[dim]" + shown(agent) + "[/dim]");
    if (!bits.empty())
        out.println("  " + text::join(bits, "  "));
    if (const Json description =
            json::member_or(metadata, "description", nullptr, json::Falsy::Missing);
        !description.is_null())
        out.println("  [dim]" + shown(description) + "[/dim]");
    out.println();
    const Json content = memory.is_object() ? memory.value("content", Json()) : Json();
    // Text such as `items[0]` in the body must come out unchanged, hence the plain print. Missing
    // or null content prints as an empty line.
    out.println_plain(content.is_null() ? std::string() : json::text_form(content));
}

void print_listing(const Json& memories, const Json& facets, const std::optional<std::string>& key,
                   std::string_view default_scope) {
    // One match is not enough for the full view: a search that happens to find a single memory,
    // with no key given, still prints as an index.
    if (key && !key->empty() && memories.size() == 1) {
        const Json& memory = memories[0];
        print_full(memory, scope_label(memory, default_scope));
        return;
    }
    if (memories.empty()) {
        diag("No memories found for the current filters.");
    } else {
        std::size_t shown_count = 0;
        for (const Json& memory : memories) {
            // The count is compared before it is raised. With 51 memories, 50 lines are printed
            // and the loop stops on the 51st pass.
            if (shown_count++ == BROWSE_CAP)
                break;
            print_index_line(memory, default_scope);
        }
        // Exactly 50 memories give no note, 51 give "showing 50 of 51". It goes to standard error,
        // so the listing itself holds only index lines and filters.
        if (memories.size() > BROWSE_CAP)
            diag("showing " + std::to_string(BROWSE_CAP) + " of " +
                 std::to_string(memories.size()) + " — narrow with a key, -q, or --category");
    }
    // Printed after an empty result too, where the values on offer help to correct the filter.
    print_filter_block(facets);
}

} // namespace detail
} // namespace korvid::memory
