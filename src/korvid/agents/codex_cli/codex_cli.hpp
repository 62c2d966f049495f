#pragma once
// The adapter of OpenAI's Codex CLI: detection, hook rows, skills in .agents/skills, the
// mapping of a repository to its Codex rollouts, the uploaded telemetry and the local-only
// session facts of one rollout, and which sessions made or mention a batch of commits.
// Codex's own files are only ever read.
//
// Codex keeps one JSON-lines rollout per session under <store>/sessions/YYYY/MM/DD/
// rollout-<time>-<session id>.jsonl, organised by date, not by project: a rollout belongs to
// a repository only when the working directory its header records is the repository root.
//
// The module's parts stand in files by job: codex_cli (class, detection, hook rows, skills,
// the guarded entry points), codex_cli/store (store and session identity), codex_cli/walk
// (the one pass over a rollout, fed by codex_cli/glance), codex_cli/patches (written files from
// patches), codex_cli/tools (tool-call observation), codex_cli/views (telemetry and session facts)
// and codex_cli/scan (commit scan).

#include "korvid/agents/adapter.hpp"
#include "korvid/agents/session_trace/session_trace.hpp"
#include "korvid/agents/usage_count.hpp"
#include "korvid/platform/agent_kinds.hpp"
#include "korvid/support/json/json.hpp"
#include "korvid/support/log.hpp"
#include "korvid/support/ord_map.hpp"
#include "korvid/support/regex.hpp"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace korvid::codex_cli {

// The module's logger, which its files share. Its name leaves the program (diagnostics are
// filtered on it), so it stays as it is when the module's files are renamed.
[[nodiscard]] const log::Logger& logger();

namespace stdfs = std::filesystem;
using adapter::SessionId;
using json::Json;

// The most rollouts, newest first, one lookup or commit scan opens.
inline constexpr std::size_t MAX_SCAN_FILES = 300;
// The most raw patch proposals held at once.
inline constexpr std::size_t MAX_PENDING_CALLS = 200;
// The only accepted form of a session id that reaches a file-name pattern.
inline constexpr std::string_view UUID_PATTERN =
    "^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$";
// A raw patch's file header: group 1 the action word, group 2 the path.
inline constexpr std::string_view APPLY_PATCH_FILE_RE =
    R"(^\*\*\* (Add|Update|Delete) File: (.+)$)";
// A custom tool's output reports success.
inline constexpr std::string_view CUSTOM_TOOL_SUCCESS_RE = R"(^Exit code:\s*0(?:\r?\n|\z))";
// Codex's exit-code idiom in a shell call's output.
inline constexpr std::string_view EXIT_CODE_RE = R"(Process exited with code (\d+))";

// Function tools that run a shell command.
[[nodiscard]] const std::vector<std::string>& CODEX_SHELL_TOOL_NAMES();
// Custom tools whose input is a shell command.
[[nodiscard]] const std::vector<std::string>& CODEX_CUSTOM_SHELL_TOOLS();

// One written-file fact: {"path", "change"}.
using ChangeList = std::vector<Json>;

// An insertion-ordered map from call id to the raw patch changes the call proposed.
class PendingMap {
  public:
    [[nodiscard]] bool contains(std::string_view call_id) const;
    [[nodiscard]] std::size_t size() const noexcept { return order_.size(); }
    // Sets the entry (in place when present).
    void set(const std::string& call_id, ChangeList value);
    // Removes and returns the entry, when present.
    std::optional<ChangeList> take(std::string_view call_id);
    // Removes the oldest entry.
    void pop_oldest();
    // The call ids, oldest first.
    [[nodiscard]] std::vector<std::string> keys() const;

  private:
    std::deque<std::string> order_;
    std::unordered_map<std::string, ChangeList, ord_map::TextHash, std::equal_to<>> values_;
};

