// `korvid sync`: the command, the choice of its mode and the full sync road.

#include "korvid/commands/sync/sync.hpp"

#include "korvid/cmdsupport/workspace_list.hpp"
#include "korvid/display/output.hpp"
#include "korvid/instructions/briefing/briefing.hpp"
#include "korvid/platform/api_context/api_context.hpp"
#include "korvid/platform/hook_installer.hpp"
#include "korvid/platform/local_config.hpp"
#include "korvid/platform/paths.hpp"
#include "korvid/platform/repo/repo.hpp"
#include "korvid/platform/warnings.hpp"
#include "korvid/services/agent_hooks.hpp"
#include "korvid/services/commit_record/commit_record.hpp"
#include "korvid/services/project_sync/refresh.hpp"
#include "korvid/services/project_sync/resolve.hpp"
#include "korvid/services/session_context.hpp"
#include "korvid/support/errors.hpp"
#include "korvid/support/fail_soft.hpp"
#include "korvid/support/json/member.hpp"
#include "korvid/support/log.hpp"

#include <CLI/CLI.hpp>
#include <array>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace korvid::sync {

const log::Logger& logger() {
    return log::get("korvid_gatekit.commands.sync");
}

namespace {

using commit_record::AttestationResult;
using console::escape;
using project_sync::ProjectResolution;

// The configuration keys of an older layout that pointed at local docs; only their presence
// is reported now.
constexpr std::array<const char*, 3> LEGACY_LOCAL_KEYS{"local_arch_path", "local_rules_path",
                                                       "local_docs_path"};

// How many characters of a commit sha the report shows.
constexpr std::size_t SHORT_SHA = 12;

std::string command_help() {
    return "Upload pending attestations to korvid cloud.\n"
           "\n"
           "Reads the local .korvid/.platform/log.jsonl file and uploads any entries that "
           "haven't been sent yet.\n"
           "\n"
           "\b\n"
           "Examples:\n"
           "    korvid sync                  # Upload pending attestations\n"
           "    korvid sync --session-start  # Print cached session context (offline, no "
           "network)\n"
           "    korvid sync --record-commit unattested  # Record a commit that carried no "
           "attestation (offline)\n"
           "    korvid sync --dir . --agent claude-code  # Seed a local workspace (no account)\n";
}

// ---- The hook modes: they never fail the hook that runs them and print nothing but the
// session start's one line.

void session_start(const stdfs::path& repo_root, const local_config::RepoConfig& config) {
    // Each piece of housekeeping has its own guard, so a failure in one still lets the next run
    // and leaves the summary line unaffected.
    fail_soft::fail_soft("legacy hook cleanup at session start",
                         [&] { (void)hook_installer::cleanup_tessel(repo_root); },
                         {.audible = false});
    fail_soft::fail_soft("retired agent rows at session start",
                         [&] { (void)agent_hooks::sweep_retired_rows(repo_root); },
                         {.audible = false});
    // Started before the summary is built, as a detached child that nobody waits for, so the walk
    // over commits does not hold up the session's line.
    fail_soft::fail_soft("commit catch-up at session start",
                         [&] { detail::spawn_catch_up(repo_root); }, {.audible = false});
    // Filled inside the try and printed after it, so a summary that throws halfway puts nothing on
    // standard output.
    std::string line;
    try {
        line = detail::session_summary_line(repo_root, config.project_id());
    } catch (const std::exception&) {
        fail_soft::fell_back(logger(), "session summary failed (non-fatal)");
        return;
    }
    // An empty summary prints nothing at all, not even a blank line.
    if (!line.empty())
        std::cout << line << '\n' << std::flush;
}

// The post-commit record. The commit is made whatever happens here; what the person must
// hear is only whether it was recorded, in one line: the warnings of the steps on the way
// (unless asked for by KORVID_LOG_LEVEL) would say the same thing several times.
void record(const stdfs::path& repo_root, std::string_view reason) {
    // A reason that maps to no event ends the call silently, before the log threshold is touched.
    // The option's own check admits only "unattested" and "skipped", but sync_body can also be
    // called without the parser.
    const std::optional<std::string_view> event = commit_record::record_reason_event(reason);
    if (!event)
        return;
    // A threshold below Warning means somebody asked for more detail, so it stays. Otherwise it
    // goes up to Error and is not put back: sync_body returns straight after this call.
    if (log::threshold() >= log::Level::Warning)
        log::set_threshold(log::Level::Error);
    // Stays empty when there is nothing to tell, which covers both a fresh record and a commit
    // that was recorded before.
    std::string failure;
    try {
        // An unwritten result counts as a failure unless its reason is REASON_ALREADY_RECORDED, so
        // running the hook twice on the same HEAD stays quiet the second time.
        const commit_record::CaptureResult result = commit_record::record_head(repo_root, *event);
        if (!result.written && result.reason != commit_record::REASON_ALREADY_RECORDED)
            failure = result.reason;
    } catch (const std::exception& e) {
        // The person's line gets only what error_class_name gives for the exception, not its
        // message.
        fail_soft::fell_back(logger(), "record_commit failed (non-fatal)");
        failure = error_class_name(e);
    }
    if (!failure.empty())
        std::cerr << detail::not_recorded_line(failure) << std::flush;
}

// Swallows every standard exception, since the work is an extra that must not end its caller with
// an error; the only trace is in the log.
void catch_up(const stdfs::path& repo_root) {
    try {
        (void)commit_record::catch_up_commits(repo_root);
    } catch (const std::exception&) {
        fail_soft::fell_back(logger(), "catch_up_commits failed (non-fatal)");
    }
}

// ---- The local road: no project configured.

void report_local_log(const stdfs::path& repo_root,
                      const std::optional<ProjectResolution>& resolution) {
    const commit_record::AttestationLog log =
        commit_record::read_attestation_log(paths::log_jsonl(repo_root));
    const std::size_t n = log.size();
    // One unattested entry changes the word for the whole count: three entries of which one is
    // unattested read "3 commit record(s)", and with none they read "3 attestation(s)".
    const std::string noun = log.unattested() == 0 ? "attestation" : "commit record";
    const std::string count = std::to_string(n) + " " + noun;
    // A declared project with entries waiting is reported on its own and ends the call, so the
    // reason a resolution failed is not added to it.
    const std::optional<std::string> declared = briefing::workspace_declared_project(repo_root);
    if (declared && n > 0) {
        output::warning(count + "(s) recorded locally and not uploaded — cannot reach project " +
                        escape(*declared) + " from this checkout.");
        output::console().println(
            "  [dim]They are kept in .korvid/.platform/log.jsonl. Run [bold]korvid auth "
            "login[/bold], then [bold]korvid sync[/bold] again to restore the link.[/dim]");
        return;
    }
    // A declared project that gets this far has an empty log, so nothing is waiting. There is also
    // nothing to say when no resolution was tried or when it succeeded.
    if (declared || !resolution || resolution->ok())
        return;
    // The message below adds its own full stop, so those at the end of the reason go first: "no
    // access.." is shown as "no access.".
    std::string reason = resolution->reason.value_or("");
    while (!reason.empty() && reason.back() == '.')
        reason.pop_back();
    // With an empty log this part drops out and the warning starts at "could not resolve a
    // project".
    const std::string lost =
        n > 0 ? count + "(s) recorded locally and not uploaded — " : std::string();
    output::warning(lost + "could not resolve a project: " + escape(reason) + ".");
    const std::string kept = n > 0 ? "They are kept in .korvid/.platform/log.jsonl. " : "";
    // The view borrows the text held by `resolution`, which outlives the call to remedy.
    const std::optional<std::string_view> code =
        resolution->code ? std::optional<std::string_view>(*resolution->code) : std::nullopt;
    output::console().println("  [dim]" + kept + escape(project_sync::remedy(code)) + "[/dim]");
}

// Inside a repository this first reports what is configured or waiting there, then seeds a folder
// with agent files. Outside one only the seeding is left, since there is no configuration or log
// to report on.
void local_road(const SyncOptions& options, const session_context::SessionContext& session,
                const local_config::RepoConfig& config,
                const std::optional<ProjectResolution>& resolution) {
    if (session.in_repo()) {
        // Any one of the old keys is enough, and several still give a single warning. A key that
        // is missing or holds a falsy value does not count.
        bool legacy = false;
        for (const char* key : LEGACY_LOCAL_KEYS)
            legacy = legacy || !json::is_falsy(json::member(config.mapping(), key));
        if (legacy) {
            output::warning("Local docs paths in .korvid config are no longer read.");
            output::console().println(
                "  [dim]Sign in ([bold]korvid auth login[/bold]) and sync again to get rules and "
                "architecture from korvid instead.[/dim]");
        }
        report_local_log(*session.repo_root(), resolution);
    }
    // Seeding writes files, and a run inside a git hook must leave the working tree alone, so it
    // ends after the reports.
    if (options.hook_mode)
        return;
    // An empty `--dir` is treated as if it was not given, because an empty path would name no
    // folder to seed.
    const stdfs::path target = options.target_dir && !options.target_dir->empty()
                                   ? stdfs::path(*options.target_dir)
                                   : detail::seed_target(session);
    detail::seed_local(target, options.agents_opt);
}

// ---- The connected road: a project is configured.

void report_attestation(const AttestationResult& attestation) {
    if (!attestation.found)
        return;
    // The error is tested first, so an attestation that matched a commit but could not be archived
    // is reported as a failure and not as a match.
    if (attestation.error) {
        output::warning("Could not archive attestation: " + escape(*attestation.error));
        output::console().println(
            "  [dim]File kept for retry — run [bold]korvid sync[/bold] again[/dim]");
    } else if (attestation.matched_commit) {
        // Starting at position 0, substr accepts a sha shorter than SHORT_SHA and returns it
        // whole.
        output::success("Matched to commit [bold]" +
                        escape(attestation.matched_commit->substr(0, SHORT_SHA)) + "[/bold]");
    } else if (attestation.kept) {
        output::warning("The pending attestation matches no recent commit — kept until its "
                        "change is committed");
    }
}

// Tells four outcomes apart, and the order of the tests matters: `already_synced` counts only for
// an upload that succeeded, and `reached_service` only for one that failed. With ok false,
// reached_service true and uploaded 3, the line says that 3 were uploaded, gives the error and
// announces that they will be sent again.
void report_upload(const commit_record::UploadResult& upload) {
    if (upload.ok && upload.already_synced)
        output::success("All uploaded");
    else if (upload.ok)
        output::success("Uploaded " + std::to_string(upload.uploaded) + " attestation(s)");
    else if (upload.reached_service)
        output::warning("Uploaded " + std::to_string(upload.uploaded) + " attestation(s), but " +
                        escape(upload.error.value_or("")) + " — the next sync sends them again");
    else
        output::warning("Upload failed: " + escape(upload.error.value_or("")) + " — saved locally");
    // Independent of the outcome above, so it can follow "All uploaded" as well as a failure.
    if (upload.skipped_invalid > 0)
        output::warning("Skipped " + std::to_string(upload.skipped_invalid) +
                        " attestation(s) with invalid commit hashes");
    output::console().println();
}

void report_refresh(const project_sync::RefreshResult& refresh) {
    // Said as the cache writer says its own, once each on standard error.
    for (const std::string& refused : refresh.refused)
        warnings::warn(refused);
    if (refresh.ok) {
        output::success("Context refreshed");
        return;
    }
    // The reason is only shown behind an error: error "E" with reason "R" gives " (E: R)", and
    // without an error the brackets are left out. Both texts are joined before escaping, so
    // neither can act as mark-up.
    const std::string reason = refresh.reason ? ": " + *refresh.reason : "";
    const std::string detail = refresh.error ? " (" + escape(*refresh.error + reason) + ")" : "";
    output::warning("Could not refresh context — " + escape(refresh.stage.value_or("")) +
                    " failed" + detail);
    // A log file is the better pointer, so the hint about debug logging appears only when there is
    // an error but no log path.
    if (refresh.log_path) {
        output::console().println("  [dim]details: " + escape(refresh.log_path->string()) +
                                  "[/dim]");
    } else if (refresh.error) {
        output::console().println(
            "  [dim]for the full error, re-run with debug logging enabled:[/dim]");
        output::console().println("  [dim]    KORVID_DEBUG=1 korvid sync[/dim]");
    }
}

void connected_road(const SyncOptions& options, const stdfs::path& repo_root,
                    const local_config::RepoConfig& config,
                    std::optional<AttestationResult> attestation) {
    // Before anything is printed or sent: a dead network must never delay or misplace it.
    if (!attestation)
        attestation = commit_record::process_pending_attestation(repo_root);
    // From here on `attestation` holds a value, either handed over by full_road or made just
    // above, and the dereferences below rely on that.
    output::command_header("sync");
    const Json& project_id = config.project_id();
    const api_context::ApiContext api = api_context::resolve_api_context(repo_root);
    // The pending attestation has been processed by now, so a missing key stops only the work that
    // needs the service.
    if (api.api_key.empty()) {
        output::error("API key not configured");
        output::console().println("  [dim]korvid setup auth <key>  or  set KORVID_API_KEY[/dim]");
        throw Exit{1};
    }
    output::console().println("  [dim]attestations[/dim]");
    report_attestation(*attestation);
    const commit_record::UploadResult upload = commit_record::upload_attestations(
        api.api_key, api.api_url, repo_root, paths::attestations_dir(repo_root),
        json::text_form(project_id));
    report_upload(upload);

    // Absent for a null, zero or empty id. The spend summary and the delta upload are then
    // skipped, while archival and the context refresh still run.
    const std::optional<api::Id> id = detail::project_id_of(project_id);
    // Asks for figures only when this run sent something new; a hook run skips the extra request.
    if (id && upload.ok && !upload.already_synced && upload.uploaded > 0 && !options.hook_mode)
        detail::print_spend_summary(api.api_key, api.api_url, *id);
    (void)detail::auto_migrate_specs_to_deltas(repo_root);
    (void)local_config::cleanup_legacy_repo_residue(repo_root);
    // Has to stay between the migration above, which moves older `specs/` folders to `deltas/`,
    // and the archival below, which can move a change-spec folder away. It depends on a matched
    // commit and not on the success of the upload.
    if (id && attestation->matched_commit && !attestation->change_spec_slugs.empty())
        detail::upload_pending_deltas(api.api_key, api.api_url, repo_root, *id,
                                      attestation->change_spec_slugs);
    detail::cleanup_archived_locals(api.api_key, api.api_url, repo_root, project_id);

    output::console().println("  [dim]context[/dim]");
    // Runs even after a failed upload, so the local context is renewed as far as possible. A hook
    // run turns `mutate_workspace` off to keep the working tree as it is.
    report_refresh(project_sync::refresh_context_cache_detailed(
        api.api_key, api.api_url, repo_root, id, {.mutate_workspace = !options.hook_mode}));
    output::console().println();
    // The failure is held back until now so that the steps above still run; the exit status is
    // what tells a calling script about it.
    if (!upload.ok)
        throw Exit{1};
}

// Takes the configuration by value because linking a project in the middle of the run replaces it.
void full_road(const SyncOptions& options, local_config::RepoConfig config) {
    const session_context::SessionContext session = session_context::resolve_session();
    std::optional<AttestationResult> attestation;
    std::optional<ProjectResolution> resolution;
    // Only a repository that is not linked yet goes through resolution; in the other cases both
    // optionals stay empty and the roads below handle that.
    if (session.in_repo() && !session.linked()) {
        auto [result, resolved] =
            project_sync::resolve_if_unlinked(*session.repo_root(), session.api_key().value_or(""),
                                              session.api_url(), options.team_id);
        // Kept for connected_road, which processes the pending attestation itself only if this is
        // still empty.
        attestation = std::move(result);
        resolution = std::move(resolved);
        if (resolution && resolution->ok()) {
            // The copy passed in was read before the link existed. Without a fresh load, the test
            // of `config.linked()` below would still send a repository that was just linked down
            // the local road.
            config = local_config::load_repo_config(*session.repo_root());
            // A missing or empty title falls back to the number, as in "project 42". Reading
            // `project_id` here relies on the resolution being ok.
            const std::string name = resolution->title && !resolution->title->empty()
                                         ? *resolution->title
                                         : "project " + std::to_string(*resolution->project_id);
            if (resolution->created)
                output::success("Created [bold]" + escape(name) + "[/bold] for this repository.");
            else
                output::success("Linked to [bold]" + escape(name) + "[/bold].");
        }
    }
    // Both conditions are needed for the connected road, since it dereferences the repository
    // root.
    if (!config.linked() || !session.in_repo())
        local_road(options, session, config, resolution);
    else
        connected_road(options, *session.repo_root(), config, std::move(attestation));
}

} // namespace

