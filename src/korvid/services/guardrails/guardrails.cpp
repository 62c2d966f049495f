/*
 * Sets a repository up for attestation in one fixed sequence: the example file, the two scripts,
 * the ignore entries, the agent choice, then the git hooks and the MCP entry. The keys chosen in
 * the middle feed both the hook installation and the MCP registration, so the choice has to come
 * before them. A `scripts` folder that leads outside is kept as a refusal text, and that text
 * later picks the branch that skips the git hooks. Choosing agents is split into a front that
 * looks at the terminal and an inner version that takes the question as a callback, so one logic
 * serves both prompted and silent runs.
 */
#include "korvid/services/guardrails/guardrails.hpp"

#include "korvid/agents/agent_files.hpp"
#include "korvid/agents/hook_rows.hpp"
#include "korvid/display/output.hpp"
#include "korvid/instructions/briefing/briefing.hpp"
#include "korvid/platform/gitignore.hpp"
#include "korvid/platform/hook_installer.hpp"
#include "korvid/platform/hook_scripts.hpp"
#include "korvid/platform/local_config.hpp"
#include "korvid/platform/mcp_registration/mcp_registration.hpp"
#include "korvid/platform/paths.hpp"
#include "korvid/platform/prompt.hpp"
#include "korvid/platform/warnings.hpp"
#include "korvid/services/agent_hooks.hpp"
#include "korvid/support/confine.hpp"
#include "korvid/support/console/console.hpp"
#include "korvid/support/errors.hpp"
#include "korvid/support/fail_soft.hpp"
#include "korvid/support/fs/fs.hpp"
#include "korvid/support/json/json.hpp"
#include "korvid/support/log.hpp"
#include "korvid/support/text/text.hpp"

#include <algorithm>
#include <unistd.h>

