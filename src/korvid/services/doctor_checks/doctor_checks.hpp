#pragma once
// The install health checks behind `setup doctor`: seven read-only checks of how one
// repository (or plain folder) is wired, each answering one row with a status, what it found
// and what to do. They read files and ask git; they write nothing and print nothing.
//
// Files by job: the rows and the runner (doctor_checks.cpp), git configuration and git hooks
// (_git), the project configuration and rules cache (_config), the agents' hook rows
// (_agent_hooks), the hook manager (_hook_manager), the shareable harness (_harness).

#include "korvid/support/errors.hpp"
#include "korvid/support/json/json.hpp"

#include <array>
#include <filesystem>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace korvid::doctor_checks {

namespace stdfs = std::filesystem;

enum class CheckStatus { PASS, FAIL, WARN };

// "pass", "fail" or "warn".
[[nodiscard]] std::string_view status_value(CheckStatus status) noexcept;

// One result row. Built whole and passed by value; nothing changes a row once made.
struct DoctorCheck {
    std::string id;
    std::string label;
    CheckStatus status = CheckStatus::FAIL;
    std::string detail{};
    std::string fix{};

    friend bool operator==(const DoctorCheck&, const DoctorCheck&) = default;
};

// A file the checks read as UTF-8 holds bytes that are not. Left to the runner, which shows
// it as the check's crash row.
class UnicodeDecodeError : public ValueError {
  public:
    using ValueError::ValueError;
    [[nodiscard]] const char* class_name() const noexcept override { return "UnicodeDecodeError"; }
};

// ---- The seven checks (each takes the repository root and answers its own row)

[[nodiscard]] DoctorCheck check_git_config(const stdfs::path& repo_root);
[[nodiscard]] DoctorCheck check_git_hooks(const stdfs::path& repo_root);
// What keeps korvid's two git hooks from running where git looks for them ("pre-commit hook
// missing", ...), with that folder; no problem when both are in place. Throws as the checks
// do for a hook that is not UTF-8 (the runner makes that the row's failure).
struct GitHookProblems {
    stdfs::path dir;
    std::vector<std::string> problems;
};
[[nodiscard]] GitHookProblems git_hook_problems(const stdfs::path& repo_root);
[[nodiscard]] DoctorCheck check_project_config(const stdfs::path& repo_root);
[[nodiscard]] DoctorCheck check_rules_cache(const stdfs::path& repo_root);
[[nodiscard]] DoctorCheck check_agent_hooks(const stdfs::path& repo_root);
[[nodiscard]] DoctorCheck check_hook_manager(const stdfs::path& repo_root);
[[nodiscard]] DoctorCheck check_shareable_harness(const stdfs::path& repo_root);

// The files that carry the harness in a clone: `.mcp.json`, then each agent hook file in
// hook_rows::HOOK_TYPE_FILES order, joined to the root (not tested for existence).
[[nodiscard]] std::vector<stdfs::path> shareable_harness_paths(const stdfs::path& repo_root);

using CheckFn = DoctorCheck (*)(const stdfs::path& repo_root);

struct CheckEntry {
    std::string_view id;
    std::string_view label;
    CheckFn run;
};

// The checks in the order `setup doctor` shows them.
inline constexpr std::array<CheckEntry, 7> DOCTOR_CHECKS{{
    {"git_config", "git config", check_git_config},
    {"git_hooks", "git hooks", check_git_hooks},
    {"project_config", "project config", check_project_config},
    {"rules_cache", "rules cache", check_rules_cache},
    {"agent_hooks", "agent hooks", check_agent_hooks},
    {"hook_manager", "hook manager", check_hook_manager},
    {"shareable_harness", "shareable harness", check_shareable_harness},
}};

// One row per check, in DOCTOR_CHECKS order. An ordinary error escaping a check becomes that
// check's FAIL row ("check crashed: <error class>: <message>") and the next check runs; a
// request to end the command (korvid::Exit) passes through.
[[nodiscard]] std::vector<DoctorCheck> run_doctor_checks(const stdfs::path& repo_root);

