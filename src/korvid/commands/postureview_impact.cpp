// `state impact`: the checks of its options and the live mode. The plan, working-tree,
// staged and JSON modes are not built yet.

#include "korvid/commands/postureview.hpp"

#include "korvid/platform/paths.hpp"
#include "korvid/platform/repo.hpp"
#include "korvid/support/errors.hpp"

namespace korvid::postureview {

// Refuses option combinations that do not fit together, then hands the loaded map to the live
// watcher, the one mode that runs. The checks go in order and the first to fail picks the message,
// so --staged conflicts are reported before the repository is looked up. The watcher is reached
// only with `live` set, `as_json` unset and no plan path.
void impact(const ImpactOptions& options) {
    if (options.brief && options.verbose)
        throw UsageError("Cannot use --brief with --verbose.");
    if (options.staged && (options.plan_file || options.plan || options.live))
        throw UsageError("Cannot combine --staged with --file, --plan, or --live.");
    const stdfs::path repo_root = repo::get_repo_root();
    if (options.as_json && (options.plan_file || options.plan || options.live))
        throw UsageError(
            "--json emits working-tree impact; not combinable with --file/--plan/--live.");
    std::optional<std::string> plan_path = options.plan_file;
    if (options.plan) {
        if (options.plan_file)
            throw UsageError("Cannot use --plan with --file.");
        plan_path = detail::resolve_latest_plan(repo_root);
    }
    if (!options.live || options.as_json)
        throw CommandError("korvid state impact is only available with --live yet.");
    const LoadedMap loaded = load_map_or_exit(paths::platform_dir(repo_root));
    if (plan_path)
        throw UsageError("Cannot use --live with --file.");
    // The state is passed as a pointer into `loaded`, null when the map has none, so `loaded` must
    // outlive this call.
    detail::run_live_watcher(repo_root, loaded.file_to_elements, loaded.file_to_rules,
                             loaded.state_data ? &*loaded.state_data : nullptr, loaded.has_rules,
                             options.seed_diff, options.debounce, options.verbose);
}

} // namespace korvid::postureview
