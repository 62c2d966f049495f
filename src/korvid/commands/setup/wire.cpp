// Wiring agents into a workspace: the one per-agent step, the loop that reports it, agent
// inference, `setup ensure` and the promptless setup.

#include "korvid/commands/setup/setup.hpp"

#include "korvid/agents/agent_files.hpp"
#include "korvid/agents/registry.hpp"
#include "korvid/cmdsupport/workspace_list.hpp"
#include "korvid/display/output.hpp"
#include "korvid/instructions/briefing/briefing.hpp"
#include "korvid/platform/agent_kinds.hpp"
#include "korvid/platform/api_context/api_context.hpp"
#include "korvid/platform/gitignore.hpp"
#include "korvid/platform/hook_installer.hpp"
#include "korvid/platform/hook_scripts.hpp"
#include "korvid/platform/local_config.hpp"
#include "korvid/platform/mcp_registration/mcp_registration.hpp"
#include "korvid/platform/paths.hpp"
#include "korvid/platform/settings/settings.hpp"
#include "korvid/platform/warnings.hpp"
#include "korvid/services/agent_hooks.hpp"
#include "korvid/services/commit_record/record_path.hpp"
#include "korvid/services/commit_record/set_up.hpp"
#include "korvid/services/guardrails/guardrails.hpp"
#include "korvid/support/confine.hpp"
#include "korvid/support/errors.hpp"
#include "korvid/support/fail_soft.hpp"
#include "korvid/support/fs/fs.hpp"
#include "korvid/support/log.hpp"
#include "korvid/support/text/text.hpp"

#include <algorithm>
#include <set>

