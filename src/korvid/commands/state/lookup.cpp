// `state lookup` and `state context`: the elements of one file, with their evidence details
// or with their facts and the file's rules.

#include "korvid/commands/state/state.hpp"

#include "korvid/display/output.hpp"
#include "korvid/platform/paths.hpp"
#include "korvid/platform/repo/repo.hpp"
#include "korvid/platform/warnings.hpp"
#include "korvid/support/console/console.hpp"
#include "korvid/support/text/text.hpp"

#include <algorithm>

namespace korvid::state {

namespace {

// The element line shared by both commands: the star, the display name and the dot path.
std::string element_line(const std::string& dot_path, const Json* state_data) {
    // Name and dot path are escaped because the line is printed as markup, where a square bracket
    // in either could be taken for a style tag.
    return "[cyan]" + std::string(output::SPARK) + "[/cyan] [bold]" +
           console::escape(state_index::get_element_display_name(dot_path, state_data)) +
           "[/bold] [dim](" + console::escape(dot_path) + ")[/dim]";
}

// Owns everything a command needs about one file. state_of points into loaded, so a Found has to
// outlive the pointers taken from it; cache_dir is kept so that lookup can read the map document
// again.
struct Found {
    stdfs::path cache_dir;
    LoadedMap loaded;
    std::string path; // the normalised file path
    std::vector<std::string> elements;
};

// Shared first half of both commands. A missing or corrupt map ends the command here, so callers
// only have to handle a file without elements.
Found find(std::string_view filepath, MapParts parts) {
    const stdfs::path root = repo::get_repo_root();
    Found found;
    found.cache_dir = paths::platform_dir(root);
    found.loaded = load_map_or_exit(found.cache_dir, parts);
    // The path is brought to its form relative to the root before the lookup, since the later
    // comparisons with evidence entries are exact.
    found.path = worktree_files::normalize_filepath(filepath, root);
    found.elements = state_index::lookup_elements(found.path, found.loaded.file_to_elements);
    // Sorting makes the output order independent of the order in which the index lists the
    // elements.
    std::sort(found.elements.begin(), found.elements.end());
    return found;
}

// Null when the state cache could not be loaded, and also after a MapOnly load, which never fills
// state_data.
const Json* state_of(const Found& found) {
    return found.loaded.state_data ? &*found.loaded.state_data : nullptr;
}

// The evidence entries of the element that name exactly this file: their methods and role.
void detail_lines(console::Console& out, const Json& map_data, const std::string& dot_path,
                  const std::string& path) {
    // An element whose evidence is absent or not a list gets no detail lines; its heading line has
    // already been printed by the caller.
    const auto evidence = map_data.find(dot_path);
    if (evidence == map_data.end() || !evidence->is_array())
        return;
    for (const auto& item : *evidence) {
        if (!item.is_object())
            continue;
        const auto file = item.find("file");
        // Entries of an unexpected shape are skipped rather than reported. The loop does not stop
        // at a match, so a file named by two entries prints the details of both.
        if (file == item.end() || !file->is_string() || *file != path)
            continue;
        if (const auto methods = item.find("methods");
            methods != item.end() && !json::is_falsy(*methods)) {
            // A list is joined and a single value stands as a list of one: load and save give
            // "methods: load, save", while a bare load gives "methods: load".
            std::vector<std::string> names;
            if (methods->is_array())
                for (const auto& name : *methods)
                    names.push_back(json::text_form(name));
            else
                names.push_back(json::text_form(*methods));
            out.println("  methods: " + console::escape(text::join(names, ", ")));
        }
        if (const auto role = item.find("role"); role != item.end() && !json::is_falsy(*role))
            out.println("  role: " + console::escape(json::text_form(*role)));
    }
}

} // namespace

// An untracked file is an answer, not an error, so the function returns normally. Any fmt other
// than "brief" gives the detailed form.
void lookup(std::string_view filepath, std::string_view fmt) {
    // The map alone: names come from dot paths, and rules are no part of the answer.
    const Found found = find(filepath, MapParts::MapOnly);
    // Plain lines for scripts and hooks; the console still drops control characters.
    auto out = output::make_console();
    if (found.elements.empty()) {
        out.println_plain(found.path + ": not tracked in map");
        return;
    }
    // Returns before the map document is read a second time, which only the detailed form needs.
    if (fmt == "brief") {
        for (const auto& dot_path : found.elements)
            out.println_plain(dot_path);
        return;
    }
    // The map-only load keeps just the index from files to elements, so the evidence has to come
    // from the document itself. If this second read fails, the empty object stands in and the
    // elements are still listed, without details.
    const Json map_data =
        state_index::load_yaml_safe(warnings::cache_file(found.cache_dir, "korvidmap.yaml"))
            .value_or(Json::object());
    for (const auto& dot_path : found.elements) {
        out.println(element_line(dot_path, state_of(found)));
        detail_lines(out, map_data, dot_path, found.path);
    }
}

// The OneFile load brings the state and the raw rules but skips the index of rules for every file,
// since only one file is asked about.
void context(std::string_view filepath) {
    const Found found = find(filepath, MapParts::OneFile);
    auto out = output::make_console();
    if (found.elements.empty()) {
        out.println("[dim]" + console::escape(found.path) + ": not tracked in map[/dim]");
        return;
    }
    out.println("[bold]" + console::escape(found.path) + "[/bold]");
    out.println();
    out.println("[bold]Elements:[/bold]");
    const Json* state = state_of(found);
    for (const auto& dot_path : found.elements) {
        out.println("  " + element_line(dot_path, state));
        // Without state the element line still stands; only its facts are left out.
        if (state == nullptr || state->empty())
            continue;
        const Json* entry = state_index::resolve_dot_path(*state, dot_path);
        if (entry == nullptr || !entry->is_object())
            continue;
        const auto facts = entry->find("facts");
        if (facts == entry->end())
            continue;
        // Facts may be a list, printed one per line, or a mapping, printed as key and value: an
        // owner key with the value core gives "owner: core". Other shapes print nothing.
        if (facts->is_array())
            for (const auto& fact : *facts)
                out.println("    [dim]" + console::escape(json::text_form(fact)) + "[/dim]");
        else if (facts->is_object())
            for (const auto& [key, value] : facts->items())
                out.println("    [dim]" + console::escape(key) + ": " +
                            console::escape(json::text_form(value)) + "[/dim]");
    }
    // Only the rules of this very path: rules reach the paths the map names.
    std::vector<state_index::RuleEntry> rules;
    // Without a rules cache the list stays empty and the Rules heading is not printed.
    if (found.loaded.rules_data)
        rules = state_index::rules_for_file(*found.loaded.rules_data, found.loaded.file_to_elements,
                                            found.path);
    if (rules.empty())
        return;
    // Ordered by slug, and stable so that rules sharing a slug keep the order in which
    // rules_for_file returned them.
    std::stable_sort(rules.begin(), rules.end(),
                     [](const auto& a, const auto& b) { return a.slug < b.slug; });
    out.println();
    out.println("[bold]Rules:[/bold]");
    for (const auto& rule : rules)
        out.println("  [yellow]" + console::escape(text::upper(rule.type)) + ":[/yellow] " +
                    console::escape(rule.label));
}

} // namespace korvid::state
