#pragma once
// `korvid setup`: wires a git repository, or a plain folder, for every coding agent it finds.
// At a terminal without a subcommand it is a wizard (API key, project, configuration, git
// hooks, the tool-server entry, the first sync, platform skills, the bootstrap of a cloned
// project); without a terminal it wires every agent it can infer and asks nothing. The
// subcommands each do one piece: `auth`, `project`, `hooks`, `mcp`, `doctor`, `ensure` and
// `remove`.
//
// Wiring one agent into one workspace has one implementation, ensure_impl; `setup ensure`, the
// promptless path and the wizard's folder path all reach it through wire_agents.

#include "korvid/support/json/json.hpp"

#include "korvid/platform/cli_fwd.hpp"
#include "korvid/support/log.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvid::setup {

// The module's logger, which its files share. Its name leaves the program (diagnostics are
// filtered on it), so it stays as it is when the module's files are renamed.
[[nodiscard]] const log::Logger& logger();

namespace stdfs = std::filesystem;

// Adds the `setup` group and its subcommands to the root command.
void register_commands(CLI::App& root);

// One step of a setup flow, done or skipped: "  ● label · detail" / "  ○ label — detail".
// Label and detail are mark-up.
void step_done(std::string_view label, std::string_view detail = {});
void step_skip(std::string_view label, std::string_view detail = {});

// Whether standard input is an interactive terminal (a closed one is not).
[[nodiscard]] bool stdin_is_tty();

// What wiring one agent did: the instruction block's mode ("project 42" / "no project yet"),
// whether the git hooks and the tool-server entry are in place, and whether the git hooks were
// asked for in a repository and are not in place (a hook korvid cannot extend, a failed write).
struct Wiring {
    std::string mode;
    bool hooks_done = false;
    bool mcp_done = false;
    bool hooks_failed = false;
    std::string mcp_not_added{};  // why the tool-server entry is not in place, when it is not
    std::string hook_not_added{}; // why a session-start row is not in place, when it is not
    std::string instructions_not_added{}; // why the instruction block is not in place
    bool rows_in_repository = false;      // korvid's rows stand in the repository's hook file
    std::string hooks_not_added{};        // why the git hooks are not installed, when known
    friend bool operator==(const Wiring&, const Wiring&) = default;
};

// Wires one agent (an agent key) into one workspace: session-start rows, the instruction
// block and skills, in a git repository (with `hooks`) the scripts, ignore entries and git
// hooks, and the tool-server entry. Never prints.
Wiring ensure_impl(const stdfs::path& target, std::string_view agent, bool hooks = true);
// ensure_impl for each agent, one summary line each (a warning line when its git hooks failed).
void wire_agents(const stdfs::path& target, const std::vector<std::string>& agents, bool hooks);
// Registers the workspace in the machine's list when the agent's tool-server entry is one every
// repository shares (Codex's), so that removing korvid from another repository keeps it.
void remember_shared_entry(const stdfs::path& target, std::string_view agent);
// A folder outside git: its detected agents (else the machine's), never git hooks.
void wire_folder(const stdfs::path& target);
// The agents of a workspace when none is named: its instruction files, else the stored
// `agents` (resolved), else the machine's signals.
[[nodiscard]] std::vector<std::string> infer_agents(const stdfs::path& target);

// The commands' bodies; each ends by returning (exit 0) or raising Exit / an error.
void setup_wizard(bool no_hooks);
void non_interactive_setup(const std::optional<stdfs::path>& repo_path, bool no_hooks);
void auth(const std::string& api_key);
void project_cmd(std::optional<long long> project_id, bool check_access);
void doctor();
void hooks();
void mcp();
void ensure(const std::optional<std::string>& agent, const std::optional<std::string>& dir);
void remove(bool yes);

// The project list shown to pick from; the chosen id, or absent after saying why.
[[nodiscard]] std::optional<long long>
prompt_for_project(std::string_view api_key, std::string_view api_url, bool allow_skip = false);

// The repository's project: the one its origin remote resolves to, else the one picked from
// the account's list; its list entry (with "name" from its title), or absent.
[[nodiscard]] std::optional<json::Json>
discover_or_select_project(const std::optional<stdfs::path>& repo_path, std::string_view api_key,
                           std::string_view api_url, bool allow_skip);

// The platform-skills step: installs them when none is there, and reports what is on disk.
void install_platform_skills(const stdfs::path& repo_path);

// The wizard's browser sign-in: the minted key (stored by the sign-in itself), or absent
// after a warning when the sign-in failed.
[[nodiscard]] std::optional<std::string> browser_sign_in(std::string_view api_url);

namespace detail {

// The valid agent keys in code-point order, joined with ", ".
[[nodiscard]] std::string sorted_agent_keys();
// "agent: instructions (mode) | instructions not added: why, session-start hook[ not added:
// why][, git hooks | , git hooks failed][, mcp | , mcp not added: why]"
[[nodiscard]] std::string summary_line(std::string_view agent, const Wiring& wiring);
// A description cut to 60 characters ("..." after the first 57).
[[nodiscard]] std::string cut_description(std::string_view text);
// What a set-up says when the repository configuration cannot be written (a file committed
// where its folder goes): "configuration not saved: <path under the root>: <the system's
// reason>"; the set-up goes on with what can be wired.
[[nodiscard]] std::string config_not_saved(const stdfs::path& root,
                                           const stdfs::filesystem_error& error);
// The doctor's summary: "5/7 passed · 1 warning(s) · 1 failed".
[[nodiscard]] std::string doctor_summary(int passed, int warned, int failed);

} // namespace detail

} // namespace korvid::setup
