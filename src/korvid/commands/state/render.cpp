// The impact report: the elements a change touches, the rules that apply to it, the files
// no element claims.

#include "korvid/commands/state/state.hpp"

#include "korvid/display/output.hpp"
#include "korvid/support/console/console.hpp"
#include "korvid/support/text/text.hpp"

namespace korvid::state {

namespace {

// The status letter of a file, coloured, when the report has statuses.
std::string status_tag(const worktree_files::StatusMap* statuses, const std::string& file) {
    // Without statuses there is no column at all. With them, a file that has none gets two blanks,
    // the width of a letter and its space, so that the names stay aligned.
    if (statuses == nullptr)
        return {};
    const std::string* status = statuses->find(file);
    if (status == nullptr)
        return "  ";
    // Added is green, deleted is red, and any other status, such as `M`, is yellow.
    const char* colour = *status == "A" ? "green" : *status == "D" ? "red" : "yellow";
    return "[" + std::string(colour) + "]" + console::escape(*status) + "[/" + colour + "] ";
}

// Only adds an "s", so it suits words with a regular plural: 0 gives "0 files", 1 gives "1 file".
std::string plural(std::size_t n, std::string_view word) {
    return std::to_string(n) + " " + std::string(word) + (n == 1 ? "" : "s");
}

} // namespace

// Builds the whole report as a list of markup lines and prints it in one call at the end. Names,
// paths, labels and facts go through `console::escape`, since a bracket in a file name would
// otherwise be read as markup.
void render_impact(console::Console& out, const state_index::Touched& touched,
                   const ord_map::OrderedMap<state_index::RuleEntry>& triggered_rules,
                   const std::set<std::string>& unmapped, const Json* state_data, bool has_rules,
                   const ImpactReport& report) {
    std::vector<std::string> lines{"[bold]" + console::escape(report.header) + "[/bold]", ""};
    // A set, because the footer counts distinct files: one file under two elements gives "1 file ·
    // 2 elements".
    std::set<std::string> files(unmapped.begin(), unmapped.end());

    if (!touched.empty()) {
        std::vector<std::string> dot_paths;
        for (const auto& [dot_path, paths] : touched) {
            dot_paths.push_back(dot_path);
            files.insert(paths.begin(), paths.end());
        }
        lines.push_back("[bold]Elements touched[/bold] [dim](" + std::to_string(touched.size()) +
                        ")[/dim]");
        // The tree supplies the drawing order and the depth of each element. Its paths are looked
        // up in `touched` below and the result is used without a test, so the tree must hold no
        // path that is missing from `dot_paths`.
        for (const auto& [dot_path, depth] :
             state_index::build_element_tree(dot_paths, state_data)) {
            // Depth 0 is indented by 2 spaces and depth 2 by 6. Files and facts sit 4 further in.
            const std::string indent(2 + 2 * static_cast<std::size_t>(depth), ' ');
            lines.push_back(
                indent + "[cyan]" + std::string(output::SPARK) + "[/cyan] [bold]" +
                console::escape(state_index::get_element_display_name(dot_path, state_data)) +
                "[/bold] [dim](" + console::escape(dot_path) + ")[/dim]");
            for (const auto& file : *touched.find(dot_path))
                lines.push_back(indent + "    " + status_tag(report.file_statuses, file) +
                                console::escape(file));
            // Facts need both the verbose flag and a fact table. The files of the element are
            // already listed at this point, so skipping ahead loses nothing else.
            if (!report.verbose || !report.relevant_facts)
                continue;
            // An element with no entry in the fact table simply shows none.
            if (const auto* facts = report.relevant_facts->find(dot_path))
                for (const auto& fact : *facts)
                    lines.push_back(indent + "    [dim]· " + console::escape(fact) + "[/dim]");
        }
        lines.emplace_back();
    }

    // This section is never left out: without rules it says whether none applied or whether there
    // was no rules cache to consult, which `has_rules` decides.
    if (!triggered_rules.empty()) {
        lines.push_back("[bold]Rules that apply[/bold] [dim](" +
                        std::to_string(triggered_rules.size()) + ")[/dim]");
        for (const auto& [slug, rule] : triggered_rules)
            lines.push_back("  [yellow]" + console::escape(text::upper(rule.type)) +
                            "[/yellow] [bold]" + console::escape(slug) + "[/bold] — " +
                            console::escape(rule.label));
    } else {
        lines.push_back(has_rules ? "[dim]No project rule applies to these files.[/dim]"
                                  : "[dim]No rules cache (korvidrules.yaml): run korvid sync to "
                                    "load the project's rules.[/dim]");
    }
    lines.emplace_back();

    if (!unmapped.empty()) {
        lines.push_back("[bold]Not in the map[/bold] [dim](" + std::to_string(unmapped.size()) +
                        ")[/dim]");
        for (const auto& file : unmapped)
            lines.push_back("  " + status_tag(report.file_statuses, file) + "[dim]" +
                            console::escape(file) + "[/dim]");
        lines.emplace_back();
    }

    // `files` now holds the unmapped files and those of the touched elements, so the total can be
    // smaller than the sum of the lists above.
    std::string footer = plural(files.size(), "file") + " · " + plural(touched.size(), "element") +
                         " · " + plural(triggered_rules.size(), "rule");
    if (report.footer_suffix)
        footer += " · " + console::escape(*report.footer_suffix);
    lines.push_back("[dim]" + footer + "[/dim]");
    // The hint needs something to name: a change with only unmapped files does not show it, even
    // when it was asked for.
    if (report.attest_hint && (!touched.empty() || !triggered_rules.empty()))
        lines.push_back("[dim]Name these elements and rules when you attest the commit "
                        "(korvid attest --arch-changes, --rules).[/dim]");
    out.println(text::join(lines, "\n"));
}

} // namespace korvid::state
