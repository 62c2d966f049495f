#pragma once
// The Devin adapter. Devin CLI and Devin Local keep every session in one SQLite store,
// sessions.db, written in WAL mode while sessions run; this adapter only reads it, through
// read-only connections, and answers for a repository only from the sessions whose recorded
// working directory is the repository root.
//
// Every call opens its own connection and closes it before it returns; nothing is cached.

#include "korvid/agents/adapter.hpp"
#include "korvid/agents/session_trace/session_trace.hpp"
#include "korvid/agents/usage_count.hpp"
#include "korvid/platform/agent_kinds.hpp"
#include "korvid/support/log.hpp"
#include "korvid/support/sqlite.hpp"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvid::devin {

// The module's logger, which its files share. Its name leaves the program (diagnostics are
// filtered on it), so it stays as it is when the module's files are renamed.
[[nodiscard]] const log::Logger& logger();

namespace stdfs = std::filesystem;
using adapter::SessionId;
using json::Json;

// Devin names its store to the processes it starts through this variable.
inline constexpr const char* SESSION_DB_ENV = "ZARODU_SESSION_DB";
// A Devin session id: 1 to 128 characters, letters, digits, "_" and "-", not starting with
// "_" or "-".
inline constexpr std::string_view SESSION_ID_RE = "^[A-Za-z0-9][A-Za-z0-9_-]{0,127}$";
// How long a statement waits on a store Devin holds locked.
inline constexpr std::chrono::milliseconds BUSY_TIMEOUT{2000};
// A shell result states its exit status as "Exit code: <n>".
inline constexpr std::string_view EXIT_CODE_RE = R"(Exit code:\s*(\d+))";

// Devin's shell tools.
[[nodiscard]] const std::vector<std::string>& DEVIN_SHELL_TOOLS();
// Devin's tool vocabulary for the trace, the written files and the activity steps.
[[nodiscard]] const session_trace::ToolVocabulary& DEVIN_VOCAB();

class DevinAdapter final : public adapter::AgentAdapter {
  public:
    [[nodiscard]] std::string_view name() const override {
        return agent_kinds::facts(agent_kinds::Agent::Devin).key;
    }
    [[nodiscard]] std::string_view provider() const override { return "cognition"; }
    [[nodiscard]] std::vector<std::string> session_id_env_vars() const override { return {}; }
    [[nodiscard]] adapter::Capabilities session_facts_capabilities() const override {
        return {.tokens = true, .trace = true, .writes = true, .steps = true, .makeup = false};
    }

    // Skills go to .agents/skills, which Devin reads and the npx skills package installs to.
    [[nodiscard]] bool npx_covers_skills(const stdfs::path& repo_root) const override;
    void write_skills(const stdfs::path& repo_root, const std::vector<Json>& skills) const override;

    [[nodiscard]] std::optional<adapter::HookRow> get_session_start_config() const override;
    [[nodiscard]] std::vector<adapter::HookRow> get_hook_configs() const override;
    [[nodiscard]] std::optional<adapter::AttentionItem>
    map_attention_event(const Json& payload) const override;

    // Whether this process runs inside a Devin session (the store variable is set).
    [[nodiscard]] bool detect() const override;

    [[nodiscard]] SessionId get_session_id(const stdfs::path& repo_root) const override;
    [[nodiscard]] std::vector<std::string>
    list_session_ids(const stdfs::path& repo_root) const override;

    // The uploaded view of a session: tokens, model, request count, tool histogram.
    [[nodiscard]] std::optional<adapter::AgentTelemetry>
    read_telemetry(const stdfs::path& repo_root, const SessionId& session_id) const override;
    // The local-only view: trace, written files, steps, context window, tokens.
    [[nodiscard]] std::optional<session_trace::SessionFacts>
    read_session_facts(const stdfs::path& repo_root, const SessionId& session_id) const override;
    [[nodiscard]] std::string
    session_facts_failure_reason(const stdfs::path& repo_root,
                                 const SessionId& session_id) const override;

