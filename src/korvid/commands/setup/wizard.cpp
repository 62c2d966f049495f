// The interactive wizard of `korvid setup`: the key and the project, the configuration files,
// then the repository's wiring, the first sync, platform skills and the bootstrap of a cloned
// project. Without a terminal it hands over to the promptless setup at once.

#include "korvid/commands/setup/setup.hpp"

#include "korvid/bootstrap/bootstrap_session.hpp"
#include "korvid/display/output.hpp"
#include "korvid/instructions/briefing/briefing.hpp"
#include "korvid/platform/agent_kinds.hpp"
#include "korvid/platform/api_context/api_context.hpp"
#include "korvid/platform/local_config.hpp"
#include "korvid/platform/mcp_registration/mcp_registration.hpp"
#include "korvid/platform/paths.hpp"
#include "korvid/platform/prompt.hpp"
#include "korvid/platform/repo/repo.hpp"
#include "korvid/platform/settings/settings.hpp"
#include "korvid/platform/warnings.hpp"
#include "korvid/protocol/api/account.hpp"
#include "korvid/services/commit_record/record_path.hpp"
#include "korvid/services/guardrails/guardrails.hpp"
#include "korvid/services/project_sync/refresh.hpp"
#include "korvid/services/project_sync/resolve.hpp"
#include "korvid/services/project_sync/skills.hpp"
#include "korvid/support/confine.hpp"
#include "korvid/support/errors.hpp"
#include "korvid/support/fail_soft.hpp"
#include "korvid/support/fs/fs.hpp"
#include "korvid/support/log.hpp"
#include "korvid/utils/settings_lock.hpp"