// The record one pass over one rollout fills. The uploaded telemetry reads only `model`,
// `last_total_token_usage`, `token_count_entries` and `histogram`; the local-only session
// facts read the rest.
struct SessionWalk {
    std::optional<std::string> model;
    std::optional<Json> last_total_token_usage;
    std::int64_t token_count_entries = 0;
    std::optional<Json> last_turn_usage;
    std::optional<Json> last_context_window;
    std::optional<std::int64_t> context_instruction_tokens;
    std::optional<std::int64_t> context_skill_tokens;
    usage_count::ToolHistogram histogram;
    session_trace::TraceAgg trace_agg;
    bool saw_tool_event = false;
    // path -> change record, in first-recorded order.
    std::vector<Json> written;
    session_trace::MilestoneTracker milestones;
    PendingMap pending_patch_changes;

    SessionWalk();

    // Whether a function or custom tool call of this id was recorded (for pairing Codex's
    // item records with the call that made them).
    [[nodiscard]] bool call_seen(std::string_view call_id) const;
    void remember_call(std::string_view call_id);
    // Adds a written-file fact to `written`, or replaces the one of the same path in place.
    void record_written(const Json& change);

  private:
    std::unordered_set<std::string, ord_map::TextHash, std::equal_to<>> call_ids_;
    std::deque<std::string> call_order_;
    // path -> its place in `written`
    std::unordered_map<std::string, std::size_t, ord_map::TextHash, std::equal_to<>> written_at_;
};

// The most call ids remembered for pairing items with their calls.
inline constexpr std::size_t MAX_REMEMBERED_CALLS = 1000;

class CodexCliAdapter final : public adapter::AgentAdapter {
  public:
    [[nodiscard]] std::string_view name() const override {
        return agent_kinds::facts(agent_kinds::Agent::CodexCli).key;
    }
    [[nodiscard]] std::string_view provider() const override { return "openai"; }
    [[nodiscard]] std::vector<std::string> session_id_env_vars() const override {
        return {"CODEX_THREAD_ID"};
    }
    [[nodiscard]] adapter::Capabilities session_facts_capabilities() const override {
        return {.tokens = true, .trace = true, .writes = true, .steps = true, .makeup = false};
    }

    [[nodiscard]] bool npx_covers_skills(const stdfs::path& repo_root) const override;
    void write_skills(const stdfs::path& repo_root, const std::vector<Json>& skills) const override;
    [[nodiscard]] bool detect() const override;
    [[nodiscard]] std::optional<adapter::HookRow> get_session_start_config() const override;
    [[nodiscard]] std::vector<adapter::HookRow> get_hook_configs() const override;

    [[nodiscard]] SessionId get_session_id(const stdfs::path& repo_root) const override;
    [[nodiscard]] adapter::CommitClaims
    commit_claims(const stdfs::path& repo_root, const std::vector<std::string>& shas,
                  std::optional<double> since,
                  const std::optional<adapter::CommitTimes>& commit_times) const override;
    [[nodiscard]] std::optional<adapter::AgentTelemetry>
    read_telemetry(const stdfs::path& repo_root, const SessionId& session_id) const override;
    [[nodiscard]] std::optional<session_trace::SessionFacts>
    read_session_facts(const stdfs::path& repo_root, const SessionId& session_id) const override;
    [[nodiscard]] std::string
    session_facts_failure_reason(const stdfs::path& repo_root,
                                 const SessionId& session_id) const override;
};

