#pragma once
// `korvid sync`: the one command behind every sync trigger. A person runs it bare (record,
// upload, change-spec work, context refresh) or to seed a workspace without an account; the
// post-commit hook records the commit offline (`--record-commit`) and then syncs under a
// 2.0-second network budget (`--hook`); agents' session-start hooks get the offline session
// summary (`--session-start`), which also starts the detached commit catch-up
// (`--catch-up`).
//
// Files by job: the command, its modes and the full road (sync.cpp), the session start and
// its catch-up child (sync/session.cpp), workspace seeding (sync/seed.cpp), the upload of
// change-spec deltas (sync/deltas.cpp), the archival of merged change specs
// (sync/archive.cpp), the spend summary after an upload (sync/spend.cpp).
//
// Text from the service or from files is escaped before it reaches the console helpers: it
// prints as written, never as mark-up.

#include "korvid/protocol/api/frame.hpp"
#include "korvid/services/spec_migration.hpp"
#include "korvid/support/json/json.hpp"

#include "korvid/platform/cli_fwd.hpp"
#include "korvid/support/log.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvid::session_context {
class SessionContext;
}

namespace korvid::sync {

// The module's logger, which its files share. Its name leaves the program (diagnostics are
// filtered on it), so it stays as it is when the module's files are renamed.
[[nodiscard]] const log::Logger& logger();

namespace stdfs = std::filesystem;
using Json = json::Json;

// Adds the command `sync` to the root command.
void register_commands(CLI::App& root);

// The seven options of `korvid sync`, as parsed, in the order the body takes them.
struct SyncOptions {
    bool session_start = false;
    bool catch_up_only = false;
    std::optional<std::string> record_commit_reason{}; // "skipped" or "unattested"
    std::optional<long long> team_id{};
    bool hook_mode = false;
    std::optional<std::string> target_dir{};
    std::vector<std::string> agents_opt{};
};

// The entry: runs the body, under the hook network budget when `hook_mode` is set.
void sync(const SyncOptions& options);

// The body: picks the mode (session start, catch-up, post-commit record, else the full road)
// and runs it. Ends the command with korvid::Exit{1} when the connected road has no API key
// or its upload failed; returns otherwise.
void sync_body(const SyncOptions& options);

namespace detail {

// ---- Session start

// Starts this same executable as `sync --catch-up` in the repository root: a new session,
// the three streams on the null device, never waited for. A child that cannot be started is
// passed over in silence.
void spawn_catch_up(const stdfs::path& repo_root) noexcept;

// The session-start payload line: the offline session summary in Claude Code's SessionStart
// shape, one line, non-ASCII escaped.
[[nodiscard]] std::string session_summary_line(const stdfs::path& repo_root,
                                               const Json& project_id);

// ---- The post-commit record

// The one line a commit that could not be recorded says on standard error, line feed
// included: "korvid: this commit was not recorded: <reason>", the reason's control
// characters (a path from the repository may hold a line feed) shown as spaces.
[[nodiscard]] std::string not_recorded_line(std::string_view reason);

// ---- Workspace seeding

// The folder seeded when `--dir` is not given: the session's repository root, else the
// current directory.
[[nodiscard]] stdfs::path seed_target(const session_context::SessionContext& session);

// Seeds the folder's agents (explicit, configured and present ones) and reports; refuses a
// folder inside the user data directory.
void seed_local(const stdfs::path& target_dir, const std::vector<std::string>& explicit_agents);

// ---- Change specs

// Sends the delta files of the named change specs, one request per file that is not an
// untouched stub, and reports each change spec in one summary line plus its failures.
void upload_pending_deltas(std::string_view api_key, std::string_view api_url,
                           const stdfs::path& repo_root, const api::Id& project_id,
                           const std::vector<std::string>& change_spec_slugs);

// Moves older change specs' `specs/` to `deltas/` (services/spec_migration), printing one line
// per folder it renames or cannot; a folder with both gets a warning asking for a manual
// merge.
spec_migration::MigrationStats auto_migrate_specs_to_deltas(const stdfs::path& repo_root);

// "delta" for 1, "deltas" otherwise.
[[nodiscard]] std::string plural(long long n);

// Moves every local change-spec folder whose feature the service reports as archived (and
// not active again) into `.korvid/changes/.archived/`.
void cleanup_archived_locals(std::string_view api_key, std::string_view api_url,
                             const stdfs::path& repo_root, const Json& project_id);

// Moves one change-spec folder of `repo_root` into the archive folder beside it, replacing an
// older archived copy; one success line, or one warning and the folder stays.
void archive_locally(const stdfs::path& repo_root, const stdfs::path& feature_dir);

// The lock file that archival holds while it changes the archive folder.
[[nodiscard]] stdfs::path archive_lock_path(const stdfs::path& repo_root);

// Moves `from` to `to`: a rename, or across file systems a copy (links kept as links, times
// and permissions carried over) and the removal of `from`. When `to` is a directory, `from`
// goes inside it. Throws std::filesystem::filesystem_error.
void move_tree(const stdfs::path& from, const stdfs::path& to);

// ---- Spend summary

// The project's estimated spend over the last `days` days, after an upload; prints nothing
// when the figures cannot be fetched.
void print_spend_summary(std::string_view api_key, std::string_view api_url,
                         const api::Id& project_id, long long days = 30);

// Whether the path is a symbolic link.
[[nodiscard]] bool is_link(const stdfs::path& path) noexcept;

// The project id as the service's calls take it; absent for null, zero or empty values.
[[nodiscard]] std::optional<api::Id> project_id_of(const Json& value);

} // namespace detail

} // namespace korvid::sync