namespace detail {

// The runner over any table (tests give it checks that fail).
[[nodiscard]] std::vector<DoctorCheck> run_checks(const stdfs::path& repo_root,
                                                  std::span<const CheckEntry> checks);

// A row of the check's own id and label.
[[nodiscard]] DoctorCheck row(std::string_view id, std::string_view label, CheckStatus status,
                              std::string detail = {}, std::string fix = {});

// A file's whole text: absent when it cannot be read or its bytes are not UTF-8, with the
// reason in `why` when given (the operating system's, or where the bytes stop being UTF-8).
[[nodiscard]] std::optional<std::string> read_utf8(const stdfs::path& path,
                                                   std::string* why = nullptr);
// read_utf8 for the checks that leave bytes that are not UTF-8 to the runner to show:
// UnicodeDecodeError then.
[[nodiscard]] std::optional<std::string> read_utf8_or_raise(const stdfs::path& path);

// Whether the path names a regular file, links followed; a missing path is none, any other
// failure to look throws std::filesystem::filesystem_error.
[[nodiscard]] bool is_file(const stdfs::path& path);

// A git configuration value, trimmed; absent when git gives none (unset, blank, git missing,
// failing or out of time). `as_path` asks git to expand a leading "~/" or "~user/".
[[nodiscard]] std::optional<std::string> git_config(const stdfs::path& repo_root,
                                                    std::string_view key, bool as_path = false);

// `.git` stands in the root (a folder, or the file of a linked work tree or submodule), or
// git answers core.bare there.
[[nodiscard]] bool is_git_repo(const stdfs::path& repo_root);

// An agent's rows that must stand in the repository's hook files: (hook type, event,
// command); absent when the registry knows no adapter of that name.
struct ExpectedRow {
    std::string hook_type;
    std::string event;
    std::string command;
    friend bool operator==(const ExpectedRow&, const ExpectedRow&) = default;
};
[[nodiscard]] std::optional<std::vector<ExpectedRow>>
expected_agent_hook_rows(std::string_view agent_name);

// The agents the repository configuration lists, as text, in file order (duplicates kept);
// none when the file is missing or cannot be read as YAML.
[[nodiscard]] std::vector<std::string> configured_agents(const stdfs::path& repo_root);

// An agent korvid serves through its instruction file alone: a guidance key (Windsurf,
// GitHub Copilot) that no adapter bears, so it has no hook rows to install or verify.
[[nodiscard]] bool instruction_file_only(std::string_view agent_name);

// The non-empty commands under one event of a parsed hook file, in the agent's shape.
[[nodiscard]] std::set<std::string> commands_in_claude_style(const json::Json& document,
                                                             std::string_view event);
[[nodiscard]] std::set<std::string> commands_in_cursor_style(const json::Json& document,
                                                             std::string_view event);

// A stand-alone simple-git-hooks configuration keeps hooks it does not manage.
[[nodiscard]] bool simple_git_hooks_config_preserves(const stdfs::path& repo_root);

// The candidates git tracks / ignores, as the root joined with the names git printed; empty
// when git cannot tell. Candidates lie under the root.
[[nodiscard]] std::set<stdfs::path> tracked(const stdfs::path& repo_root,
                                            const std::vector<stdfs::path>& candidates);
[[nodiscard]] std::set<stdfs::path> ignored(const stdfs::path& repo_root,
                                            const std::vector<stdfs::path>& candidates);

// Whether a harness file holds what must not be committed: a literal string under a key
// naming a credential anywhere in it, or, in `.mcp.json`, a literal value in a server's
// `env` or `headers`. A value carrying a ${VAR} reference is no literal. A file that cannot
// be read as JSON holds none.
[[nodiscard]] bool holds_credentials(const stdfs::path& file, bool mcp_registration);

} // namespace detail
} // namespace korvid::doctor_checks
