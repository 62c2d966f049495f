// `setup doctor`: the install health checks as a table and a count line, always exit 0.

#include "korvid/commands/setup/setup.hpp"

#include "korvid/display/output.hpp"
#include "korvid/platform/repo/error.hpp"
#include "korvid/platform/repo/repo.hpp"
#include "korvid/services/doctor_checks/doctor_checks.hpp"

namespace korvid::setup {

namespace {

using doctor_checks::CheckStatus;

// The colours are mark-up for the table, so this text must not go through console::escape.
std::string result_cell(CheckStatus status) {
    switch (status) {
    case CheckStatus::PASS:
        return "[green]PASS[/green]";
    case CheckStatus::WARN:
        return "[yellow]WARN[/yellow]";
    default:
        return "[red]FAIL[/red]";
    }
}

// The checks quote what they found (paths, configured values, a crash's message): shown as
// written, never read as mark-up.
std::string detail_cell(const doctor_checks::DoctorCheck& check) {
    // Detail and fix are escaped one by one before the tags are added; escaping the joined text
    // would print the [dim] tags as words.
    std::string detail = console::escape(check.detail);
    // A passed check shows its detail alone, even when it carries a fix.
    if (check.fix.empty() || check.status == CheckStatus::PASS)
        return detail;
    const std::string fix = console::escape(check.fix);
    if (check.detail.empty())
        return "[dim]" + fix + "[/dim]";
    return detail + " \u2192 [dim]" + fix + "[/dim]";
}

} // namespace

void doctor() {
    stdfs::path root;
    try {
        // Only the lack of a repository is caught here; any other failure to find the root leaves
        // the command.
        root = repo::get_repo_root();
    } catch (const repo::NotARepositoryError&) {
        // The checks say themselves what a folder lacks.
        root = stdfs::current_path();
    }
    output::command_header("setup doctor");
    const std::vector<doctor_checks::DoctorCheck> checks = doctor_checks::run_doctor_checks(root);

    console::Table table;
    table.header_style = "bold cyan";
    table.add_column({"Check", console::Justify::Left, "bold"});
    table.add_column({"Result"});
    table.add_column({"Detail / Fix"});
    int passed = 0;
    int warned = 0;
    int failed = 0;
    for (const auto& check : checks) {
        // Each comparison adds 0 or 1, so a check raises the one counter that matches its status.
        passed += check.status == CheckStatus::PASS;
        warned += check.status == CheckStatus::WARN;
        failed += check.status == CheckStatus::FAIL;
        table.add_row(
            {console::escape(check.label), result_cell(check.status), detail_cell(check)});
    }
    auto& out = output::console();
    out.table(table);
    out.println();
    out.println("  [dim]" + detail::doctor_summary(passed, warned, failed) + "[/dim]");
    out.println();
}

namespace detail {

// The total is the sum of the three counts, and zero warnings or failures are left out: 7, 2 and 1
// give "7/10 passed · 2 warning(s) · 1 failed", while 5, 0 and 0 give just "5/5 passed".
std::string doctor_summary(int passed, int warned, int failed) {
    std::string line =
        std::to_string(passed) + "/" + std::to_string(passed + warned + failed) + " passed";
    if (warned > 0)
        line += " \u00b7 " + std::to_string(warned) + " warning(s)";
    if (failed > 0)
        line += " \u00b7 " + std::to_string(failed) + " failed";
    return line;
}

} // namespace detail

} // namespace korvid::setup
