// `state impact`: the checks of its options in their order, and its five modes: the working
// tree, the staged changes, a plan, the live view, and the working tree's impact as the
// cockpit's contract line.

#include "korvid/cmdsupport/cockpit/cockpit.hpp"
#include "korvid/commands/state/state.hpp"
#include "korvid/display/output.hpp"
#include "korvid/platform/paths.hpp"
#include "korvid/platform/repo/repo.hpp"
#include "korvid/services/context_cache/context_cache.hpp"
#include "korvid/support/errors.hpp"
#include "korvid/support/fail_soft.hpp"
#include "korvid/support/fs/fs.hpp"
#include "korvid/support/log.hpp"
#include "korvid/support/text/text.hpp"

namespace korvid::state {

namespace {

// The working tree's (or the staged changes') impact as one contract line. A missing code
// map shows as has_map false; it never ends the command.
void emit_impact_json(const stdfs::path& repo_root, bool staged) {
    std::vector<std::string> changed_files;
    if (staged)
        for (const auto& [path, status] : worktree_files::get_staged_files_with_status(repo_root))
            changed_files.push_back(path);
    else
        changed_files = worktree_files::get_uncommitted_files(repo_root);
    // The impact is held as plain JSON first so that has_map can be corrected below, before the
    // result is wrapped and emitted.
    Json raw = state_index::to_json(state_index::impact_for_files(repo_root, changed_files));
    // With nothing changed the cache was not read: whether there is a map is looked up here.
    if (changed_files.empty() && !raw.at("has_map").get<bool>()) {
        try {
            const auto code_map = context_cache::load_map_and_rules(repo_root).code_map;
            // A map that loads but has no entries counts as no map.
            raw["has_map"] = code_map.has_value() && !code_map->empty();
        } catch (const std::exception&) {
            fail_soft::fell_back(logger(), "emit_impact_json fell back");
            raw["has_map"] = false;
        }
    }
    cockpit::emit(cockpit::ImpactData(raw));
}

// The plan's text. A directory, a file that cannot be read or one that is not UTF-8 ends the
// command with one error line.
std::string read_plan(const stdfs::path& path) {
    // With an error code the directory test does not throw: a path that cannot be examined yields
    // false and falls through to the read below, which reports it.
    std::error_code ec;
    const std::string shown = console::escape(path.string());
    if (stdfs::is_directory(path, ec)) {
        output::error("Plan file is a directory: " + shown);
        throw Exit{1};
    }
    // Reading comes after the directory test so that a directory gets its own message rather than
    // the general one about reading.
    auto bytes = fs::read_file(path);
    if (!bytes) {
        output::error("Cannot read plan file: " + shown);
        throw Exit{1};
    }
    if (!text::is_valid_utf8(*bytes)) {
        output::error("Plan file is not UTF-8 text: " + shown);
        throw Exit{1};
    }
    // The explicit move is needed because the text sits inside a wrapper, and returning a
    // dereferenced local would copy it.
    return std::move(*bytes);
}

// The changed paths against both indexes, with suggested elements merged into the touched
// ones: a file that inherits an element is listed under it like a mapped one.
state_index::PlanImpact analyze(const std::vector<std::string>& paths, const LoadedMap& loaded) {
    // This first pass uses the indexes as they are and is the only source of triggered_rules; the
    // elements merged in below add no rules of their own.
    state_index::PlanImpact impact =
        state_index::analyze_plan_impact(paths, loaded.file_to_elements, loaded.file_to_rules);
    auto suggestions =
        state_index::suggest_elements_for_unmapped(impact.unmapped, loaded.file_to_elements);
    for (const auto& [dot_path, files] : suggestions.suggested) {
        // Indexing creates the entry when no mapped file touched the element. If a.cpp is mapped
        // to an element and b.cpp is only suggested for it, the element ends up listing both.
        auto& into = impact.touched[dot_path];
        into.insert(files.begin(), files.end());
    }
    // Only what the suggestion pass left over stays unmapped, so callers can read an empty touched
    // list as no match of either kind.
    impact.unmapped = std::move(suggestions.remaining);
    return impact;
}

// Gives the element keys alone, the form in which both report modes pass the touched elements to
// the fact filter.
std::vector<std::string> dot_paths_of(const state_index::Touched& touched) {
    std::vector<std::string> dot_paths;
    for (const auto& [dot_path, files] : touched)
        dot_paths.push_back(dot_path);
    return dot_paths;
}

// Borrows the state held inside loaded, or gives null when no state was loaded. The pointer is
// good only while loaded lives, so callers keep loaded in scope through rendering or watching.
const Json* state_of(const LoadedMap& loaded) {
    return loaded.state_data ? &*loaded.state_data : nullptr;
}

// Ends in one of three ways: no paths in the text, paths that match nothing in the map, or the
// full report. The first two return normally, without an error exit.
void plan_impact(const stdfs::path& plan_path, const LoadedMap& loaded, bool brief) {
    const std::string plan_name = plan_path.filename().string();
    const std::string content = read_plan(plan_path);
    const std::vector<std::string> file_paths = state_index::extract_file_paths_from_plan(content);
    auto out = output::make_console();
    const std::string plan_line = "  [dim]plan: " + console::escape(plan_name) + "[/dim]";
    if (file_paths.empty()) {
        output::command_header("state impact", out);
        out.println(plan_line);
        out.println();
        out.println("  [dim]No file paths found in plan.[/dim]");
        return;
    }
    const state_index::PlanImpact impact = analyze(file_paths, loaded);
    // Tested after suggestions are merged, so an inherited match is enough to go on. With three
    // paths and no match, touched is empty and unmapped holds three, which prints the notice; if
    // one of them matches, the report is drawn and the other two are passed on as unmapped.
    if (impact.touched.empty() && !impact.unmapped.empty()) {
        out.println();
        output::command_header("state impact", out);
        out.println(plan_line);
        out.println();
        out.println("  [yellow]⚠[/yellow] No extracted paths match this project's map");
        out.println("  [dim]This plan may be for a different project.[/dim]");
        out.println();
        return;
    }
    ImpactReport report;
    report.header = "korvid state impact";
    report.footer_suffix = "plan: " + plan_name;
    report.verbose = !brief;
    // Facts are picked by the words of the whole plan, not only by its paths, and only among the
    // touched elements. Brief output skips the work.
    if (!brief)
        report.relevant_facts = state_index::filter_facts_by_tokens(
            state_index::tokenize(content), dot_paths_of(impact.touched), state_of(loaded));
    render_impact(out, impact.touched, impact.triggered_rules, impact.unmapped, state_of(loaded),
                  loaded.has_rules, report);
}

void worktree_impact(const stdfs::path& repo_root, const LoadedMap& loaded, bool staged,
                     bool brief) {
    // The report below keeps the address of this map, so it has to stay alive until render_impact
    // returns.
    const worktree_files::StatusMap file_statuses =
        staged ? worktree_files::get_staged_files_with_status(repo_root)
               : worktree_files::get_uncommitted_files_with_status(repo_root);
    std::vector<std::string> changed_files;
    for (const auto& [path, status] : file_statuses)
        changed_files.push_back(path);
    auto out = output::make_console();
    // Checked before the analysis so that a clean tree gets a plain message instead of an empty
    // report.
    if (changed_files.empty()) {
        output::command_header("state impact", out);
        out.println(staged ? "  [dim]No staged changes.[/dim]"
                           : "  [dim]No uncommitted changes.[/dim]");
        return;
    }
    const state_index::PlanImpact impact = analyze(changed_files, loaded);
    ImpactReport report;
    report.header = staged ? "korvid state impact — touchpoints of staged changes"
                           : "korvid state impact — touchpoints of uncommitted changes";
    report.verbose = !brief;
    report.file_statuses = &file_statuses;
    report.attest_hint = true;
    if (!brief) {
        // The diff text is fetched only when facts will be shown. A missing or empty diff just
        // leaves the facts out; the report is still drawn from the file list.
        const auto diff_text = staged ? worktree_files::get_staged_diff(repo_root)
                                      : worktree_files::get_uncommitted_diff(repo_root);
        if (diff_text && !diff_text->empty())
            report.relevant_facts = state_index::filter_facts_by_tokens(
                state_index::tokenize(*diff_text), dot_paths_of(impact.touched), state_of(loaded));
    }
    render_impact(out, impact.touched, impact.triggered_rules, impact.unmapped, state_of(loaded),
                  loaded.has_rules, report);
}

} // namespace

// Conflicts that need nothing but the options are refused first, before the repository is looked
// up. Two checks come later: --plan with --file once the root is known, and --live with a plan
// once the map is loaded, so a missing map is reported ahead of that last conflict.
void impact(const ImpactOptions& options) {
    if (options.brief && options.verbose)
        throw UsageError("Cannot use --brief with --verbose.");
    if (options.staged && (options.plan_file || options.plan || options.live))
        throw UsageError("Cannot combine --staged with --file, --plan, or --live.");
    const stdfs::path repo_root = repo::get_repo_root();
    // This branch must return before load_map_or_exit, which would end the command on a missing
    // map instead of letting the line report has_map as false.
    if (options.as_json) {
        if (options.plan_file || options.plan || options.live)
            throw UsageError(
                "--json emits working-tree impact; not combinable with --file/--plan/--live.");
        emit_impact_json(repo_root, options.staged);
        return;
    }
    // Both --file and --plan end up in this one value, so the code below treats them alike and its
    // --live check covers either.
    std::optional<std::string> plan_path = options.plan_file;
    if (options.plan) {
        if (options.plan_file)
            throw UsageError("Cannot use --plan with --file.");
        plan_path = detail::resolve_latest_plan(repo_root);
    }
    // One load serves the plan, live and working-tree modes, and ends the command when the map is
    // missing or cannot be parsed.
    const LoadedMap loaded = load_map_or_exit(paths::platform_dir(repo_root));
    if (plan_path) {
        if (options.live)
            throw UsageError("Cannot use --live with --file.");
        plan_impact(*plan_path, loaded, options.brief);
        return;
    }
    if (options.live) {
        // The watcher borrows the indexes and the state for as long as it runs, so loaded must
        // outlive this call. This is the only mode that receives verbose; the plan and
        // working-tree reports take their detail from brief alone.
        detail::run_live_watcher(repo_root, loaded.file_to_elements, loaded.file_to_rules,
                                 state_of(loaded), loaded.has_rules, options.seed_diff,
                                 options.debounce, options.verbose);
        return;
    }
    worktree_impact(repo_root, loaded, options.staged, options.brief);
}

} // namespace korvid::state