namespace korvid::guardrails {

namespace {

const log::Logger& logger() {
    return log::get("korvid_gatekit.services.guardrails");
}

// The result views either the label table or the caller's own `key`, so the key must outlive it.
std::string_view label_of(std::string_view key) {
    for (const auto& [k, label] : AGENT_LABELS)
        if (k == key)
            return label;
    return key;
}

// Works on the spelling of the paths alone, so it can still name a file that was just deleted.
// Escaping keeps brackets in a file name from being read as console markup.
std::string rel(const stdfs::path& root, const stdfs::path& path) {
    return console::escape(path.lexically_relative(root).generic_string());
}

// The success line comes last, so an exception from writing or from setting the mode leaves it
// unprinted.
void write_script(const stdfs::path& root, const stdfs::path& path, const std::string& text) {
    hook_installer::write_shell_script(path, text);
    hook_installer::make_executable(path);
    output::success("Created " + rel(root, path));
}

// End of input takes the default, as an empty answer does.
std::string ask_at_terminal(std::string_view question, std::string_view default_answer) {
    const auto answer = prompt::ask(question, {.default_answer = std::string(default_answer)});
    if (!answer || text::strip(*answer).empty())
        return std::string(default_answer);
    // Surrounding spaces are still on the answer here; the selection code strips them before it
    // compares or parses.
    return *answer;
}

} // namespace

std::string scripts_not_installed(std::string_view refusal) {
    return "not installed: " + std::string(refusal) + " (the hook would run what lies there)";
}

// Any other status counts as not in place, and the installer then prints its message as a warning.
bool hook_in_place(const hook_installer::HookOutcome& outcome) {
    const auto value = hook_installer::status_value(outcome.status);
    return value == "installed" || value == "added_to_existing" || value == "updated";
}

bool hooks_in_place(const hook_installer::HookInstallResult& result) {
    return hook_in_place(result.pre_commit) && hook_in_place(result.post_commit);
}

hook_installer::HookInstallResult install_guardrails(const stdfs::path& repo_root, bool hooks,
                                                     bool yes) {
    auto repo_dir = paths::repo_dir(repo_root);
    auto platform_dir = paths::platform_dir(repo_root);
    (void)confine::inside_or_refuse(repo_root, repo_dir);
    // A file a clone committed where a folder goes leaves out only the example: the caller
    // names the place, and the scripts and hooks are wired all the same.
    bool folders_made = true;
    // The parent comes first. Each folder is checked again once it stands, because `.platform` can
    // be a link that leads out even when `.korvid` itself stays inside, and the example must not
    // be written before that is known.
    for (const auto& dir : {repo_dir, platform_dir}) {
        if (!fs::make_dirs(dir)) {
            logger().debug("No example attestation: its folder cannot be made");
            folders_made = false;
            break;
        }
        (void)confine::inside_or_refuse(repo_root, dir);
    }

    if (folders_made) {
        auto example = paths::example_attestation(repo_root);
        // The loop above has made and checked the folders, so the write is told to make none of
        // its own.
        fs::atomic_write(example, hook_scripts::example_attestation(), {.make_parents = false});
        output::success("Created " + rel(repo_root, example));
    }

    auto obsolete = repo_dir / "example-attestation.md";
    // symlink_status looks at the entry itself, so a dangling link is removed too, and removing a
    // link leaves its target alone. A folder of that name stays.
    if (stdfs::is_regular_file(stdfs::symlink_status(obsolete)) ||
        stdfs::is_symlink(stdfs::symlink_status(obsolete))) {
        stdfs::remove(obsolete);
        output::info("Removed obsolete " + rel(repo_root, obsolete));
    }

    // A `scripts` a clone committed as a link that leads out gets no script, and no git hook
    // either: the hooks would run whatever lies where it leads. The hook lines say so.
    auto scripts = repo_root / "scripts";
    // Both the flag and the reason: when set, no script is written below and the text ends up in
    // the two hook outcomes.
    std::optional<std::string> scripts_refused;
    try {
        (void)confine::inside_or_refuse(repo_root, scripts);
    } catch (const confine::OutsideWorkspaceError& refused) {
        scripts_refused = refused.what();
    }
    if (!scripts_refused) {
        std::error_code ec;
        // is_directory follows links, so a `scripts` link that stays inside the repository is used
        // as it is. Failing to create the folder throws and ends the installation.
        if (!stdfs::is_directory(scripts, ec))
            stdfs::create_directory(scripts);
        write_script(repo_root, scripts / "korvid-attestation-check.sh",
                     hook_scripts::attestation_pre_commit_script());
        write_script(repo_root, scripts / "korvid-post-commit-upload.sh",
                     hook_scripts::post_commit_upload_script());
    }

    // Stays empty when the ignore file is refused, which also suppresses the line listing what was
    // added.
    std::vector<std::string> added;
    try {
        added = gitignore::ensure_gitignore(repo_root, gitignore::KORVID_GITIGNORE_ENTRIES);
    } catch (const confine::OutsideWorkspaceError& refused) {
        warnings::warn(refused.what()); // the hooks do without the ignore entries
    }
    if (!added.empty())
        output::info("Added to .gitignore: " + console::escape(text::join(added, ", ")));

    // Comes before the test of `hooks`, so agents are chosen, saved and seeded under --no-hooks as
    // well. That early return leaves out the agent hook rows, the git hooks and the MCP
    // registration.
    auto selected = select_agents(repo_root, yes);
    (void)hook_installer::cleanup_tessel(repo_root);

    if (!hooks) {
        output::info("Skipping hook installation (--no-hooks)");
        const hook_installer::HookOutcome skipped{hook_installer::HookStatus::Skipped,
                                                  "--no-hooks"};
        return {skipped, skipped};
    }
    // Filled by assignment in one branch and through the pointer in the other. An exception inside
    // the soft-failing lambda leaves it empty, and the loops and the Codex check below then find
    // nothing.
    agent_hooks::RowsReport rows;
    hook_installer::HookInstallResult result;
    if (scripts_refused) {
        fail_soft::fail_soft("agent hook rows", [&] {
            rows = agent_hooks::install_agent_rows(repo_root, selected, false, false);
        });
        const hook_installer::HookOutcome refused{hook_installer::HookStatus::Skipped,
                                                  scripts_not_installed(*scripts_refused)};
        // One refusal answers for both hooks, since both of their scripts live in the same folder.
        result = {refused, refused};
    } else {
        result = agent_hooks::install_hooks(repo_root, PRE_COMMIT_COMMAND, POST_COMMIT_COMMAND,
                                            selected, &rows);
    }
    for (const auto& file : rows.invalid)
        output::warning("Session-start hook not added: " +
                        console::escape(agent_hooks::not_added_reason(
                            file, file.lexically_relative(repo_root).generic_string())));
    for (const auto& [label, outcome] : {std::pair{"Pre-commit hook: ", result.pre_commit},
                                         std::pair{"Post-commit hook: ", result.post_commit}}) {
        auto line = std::string(label) + console::escape(outcome.message);
        if (hook_in_place(outcome))
            output::success(line);
        else
            output::warning(line);
    }
    // By now the hooks are settled, so any standard exception here is turned into warnings;
    // letting it out would lose the result the caller needs.
    try {
        mcp_registration::install_mcp_for_agents(repo_root, selected);
        output::success("MCP server registered for configured agents");
    } catch (const std::exception& error) {
        fail_soft::fell_back(logger(), "MCP registration failed");
        output::warning("MCP registration skipped (best-effort)");
        output::warning("MCP server entry not added: " +
                        console::escape(mcp_registration::not_added_reason(error)));
    }
    // Only rows korvid put in Codex CLI's file wait for the user's trust.
    const auto codex_file = hook_rows::hook_file_for(
        repo_root,
        json::Json(std::string(agent_kinds::facts(agent_kinds::Agent::CodexCli).hooks.type)));
    // Paths are compared by spelling, with nothing resolved on disk, so `rows.written` has to hold
    // the path in the form hook_file_for gives.
    if (codex_file &&
        std::find(rows.written.begin(), rows.written.end(), *codex_file) != rows.written.end()) {
        output::console().println();
        output::warning(
            "Codex hooks are trust-gated: open Codex once and approve them via "
            "[bold]/hooks[/bold], or they won't fire (no session brief, no auto-marks, no "
            "gate). For CI/automation, run codex with --dangerously-bypass-hook-trust.");
    }
    // Speaks for the two git hooks alone; trouble with agent rows or MCP shows only in the
    // warnings above.
    return result;
}

std::vector<std::string> select_agents(const stdfs::path& repo_root, bool yes) {
    // With `yes` set the terminal is not even looked at. The empty callback in the other call
    // tests false, which is how the inner version knows to print no menu.
    if (!yes && ::isatty(STDIN_FILENO))
        return detail::select_agents(repo_root, yes, ask_at_terminal);
    return detail::select_agents(repo_root, yes, {});
}

namespace detail {

// Bad parts are dropped one by one instead of failing the whole answer, and order and repeats are
// kept. With a count of 5, "03, 9, x, 1" gives 3 and 1: 9 is out of range and x is no number.
std::vector<std::size_t> parse_choices(std::string_view choices, std::size_t count) {
    std::vector<std::size_t> picked;
    for (auto part : text::split(choices, ",")) {
        part = text::strip(part);
        if (part.empty() ||
            !std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; }))
            continue;
        // Leading zeros go first so that the length test below measures the value: "0000002"
        // becomes "2". For all zeros the search finds nothing, min clamps the position to the end,
        // and the empty rest is skipped.
        auto digits = part.substr(std::min(part.find_first_not_of('0'), part.size()));
        // Six digits at most keep the value under a million, so stoul cannot throw for overflow.
        if (digits.empty() || digits.size() > 6)
            continue;
        auto n = static_cast<std::size_t>(std::stoul(std::string(digits)));
        // Callers subtract 1 and index the menu with the result, so this range is what keeps that
        // access in bounds.
        if (n >= 1 && n <= count)
            picked.push_back(n);
    }
    return picked;
}