namespace detail {

// symlink_status looks at the link itself, so a link whose target is gone still counts. A path
// that is missing or cannot be read gives false, not an exception.
bool is_link(const stdfs::path& path) noexcept {
    std::error_code ec;
    return stdfs::symlink_status(path, ec).type() == stdfs::file_type::symlink;
}

std::string not_recorded_line(std::string_view reason) {
    // The cast matters where char is signed: the bytes of non-ASCII UTF-8 text would be negative,
    // compare as below 0x20 and turn into spaces. With it, "a\nb" becomes "a b" and accented
    // letters survive.
    std::string line = "korvid: this commit was not recorded: ";
    for (const char c : reason)
        line += (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) ? ' ' : c;
    return line + "\n";
}

std::optional<api::Id> project_id_of(const Json& value) {
    return api::id_of(value);
}

} // namespace detail

void sync_body(const SyncOptions& options) {
    const std::optional<stdfs::path> repo_root = repo::find_repo_root();
    // Outside a repository the default configuration stands in, so the code below can ask it for a
    // project without a special case.
    const local_config::RepoConfig config =
        repo_root ? local_config::load_repo_config(*repo_root) : local_config::RepoConfig();
    if (options.session_start && repo_root) {
        session_start(*repo_root, config);
        return;
    }
    // A repository wired for an agent whose tool-server entry every repository shares joins
    // the machine's list where it runs now (one that was moved, say), so that a removal
    // elsewhere keeps the entry it uses. Not on the session's or the commit's own path: the
    // catch-up a session start spawns and the sync after each commit run detached.
    const auto note_folder = [&] {
        if (repo_root)
            workspace_list::note_wired_folder(*repo_root);
    };
    if (options.catch_up_only) {
        note_folder();
        if (repo_root)
            catch_up(*repo_root);
        return;
    }
    // Ends the command whether or not there is a repository, so this mode never goes on to the
    // full road and its network calls.
    if (options.record_commit_reason) {
        if (repo_root)
            record(*repo_root, *options.record_commit_reason);
        return;
    }
    note_folder();
    // The sync a commit's hook starts records the noted commits that record left before the
    // upload; a walk already holding the log records them itself.
    if (options.hook_mode && repo_root)
        (void)commit_record::catch_up_noted(*repo_root, 0.0);
    full_road(options, config);
}

