// `korvid setup`: the command tree, its help texts, and the step lines every flow prints.

#include "korvid/commands/setup/setup.hpp"

#include "korvid/display/output.hpp"
#include "korvid/instructions/briefing/briefing.hpp"
#include "korvid/platform/repo/repo.hpp"

#include <CLI/CLI.hpp>
#include <unistd.h>

#include <algorithm>
#include <memory>

namespace korvid::setup {

// Builds the `setup` branch of the CLI11 command tree and passes what was parsed to the functions
// that do the work; no wiring happens here. register_commands has to run before the root command
// parses, since it binds each option to a heap value that the matching callback reads once parsing
// has filled it. The project id, the agent and the directory travel on as std::optional, so a
// command body can tell an argument left out from one given. The step lines and the terminal test
// are helpers for the set-up flows, such as wire_folder, and sorted_agent_keys feeds both the
// --agent help here and the error texts in ensure.
const log::Logger& logger() {
    return log::get("korvid_gatekit.commands.kickoff");
}

namespace {

// The help texts are compile-time views, copied into a std::string when register_commands hands
// them to CLI11. The lines holding just \b are part of the text and are passed on as they stand.
constexpr std::string_view SETUP_HELP =
    "Set up korvid \u2014 works inside a git repository or standalone.\n"
    "\n"
    "\b\n"
    "Running ``korvid setup`` with no subcommand launches the interactive wizard.\n"
    "Inside a git repo it configures hooks, MCP, and project linking.\n"
    "Outside a repo it saves your API key for remote project browsing.\n"
    "\n"
    "\b\n"
    "Subcommands for non-interactive use:\n"
    "    korvid setup auth <api-key>         Save and verify an API key\n"
    "    korvid setup project <pid>          Link this repo to a project\n"
    "    korvid setup project --check-access List accessible projects\n"
    "    korvid setup ensure [--agent <a>]   Wire agents up promptlessly (local, idempotent)\n"
    "    korvid setup hooks                  Install git hooks\n"
    "    korvid setup mcp                    Install MCP server entry\n"
    "    korvid setup doctor                 Read-only install health check\n"
    "    korvid setup remove                 Uninstall korvid from this repo\n"
    "\n"
    "\b\n"
    "Upgrading: ``sudo apt upgrade korvid`` (or a newer source build) only replaces the CLI\n"
    "binary \u2014 it does not touch any repo. Re-run ``korvid setup`` in each repo\n"
    "afterward to refresh that repo's hooks/config to the new version (an\n"
    "existing ``.korvid/.platform/config.yaml`` is detected and this becomes a\n"
    "refresh, not a fresh setup). Pass --no-hooks on that re-run to keep your\n"
    "existing (pre-upgrade) hook behavior instead of picking up the new hooks.\n"
    "\n"
    "\b\n"
    "Note: without hooks installed, korvid runs in advisory mode \u2014 commands like\n"
    "``korvid sync``, ``korvid state show``, ``korvid rules show`` all work normally,\n"
    "you just lose the pre-commit attestation gate and auto-sync-after-commit.";

constexpr std::string_view AUTH_HELP = "Save and verify an API key.\n"
                                       "\n"
                                       "\b\n"
                                       "Example:\n"
                                       "    korvid setup auth kv_live_0123456789abcdef";

constexpr std::string_view PROJECT_HELP =
    "Link this repo to a project, or list accessible projects.\n"
    "\n"
    "\b\n"
    "Examples:\n"
    "    korvid setup project                 # Pick from your projects\n"
    "    korvid setup project 42              # Link to project 42 directly\n"
    "    korvid setup project --check-access  # List projects without linking";

constexpr std::string_view DOCTOR_HELP =
    "Read-only repo-health check for korvid install integrity.\n"
    "\n"
    "Diagnoses silently-broken installs (dangling core.hooksPath, missing hook\n"
    "rows, stale agent hooks). Always exits 0 \u2014 reports pass/fail with fix hints.\n"
    "\n"
    "\b\n"
    "Example:\n"
    "    korvid setup doctor";

constexpr std::string_view HOOKS_HELP =
    "Install/refresh git hooks, attestation scripts, and agent guidance.\n"
    "\n"
    "\b\n"
    "Safe to re-run after upgrading korvid \u2014 picks up new hook scripts,\n"
    "guidance content, and formats. Reads existing project config, no prompts.\n"
    "\n"
    "\b\n"
    "Example:\n"
    "    sudo apt upgrade korvid && korvid setup hooks";

// The inference described here is infer_agents: the workspace's instruction files win, then the
// saved agent list, then the machine's signals, and the first of these that yields an agent is
// used alone, not merged with the others.
constexpr std::string_view ENSURE_HELP =
    "Ensure agents are fully wired up in ONE workspace \u2014 instruction block,\n"
    "hooks, and MCP registration. Local filesystem only, no network round trip.\n"
    "\n"
    "\b\n"
    "Built for callers (e.g. an IDE/desktop launch path) that need a specific\n"
    "agent usable in a specific workspace right before spawning it, without\n"
    "paying for a full `korvid sync` (which talks to the cloud for a\n"
    "project-linked workspace). Whether the block carries a project line needs\n"
    "no network either: it reads whether .korvid/.platform/config.yaml already\n"
    "has a project_id, the same file `korvid setup`/`korvid sync` themselves\n"
    "write \u2014 so the answer is already on disk by the time a workspace is\n"
    "linked.\n"
    "\n"
    "\b\n"
    "Idempotent \u2014 safe to call before every launch. Exits 0 even when\n"
    "everything was already in place. With no --agent, infers targets from\n"
    "workspace files, machine signals, and the saved config agent list.\n"
    "\n"
    "\b\n"
    "Example:\n"
    "    korvid setup ensure --agent codex --dir /path/to/workspace";

constexpr std::string_view REMOVE_HELP =
    "Remove korvid from this repo \u2014 git hooks, MCP entries, and .korvid/.\n"
    "\n"
    "\b\n"
    "Undoes everything ``korvid setup`` installs: strips the korvid-marked\n"
    "blocks from git pre-commit/post-commit hooks (any other content in\n"
    "those files is left intact), removes agent session-start hooks and\n"
    "MCP server entries, and deletes the local .korvid/ config/cache dir.\n"
    "Does not uninstall the korvid CLI package itself (apt/source build).\n"
    "\n"
    "\b\n"
    "To reinstall in advisory mode only (no git hooks), run afterward:\n"
    "    korvid setup --no-hooks";

constexpr std::string_view MCP_HELP = "Install korvid MCP server entry in Claude Code config.";

// A function rather than a constant because the list comes from briefing::AGENT_FILE_MAP at run
// time: an agent added to that map shows up in this help without an edit here.
std::string ensure_agent_help() {
    return "Agent to ensure. One of: " + detail::sorted_agent_keys() +
           ". Omit to infer from the workspace/machine.";
}

} // namespace

void step_done(std::string_view label, std::string_view detail) {
    std::string line = "  [green]\u25cf[/green] " + std::string(label);
    // An empty detail drops the separator as well, so a bare label leaves no dangling mark at the
    // end of the line.
    if (!detail.empty())
        line += " [dim]" + std::string(output::GLINT) + " " + std::string(detail) + "[/dim]";
    output::console().println(line);
}

void step_skip(std::string_view label, std::string_view detail) {
    // The second [dim] stays open across the label and the optional detail; the println below
    // closes it, so anything added to the line in between is dimmed too.
    std::string line = "  [dim]\u25cb[/dim] [dim]" + std::string(label);
    if (!detail.empty())
        line += " \u2014 " + std::string(detail);
    output::console().println(line + "[/dim]");
}

bool stdin_is_tty() {
    // isatty gives 1 for a terminal and 0 for everything else, errors included, so a closed
    // descriptor needs no separate check.
    return ::isatty(STDIN_FILENO) == 1;
}

void register_commands(CLI::App& root) {
    CLI::App* setup = root.add_subcommand("setup", std::string(SETUP_HELP));
    // Shared ownership matters here: CLI11 keeps a reference to the bool and writes to it during
    // parsing, after this function has returned. The callback's copy of the pointer keeps the
    // value alive until then; a plain local would leave that reference dangling. The options below
    // follow the same pattern.
    auto no_hooks = std::make_shared<bool>(false);
    setup->add_flag("--no-hooks", *no_hooks,
                    "On re-run/upgrade, don't touch existing git commit hooks \u2014 keep prior "
                    "hook behavior.");
    // Without a subcommand the group runs the wizard; with one, the subcommand does the work.
    setup->callback([setup, no_hooks] {
        // get_subcommands() without arguments lists the subcommands that were parsed, not those
        // registered. CLI11 runs the group's callback even when a subcommand was given, so without
        // this test `korvid setup hooks` would start the wizard as well. The --no-hooks value
        // reaches setup_wizard alone; no subcommand callback captures it.
        if (setup->get_subcommands().empty())
            setup_wizard(*no_hooks);
    });

    CLI::App* auth_cmd = setup->add_subcommand("auth", std::string(AUTH_HELP));
    auto key = std::make_shared<std::string>();
    // Being required, a missing key ends in a CLI11 parse error, so auth() is not called without
    // one.
    auth_cmd->add_option("API_KEY", *key)->required();
    auth_cmd->callback([key] { auth(*key); });

    CLI::App* project = setup->add_subcommand("project", std::string(PROJECT_HELP));
    auto pid = std::make_shared<long long>(0);
    auto check_access = std::make_shared<bool>(false);
    // The option handle is kept because the bound value starts at 0 and cannot show by itself
    // whether an id was typed.
    CLI::Option* pid_opt = project->add_option("PROJECT_ID", *pid);
    project->add_flag("--check-access", *check_access,
                      "List accessible projects instead of linking");
    project->callback([pid, pid_opt, check_access] {
        // `korvid setup project` passes nullopt, while `korvid setup project 42` passes 42. An id
        // and --check-access are not declared exclusive, so both can arrive together and
        // project_cmd has to settle which one counts.
        project_cmd(pid_opt->count() > 0 ? std::optional<long long>(*pid) : std::nullopt,
                    *check_access);
    });

    setup->add_subcommand("doctor", std::string(DOCTOR_HELP))->callback([] { doctor(); });
    setup->add_subcommand("hooks", std::string(HOOKS_HELP))->callback([] { hooks(); });

    CLI::App* ensure_cmd = setup->add_subcommand("ensure", std::string(ENSURE_HELP));
    auto agent = std::make_shared<std::string>();
    auto dir = std::make_shared<std::string>();
    // The agent list in this help is worked out once, at registration, not each time help is
    // shown.
    CLI::Option* agent_opt = ensure_cmd->add_option("--agent", *agent, ensure_agent_help());
    CLI::Option* dir_opt = ensure_cmd->add_option(
        "--dir", *dir, "Workspace directory to ensure (defaults to the current directory).");
    ensure_cmd->callback([agent, agent_opt, dir, dir_opt] {
        // Left out, --agent becomes nullopt and ensure() infers the agents; given, the name must
        // resolve to a known agent or the command ends with exit code 1. A missing --dir becomes
        // nullopt in the same way and stands for the current directory.
        ensure(agent_opt->count() > 0 ? std::optional<std::string>(*agent) : std::nullopt,
               dir_opt->count() > 0 ? std::optional<std::string>(*dir) : std::nullopt);
    });

    CLI::App* remove_cmd = setup->add_subcommand("remove", std::string(REMOVE_HELP));
    auto yes = std::make_shared<bool>(false);
    remove_cmd->add_flag("--yes", *yes, "Skip the confirmation prompt.");
    // The flag is passed by value when the callback runs, so remove() sees the parsed choice and
    // not the false set at registration.
    remove_cmd->callback([yes] { remove(*yes); });

    setup->add_subcommand("mcp", std::string(MCP_HELP))->callback([] { mcp(); });
}

namespace detail {

// Copies the keys out of the map and sorts the copies, so the map's own order is left alone and
// the text stays the same if its entries are rearranged.
std::string sorted_agent_keys() {
    std::vector<std::string> keys;
    for (const auto& entry : briefing::AGENT_FILE_MAP)
        keys.emplace_back(entry.agent);
    // std::string compares byte by byte as unsigned values, so the order doesn't depend on the
    // locale, and capitals come before lower-case letters.
    std::sort(keys.begin(), keys.end());
    std::string joined;
    // The separator goes in front of each key except the first, which is recognised by the result
    // still being empty: keys "b" and "a" are sorted and give "a", then "a, b". An empty map gives
    // an empty string.
    for (const auto& key : keys)
        joined += (joined.empty() ? "" : ", ") + key;
    return joined;
}

} // namespace detail

} // namespace korvid::setup