    [[nodiscard]] adapter::CommitClaims
    commit_claims(const stdfs::path& repo_root, const std::vector<std::string>& shas,
                  std::optional<double> since,
                  const std::optional<adapter::CommitTimes>& commit_times) const override;
};

namespace detail {

// The store's path: the trimmed variable when set, else ~/.local/share/devin/cli/sessions.db.
[[nodiscard]] std::optional<stdfs::path> session_db_path();
// A read-only connection to an existing regular file, or absent (an open failure is logged).
[[nodiscard]] std::optional<sqlite::Connection> connect(const stdfs::path& db_path);
// The root as given (plain path text) and, when it differs, with every link resolved.
[[nodiscard]] std::vector<std::string> repo_keys(const stdfs::path& repo_root);
// The repository's session ids, most recently active first; empty when there is no store
// or a store statement fails.
[[nodiscard]] std::vector<std::string> query_repo_sessions(const stdfs::path& repo_root);
// The session to read: the newest when none is requested, else the requested one only when
// it has the id shape and is one of the repository's sessions.
[[nodiscard]] SessionId resolve_session(const stdfs::path& repo_root, const SessionId& requested);
[[nodiscard]] bool is_session_id(std::string_view text);

// The producer signal: per commit of `batch`, the sessions with a "git commit" message whose
// call made it (adapter::made_by_call over `times`, which may time commits outside the
// batch). Never throws.
[[nodiscard]] adapter::ShaSessions producers(const sqlite::Connection& conn,
                                             const std::vector<std::string>& sessions,
                                             const std::optional<adapter::CommitTimes>& times,
                                             const std::vector<std::string>& batch);
[[nodiscard]] adapter::ShaSessions producer_rows(const sqlite::Connection& conn,
                                                 const std::vector<std::string>& sessions,
                                                 const adapter::CommitTimes& times,
                                                 const std::vector<std::string>& batch);

// What one walk over a session's rows gathers.
struct DevinSessionWalk {
    // request id -> its token metrics, in the order each request was first stored
    std::vector<std::pair<std::string, Json>> request_metrics;
    std::optional<std::string> model;
    usage_count::ToolHistogram histogram;
    session_trace::TraceAgg trace_agg;
    bool saw_tool_event = false;
    // path -> {"path", "change"}, in first-written order
    std::vector<std::pair<std::string, Json>> written;
    session_trace::MilestoneTracker milestones{regex::Regex(EXIT_CODE_RE)};

    // {"input", "output", "cache_read", "cache_creation", "input_uncached"} summed over the
    // distinct requests; absent when no request carried metrics.
    [[nodiscard]] std::optional<Json> token_summary() const;
    // The whole prompt of the last stored request: how full the context window is now.
    [[nodiscard]] std::optional<std::int64_t> last_request_prompt_total() const;
};

// One pass over the session's rows, folded to one message per message id (the last row
// wins, the first position stays). Absent for no store, no session row or a store error
// (logged); other errors pass on once the connection is closed.
[[nodiscard]] std::optional<DevinSessionWalk>
walk_session(const std::string& session_id,
             std::optional<usage_count::KeySet> memory_keys = std::nullopt);
// One tool call's contributions to the histogram, trace, written files and milestones.
void observe_tool_call(DevinSessionWalk& state, const Json& call);

[[nodiscard]] std::optional<adapter::AgentTelemetry> extract_telemetry(const stdfs::path& repo_root,
                                                                       const SessionId& session_id);
[[nodiscard]] std::optional<session_trace::SessionFacts>
build_session_facts(const stdfs::path& repo_root, const SessionId& session_id);

// "?,?,?" for n placeholders.
[[nodiscard]] std::string placeholders(std::size_t n);

} // namespace detail

} // namespace korvid::devin
