#pragma once
// korvid's rows in the coding agents' own hook files (the git hooks are
// platform/hook_installer).
//
// Each agent's rows go into the file hook_rows::HOOK_TYPE_FILES names, in that agent's own
// schema, carrying their phase under hook_rows::KORVID_PHASE_KEY. A row is korvid's when
// hook_rows::row_matches says so; every other row is left as it is. A file that is not valid
// JSON (an empty or blank one included), or holds a key twice, is reported and left untouched.
// Every rewrite is atomic. A repository's hook file is written, or has rows taken out, where its
// links lead only while that stays inside the repository; one that leads out is left alone, its
// refusal line warned once, and the other files are still written.

#include "korvid/platform/hook_installer.hpp"

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace korvid::agent_hooks {

namespace stdfs = std::filesystem;

// The hook files a call touched (written or already as wanted) and those it left alone
// because they are not a JSON object.
struct RowsReport {
    std::vector<stdfs::path> written;
    std::vector<stdfs::path> invalid;
};

// Each agent's rows (adapter names or agent keys, as the registry reads them), in the file
// hook_rows::hook_file_for names under `base`: all its rows, or only its session-start rows;
// repository rows or user-level ones. Korvid's earlier rows of those phases, and rows of
// retired phases, are replaced; every other row stays.
RowsReport install_agent_rows(const stdfs::path& base, const std::vector<std::string>& agents,
                              bool session_only, bool user);
// The agents' session-start rows in the repository's hook files.
RowsReport install_session_start_hooks(const stdfs::path& repo_root,
                                       const std::vector<std::string>& agents);
// The agents' user-level session-start rows, in their files under the home directory.
RowsReport install_user_session_start_hooks(const std::vector<std::string>& agents);
// Korvid's rows of the given phases out of the agent hook files under `base`: the files of
// the listed agents (adapter names or agent keys), or of every agent when the list is empty;
// repository files, or user-level ones under the home directory. A repository's file whose
// links lead out of it is not rewritten: when it holds rows to take out, its refusal line is
// warned, and it is in neither list of the report.
RowsReport remove_agent_rows(const stdfs::path& base, const std::vector<std::string>& phases,
                             const std::vector<std::string>& agents = {}, bool user_level = false);
// Korvid's session-start rows (and retired rows) out of the repository's hook files, of the
// listed agents or of every agent.
RowsReport remove_session_start_hooks(const stdfs::path& repo_root,
                                      const std::vector<std::string>& agents = {});
// Every korvid row, of every phase installed now or retired, out of every agent's hook file
// in the repository: whoever it was wired for, a row there serves this repository alone.
// A file whose links lead out of the repository, or that korvid cannot read as a JSON object
// (a key twice included), is left as it is: once the others are done, the call fails with the
// line of each (confine::OutsideWorkspaceError when a link led out, else ValueError).
RowsReport remove_repository_rows(const stdfs::path& repo_root);
// Every korvid row out of the agent hook files under the home directory, of the listed agents
// or of every agent.
RowsReport remove_user_level_hooks(const std::vector<std::string>& agents = {});
// Rows of retired phases out of every agent hook file under `base`.
RowsReport sweep_retired_rows(const stdfs::path& base);
// Whether the repository's hook file of the agent (an adapter name or agent key, as the
// registry reads it) holds korvid's session-start row. Only that agent's file answers: another
// agent's row starts no session of this one. False for an agent the registry does not know.
[[nodiscard]] bool repo_has_session_start_row(const stdfs::path& repo_root, std::string_view agent);

// Whether a hook file's text holds nothing but what taking korvid's rows out leaves of a file
// korvid wrote: a "hooks" mapping of empty lists (beside Cursor's "version": 1).
[[nodiscard]] bool holds_only_emptied_rows(std::string_view text);
// Whether a hook file's text holds a row of korvid's, of any phase installed now or retired,
// in either schema (false for text that is not a JSON object).
[[nodiscard]] bool holds_rows(std::string_view text);

// Why the rows could not go into a file a report lists as invalid, for the user, the file
// named as `shown`: "<shown> is not JSON; it was left as it is" (or is empty or blank, holds a
// key twice, is not a JSON object, or is not readable).
[[nodiscard]] std::string not_added_reason(const stdfs::path& file, std::string_view shown);

// The agents' rows (all phases, in the repository; best effort: a failure is logged at debug
// level), then korvid's blocks running each command in the git hooks. `rows`, when given,
// receives what the rows' install did.
hook_installer::HookInstallResult install_hooks(const stdfs::path& repo_root,
                                                std::string_view pre_commit_command,
                                                std::string_view post_commit_command,
                                                const std::vector<std::string>& agents,
                                                RowsReport* rows = nullptr);

} // namespace korvid::agent_hooks
