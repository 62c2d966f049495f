#pragma once
// The Cursor adapter. Cursor's command-line agent keeps each chat under
// ~/.cursor/chats/<workspace hash>/<session id>/: meta.json (the directory the agent started
// in, creation and update times) and store.db, an SQLite store of the chat's messages. The
// adapter reads both, never writes them: the session of a repository is its newest chat
// started in the repository root, and the store's tool-call blocks give the tool histogram,
// the per-tool trace and the activity steps (Cursor keeps no token counts locally).
//
// Nothing is cached: every call lists the store again and opens its own connection.

#include "korvid/agents/adapter.hpp"
#include "korvid/agents/session_trace/session_trace.hpp"
#include "korvid/agents/usage_count.hpp"
#include "korvid/platform/agent_kinds.hpp"
#include "korvid/support/log.hpp"

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvid::cursor {

// The module's logger, which its files share. Its name leaves the program (diagnostics are
// filtered on it), so it stays as it is when the module's files are renamed.
[[nodiscard]] const log::Logger& logger();

namespace stdfs = std::filesystem;
using adapter::SessionId;
using json::Json;

// The most rows of a store's blobs one walk examines.
inline constexpr std::size_t MAX_BLOB_ROWS = 20000;
// How long a statement waits on a store Cursor holds locked.
inline constexpr std::chrono::milliseconds BUSY_TIMEOUT{1000};

class CursorAdapter final : public adapter::AgentAdapter {
  public:
    [[nodiscard]] std::string_view name() const override {
        return agent_kinds::facts(agent_kinds::Agent::Cursor).key;
    }
    [[nodiscard]] std::string_view provider() const override { return "anysphere"; }
    [[nodiscard]] adapter::Capabilities session_facts_capabilities() const override {
        return {.tokens = false, .trace = true, .writes = false, .steps = true, .makeup = false};
    }

    // CURSOR_TRACE_ID set to a non-empty value. Never throws.
    [[nodiscard]] bool detect() const override;
    // The newest chat (update time, else creation time) whose recorded working directory is
    // the repository root as given; absent when none is. Never throws.
    [[nodiscard]] SessionId get_session_id(const stdfs::path& repo_root) const override;

    // The tool histogram of the session's store (no tokens). Never throws.
    [[nodiscard]] std::optional<adapter::AgentTelemetry>
    read_telemetry(const stdfs::path& repo_root, const SessionId& session_id) const override;
    // The trace and steps of the session's store. Never throws.
    [[nodiscard]] std::optional<session_trace::SessionFacts>
    read_session_facts(const stdfs::path& repo_root, const SessionId& session_id) const override;
    // "store-missing", "session-missing" or "parse-error". Throws on a file-system error.
    [[nodiscard]] std::string
    session_facts_failure_reason(const stdfs::path& repo_root,
                                 const SessionId& session_id) const override;

    // The one session-start row, in .cursor/hooks.json.
    [[nodiscard]] std::vector<adapter::HookRow> get_hook_configs() const override;
};

namespace detail {

// ~/.cursor/chats.
[[nodiscard]] stdfs::path store_root();
// get_session_id's lookup. Never throws.
[[nodiscard]] SessionId repo_session(const stdfs::path& repo_root);
// Whether the text is one canonical UUID (either case) and nothing else.
[[nodiscard]] bool is_uuid(std::string_view text) noexcept;

// The session's store.db: the given session (refused, with a debug record, unless it is a
// UUID) or the repository's current one; absent when none is found.
[[nodiscard]] std::optional<stdfs::path> resolve_store_db(const stdfs::path& repo_root,
                                                          const SessionId& session_id);

// What one pass over a store's blobs gathers.
struct CursorSessionWalk {
    usage_count::ToolHistogram histogram;
    session_trace::TraceAgg trace_agg;
    std::int64_t tool_call_count = 0;
};

// One pass over the store's message blobs (at most MAX_BLOB_ROWS rows); absent on a store
// error (not a database, no blobs table, locked past the wait, damage). Other errors pass on.
[[nodiscard]] std::optional<CursorSessionWalk> walk_session(const stdfs::path& db_path);

[[nodiscard]] std::optional<adapter::AgentTelemetry>
extract_session_telemetry(const stdfs::path& repo_root, const SessionId& session_id);
[[nodiscard]] std::optional<session_trace::SessionFacts>
build_session_facts(const stdfs::path& repo_root, const SessionId& session_id);

} // namespace detail

} // namespace korvid::cursor
