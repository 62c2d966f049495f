// The runner: seven rows in a fixed order, crash rows in place, and what a wired repository
// costs in git processes.

#include "fixture.hpp"

#include "korvid/platform/hook_installer.hpp"
#include "korvid/platform/paths.hpp"
#include "korvid/services/agent_hooks.hpp"
#include "korvid/services/guardrails/guardrails.hpp"
#include "korvid/support/interrupt.hpp"

namespace korvid::doctor_checks_test {
namespace {

namespace hp = doctor_checks;

using RunnerTest = HealthTest;

std::vector<std::pair<std::string, std::string>>
ids_and_labels(const std::vector<DoctorCheck>& rows) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const DoctorCheck& r : rows)
        out.emplace_back(r.id, r.label);
    return out;
}

TEST_F(RunnerTest, StatusValues) {
    EXPECT_EQ(hp::status_value(CheckStatus::PASS), "pass");
    EXPECT_EQ(hp::status_value(CheckStatus::FAIL), "fail");
    EXPECT_EQ(hp::status_value(CheckStatus::WARN), "warn");
}

TEST_F(RunnerTest, PlainFolderGetsSevenRowsInOrder) {
    TempDir plain;
    const auto rows = hp::run_doctor_checks(plain.path());
    EXPECT_EQ(ids_and_labels(rows), (std::vector<std::pair<std::string, std::string>>{
                                        {"git_config", "git config"},
                                        {"git_hooks", "git hooks"},
                                        {"project_config", "project config"},
                                        {"rules_cache", "rules cache"},
                                        {"agent_hooks", "agent hooks"},
                                        {"hook_manager", "hook manager"},
                                        {"shareable_harness", "shareable harness"}}));
    for (const DoctorCheck& r : rows)
        EXPECT_NE(r.status, CheckStatus::FAIL) << r.id << ": " << r.detail;
}

DoctorCheck passes(const stdfs::path&) {
    return row("first", "first", CheckStatus::PASS, "fine");
}
DoctorCheck fails_quietly(const stdfs::path&) {
    throw std::runtime_error("");
}
DoctorCheck fails_on_value(const stdfs::path&) {
    throw ValueError("bad value");
}
DoctorCheck ends_command(const stdfs::path&) {
    throw Exit{3};
}
DoctorCheck interrupted(const stdfs::path&) {
    throw interrupt::Interrupted{};
}
int after_exit_runs = 0;
DoctorCheck counts(const stdfs::path&) {
    ++after_exit_runs;
    return row("after", "after", CheckStatus::PASS);
}

TEST_F(RunnerTest, CrashRowsTakeTheirCheckPlace) {
    const hp::CheckEntry table[] = {{"first", "first", passes},
                                    {"second", "the second", fails_quietly},
                                    {"third", "the third", fails_on_value},
                                    {"after", "after", counts}};
    after_exit_runs = 0;
    EXPECT_EQ(
        hp::detail::run_checks("/nowhere", table),
        (std::vector<DoctorCheck>{
            row("first", "first", CheckStatus::PASS, "fine"),
            row("second", "the second", CheckStatus::FAIL, "check crashed: RuntimeError: "),
            row("third", "the third", CheckStatus::FAIL, "check crashed: ValueError: bad value"),
            row("after", "after", CheckStatus::PASS)}));

    const hp::CheckEntry ending[] = {{"end", "end", ends_command}, {"after", "after", counts}};
    after_exit_runs = 0;
    EXPECT_THROW((void)hp::detail::run_checks("/nowhere", ending), Exit);
    EXPECT_EQ(after_exit_runs, 0);
    const hp::CheckEntry stopping[] = {{"stop", "stop", interrupted}, {"after", "after", counts}};
    EXPECT_THROW((void)hp::detail::run_checks("/nowhere", stopping), interrupt::Interrupted);
    EXPECT_EQ(after_exit_runs, 0);
}

TEST_F(RunnerTest, FilesThatAreNotUtf8CrashTheirChecksOnly) {
    GitRepo repo;
    (void)agent_hooks::install_agent_rows(repo.root(), {"claude-code"}, false, false);
    (void)hook_installer::install_hooks(repo.root(), guardrails::PRE_COMMIT_COMMAND,
                                        guardrails::POST_COMMIT_COMMAND);
    write_file(paths::config_yaml(repo.root()), "agents: [claude-code]\n");
    write_file(repo.root() / ".git/hooks/pre-commit", "#!/bin/sh\n\xff\n");
    write_file(repo.root() / ".claude/settings.json", "{\"hooks\": \"\xfe\"}");
    const auto rows = hp::run_doctor_checks(repo.root());
    ASSERT_EQ(rows.size(), 7u);
    const std::string prefix = "check crashed: UnicodeDecodeError: ";
    EXPECT_EQ(rows[1].status, CheckStatus::FAIL);
    EXPECT_TRUE(
        rows[1].detail.starts_with(prefix + (repo.root() / ".git/hooks/pre-commit").string()))
        << rows[1].detail;
    EXPECT_EQ(rows[1].fix, "");
    EXPECT_EQ(rows[4].status, CheckStatus::FAIL);
    EXPECT_TRUE(rows[4].detail.starts_with(prefix)) << rows[4].detail;
    // The harness check reads the same file and is not taken down by it.
    EXPECT_EQ(rows[6].id, "shareable_harness");
    EXPECT_EQ(rows[6].status, CheckStatus::WARN);
}

TEST_F(RunnerTest, WiredRepositoryCostsAtMostFiveGitRuns) {
    GitRepo repo;
    const std::vector<std::string> agents{"claude-code", "codex-cli", "gemini-cli", "cursor",
                                          "devin"};
    (void)agent_hooks::install_agent_rows(repo.root(), agents, false, false);
    (void)hook_installer::install_hooks(repo.root(), guardrails::PRE_COMMIT_COMMAND,
                                        guardrails::POST_COMMIT_COMMAND);
    write_file(paths::config_yaml(repo.root()),
               "project_id: 12\nagents: [claude-code, codex-cli, gemini-cli, cursor, devin]\n");
    write_file(paths::rules_yaml(repo.root()), "principles: {}\n");
    repo.write(".mcp.json", R"({"mcpServers": {"korvid": {"command": "korvid"}}})");
    repo.write(".gitignore", ".korvid/\n");
    (void)repo.git({"add", "-A"});
    (void)repo.git({"commit", "-q", "--no-verify", "-m", "wired"});

    const stdfs::path log = count_git_runs();
    const auto rows = hp::run_doctor_checks(repo.root());
    for (const DoctorCheck& r : rows)
        EXPECT_EQ(r.status, CheckStatus::PASS) << r.id << ": " << r.detail;
    const auto runs = testkit::lines_of(testkit::read_file(log));
    EXPECT_LE(runs.size(), 5u) << testkit::read_file(log);
}

} // namespace
} // namespace korvid::doctor_checks_test