void sync(const SyncOptions& options) {
    // The budget lasts as long as this object, so it is declared outside the `if`: built inside,
    // it would end before the body runs. For other runs it stays empty and sets no limit.
    std::optional<api::NetworkBudget> budget;
    if (options.hook_mode)
        budget.emplace(api::HOOK_NETWORK_BUDGET);
    sync_body(options);
}

void register_commands(CLI::App& root) {
    auto* command = root.add_subcommand("sync", command_help());
    // The parser writes into these fields and the callback reads them after this function has
    // returned, so the options live on the heap and the callback's copy of the pointer keeps them
    // alive.
    auto options = std::make_shared<SyncOptions>();
    command->add_flag("--session-start", options->session_start,
                      "Print a structured session summary from cache, offline (used by agent "
                      "session-start hooks).");
    // The empty group name hides the option from the help text; it can still be passed.
    command
        ->add_flag("--catch-up", options->catch_up_only,
                   "Internal: run only the commit catch-up walk. Spawned detached by "
                   "--session-start.")
        ->group("");
    // Any other value is refused while the command line is parsed, before the callback runs.
    command
        ->add_option("--record-commit", options->record_commit_reason,
                     "Record the HEAD commit and its agent session locally (offline, no "
                     "network). Used by the post-commit hook. 'skipped' means the human waived "
                     "the gate; 'unattested' means the gate never ran.")
        ->check(CLI::IsMember({"unattested", "skipped"}));
    command->add_option("--team-id", options->team_id,
                        "Which team owns this repo's project. Only needed when you belong to "
                        "several shared teams; saved after the first successful sync.");
    command->add_flag("--hook", options->hook_mode,
                      "Running inside a git hook: cap network time and never touch the working "
                      "tree. Set by the post-commit hook; not meant to be typed.");
    command->add_option("--dir", options->target_dir,
                        "Workspace directory to seed (defaults to the current directory).");
    // Each `--agent` takes exactly one value. Without this setting, an option that fills a vector
    // would also swallow the arguments that follow it.
    command
        ->add_option("--agent", options->agents_opt,
                     "Agent(s) to seed instruction files for even if absent (repeatable).")
        ->allow_extra_args(false);
    command->callback([options] { sync(*options); });
}

} // namespace korvid::sync
