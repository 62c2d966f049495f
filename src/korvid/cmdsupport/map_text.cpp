/*
 * Turns a code map into mark-up lines, one block per dot path; null, an empty object and an object
 * holding only metadata give the same fixed sentence, while another non-object value is shown as
 * escaped text.
 */
#include "korvid/cmdsupport/map_text.hpp"

#include "korvid/cmdsupport/state_text.hpp"
#include "korvid/support/console/console.hpp"
#include "korvid/support/text/text.hpp"

#include <vector>

namespace korvid::map_text {

using json::Json;

std::string format_declarative_map(const Json& map) {
    if (!map.is_object())
        return map.is_null() ? "No code map entries." : console::escape(json::text_form(map));
    std::vector<std::string> lines;
    for (const auto& [dot_path, entries] : map.items()) {
        if (dot_path == "metadata")
            continue;
        // The blank line goes before each block but the first, so a skipped metadata entry leaves
        // no stray gap.
        if (!lines.empty())
            lines.emplace_back();
        // A lone value counts as one entry, and an empty array still gets its header, with (0) and
        // no lines below.
        const std::size_t count = entries.is_array() ? entries.size() : 1;
        lines.push_back("[bold]" + console::escape(dot_path) + "[/bold] [dim](" +
                        std::to_string(count) + ")[/dim]");
        if (!entries.is_array()) {
            lines.push_back("  " + state_text::format_file_entry(entries));
            continue;
        }
        for (const Json& entry : entries)
            lines.push_back("  " + state_text::format_file_entry(entry));
    }
    return lines.empty() ? "No code map entries." : text::join(lines, "\n");
}

} // namespace korvid::map_text