namespace detail {

// ---- store and identity (codex_cli/store) ---------------------------------------------------

// One rollout line as a JSON object, as every reader of a rollout takes it: trimmed of white
// space, undecodable bytes replaced, parsed whole; absent for a blank line, a line that is
// not JSON, or a value that is not an object.
[[nodiscard]] std::optional<Json> rollout_object(std::string_view raw);
// <CODEX_HOME or ~/.codex>/sessions; a CODEX_HOME that is set but empty counts as unset.
[[nodiscard]] stdfs::path sessions_dir();
// Regular files below the sessions directory whose name matches `pattern` ("*" wildcards),
// whose real path stays inside the store, as found (not resolved), in search order.
[[nodiscard]] std::vector<stdfs::path> iter_rollouts(std::string_view pattern);
// Every rollout, newest modification time first (stable).
[[nodiscard]] std::vector<stdfs::path> rollouts_newest_first();
// The working directory the rollout's first JSON object records, when it is a session header.
[[nodiscard]] std::optional<std::string> rollout_cwd(const stdfs::path& path);
// The id of the first session header with a non-empty id.
[[nodiscard]] std::optional<std::string> extract_session_id_from_file(const stdfs::path& path);
// The newest of the MAX_SCAN_FILES newest rollouts whose recorded directory equals `cwd`.
[[nodiscard]] std::optional<stdfs::path> find_most_recent_session_file(std::string_view cwd);
// The rollout of a session id (UUID form only).
[[nodiscard]] std::optional<stdfs::path> find_session_file_by_id(std::string_view session_id);
// By id when one is given (never a fallback), else the repository's newest rollout.
[[nodiscard]] std::optional<stdfs::path> resolve_session_file(const stdfs::path& repo_root,
                                                              const SessionId& session_id);
// A reader of one rollout's lines for its commit calls and their outputs (it keeps which
// calls it has seen): a fresh one for each rollout, each call's commands read where it ran
// (its `workdir`, else the session's) in the repository `here`. Never throws but for memory.
[[nodiscard]] adapter::LineCallsFn rollout_calls(git_calls::Here here = {});
// What the model wrote itself on a raw rollout line: its assistant message's text (the
// response item, the item Codex records for it, or the older agent_message event); empty for
// any other line.
[[nodiscard]] std::string own_text(std::string_view line) noexcept;

// ---- patches (codex_cli/patches) ------------------------------------------------------------

[[nodiscard]] ChangeList raw_patch_changes(const Json& patch_input);
// The changes of a structured patch report that applied (`success` literally true).
[[nodiscard]] ChangeList structured_patch_changes(const Json& payload);
void remember_pending(PendingMap& state_map, const std::string& call_id, ChangeList value);
void record_written_changes(SessionWalk& state, const ChangeList& changes);

// ---- tools (codex_cli/tools) ----------------------------------------------------------------

// `arguments`: the object the call's arguments text holds, when it holds one.
void observe_codex_tool_call(usage_count::ToolHistogram& histogram, std::string_view tool_name,
                             const Json* arguments);
[[nodiscard]] std::optional<std::string> custom_tool_command(const Json& payload);
// An argument list as one command text: elements as text, one blank between them.
[[nodiscard]] std::string join_command(const Json& list);
// A tool output as text: text unchanged, a list of parts as the text of its parts joined by
// line breaks; absent for anything else.
[[nodiscard]] std::optional<std::string> output_text(const Json& output);

// ---- walk (codex_cli/walk) ------------------------------------------------------------------

// One pass over one rollout; absent (one debug line) when it cannot be opened or read.
[[nodiscard]] std::optional<SessionWalk> walk_session(const stdfs::path& path);
// Handles one record already parsed (the walk's dispatch).
void handle_record(SessionWalk& walk, const Json& record);
// Everything a walk's record holds, as one document, for comparing two records.
[[nodiscard]] Json walk_record(const SessionWalk& walk);

// ---- views (codex_cli/views) ----------------------------------------------------------------

[[nodiscard]] std::optional<adapter::AgentTelemetry>
extract_codex_telemetry(const stdfs::path& repo_root, const SessionId& session_id);
[[nodiscard]] std::optional<session_trace::SessionFacts>
build_session_facts(const stdfs::path& repo_root, const SessionId& session_id);

// ---- scan (codex_cli/scan) ------------------------------------------------------------------

[[nodiscard]] adapter::CommitClaims scan_sessions(const stdfs::path& repo_root,
                                                  const std::vector<std::string>& shas,
                                                  std::optional<double> since,
                                                  const std::optional<adapter::CommitTimes>& times);

} // namespace detail

} // namespace korvid::codex_cli
