// The subcommands that redo or undo one piece of a repository's setup: `setup hooks`,
// `setup mcp` and `setup remove`.

#include "korvid/commands/setup/setup.hpp"

#include "korvid/cmdsupport/workspace_list.hpp"
#include "korvid/display/output.hpp"
#include "korvid/instructions/briefing/briefing.hpp"
#include "korvid/platform/api_context/api_context.hpp"
#include "korvid/platform/hook_installer.hpp"
#include "korvid/platform/local_config.hpp"
#include "korvid/platform/mcp_registration/mcp_registration.hpp"
#include "korvid/platform/mcp_registration/repo.hpp"
#include "korvid/platform/paths.hpp"
#include "korvid/platform/prompt.hpp"
#include "korvid/platform/repo/repo.hpp"
#include "korvid/platform/settings/settings.hpp"
#include "korvid/services/agent_hooks.hpp"
#include "korvid/services/guardrails/guardrails.hpp"
#include "korvid/support/errors.hpp"
#include "korvid/support/text/text.hpp"

#include <algorithm>

namespace korvid::setup {

namespace {

using json::Json;

constexpr std::string_view REMOVE_QUESTION =
    "  This removes korvid's hooks, MCP entries, and .korvid/ config/cache from this repo "
    "(including any local memory/state \u2014 irreversible). Continue?";

// One removal step: its done line, or its skipped line with the failure's own message.
template <typename Step>
void removal_step(std::string_view done, std::string_view skipped, Step&& step) {
    try {
        std::forward<Step>(step)();
        step_done(done);
    } catch (const std::exception& error) {
        step_skip(skipped, "error: " + console::escape(error.what()));
    }
}

// The agents the repository was wired for, as stored; absent without a configuration or key.
std::optional<std::vector<std::string>> stored_agent_list(const local_config::RepoConfig& config) {
    if (config.empty())
        return std::nullopt;
    const Json& agents = config.agents();
    if (!agents.is_array())
        return std::nullopt;
    std::vector<std::string> names;
    for (const Json& agent : agents)
        names.push_back(json::text_form(agent));
    return names;
}

// An agent's shared entry kept, and why: the other repository on the machine that still uses
// it, or why korvid cannot tell.
struct SharedEntry {
    std::string agent;
    std::string file;
    std::string used_by;
    std::optional<std::string> unreadable;
};

// The listed agents whose tool-server entry every repository shares (Codex's) and that another
// repository the machine knows is wired for, folders compared in their resolved form. When the
// list of known folders cannot be read, each such entry stays.
std::vector<SharedEntry> entries_still_used(const stdfs::path& root,
                                            const std::vector<std::string>& listed) {
    std::vector<SharedEntry> shared;
    const std::string here = settings::folder_key(root);
    const workspace_list::KnownFolders known = workspace_list::read_known_folders();
    for (const auto& agent : listed) {
        if (!mcp_registration::user_level_entry(agent))
            continue;
        const auto file = mcp_registration::config_file_for(agent, root);
        const std::string shown = file ? file->string() : agent;
        if (known.unreadable) {
            shared.push_back({agent, shown, "", known.unreadable});
            continue;
        }
        for (const auto& folder : known.folders) {
            std::error_code ec;
            if (folder == here || !stdfs::is_directory(folder, ec))
                continue;
            if (workspace_list::wired_for_shared_entry(folder, agent)) {
                shared.push_back({agent, shown, folder, std::nullopt});
                break;
            }
        }
    }
    return shared;
}

// The agents whose shared entry this repository answers for: those it stored, and each agent
// with an entry every repository shares whose session-start row the repository holds, since
// `setup ensure` wires an agent without storing it. Read before the removal takes the rows.
std::vector<std::string> sharing_agents(const stdfs::path& root, std::vector<std::string> agents) {
    if (std::any_of(agents.begin(), agents.end(), mcp_registration::user_level_entry))
        return agents;
    for (const auto& entry : briefing::AGENT_FILE_MAP) {
        const std::string agent(entry.agent);
        if (mcp_registration::user_level_entry(agent) &&
            std::find(agents.begin(), agents.end(), agent) == agents.end() &&
            agent_hooks::repo_has_session_start_row(root, agent))
            agents.push_back(agent);
    }
    return agents;
}

// The data directory's step: korvid's own data goes, and the detail names what stayed.
guardrails::DataRemoval remove_data_dir(const stdfs::path& root,
                                        const guardrails::KorvidIndex& index) {
    const stdfs::path dir = paths::repo_dir(root);
    guardrails::DataRemoval data = guardrails::remove_korvid_data(root, index);
    if (!data.found) {
        step_skip(".korvid/", "not found");
    } else if (data.error) {
        step_skip(".korvid/", "error: " + console::escape(*data.error));
    } else if (data.tracked.empty() && data.others.empty() && data.mounted.empty() &&
               data.failed.empty()) {
        step_done(".korvid/ removed", console::escape(dir.string()));
    } else {
        std::vector<std::string> kept = data.tracked;
        kept.insert(kept.end(), data.others.begin(), data.others.end());
        kept.insert(kept.end(), data.mounted.begin(), data.mounted.end());
        for (const auto& failure : data.failed)
            kept.push_back(failure.what);
        step_done(".korvid/ removed",
                  "korvid's own data; kept " + console::escape(text::join(kept, ", ")));
    }
    return data;
}

// The closing lines on what stays: what git tracks, for the user to take out in a commit, what
// the data directory holds that is not korvid's, and what could not be taken out.
std::vector<std::string> kept_lines(const guardrails::FilesRemoval& files,
                                    const guardrails::AgentFilesRemoval& agent_files,
                                    const guardrails::DataRemoval& data) {
    std::vector<std::string> lines;
    std::vector<std::string> tracked = files.tracked_scripts;
    if (!files.tracked_entries.empty())
        tracked.push_back(".gitignore (" + text::join(files.tracked_entries, ", ") + ")");
    tracked.insert(tracked.end(), agent_files.tracked.begin(), agent_files.tracked.end());
    tracked.insert(tracked.end(), data.tracked.begin(), data.tracked.end());
    const auto line = [&](std::string_view lead, const std::vector<std::string>& names) {
        if (!names.empty())
            lines.push_back("  [dim]" + std::string(lead) +
                            console::escape(text::join(names, ", ")) + "[/dim]");
    };
    line("Kept what git tracks \u2014 remove it in a commit: ", tracked);
    line("Kept what is not korvid's own data (the change specs are the team's): ", data.others);
    line("Kept what another file system is mounted on: ", data.mounted);
    std::vector<std::string> failed;
    for (const auto* list : {&files.failed, &agent_files.failed, &data.failed})
        for (const auto& failure : *list)
            failed.push_back(failure.what + " (" + failure.why + ")");
    line("Not removed: ", failed);
    return lines;
}

// Another work tree of the repository that runs the same git hooks and is still wired for
// korvid, by what that work tree alone holds and its removal takes: the mark the hooks'
// installation left under its own git folder, or a hook script git does not track there (a
// work tree set up before the mark). Committed scripts stand in every checkout and tell nothing.
std::optional<stdfs::path> wired_worktree_sharing_hooks(const stdfs::path& root) {
    for (const stdfs::path& tree : hook_installer::worktrees_sharing_hooks(root))
        if (hook_installer::marked_as_served(tree) || guardrails::untracked_hook_script(tree))
            return tree;
    return std::nullopt;
}

// Without git's answer on what it tracks nothing is removed.
void refuse_unanswered(const guardrails::KorvidIndex& index) {
    if (!index.error)
        return;
    output::error("git could not say what this repository tracks (" +
                  console::escape(*index.error) + "); nothing was removed");
    throw Exit{1};
}

} // namespace

void hooks() {
    const stdfs::path root = repo::get_repo_root();
    if (local_config::load_repo_config(root).empty()) {
        output::error("No .korvid config found \u2014 run [bold]korvid setup[/bold] first");
        throw Exit{1};
    }
    if (!guardrails::hooks_in_place(guardrails::install_guardrails(root, true, true))) {
        output::error("Git hooks not installed \u2014 see the hook lines above");
        throw Exit{1};
    }
    output::success("Hooks installed");
}

void mcp() {
    if (mcp_registration::install_for_repository(repo::get_repo_root()))
        output::success("MCP server installed in .mcp.json");
    else
        output::warning("MCP server already configured in .mcp.json");
}

void remove(bool yes) {
    const stdfs::path root = repo::get_repo_root();
    const std::optional<std::vector<std::string>> agents =
        stored_agent_list(local_config::load_repo_config(root));
    // What git tracks decides what may go: without its answer nothing is removed, so that a
    // run once git answers again finds everything as it was and finishes the job.
    guardrails::KorvidIndex index = guardrails::korvid_index(root);
    refuse_unanswered(index);
    if (!yes) {
        if (!stdin_is_tty()) {
            output::error("Not an interactive terminal \u2014 pass --yes to remove korvid from "
                          "this repo");
            throw Exit{1};
        }
        if (!prompt::confirm(REMOVE_QUESTION, false).value_or(false)) {
            output::console().println("  [dim]Cancelled.[/dim]");
            return;
        }
        // The answer may come long after the question, and git's answer with it.
        index = guardrails::korvid_index(root);
        refuse_unanswered(index);
    }
    auto& out = output::console();
    out.println();
    output::command_header("setup remove");
    const std::vector<std::string> listed = agents.value_or(std::vector<std::string>{});
    const std::vector<std::string> sharing = sharing_agents(root, listed);
    // Every work tree of a repository runs the same git hooks: while another one is still
    // wired, its commits need them, and the last one to go takes them. Kept, they still run
    // for commits made here, with the main work tree's scripts where this one has none left.
    if (const auto wired = wired_worktree_sharing_hooks(root))
        step_skip("Git hooks", "kept: the work tree " + console::escape(wired->string()) +
                                   " shares them and is still wired; commits made here still "
                                   "run them, with korvid's scripts here or else the main "
                                   "work tree's");
    else
        removal_step("Git hooks removed", "Git hooks",
                     [&] { (void)hook_installer::remove_hooks(root); });
    removal_step("Leftover tessel install cleaned up", "Leftover tessel install",
                 [&] { (void)hook_installer::cleanup_tessel(root); });
    removal_step("Agent session-start hooks removed", "Agent session-start hooks",
                 [&] { (void)agent_hooks::remove_repository_rows(root); });
    // User-level rows serve every repository on the machine: only the agents this one names
    // lose theirs, and a repository that names none leaves them all in place.
    removal_step("User-level agent hooks removed", "User-level agent hooks", [&] {
        if (!listed.empty())
            (void)agent_hooks::remove_user_level_hooks(listed);
    });
    // An entry every repository shares stays while another repository is wired for it.
    const std::vector<SharedEntry> shared = entries_still_used(root, sharing);
    std::optional<std::vector<std::string>> unshared = agents;
    if (agents || !sharing.empty())
        unshared = sharing;
    if (unshared)
        std::erase_if(*unshared, [&](const std::string& agent) {
            return std::any_of(shared.begin(), shared.end(),
                               [&](const SharedEntry& entry) { return entry.agent == agent; });
        });
    removal_step("MCP entries removed", "MCP entries",
                 [&] { mcp_registration::remove_mcp_for_agents(root, unshared); });
    // Before the data: what the agents' files and `.gitignore` held before setup is kept under
    // the git folder, which the data's removal empties.
    const guardrails::AgentFilesRemoval agent_files = guardrails::remove_agent_files(root);
    const guardrails::FilesRemoval files = guardrails::remove_guardrail_files(root);
    const guardrails::DataRemoval data = remove_data_dir(root, index);
    out.println();
    out.println("  [dim]korvid removed from this repo. The CLI package itself is still installed "
                "\u2014[/dim]");
    out.println("  [dim]uninstall it separately with `sudo apt remove korvid` (or delete a source "
                "build) if desired.[/dim]");
    for (const std::string& line : kept_lines(files, agent_files, data))
        out.println(line);
    for (const SharedEntry& entry : shared) {
        const std::string why =
            entry.unreadable
                ? *entry.unreadable +
                      ", so korvid cannot tell whether another repository uses it (take its "
                      "[mcp_servers.korvid] table out by hand once none does)"
                : entry.used_by + " is wired for it too";
        out.println("  [dim]Kept korvid's tool server for " + console::escape(entry.agent) +
                    " in " + console::escape(entry.file) + ": " + console::escape(why) + "[/dim]");
    }
    out.println();
}

} // namespace korvid::setup