std::vector<std::string> select_agents(const stdfs::path& repo_root, bool yes, const Ask& ask) {
    const auto& menu = briefing::AGENT_FILE_MAP;
    auto detected = briefing::detect_agents(repo_root);
    // Agents found outside the repository count only when the repository shows none. They become
    // defaults, but the menu's "(detected)" mark still looks at the repository's own list.
    auto defaults = detected.empty() ? agent_files::detect_agents_global() : detected;
    auto has = [](const std::vector<std::string>& keys, std::string_view key) {
        return std::find(keys.begin(), keys.end(), key) != keys.end();
    };
    std::vector<std::string> selected;
    if (yes) {
        selected = defaults;
        // With `yes` and nothing detected the whole menu is taken, whereas a silent run without
        // `yes` falls to "none" and selects nothing.
        if (selected.empty())
            for (const auto& entry : menu)
                selected.emplace_back(entry.agent);
    } else {
        std::vector<std::string> numbers;
        for (std::size_t i = 0; i < menu.size(); ++i)
            if (has(defaults, menu[i].agent))
                numbers.push_back(std::to_string(i + 1));
        // Positions are counted from 1 as the menu shows them: defaults matching the first and
        // third entries give "1,3". The same string is what a run without a prompt parses below.
        std::string default_answer = numbers.empty() ? "none" : text::join(numbers, ",");
        std::string choices = default_answer;
        if (ask) {
            auto& out = output::console();
            out.println();
            out.println("[bold]Agent instruction files[/bold]");
            out.println("Select which coding agents you use \u2014 guidance will be installed on "
                        "next sync.");
            out.println();
            for (std::size_t i = 0; i < menu.size(); ++i)
                out.println("  " + std::to_string(i + 1) + ". " +
                            std::string(label_of(menu[i].agent)) +
                            (has(detected, menu[i].agent) ? " [dim](detected)[/dim]" : "") +
                            "  \u2192  " + std::string(menu[i].file));
            out.println();
            choices =
                ask("Which agents? (comma-separated numbers, or 'none' to skip)", default_answer);
        }
        // Leaves before the configuration is loaded, so an agent list saved earlier stays as it
        // was. The same holds for an answer such as "0,x" that picks nothing.
        if (text::lower(text::strip(choices)) == "none") {
            output::info("No agents selected \u2014 you can add them later in "
                         ".korvid/.platform/config.yaml");
            return {};
        }
        for (auto n : parse_choices(choices, menu.size()))
            selected.emplace_back(menu[n - 1].agent);
        if (selected.empty()) {
            output::info("No valid agents selected");
            return {};
        }
    }
    auto config = local_config::load_local_config(repo_root);
    // Anything but an object is replaced by an empty one so that the key below can be set; an
    // object keeps its other settings.
    if (!config.is_object())
        config = json::Json::object();
    // Replaces the earlier list and does not merge with it.
    config["agents"] = selected;
    try {
        local_config::save_local_config(repo_root, config);
    } catch (const confine::OutsideWorkspaceError& refused) {
        warnings::warn(refused.what()); // the agents' guidance is still written
    } catch (const stdfs::filesystem_error&) {
        // A file where the configuration's folder goes: the set-up has named it where it saved
        // the configuration; the agents' guidance is still written.
        logger().debug("The agents chosen are not saved: the configuration cannot be written");
    }
    for (const auto& key : selected)
        output::info("Agent registered: " + std::string(label_of(key)) + " \u2192 " +
                     std::string(briefing::agent_file(key).value_or("")));
    auto written = agent_files::seed_agents(repo_root, selected);
    if (!written.empty())
        output::success("Agent guidance installed: " + text::join(written, ", "));
    // Reads the configuration in memory, so the hint appears even when saving it failed.
    if (local_config::RepoConfig(config).linked())
        output::info("Run [bold]korvid sync[/bold] to refresh rules and skills from korvid.");
    return selected;
}

} // namespace detail

} // namespace korvid::guardrails