namespace korvid::setup {

namespace {

using json::Json;

// Collects a key, a project and an optional repository into one Run record, then acts on it.
// setup_wizard drives the order: obtain_key fills the key, which is verified before anything is
// stored; offer_linked_project or project discovery fills the project; save_global and write_local
// persist both; wire_repository, the sync, the skills and run_clone_bootstrap then read the
// finished record. Helpers that dereference the repository path are called only when one was
// found. A refused or failed step in the wiring is reported and the run goes on, whereas a
// rejected key, or no project inside a repository, ends it with exit code 1.
constexpr std::string_view HOOKS_TEXT =
    "  [dim]korvid collects rich information for you about how your agents are changing your "
    "system, and helps your agents adhere to your rules.\n"
    "  Commit hooks are the mechanism that makes this happen. When enabled, your agent will "
    "naturally be steered to consider system architecture\n"
    "  and rules while implementing, and the system will collect telemetry alongside each "
    "commit.[/dim]";

constexpr std::string_view MCP_TEXT =
    "  [dim]The korvid MCP server lets agents fetch additional detailed context from the korvid "
    "cloud.\n"
    "  Without it, your priority repo context is still available locally.\n\n";

constexpr std::string_view CLOSING_TEXT =
    "  [dim]Now what?? Just use your coding agents like normal. They'll automatically get your "
    "korvid\n"
    "  rules, context, and skills, saving tokens and producing better-aligned outputs.\n"
    "  All changes are tracked, giving you full visibility + control as your system "
    "evolves.[/dim]";

// The state one run carries from its first half into its second.
struct Run {
    // Empty when the run starts outside a repository. offer_linked_project, write_local,
    // wire_repository and run_clone_bootstrap dereference it unchecked, so they must stay behind
    // the in_repo tests of setup_wizard.
    std::optional<stdfs::path> repo_path;
    bool no_hooks = false;
    bool has_api_key = false;
    std::string api_key;
    std::string api_url;
    // Holds either the record that discovery returned or the two-field object, id and name, that
    // offer_linked_project builds. Readers must therefore cope with other members being absent.
    std::optional<Json> project;
    // Set only together with project, when the user keeps the linked one. write_local relies on
    // that pairing and dereferences project whenever this is true.
    bool upgrade_mode = false;
};

// A yes/no question; the end of input answers "no".
bool ask_yes(std::string_view question, bool default_answer) {
    // The default applies to an empty answer, not to a closed input: confirm yields no value
    // there, and that becomes false even when default_answer is true.
    return prompt::confirm(question, default_answer).value_or(false);
}

// Ids compare as the numbers they stand for ("42" names project 42), else as text.
bool same_id(const Json& a, const Json& b) {
    const auto x = project_sync::id_from_json(a);
    const auto y = project_sync::id_from_json(b);
    // Both sides must convert for the numeric comparison. If just one does, as with 42 against
    // "abc", the text forms decide.
    return x && y ? *x == *y : json::text_form(a) == json::text_form(b);
}

std::string id_text(const Json& project) {
    return json::text_form(project.value("id", Json()));
}

// The key in hand, from wherever it came; false when the run goes on without one.
bool obtain_key(Run& run, const api_context::ApiContext& context, std::string& source) {
    auto& out = output::console();
    // A key that is already configured wins and nothing is asked. The source text only labels
    // where it came from, for the "API key" line printed later.
    if (!context.api_key.empty()) {
        run.api_key = context.api_key;
        source = context.key_from == settings::get_config_file().string()
                     ? "from config"
                     : "from " + context.key_from;
        return true;
    }
    const bool in_repo = run.repo_path.has_value();
    // The question is put only inside a repository, where set-up still has local work to do
    // without an account. Outside one the short circuit goes straight to the key prompt.
    const bool use_remote =
        !in_repo || ask_yes("[bold]Sign in to korvid so your work syncs?[/bold]", true);
    if (!use_remote) {
        out.println("  [dim]Continuing with your personal rules and memory. Run [bold]korvid "
                    "auth login[/bold] later to connect this repo.[/dim]");
        return false;
    }
    out.println();
    out.println("[dim]No API key found. Paste one below, or leave blank to sign in via your "
                "browser.[/dim]");
    out.println();
    // End of input and a blank line both end up as an empty string here, and both lead on to the
    // browser sign-in below.
    run.api_key = prompt::ask("[bold]Enter your korvid API key[/bold] (blank to sign in via "
                              "browser)",
                              {.default_answer = "", .hide_input = true})
                      .value_or("");
    if (!run.api_key.empty()) {
        // A pasted key needs no origin note, so the detail beside "API key" stays empty.
        source.clear();
        return true;
    }
    if (!stdin_is_tty()) {
        out.println();
        out.println("[dim]No key entered. Run[/dim] [bold]korvid auth login[/bold] [dim]to "
                    "authenticate via browser, then re-run[/dim] [bold]korvid "
                    "setup[/bold][dim].[/dim]");
        throw Exit{0};
    }
    if (!ask_yes("[bold]Sign in via your browser now?[/bold]", true)) {
        output::warning("Skipping sign-in.");
        out.println("  [dim]Run[/dim] [bold]korvid auth login[/bold] [dim]later to "
                    "connect.[/dim]");
        return false;
    }
    // A sign-in that yields no token is not fatal: the function returns false with api_key still
    // empty, and the caller skips verification, project choice and the global save.
    if (auto token = browser_sign_in(run.api_url)) {
        run.api_key = *token;
        source = "via browser sign-in";
        return true;
    }
    out.println("  [dim]Continuing without a sign-in. Run[/dim] [bold]korvid auth login[/bold] "
                "[dim]later to connect.[/dim]");
    return false;
}

// Keeps the project the repository is linked to, when the user says so.
void offer_linked_project(Run& run, Json& existing) {
    // The loaded configuration is handed back through the reference even when nothing is linked or
    // the offer is declined. write_local uses it only in upgrade mode and otherwise loads the file
    // afresh.
    existing = local_config::load_local_config(*run.repo_path);
    const local_config::RepoConfig config(existing);
    if (!config.linked())
        return;
    const Json& pid = config.project_id();
    const std::string pid_text = json::text_form(pid);
    // The label starts as the stored name, or the id when that is missing, so there is something
    // to show if the platform cannot be asked. A title from the platform replaces it further down.
    std::string name =
        json::is_falsy(config.project_name()) ? pid_text : json::text_form(config.project_name());
    try {
        // Three outcomes are kept apart. A list containing the id confirms the link, a list
        // without it rejects the link, and no list at all proves nothing, so the offer is still
        // made with the stored name.
        if (auto projects = api::list_projects(run.api_key, run.api_url)) {
            const Json* found = nullptr;
            for (const Json& project : *projects)
                if (project.is_object() && same_id(project.value("id", Json()), pid)) {
                    found = &project;
                    break;
                }
            // Returning with project unset makes setup_wizard fall through to
            // discover_or_select_project, the same path as a declined offer.
            if (!found) {
                output::warning("Project " + console::escape(pid_text) +
                                " not found on platform \u2014 running full setup");
                return;
            }
            if (found->contains("title"))
                name = json::text_form((*found)["title"]);
        }
    } catch (const std::exception&) {
        fail_soft::fell_back(logger(), "offer_linked_project fell back");
        // An unreachable list leaves the linked project to be offered.
    }
    if (ask_yes("  Found existing project: [bold]" + console::escape(name) + "[/bold] (" +
                    console::escape(pid_text) + "). Keep and refresh hooks + MCP?",
                true)) {
        // The id is copied as the configuration stores it, number or text. This small record has
        // no clone_context, so keeping a linked project never starts the clone bootstrap.
        run.project = Json{{"id", pid}, {"name", name}};
        run.upgrade_mode = true;
    }
}

// Must run after the project is settled: with a repository path set it dereferences project, and
// setup_wizard has by then exited if a repository has none.
void save_global(const Run& run) {
    Json keys = Json::object();
    keys["api_key"] = run.api_key;
    keys["api_url"] = run.api_url;
    // Only the keys this run sets, read and written under the lock other writers take: what a
    // sign-in or `workspace add` stores meanwhile stays.
    settings_lock::locked([&] {
        // The projects map is read, changed and written back whole, so the load has to sit inside
        // the lock. Loading it earlier would drop an entry another process added in between.
        // Outside a repository the map is left out of the keys altogether.
        if (run.repo_path) {
            const Json stored = settings::load_config();
            Json projects = stored.contains("projects") && stored["projects"].is_object()
                                ? stored["projects"]
                                : Json::object();
            // The absolute effect is one entry per root path: a run in /work/app with project 42
            // sets projects["/work/app"] to "42", overwriting an earlier link of that path and
            // leaving the other entries alone.
            projects[run.repo_path->string()] = id_text(*run.project);
            keys["projects"] = projects;
        }
        settings::save_config(keys);
    });
}

// Takes the earlier configuration by value because upgrade mode moves it into the new one.
// Failures end in a warning, not an exception, for file system errors, so the wiring after it
// still runs.
void write_local(const Run& run, Json existing) {
    const stdfs::path& root = *run.repo_path;
    // A committed `.korvid` linked elsewhere gets no configuration; the set-up goes on.
    if (const auto target = confine::write_target(root, paths::config_yaml(root)); !target.ok()) {
        warnings::warn(target.refusal);
        return;
    }
    // A file committed where the configuration's folder goes is named, and the set-up goes
    // on with what can be wired without it.
    try {
        // symlink_status looks at the entry itself, so a link to a file does not count as a
        // regular file and is not migrated. The migration runs before the folder is made and the
        // configuration loaded.
        if (stdfs::is_regular_file(stdfs::symlink_status(paths::legacy_dir(root))))
            (void)local_config::migrate_korvid_file_to_dir(root);
        // make_dirs reports failure by value. Rethrowing it as a filesystem_error sends it to the
        // same handler as errors thrown by the standard library calls in this block.
        if (auto made = fs::make_dirs(paths::repo_dir(root)); !made)
            throw stdfs::filesystem_error(made.error().doing, paths::repo_dir(root),
                                          made.error().error_code());
        // Starting from the stored configuration keeps the members this run does not set.
        Json cfg = run.upgrade_mode ? std::move(existing) : local_config::load_local_config(root);
        if (!cfg.is_object())
            cfg = Json::object();
        cfg["api_url"] = run.api_url;
        // Names the environment variable that supplies the key. The key itself goes into the
        // global settings through save_global and is not added here.
        cfg["api_key_env"] = "KORVID_API_KEY";
        // Upgrade mode refreshes just the name, since the loaded configuration already carries the
        // id. A newly chosen project sets the id. With no project, null is written only where the
        // member is missing, so a run without a key does not erase an earlier link.
        if (run.upgrade_mode)
            cfg["project_name"] = run.project->value("name", Json());
        else if (run.project)
            cfg["project_id"] = (*run.project)["id"];
        else if (!cfg.contains("project_id"))
            cfg["project_id"] = nullptr;
        local_config::save_local_config(root, cfg);
    } catch (const stdfs::filesystem_error& error) {
        warnings::warn(detail::config_not_saved(root, error));
        return;
    }
    step_done(run.upgrade_mode ? "Config updated" : "Config written");
}

// The second half: hooks, the tool-server entry, the first sync, skills, bootstrap, closing.
void wire_repository(const Run& run) {
    auto& out = output::console();
    const stdfs::path& root = *run.repo_path;

    bool do_guardrails = false;
    // The --no-hooks flag outranks upgrade mode: even a kept project gets no hook refresh with it.
    // Otherwise an upgrade refreshes without asking, because the user agreed to that when keeping
    // the project.
    if (!run.no_hooks) {
        do_guardrails = run.upgrade_mode;
        if (!run.upgrade_mode) {
            out.println();
            out.println(HOOKS_TEXT);
            out.println();
            do_guardrails = ask_yes("  Enable korvid commit hooks?", true);
        }
    }
    if (do_guardrails) {
        bool installed = false;
        try {
            // Success is judged from what the installer reports as in place. If it throws because
            // a path leaves the workspace, installed stays false and the step is shown as failed
            // after the warning.
            installed = guardrails::hooks_in_place(
                guardrails::install_guardrails(root, true, run.upgrade_mode));
        } catch (const confine::OutsideWorkspaceError& refused) {
            warnings::warn(refused.what());
        }
        // The hooks run, but a place of the wrong kind where the record goes leaves every
        // commit unrecorded.
        if (const auto refusal = commit_record::record_path_refusal(root))
            warnings::warn(*refusal);
        if (installed)
            step_done(run.upgrade_mode ? "Hooks refreshed" : "Hooks installed");
        else
            step_skip("Hooks", "failed \u2014 run korvid setup hooks");
    } else {
        step_skip("Hooks", run.no_hooks ? "--no-hooks \u2014 run korvid setup hooks later"
                                        : "run korvid setup hooks later");
    }

    // An upgrade has already agreed to the MCP entry in the earlier question, so only a fresh
    // set-up asks.
    bool do_mcp = run.upgrade_mode;
    if (!run.upgrade_mode) {
        out.println();
        out.println(MCP_TEXT);
        out.println();
        do_mcp = ask_yes("  Enable korvid MCP server?", true);
    }
    // A committed `.mcp.json` linked elsewhere gets no entry; the set-up goes on.
    const auto mcp_target =
        do_mcp ? confine::write_target(
                     root, *mcp_registration::config_file_for(
                               agent_kinds::facts(agent_kinds::Agent::ClaudeCode).key, root))
               : confine::WriteTarget{};
    // A refused target has to be tested before do_mcp, or the entry would be written through the
    // link. When the server was declined, the default-made target passes this test and control
    // reaches the last branch.
    if (!mcp_target.ok()) {
        warnings::warn(mcp_target.refusal);
        step_skip("MCP server", "not written");
    } else if (do_mcp) {
        const Json pid = run.project ? run.project->value("id", Json()) : Json();
        // A false result is reported as an entry that was already there, not as a failure. The
        // project id passed in is null when the run has no project.
        if (mcp_registration::install_korvid_entry(root, pid, run.api_url, run.api_key))
            step_done("MCP server configured");
        else
            step_done("MCP server", "already configured");
    } else {
        step_skip("MCP server", "run korvid setup mcp later");
    }
}

// The bootstrap that reconciles a cloned project's state with the code, when the project
// record carries a clone context.
void run_clone_bootstrap(const Run& run) {
    // The bootstrap needs a key and a project, and the clone context must be present and not
    // empty. Ordinary projects leave here without any output.
    if (!run.has_api_key || !run.project)
        return;
    const auto clone = run.project->find("clone_context");
    if (clone == run.project->end() || json::is_falsy(*clone))
        return;
    auto& out = output::console();
    out.println();
    out.println("  [dim]Running bootstrap to reconcile cloned state with your codebase...[/dim]");
    const auto id = project_sync::id_from_json(run.project->value("id", Json()));
    // An id that does not convert to a number short-circuits the call, and the step is then
    // reported as failed with the retry hint.
    const bool completed = id && bootstrap_session::run_bootstrap(*id, run.api_key, run.api_url,
                                                                  *run.repo_path, true, *clone)
                                     .completed;
    if (completed)
        step_done("Bootstrap complete");
    else
        step_skip("Bootstrap", "failed \u2014 run korvid state bootstrap to retry");
}

} // namespace

// The outcome is read from the platform skills found on disk afterwards, not from the install
// call. Skills left by an earlier run therefore count as done too.
void install_platform_skills(const stdfs::path& repo_path) {
    project_sync::ensure_platform_skills(repo_path);
    if (!briefing::installed_platform_slugs(repo_path).empty())
        step_done("Platform skills", "installed via npx");
    else
        step_skip("Platform skills", "needs Node \u2014 run `npx skills add " +
                                         std::string(project_sync::SKILLS_PACKAGE) + "`");
}

void setup_wizard(bool no_hooks) {
    Run run;
    run.no_hooks = no_hooks;
    run.repo_path = repo::find_repo_root();
    // Tested before the banner and the first prompt, so a piped or scripted run never reaches a
    // question it cannot answer.
    if (!stdin_is_tty()) {
        non_interactive_setup(run.repo_path, no_hooks);
        return;
    }
    auto& out = output::console();
    output::bridge_banner();
    const api_context::ApiContext context = api_context::resolve_api_context(run.repo_path);
    run.api_url = context.api_url;
    if (run.api_url != settings::DEFAULT_API_URL) {
        out.println("  [dim]API: " + console::escape(run.api_url) + "[/dim]");
        out.println();
    }
    std::string key_detail;
    // The key is asked for before the step list begins, which keeps the prompts above the header
    // and the results below it.
    run.has_api_key = obtain_key(run, context, key_detail);

    out.println();
    output::command_header("setup");
    const bool in_repo = run.repo_path.has_value();
    if (in_repo)
        step_done("Git repository");
    else
        step_skip("Git repository", "not a repo \u2014 no commit hooks here");

    Json existing = Json::object();
    if (!run.has_api_key) {
        step_skip("API key");
        step_skip("Project");
    } else {
        step_done("API key", key_detail);
        // Verification comes before save_global, so a rejected key ends the run without replacing
        // the stored one.
        const api::KeyVerification verdict = api::verify_api_key(run.api_key, run.api_url);
        if (!verdict.success) {
            output::error("API key verification failed \u2014 " + console::escape(verdict.detail));
            throw Exit{1};
        }
        if (in_repo)
            offer_linked_project(run, existing);
        // Still empty if nothing was linked, the link was not found, or the user declined it.
        // Inside a repository a project is required and its absence stops the run before any file
        // is written; outside one the run may go on without it.
        if (!run.project) {
            run.project =
                discover_or_select_project(run.repo_path, run.api_key, run.api_url, !in_repo);
            if (!run.project && in_repo)
                throw Exit{1};
        }
        if (run.project) {
            const std::string id = id_text(*run.project);
            const std::string name =
                run.project->contains("name") ? json::text_form((*run.project)["name"]) : id;
            step_done("Project linked", console::escape(name) + " (" + console::escape(id) + ")");
        } else {
            step_skip("Project", "skipped");
        }
        // Reached with a verified key only, and inside a repository only with a project, which is
        // what save_global depends on.
        save_global(run);
    }
    if (in_repo)
        write_local(run, std::move(existing));
    else
        wire_folder(stdfs::current_path());

    bool sync_ok = false;
    if (in_repo) {
        wire_repository(run);
        // wire_repository needs no account, but the sync needs both a key and a project. The
        // result also picks the closing hint.
        if (run.has_api_key && run.project) {
            sync_ok = project_sync::refresh_context_cache(run.api_key, run.api_url, *run.repo_path,
                                                          api::Id(id_text(*run.project)));
            if (sync_ok)
                step_done("Context synced");
            else
                step_skip("Context sync", "failed");
        }
        install_platform_skills(*run.repo_path);
        run_clone_bootstrap(run);
    }

    const std::string glint(output::GLINT);
    // The hint names the next useful command. A completed sync suggests viewing the result; a key
    // without a completed sync, including any run outside a repository, suggests syncing; no key
    // suggests signing in first.
    const std::string hint = sync_ok           ? "korvid rules show " + glint + " korvid state show"
                             : run.has_api_key ? "korvid sync to download project context"
                                               : "korvid auth login " + glint + " korvid sync";
    out.println();
    out.println("  [green]" + std::string(output::SPARKLE) + "[/green] [bold]Ready[/bold] [dim]" +
                glint + " " + hint + "[/dim]");
    out.println();
    out.println(CLOSING_TEXT);
    out.println();
}

} // namespace korvid::setup