namespace korvid::setup {

namespace {

using json::Json;

// The git-hook step of one agent: scripts written only when missing, the ignore entries, the
// git hooks. True when both hooks hold korvid's block afterwards. A `scripts` that leads out
// of the repository gets neither scripts nor git hooks (they would run what lies there):
// `not_installed` says why, and the agent's rows and the ignore entries are still written.
bool wire_git_hooks(const stdfs::path& target, const std::string& agent,
                    std::string& not_installed) {
    const stdfs::path scripts = target / "scripts";
    try {
        (void)confine::inside_or_refuse(target, scripts);
    } catch (const confine::OutsideWorkspaceError& refused) {
        not_installed = guardrails::scripts_not_installed(refused.what());
    }
    if (!not_installed.empty()) {
        try {
            (void)gitignore::ensure_gitignore(target, gitignore::KORVID_GITIGNORE_ENTRIES);
        } catch (const confine::OutsideWorkspaceError& refused) {
            warnings::warn(refused.what());
        }
        (void)agent_hooks::install_agent_rows(target, {agent}, false, false);
        return false;
    }
    if (!stdfs::is_directory(stdfs::symlink_status(scripts)))
        stdfs::create_directory(scripts);
    const std::pair<const char*, std::string (*)()> texts[] = {
        {"korvid-attestation-check.sh", hook_scripts::attestation_pre_commit_script},
        {"korvid-post-commit-upload.sh", hook_scripts::post_commit_upload_script},
    };
    for (const auto& [name, text] : texts) {
        const stdfs::path script = scripts / name;
        if (stdfs::exists(stdfs::symlink_status(script)))
            continue; // never rewritten here: `setup hooks` refreshes the scripts
        hook_installer::write_shell_script(script, text());
        hook_installer::make_executable(script);
    }
    try {
        (void)gitignore::ensure_gitignore(target, gitignore::KORVID_GITIGNORE_ENTRIES);
    } catch (const confine::OutsideWorkspaceError& refused) {
        warnings::warn(refused.what()); // the hooks do without the ignore entries
    }
    const bool in_place = guardrails::hooks_in_place(agent_hooks::install_hooks(
        target, guardrails::PRE_COMMIT_COMMAND, guardrails::POST_COMMIT_COMMAND, {agent}));
    // The hooks run, but a link where the record goes leaves every commit unrecorded.
    if (const auto refusal = commit_record::record_path_refusal(target))
        warnings::warn(*refusal);
    return in_place;
}

// The stored `agents` of a configuration, each as text.
std::vector<std::string> stored_agents(const local_config::RepoConfig& config) {
    std::vector<std::string> names;
    const Json& agents = config.agents();
    if (!agents.is_array())
        return names;
    for (const Json& agent : agents)
        names.push_back(json::text_form(agent));
    return names;
}

std::vector<std::string> sorted_unique(std::vector<std::string> names) {
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    return names;
}

} // namespace

Wiring ensure_impl(const stdfs::path& target, std::string_view agent, bool hooks) {
    const local_config::RepoConfig config = local_config::load_repo_config(target);
    const std::vector<std::string> one{std::string(agent)};

    Wiring wiring;
    // A hook file that is not JSON is left as it is; the summary line names it in place of the
    // step, so that no one takes the session-start hook for wired.
    const auto note_invalid = [&](const agent_hooks::RowsReport& rows, bool user) {
        if (rows.invalid.empty() || !wiring.hook_not_added.empty())
            return;
        const stdfs::path& file = rows.invalid.front();
        wiring.hook_not_added = agent_hooks::not_added_reason(
            file, user ? file.string() : file.lexically_relative(target).generic_string());
    };
    fail_soft::fail_soft("agent session-start hooks", [&] {
        const agent_hooks::RowsReport rows = agent_hooks::install_session_start_hooks(target, one);
        wiring.rows_in_repository = !rows.written.empty();
        note_invalid(rows, false);
    });
    fail_soft::fail_soft("user-level session-start hook", [&] {
        note_invalid(agent_hooks::install_user_session_start_hooks(one), true);
    });
    // An instruction file left as it is (a folder, not UTF-8, a marker of the block deleted)
    // is named in the summary line in place of the step, as a hook file is.
    std::vector<briefing::NotWritten> left;
    (void)agent_files::seed_agents(target, one, &left);
    if (!left.empty())
        wiring.instructions_not_added = left.front().why;

    wiring.mode =
        config.linked() ? "project " + json::text_form(config.project_id()) : "no project yet";
    // Before the hooks: every commit they see is made after the set-up kept here.
    commit_record::keep_set_up(target);
    if (hooks && fs::present(target / ".git", fs::Links::refuse)) {
        try {
            wiring.hooks_done = wire_git_hooks(target, one.front(), wiring.hooks_not_added);
        } catch (const confine::OutsideWorkspaceError& refused) {
            warnings::warn(refused.what()); // the summary says failed
        } catch (const std::exception&) {
            fail_soft::fell_back(logger(), "git hooks not wired for {}", agent);
        }
        wiring.hooks_failed = !wiring.hooks_done;
    }
    try {
        wiring.mcp_done = mcp_registration::install_mcp_for_agent(agent, target);
    } catch (const std::exception& error) {
        fail_soft::fell_back(logger(), "tool server not registered for {}", agent);
        wiring.mcp_not_added = mcp_registration::not_added_reason(error);
    }
    return wiring;
}

void wire_agents(const stdfs::path& target, const std::vector<std::string>& agents, bool hooks) {
    for (const auto& agent : agents) {
        const Wiring wiring = ensure_impl(target, agent, hooks);
        if (wiring.mcp_done)
            remember_shared_entry(target, agent);
        // A hook or a tool-server entry korvid could not put in place is no success: the line
        // says so with the warning mark (`korvid setup hooks` shows why git hooks failed; the
        // line itself says which file kept a session-start row or the entry out, and why).
        if (wiring.hooks_failed || !wiring.mcp_not_added.empty() ||
            !wiring.hook_not_added.empty() || !wiring.instructions_not_added.empty())
            output::warning(detail::summary_line(agent, wiring));
        else
            output::success(detail::summary_line(agent, wiring));
        // Only rows korvid put there wait for the user's trust: a file it left as it is
        // holds none of its rows.
        if (const auto* adapter = registry::get_adapter_by_name(agent);
            wiring.rows_in_repository && adapter &&
            adapter->name() == agent_kinds::facts(agent_kinds::Agent::CodexCli).key)
            output::info("Codex CLI runs the rows in .codex/hooks.json only once you trust this "
                         "project and its hooks in Codex CLI.");
    }
}

void remember_shared_entry(const stdfs::path& target, std::string_view agent) {
    if (!mcp_registration::user_level_entry(agent))
        return;
    // The folder joins the machine's workspace list, so that a removal elsewhere knows that
    // this one still uses the entry every repository shares.
    fail_soft::fail_soft("workspace registration", [&] {
        (void)workspace_list::register_folder(settings::folder_key(target));
    });
}

void wire_folder(const stdfs::path& target) {
    std::vector<std::string> agents = briefing::detect_agents(target);
    if (agents.empty())
        agents = agent_files::detect_agents_global();
    if (agents.empty()) {
        step_skip("Agents", "none detected \u2014 korvid setup ensure --agent <a>");
        return;
    }
    wire_agents(target, agents, false);
}

std::vector<std::string> infer_agents(const stdfs::path& target) {
    std::vector<std::string> configured;
    for (const auto& name : stored_agents(local_config::load_repo_config(target)))
        if (auto key = agent_files::resolve_file_map_agent(name))
            configured.push_back(std::move(*key));
    if (auto detected = briefing::detect_agents(target); !detected.empty())
        return detected;
    if (!configured.empty())
        return configured;
    return agent_files::detect_agents_global();
}

void ensure(const std::optional<std::string>& agent, const std::optional<std::string>& dir) {
    const stdfs::path target = dir && !dir->empty() ? stdfs::weakly_canonical(stdfs::absolute(*dir))
                                                    : stdfs::current_path();
    if (!stdfs::is_directory(target)) {
        output::error("Not a directory: " + console::escape(target.string()));
        throw Exit{1};
    }
    std::vector<std::string> agents;
    if (agent) {
        const auto resolved = agent_files::resolve_file_map_agent(*agent);
        if (!resolved) {
            output::error("Unknown agent " + console::escape(text::quoted(*agent)) +
                          ". Valid: " + detail::sorted_agent_keys());
            throw Exit{1};
        }
        agents.push_back(*resolved);
    } else {
        agents = infer_agents(target);
        if (agents.empty()) {
            output::error(
                "No agent inferable. Pass --agent (one of: " + detail::sorted_agent_keys() + ")");
            throw Exit{1};
        }
    }
    wire_agents(target, agents, true);
}

void non_interactive_setup(const std::optional<stdfs::path>& repo_path, bool no_hooks) {
    auto& out = output::console();
    out.println("  [dim]non-interactive shell detected \u2014 running promptless setup[/dim]");
    const stdfs::path target = repo_path.value_or(stdfs::current_path());
    const std::vector<std::string> agents = infer_agents(target);
    if (agents.empty()) {
        output::info("No coding agent detected in this workspace or on this machine.");
        out.println("  [dim]Wire one up with[/dim] [bold]korvid setup ensure --agent "
                    "<a>[/bold]  [dim](options: " +
                    detail::sorted_agent_keys() + ")[/dim]");
        out.println("  [dim]Then authenticate with[/dim] [bold]korvid auth login[/bold] "
                    "[dim]and connect via[/dim] [bold]korvid setup[/bold][dim].[/dim]");
        throw Exit{0};
    }
    if (repo_path) {
        Json config = local_config::load_local_config(target);
        const std::vector<std::string> wanted = sorted_unique(agents);
        if (sorted_unique(stored_agents(local_config::RepoConfig(config))) != wanted ||
            !config.contains("installed_at")) {
            config["agents"] = wanted;
            try {
                local_config::save_local_config(target, config);
            } catch (const confine::OutsideWorkspaceError& refused) {
                warnings::warn(refused.what()); // the agents are wired all the same
            } catch (const stdfs::filesystem_error& error) {
                warnings::warn(detail::config_not_saved(target, error));
            }
        }
    }
    wire_agents(target, agents, !no_hooks);
    if (!repo_path)
        out.println("  [dim]Run [bold]korvid sync[/bold] inside a git repo to link it to a "
                    "project.[/dim]");
    else if (!api_context::resolve_api_context(repo_path).api_key.empty())
        out.println("  [dim]API key found \u2014 run[/dim] [bold]korvid sync[/bold] [dim]to link "
                    "this repo to its project.[/dim]");
    else
        out.println("  [dim]To link this repo to its korvid project: run[/dim] [bold]korvid auth "
                    "login[/bold] [dim](browser sign-in), then[/dim] [bold]korvid "
                    "sync[/bold][dim].[/dim]");
    throw Exit{0};
}

namespace detail {

std::string config_not_saved(const stdfs::path& root, const stdfs::filesystem_error& error) {
    const stdfs::path& place = error.path1().empty() ? paths::config_yaml(root) : error.path1();
    const stdfs::path shown = place.lexically_relative(root);
    return "configuration not saved: " +
           (shown.empty() || *shown.begin() == ".." ? place : shown).generic_string() + ": " +
           error.code().message();
}

std::string summary_line(std::string_view agent, const Wiring& wiring) {
    std::string line = std::string(agent) + ": ";
    if (wiring.instructions_not_added.empty())
        line += "instructions (" + console::escape(wiring.mode) + ")";
    else
        line += "instructions not added: " + console::escape(wiring.instructions_not_added);
    line += ", session-start hook";
    if (!wiring.hook_not_added.empty())
        line += " not added: " + console::escape(wiring.hook_not_added);
    if (wiring.hooks_done)
        line += ", git hooks";
    else if (!wiring.hooks_not_added.empty())
        line += ", git hooks " + console::escape(wiring.hooks_not_added);
    else if (wiring.hooks_failed)
        line += ", git hooks failed";
    if (wiring.mcp_done)
        line += ", mcp";
    else if (!wiring.mcp_not_added.empty())
        line += ", mcp not added: " + console::escape(wiring.mcp_not_added);
    return line;
}

} // namespace detail

} // namespace korvid::setup
