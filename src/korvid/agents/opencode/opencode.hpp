#pragma once
// The OpenCode adapter: OpenCode's own SQLite stores, read and never written. The current
// store is one database per user (~/.local/share/opencode/opencode.db) that records every
// session with the directory it worked in; older OpenCode versions kept a database per project
// inside the repository's .opencode/ folder, from which the uploaded token telemetry is read.
//
// Every call opens its own connection, reads, and closes it: nothing is cached, so each call
// sees OpenCode's latest writes. A missing, locked or foreign store gives an empty answer.

#include "korvid/agents/adapter.hpp"
#include "korvid/platform/agent_kinds.hpp"
#include "korvid/support/log.hpp"
#include "korvid/support/sqlite.hpp"

#include <chrono>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvid::opencode {

// The module's logger, which its files share. Its name leaves the program (diagnostics are
// filtered on it), so it stays as it is when the module's files are renamed.
[[nodiscard]] const log::Logger& logger();

namespace stdfs = std::filesystem;
using adapter::AgentTelemetry;
using adapter::SessionId;
using json::Json;

// How long a statement waits on a store OpenCode holds locked.
inline constexpr std::chrono::milliseconds CURRENT_DB_BUSY_TIMEOUT{1000};
inline constexpr std::chrono::milliseconds LEGACY_SESSION_BUSY_TIMEOUT{5000};
inline constexpr std::chrono::milliseconds LEGACY_TOKENS_BUSY_TIMEOUT{1000};

class OpenCodeAdapter final : public adapter::AgentAdapter {
  public:
    [[nodiscard]] std::string_view name() const override {
        return agent_kinds::facts(agent_kinds::Agent::OpenCode).key;
    }
    [[nodiscard]] std::string_view provider() const override { return "opencode"; }
    [[nodiscard]] adapter::Capabilities session_facts_capabilities() const override {
        return {.tokens = true, .trace = true, .writes = true, .steps = true, .makeup = false};
    }

    // OpenCode's configuration in the working directory (.opencode.json or .opencode/);
    // opens no store.
    [[nodiscard]] bool detect() const override;

    // The repository's newest session: from the current store when it exists, else from
    // the legacy store. Never throws.
    [[nodiscard]] SessionId get_session_id(const stdfs::path& repo_root) const override;
    // The ids of list_sessions, newest first (current store only).
    [[nodiscard]] std::vector<std::string>
    list_session_ids(const stdfs::path& repo_root) const override;
    // The sessions the current store records for the folder, newest update first.
    [[nodiscard]] std::vector<adapter::SessionRecord>
    list_sessions(const stdfs::path& repo_root) const override;

    // Token counts and call count summed from the legacy store. Never throws.
    [[nodiscard]] std::optional<AgentTelemetry>
    read_telemetry(const stdfs::path& repo_root, const SessionId& session_id) const override;

    // The session's local-only facts from the current store. Never throws.
    [[nodiscard]] std::optional<session_trace::SessionFacts>
    read_session_facts(const stdfs::path& repo_root, const SessionId& session_id) const override;
    // Why there are no facts: "store-missing", "session-missing" or "parse-error".
    [[nodiscard]] std::string
    session_facts_failure_reason(const stdfs::path& repo_root,
                                 const SessionId& session_id) const override;

    // Skills into .opencode/skills, only where .opencode/ exists. Never throws.
    void write_skills(const stdfs::path& repo_root, const std::vector<Json>& skills) const override;
};

namespace detail {

// ~/.local/share/opencode/opencode.db when it is a regular file (links followed).
[[nodiscard]] std::optional<stdfs::path> current_db();

// The current store opened read-only with its one-second wait.
[[nodiscard]] sqlite::Connection open_current(const stdfs::path& db_path);

// Whether `table` (one of session, message, part; any other name is refused without a
// query) has every required column. False on any failure.
[[nodiscard]] bool has_columns(const sqlite::Connection& conn, std::string_view table,
                               std::initializer_list<std::string_view> required) noexcept;

// The repository root as the current store records directories: absolute, links resolved.
[[nodiscard]] std::string resolved_root_text(const stdfs::path& repo_root);

// The legacy database of the repository: .opencode/opencode.db, else the first "*.db" entry,
// else the first "*.sqlite" entry, in listing order. Only a regular file (not a link) directly
// inside .opencode/ that resolves inside the repository counts. Throws on file-system errors.
[[nodiscard]] std::optional<stdfs::path> find_db_for_repo(const stdfs::path& repo_root);

// The repository's newest session id; throws only for failures outside the store reads.
[[nodiscard]] SessionId read_session_id(const stdfs::path& repo_root);

// A stored id as text: text as it is, a number as its decimal text; absent otherwise.
[[nodiscard]] std::optional<std::string> id_text(const sqlite::Value& value);

[[nodiscard]] std::optional<AgentTelemetry> extract_opencode_telemetry(const stdfs::path& repo_root,
                                                                       const SessionId& session_id);
// Sums the legacy message table's token values; absent for operational store failures,
// which it absorbs, and when nothing was counted. Other errors pass on.
[[nodiscard]] std::optional<AgentTelemetry> query_token_usage(const sqlite::Connection& conn,
                                                              const SessionId& session_id);

// The facts of the repository's session `session_id` in the current store at `db_path`;
// absent when the store lacks a session column or the session is not the repository's.
// Errors pass on.
[[nodiscard]] std::optional<session_trace::SessionFacts>
build_session_facts(const stdfs::path& db_path, const stdfs::path& repo_root,
                    const std::string& session_id);

// Writes the skills into .opencode/skills (created, one level, when missing); nothing when
// .opencode/ is not a folder. Errors pass on.
void write_skills_impl(const stdfs::path& repo_root, const std::vector<Json>& skills);

} // namespace detail

} // namespace korvid::opencode
