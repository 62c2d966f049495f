// The entry, category and system-context views of `state show`, and the evidence lines of
// an entry.

#include "korvid/commands/state/state.hpp"

#include "korvid/cmdsupport/state_text.hpp"
#include "korvid/display/output.hpp"
#include "korvid/platform/warnings.hpp"
#include "korvid/support/console/console.hpp"
#include "korvid/support/errors.hpp"
#include "korvid/support/fs/fs.hpp"
#include "korvid/support/text/text.hpp"

#include <algorithm>
#include <system_error>

namespace korvid::state::detail {

// Renders the terminal views of one state entry, one category and the system context. The entry
// and category views get the parsed state from their caller and load the evidence map from the
// cache directory only when verbose is set, while the system view reads its markdown straight from
// the cache. A name that does not resolve prints an error with a hint and ends the command through
// Exit{1}; an absent system context is an ordinary result and returns.
void show_entry(const Json& data, std::string_view entry_path, bool verbose,
                const stdfs::path& cache_dir) {
    const Json* node = state_index::resolve_dot_path(data, entry_path);
    if (node == nullptr) {
        output::error("Entry not found: " + console::escape(entry_path));
        output::info("Use [bold]korvid state show[/bold] to see available top-level keys.");
        throw Exit{1};
    }
    std::vector<std::string> lines{"[bold]" + console::escape(entry_path) + "[/bold]", ""};
    if (node->is_object())
        state_text::render_dict(lines, *node, 2);
    else if (node->is_array())
        for (const auto& item : *node)
            lines.push_back("  • " + console::escape(json::text_form(item)));
    else
        lines.push_back("  " + console::escape(json::text_form(*node)));
    // A missing or empty map adds no evidence section at all; a map that has entries but none for
    // this one still adds the "No file evidence" line.
    if (verbose)
        if (const auto map_data = load_map_data(cache_dir); map_data && !map_data->empty())
            append_map_evidence(lines, *map_data, entry_path);
    output::section_display("Entry: " + console::escape(entry_path), text::join(lines, "\n"),
                            "green", false, true);
}

void show_category(const Json& data, std::string_view category, bool verbose,
                   const std::optional<stdfs::path>& cache_dir) {
    // A category that is present but null counts as unknown, and so does every name when the
    // document is not an object; the list of available categories is then empty.
    const auto found = data.is_object() ? data.find(category) : data.end();
    if (!data.is_object() || found == data.end() || found->is_null()) {
        std::vector<std::string> keys;
        if (data.is_object())
            for (const auto& [key, value] : data.items())
                if (key != "metadata")
                    keys.push_back(key);
        output::error("Unknown category: " + console::escape(category));
        output::info("Available categories: " + console::escape(text::join(keys, ", ")));
        throw Exit{1};
    }
    const std::optional<Json> map_data = verbose ? load_map_data(cache_dir) : std::nullopt;
    Json wrapped = Json::object();
    // The formatter gets a small document holding the metadata and the one category. When the
    // category is the metadata itself, the assignment below fills that key.
    if (category != "metadata") {
        const auto metadata = data.find("metadata");
        wrapped["metadata"] = metadata != data.end() ? *metadata : Json::object();
    }
    wrapped[std::string(category)] = *found;
    output::section_display("State: " + console::escape(category),
                            state_text::format_declarative_state(wrapped, map_data, !verbose),
                            "green", false, true);
}

void show_system_context(const stdfs::path& cache_dir) {
    const stdfs::path context_file = warnings::cache_file(cache_dir, "system-context.md");
    std::error_code ec;
    // symlink_status does not follow links, so only a real directory in the file's place is a read
    // failure here; anything else goes on to the presence test.
    if (context_file.empty() &&
        stdfs::is_directory(stdfs::symlink_status(cache_dir / "system-context.md", ec))) {
        output::error("Failed to read system context cache.");
        throw Exit{1};
    }
    if (!fs::present(context_file)) {
        output::info("No system context cached. This project may not be part of a system.");
        output::info("Run [bold]korvid sync[/bold] to fetch system context.");
        return;
    }
    const auto context = fs::read_text(context_file, fs::InvalidUtf8::Replace);
    if (!context) {
        output::error("Failed to read system context cache.");
        throw Exit{1};
    }
    if (text::strip(*context).empty()) {
        output::info("System context cache is empty. Run [bold]korvid sync[/bold] to refresh.");
        return;
    }
    std::string content = *context;
    // The mappings are optional: a missing, unreadable or blank file leaves the context as it was
    // read.
    if (const stdfs::path mappings_file = warnings::cache_file(cache_dir, "system-mappings.yaml");
        fs::present(mappings_file))
        if (const auto mappings = fs::read_text(mappings_file, fs::InvalidUtf8::Replace)) {
            const std::string_view trimmed = text::strip(*mappings);
            if (!trimmed.empty())
                content = std::string(text::rstrip(*context)) +
                          "\n\n## Cross-Project Mappings\n\n```yaml\n" + std::string(trimmed) +
                          "\n```\n";
        }
    output::markdown(content);
}

// Takes the first line that starts with the prefix, so "# System: Billing " gives "Billing". A
// heading with nothing after the prefix gives an empty string, not an absent name.
std::optional<std::string> extract_system_name(const stdfs::path& cache_dir) {
    const stdfs::path context_file = warnings::cache_file(cache_dir, "system-context.md");
    if (!fs::present(context_file))
        return std::nullopt;
    const auto context = fs::read_text(context_file, fs::InvalidUtf8::Replace);
    if (!context)
        return std::nullopt;
    constexpr std::string_view PREFIX = "# System: ";
    for (const auto line : text::splitlines(*context))
        if (line.starts_with(PREFIX))
            return std::string(text::strip(line.substr(PREFIX.size())));
    return std::nullopt;
}

void append_map_evidence(std::vector<std::string>& lines, const Json& map_data,
                         std::string_view entry_path) {
    // The trailing dot keeps the match on whole path segments: for "a.b", the key "a.b.c" is
    // nested but "a.bc" is not.
    const std::string nested = std::string(entry_path) + ".";
    // Holds views and pointers into map_data, not copies, so it must not outlive the map.
    std::vector<std::pair<std::string_view, const Json*>> matching;
    if (map_data.is_object())
        for (const auto& [key, value] : map_data.items())
            if (key != "metadata" && (key == entry_path || key.starts_with(nested)))
                matching.emplace_back(key, &value);
    lines.emplace_back();
    if (matching.empty()) {
        lines.emplace_back("[dim]No file evidence in map for this entry.[/dim]");
        return;
    }
    lines.emplace_back("[bold]evidence[/bold]");
    // The entry's own key is a prefix of the nested ones and so sorts first, which puts its files
    // directly under the evidence heading without a subheading.
    std::sort(matching.begin(), matching.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [key, value] : matching) {
        if (key != entry_path)
            lines.push_back("  [bold]" + console::escape(key) + "[/bold]");
        // A key whose value is not a list adds no file lines, though a nested one has its
        // subheading by then.
        if (value->is_array())
            for (const auto& item : *value)
                lines.push_back("    " + state_text::format_file_entry(item));
    }
}

} // namespace korvid::state::detail
