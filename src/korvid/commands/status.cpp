// `korvid status`: the installation health table.

#include "korvid/commands/status.hpp"

#include "korvid/display/output.hpp"
#include "korvid/instructions/briefing/briefing.hpp"
#include "korvid/platform/api_context/api_context.hpp"
#include "korvid/platform/git_runner.hpp"
#include "korvid/platform/hook_installer.hpp"
#include "korvid/platform/local_config.hpp"
#include "korvid/platform/paths.hpp"
#include "korvid/platform/repo/repo.hpp"
#include "korvid/platform/settings/settings.hpp"
#include "korvid/services/commit_record/commit_record.hpp"
#include "korvid/services/doctor_checks/doctor_checks.hpp"
#include "korvid/support/fail_soft.hpp"
#include "korvid/support/fs/fs.hpp"
#include "korvid/support/log.hpp"
#include "korvid/support/text/text.hpp"
#include "korvid/tools/vcs_kit.hpp"

#include <CLI/CLI.hpp>
#include <system_error>
#include <vector>

namespace korvid::status {

namespace {

// Builds the installation health table one row per check, prints it and closes with a verdict
// line. The row helpers return three cells (check name, coloured status, details) in the column
// order that status() sets up. status() works out the root, the git answer, the API key and the
// project id once and hands them on, so the rows and the verdict rest on the same values. The hook
// and log probes catch exceptions themselves, note the fallback in the module's log and still give
// an answer, so a failure there does not cost the rest of the table.
const log::Logger& logger() {
    return log::get("korvid_gatekit.commands.status");
}

namespace stdfs = std::filesystem;

constexpr std::string_view HELP = "Show korvid configuration status.\n"
                                  "\n"
                                  "\b\n"
                                  "Displays the current configuration status including:\n"
                                  "- Git repository status\n"
                                  "- API key configuration\n"
                                  "- Project mapping\n"
                                  "- Guardrails installation\n";

constexpr std::size_t MIN_SHOWN_KEY_LENGTH = 24;
// Both the probe and the delete command shown to the user are built from this name, so the advice
// names the branch that was found.
constexpr std::string_view TESSEL_BRANCH = "tessel/checkpoints/v1";
constexpr double BRANCH_PROBE_SECONDS = 5.0;

using Row = std::vector<std::string>;

Row git_row(const stdfs::path& root, bool in_git) {
    if (!in_git)
        return {"Git Repository", "[red]No[/red]", "Not a git repository"};
    const auto branch = vcs_kit::get_current_branch(root);
    // A branch that is absent or empty shows as "N/A"; the row still says Yes, since only in_git
    // decides that.
    return {"Git Repository", "[green]Yes[/green]",
            "Branch: " + (branch && !branch->empty() ? console::escape(*branch) : "N/A")};
}

Row global_config_row() {
    // Only the file's presence counts here; its content is not checked by this row.
    if (!fs::present(settings::get_config_file()))
        return {"Global Config", "[yellow]Missing[/yellow]", "Run 'korvid setup' to create"};
    return {"Global Config", "[green]Found[/green]",
            console::escape(settings::get_config_file().string())};
}

Row api_key_row(const std::string& api_key) {
    if (api_key.empty())
        return {"API Key", "[red]Missing[/red]", "Set KORVID_API_KEY or run 'korvid setup'"};
    // Masking comes before escaping: masked_key measures the key and cuts it by position, and
    // characters added by escaping would shift both.
    return {"API Key", "[green]Configured[/green]", console::escape(detail::masked_key(api_key))};
}

Row mapping_row(const std::optional<std::int64_t>& project_id) {
    // Zero counts as no mapping, just like an absent id. closing_line makes the same test, and the
    // two must agree or the verdict would contradict this row.
    if (!project_id || *project_id == 0)
        return {"Project Mapping", "[yellow]Not Mapped[/yellow]",
                "Run 'korvid setup' to map this repository"};
    return {"Project Mapping", "[green]Configured[/green]",
            "Project ID: " + std::to_string(*project_id)};
}

Row project_config_row(const stdfs::path& root) {
    if (local_config::local_config_exists(root)) {
        const local_config::RepoConfig config = local_config::load_repo_config(root);
        // The file exists but nothing usable was loaded from it, which is reported apart from a
        // missing file.
        if (config.empty())
            return {"Project Config", "[yellow]Invalid[/yellow]", "Run 'korvid setup' to recreate"};
        // An id as written, or none: a null or empty one is no project, not "None".
        std::string project = "project ?";
        // A linked configuration with id 42 reads "project 42"; an id that is written but does not
        // link reads "no project"; with no id written, or none that can be given as text, the
        // question mark stays.
        if (config.has_project_id() && !config.linked())
            project = "no project";
        else if (const auto id = json::id_text(config.project_id()); id && config.linked())
            project = "project " + *id;
        return {"Project Config", "[green]Found[/green]",
                ".korvid/.platform/config.yaml (" + console::escape(project) + ")"};
    }
    std::error_code ec;
    if (stdfs::is_regular_file(paths::legacy_dir(root), ec))
        return {"Project Config", "[yellow]Old Format[/yellow]",
                "Run 'korvid setup' to migrate korvid/ → .korvid/.platform/config.yaml"};
    return {"Project Config", "[yellow]Missing[/yellow]",
            "Run 'korvid setup' to create .korvid/.platform/config.yaml"};
}

// What keeps korvid's git hooks from running, as `setup doctor` reads them; none outside git
// or when a hook cannot be read as text (doctor names that one).
std::vector<std::string> hook_problems(const stdfs::path& root, bool in_git) {
    if (!in_git)
        return {};
    try {
        return doctor_checks::git_hook_problems(root).problems;
    } catch (const std::exception&) {
        // The empty list makes guardrails_row go by the scripts alone, so a probe that stopped
        // does not show as a hook problem.
        fail_soft::fell_back(logger(), "Git hook probe stopped");
        return {};
    }
}

Row guardrails_row(const stdfs::path& root, bool in_git) {
    const stdfs::path scripts = root / "scripts";
    // Counts the scripts present, from 0 to 2, and the count picks the row: none is not installed,
    // one is partial, and two lead on to the hook check.
    const int found = int(fs::present(scripts / "korvid-attestation-check.sh")) +
                      int(fs::present(scripts / "korvid-post-commit-upload.sh"));
    // The scripts alone gate nothing: git runs them only from its hooks. `setup hooks` puts
    // them back where the set-up left its configuration; `setup ensure` wires without one.
    if (found == 2)
        if (const auto problems = hook_problems(root, in_git); !problems.empty())
            return {"Guardrails", "[yellow]Hooks missing[/yellow]",
                    console::escape(text::join(problems, "; ")) + " \u2014 run 'korvid setup " +
                        (local_config::load_repo_config(root).empty() ? "ensure" : "hooks") + "'"};
    // Reached with both scripts in place and no hook problem reported, which includes a run
    // outside git, where the hooks are not probed.
    if (found == 2)
        return {"Guardrails", "[green]Installed[/green]", "Attestation scripts in scripts/"};
    if (found == 1)
        return {"Guardrails", "[yellow]Partial[/yellow]",
                "Run 'korvid setup' to complete installation"};
    return {"Guardrails", "[dim]Not Installed[/dim]", "Run 'korvid setup' to install"};
}

bool has_checkpoint_branch(const stdfs::path& root) {
    git_runner::GitOptions options;
    options.timeout_seconds = BRANCH_PROBE_SECONDS;
    // With --verify, git exits with success only when the name resolves to a single object. Any
    // run that is not ok counts as no branch, a root that is no repository included.
    const auto run =
        git_runner::run(root, {"rev-parse", "--verify", std::string(TESSEL_BRANCH)}, options);
    return run.ok();
}

// Whether one of the hook files tessel managed still names it. Any failure ends the probe.
bool has_tessel_hook(const stdfs::path& root) {
    try {
        const auto hooks = hook_installer::resolve_hooks_dir(root);
        if (!hooks)
            return false;
        // The first file that names the tool settles the answer. A missing hook file is skipped,
        // but one that cannot be read or is not valid UTF-8 ends the search with false, whatever
        // the remaining files hold.
        for (std::string_view name : hook_installer::TESSEL_MANAGED_GIT_HOOK_NAMES) {
            const stdfs::path file = *hooks / std::string(name);
            if (!fs::present(file))
                continue;
            const auto content = fs::read_file(file);
            if (!content || !text::is_valid_utf8(*content))
                return false;
            // Lowercasing the content first lets any capitalisation of the name match, wherever it
            // stands in the file, comments included.
            if (text::lower(*content).find("tessel") != std::string::npos)
                return true;
        }
    } catch (const std::exception&) {
        // Control goes on to the final return, so a stopped probe reports no leftover hook.
        fail_soft::fell_back(logger(), "Hook probe stopped");
    }
    return false;
}

Row telemetry_row() {
    if (settings::telemetry_enabled())
        return {"Telemetry", "[green]Enabled[/green]", "Anonymous usage stats"};
    return {"Telemetry", "[dim]Disabled[/dim]",
            "Set telemetry: true in config or KORVID_TELEMETRY=1"};
}

std::string pending_part(const stdfs::path& root, std::int64_t count) {
    const std::string n = std::to_string(count);
    // The link is tested first, so a linked repository reads "3 pending upload" whatever the
    // workspace declares. Without a link, a declared project means the records have a destination
    // that cannot be reached, and otherwise they wait for one.
    if (local_config::load_repo_config(root).linked())
        return n + " pending upload";
    if (briefing::workspace_declared_project(root))
        return n + " pending — project unreachable";
    return n + " waiting for a project";
}

Row log_summary_row(const stdfs::path& root, const stdfs::path& log_path) {
    // The reader answers an unreadable file with the empty log: a log that cannot be opened
    // must not pass for one without records.
    if (!fs::read_file(log_path, 1))
        throw UnreadableLogError("the attestation log cannot be read");
    const commit_record::LogCounts log = commit_record::count_attestation_log(log_path);
    // The attested count is shown even when it is zero, the others only when they are not: 12
    // attested and 2 skipped give "12 attested, 2 skipped", and a log with no counts gives "0
    // attested".
    std::vector<std::string> parts{std::to_string(log.attested) + " attested"};
    if (log.uploaded != 0)
        parts.push_back(std::to_string(log.uploaded) + " uploaded");
    if (log.pending != 0)
        parts.push_back(pending_part(root, log.pending));
    if (log.skipped != 0)
        parts.push_back(std::to_string(log.skipped) + " skipped");
    if (log.unattested != 0)
        parts.push_back(std::to_string(log.unattested) + " unattested");
    if (log.unaddressable != 0)
        parts.push_back(std::to_string(log.unaddressable) + " unaddressable");
    // This part carries markup, so the joined details must reach the table unescaped; the other
    // parts are made of counts and fixed words.
    if (log.corrupt != 0)
        parts.push_back("[red]" + std::to_string(log.corrupt) + " unreadable[/red]");
    // "Empty" only for a log without a record: skipped and unattested commits are records.
    std::string state = "[yellow]Empty[/yellow]";
    // The order of the tests matters. Unreadable records make the state an error only when nothing
    // is attested: 5 attested with 1 unreadable stays Tracked, with the unreadable count in red in
    // the details, while 0 attested with 1 unreadable is Error even if commits were skipped.
    if (log.corrupt != 0 && log.attested == 0)
        state = "[red]Error[/red]";
    else if (log.attested != 0)
        state = "[green]Tracked[/green]";
    else if (log.skipped != 0 || log.unattested != 0)
        state = "[yellow]No attestations[/yellow]";
    return {"Attestation Log", state, text::join(parts, ", ")};
}

Row log_row(const stdfs::path& root) {
    // Asked before the log is looked at, so a refusal is shown even when an older log exists.
    if (const auto refusal = commit_record::record_path_refusal(root))
        return {"Attestation Log", "[red]Not recording[/red]", console::escape(*refusal)};
    const stdfs::path log_path = paths::log_jsonl(root);
    // A log that does not exist yet is the normal state before the first record, so it is kept
    // apart from the failure handled below.
    if (!fs::present(log_path))
        return {"Attestation Log", "[dim]No history[/dim]", "No commits logged yet"};
    try {
        return log_summary_row(root, log_path);
    } catch (const std::exception&) {
        // Catches UnreadableLogError as well as anything the counting throws; the row turns into
        // an error and the remaining output still appears.
        fail_soft::fell_back(logger(), "Attestation log summary failed");
        return {"Attestation Log", "[yellow]Error[/yellow]", "Could not parse log.jsonl"};
    }
}

void closing_line(const stdfs::path& root, bool in_git, const std::string& api_key,
                  const std::optional<std::int64_t>& project_id) {
    const bool mapped = project_id && *project_id != 0;
    // Success needs git, a key, a mapping and the repository configuration, but not the global
    // file, so its absence does not spoil the verdict once these four hold. After that the chain
    // names the first missing step only: with neither global file nor key, the user is told to
    // initialise, not to set a key. Guardrails and the attestation log have no say here.
    if (in_git && !api_key.empty() && mapped && local_config::local_config_exists(root))
        output::success("korvid is fully configured for this repository");
    else if (!in_git)
        output::error("Not in a git repository");
    else if (!fs::present(settings::get_config_file()))
        output::warning("korvid not initialized. Run 'korvid setup'");
    else if (api_key.empty())
        output::warning("API key not configured. Run 'korvid setup' or set KORVID_API_KEY");
    else if (!mapped)
        output::warning("Repository not mapped. Run 'korvid setup'");
}

} // namespace

namespace detail {

std::string masked_key(std::string_view key) {
    // A key of 30 characters shows positions 0 to 3 and 26 to 29. The length test below also keeps
    // length - 4 from wrapping around, and at the minimum of 24 there are still 16 characters
    // hidden.
    const std::size_t length = text::length(key);
    if (length < MIN_SHOWN_KEY_LENGTH)
        return "****";
    return std::string(text::prefix(key, 4)) + "..." + std::string(text::slice(key, length - 4));
}

std::string tessel_details(bool checkpoint_branch, bool git_hooks) {
    std::string details;
    if (checkpoint_branch)
        details = "Safe to delete: git branch -D " + std::string(TESSEL_BRANCH);
    // The separator appears only when the branch advice is already there. Wrapping the literal in
    // std::string is what makes the plus a concatenation, because the conditional yields a plain
    // character pointer.
    if (git_hooks)
        details += (details.empty() ? "" : "; ") +
                   std::string("Run 'korvid sync' to clean up leftover git hooks");
    return details;
}

} // namespace detail

void status() {
    const stdfs::path root = repo::find_repo_root().value_or(stdfs::current_path());
    output::panel("korvid Status", "korvid status");
    output::console().println();

    console::Table table;
    table.header_style = "bold cyan";
    table.add_column({"Check", console::Justify::Left, "bold"});
    table.add_column({"Status"});
    table.add_column({"Details"});

    // Asked once and passed on, so the git row, the hook probe and the closing line cannot
    // disagree about it.
    const bool in_git = vcs_kit::is_git_repo(root);
    table.add_row(git_row(root, in_git));
    table.add_row(global_config_row());
    // The key every other command would send: the resolver's precedence, the repository's own
    // `api_key_env` included. Status sends nothing, so a base URL the key may not go to does
    // not stop the report; the command that would send refuses it.
    const std::string api_key = api_context::resolve_api_context_unchecked(root).api_key;
    table.add_row(api_key_row(api_key));
    // An optional id: the mapping row and the closing line each treat an absent one and zero
    // alike.
    const auto project_id = settings::Settings::load().get_project_id(root);
    table.add_row(mapping_row(project_id));
    table.add_row(project_config_row(root));
    table.add_row(guardrails_row(root, in_git));
    // Both probes run without looking at in_git, as each turns a failure it detects into false.
    // When neither finds anything the details are empty and the row is left out, so most tables
    // never mention the tool.
    const std::string tessel =
        detail::tessel_details(has_checkpoint_branch(root), has_tessel_hook(root));
    if (!tessel.empty())
        table.add_row({"Tessel (legacy)", "[dim]leftover data[/dim]", tessel});
    table.add_row(telemetry_row());
    table.add_row(log_row(root));

    // The table is printed only once it is complete; until then just the panel and a blank line
    // are out.
    output::console().table(table);
    output::console().println();
    closing_line(root, in_git, api_key, project_id);
}

void register_commands(CLI::App& root) {
    CLI::App* cmd = root.add_subcommand("status", std::string(HELP));
    // CLI11 runs the callback when the parsed command line selects this subcommand, so registering
    // does no work itself. The subcommand belongs to the root command, and the pointer here is
    // only borrowed.
    cmd->callback([] { status(); });
}

} // namespace korvid::status
