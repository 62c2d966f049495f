#pragma once
// Session facts: the local-only description of one agent session that an adapter derives
// from its agent's own store (tool-call trace, written files, activity steps, context window
// and makeup), and the per-agent tool vocabulary the trace is classified with. Nothing here
// ever leaves the machine; the uploaded telemetry is built apart (agents/usage_count).

#include "korvid/support/json/json.hpp"
#include "korvid/support/regex.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvid::session_trace {

using json::Json;

inline constexpr int SESSION_FACTS_VERSION = 1;

inline constexpr std::size_t MAX_TRACE_ENTRIES = 50;
inline constexpr std::size_t MAX_CHILDREN_PER_TOOL = 15;
inline constexpr std::size_t MAX_WRITTEN_FILES = 200;

// The facts of one session. Lists and maps hold JSON values so that adapters can add the
// keys their store yields (a context window's "segments", for instance).
struct SessionFacts {
    std::optional<std::string> session_id;
    int version = SESSION_FACTS_VERSION;
    Json context_window = Json{{"used", nullptr}, {"window", nullptr}};
    std::vector<Json> trace;
    bool trace_supported = false;
    std::vector<Json> written_files;
    bool writes_in_trace = false;
    std::optional<std::int64_t> first_stable_tokens;
    std::vector<Json> steps;
    std::optional<Json> tokens;
    std::optional<Json> korvid_usage;
    std::optional<Json> context_prefix;
    std::optional<Json> context_sources;

    // The fail-safe shape: every field at its default but the id.
    [[nodiscard]] static SessionFacts empty(std::optional<std::string> session_id = std::nullopt);

    // The JSON form: "version" first, then the fields in their order.
    [[nodiscard]] Json to_dict() const;

    friend bool operator==(const SessionFacts&, const SessionFacts&) = default;
};

// Which tool names fill each canonical role for one agent, and which input keys carry the
// values the roles read (the first key whose value is a non-empty string wins).
struct ToolVocabulary {
    std::string name;
    std::vector<std::string> read_tools{"Read", "Grep", "Glob"};
    std::vector<std::string> write_tools{"Edit", "Write", "NotebookEdit"};
    std::vector<std::string> delete_tools{};
    std::vector<std::string> agent_tools{"Task", "Agent"};
    std::vector<std::string> web_tools{"WebSearch", "WebFetch"};
    std::vector<std::string> shell_tools{"Bash"};
    std::vector<std::string> read_path_keys{"file_path", "path"};
    std::vector<std::string> read_label_keys{"pattern"};
    std::vector<std::string> write_path_keys{"file_path", "notebook_path"};
    std::vector<std::string> agent_label_keys{"description"};
    std::vector<std::string> web_label_keys{"query", "url"};
    std::vector<std::string> command_keys{"command"};
    bool strip_cd = false;

    friend bool operator==(const ToolVocabulary&, const ToolVocabulary&) = default;
};

// Membership in one of a vocabulary's name sets (exact, case-sensitive).
[[nodiscard]] bool contains(const std::vector<std::string>& names, std::string_view name) noexcept;

// The default tool-name sets behind the vocabulary's defaults.
inline constexpr std::string_view FILE_READ_TOOLS[] = {"Read", "Grep", "Glob"};
inline constexpr std::string_view WEB_TOOLS[] = {"WebSearch", "WebFetch"};
inline constexpr std::string_view WRITE_TOOLS[] = {"Edit", "Write", "NotebookEdit"};
inline constexpr std::string_view AGENT_TOOLS[] = {"Task", "Agent"};

// Claude Code's vocabulary ("claude", every other field at its default); built on first use.
[[nodiscard]] const ToolVocabulary& CLAUDE_VOCAB();

// A Claude model's context window in tokens, from the model id as the agent recorded it;
// absent for a model the table does not list (never guessed).
[[nodiscard]] std::optional<std::int64_t> claude_window_for(std::optional<std::string_view> model);

// ---- Tool-call trace ------------------------------------------------------------------------

// What an agent did with its tools: one row per tool (or the fixed rows "Agent", "korvid" and
// "Other"), each with a call count and at most MAX_CHILDREN_PER_TOOL children saying what
// the calls touched. Rows beyond MAX_TRACE_ENTRIES are not created.
class TraceAgg {
  public:
    // Records one call: on its row, and on the child of that label while there is room.
    void add(std::string_view tool, std::string_view child_label,
             std::optional<std::string_view> full_path = std::nullopt);

    // Rows in first-seen order, each {"tool", "count", "children"}; children by count,
    // highest first (ties in first-seen order), each {"label", "count"[, "fullPath"]}.
    [[nodiscard]] std::vector<Json> finalize() const;

  private:
    struct Child {
        std::string label;
        std::int64_t count = 0;
        std::optional<std::string> full_path;
    };
    struct Row {
        std::string tool;
        std::int64_t count = 0;
        std::vector<Child> children;
    };
    std::vector<Row> rows_;
};

// Classifies one call by its role in the vocabulary and records it with exactly one add().
// `tool_input` is the call's input map (an empty map when the store has none).
void classify_tool(std::string_view name, const Json& tool_input, TraceAgg& agg,
                   const ToolVocabulary& vocab = CLAUDE_VOCAB());

// Name-only classification, for stores that keep no tool input.
void classify_generic_tool(std::string_view name, TraceAgg& agg);

// The last "/"-separated piece of a label; the whole label when that piece is empty.
[[nodiscard]] std::string_view basename(std::string_view label) noexcept;

// ---- Written files -------------------------------------------------------------------------

// "deleted" for a delete tool; "modified" for every tool but "Write"; for "Write", "added"
// when the path exists now (file, directory or other), else "deleted" (written, then removed
// later in the session). A relative path is probed from the process's working directory.
[[nodiscard]] std::string_view classify_write(std::string_view name, std::string_view fp,
                                              const ToolVocabulary& vocab = CLAUDE_VOCAB());

// "test", "migration" or absent, from the path's form alone ("/" separates directories).
[[nodiscard]] std::optional<std::string_view> classify_written_file_kind(std::string_view path);

// ---- Milestone commands --------------------------------------------------------------------

// "test", "commit", "push", "install" or "lint" for a shell command, else absent.
[[nodiscard]] std::optional<std::string_view> classify_milestone_command(std::string_view cmd);

// The command without one leading `cd <dir> &&` (and without surrounding white space).
[[nodiscard]] std::string strip_leading_cd(std::string_view cmd);

struct MilestoneRecord {
    std::int64_t count = 0;
    std::optional<bool> last_failed; // the witnessed outcome of the latest run, when known
    std::int64_t first_sequence = 0;
    std::int64_t last_sequence = 0;

    [[nodiscard]] Json
    to_json() const; // {"count", "last_failed", "first_sequence", "last_sequence"}
    friend bool operator==(const MilestoneRecord&, const MilestoneRecord&) = default;
};

// Category -> record, in order of each category's first command.
using MilestoneSummary = std::vector<std::pair<std::string, MilestoneRecord>>;

// Counts the milestone commands of one walk and reads the real exit code of each latest run
// from its tool result, in the agent's own output idiom (group 1 of `exit_code_re`).
class MilestoneTracker {
  public:
    static constexpr std::size_t MAX_PENDING = 200;

    explicit MilestoneTracker(regex::Regex exit_code_re);

    // The command's category, or absent (then nothing changes). A call id makes the run
    // resolvable by its result.
    std::optional<std::string_view>
    observe_command(std::string_view cmd, std::optional<std::string_view> call_id = std::nullopt);

    // A tool result: `output` absent when the result is not text. Only the latest run of a
    // category may set its outcome.
    void resolve(std::optional<std::string_view> call_id, std::optional<std::string_view> output);

    [[nodiscard]] const MilestoneSummary& summary() const noexcept { return summary_; }
    [[nodiscard]] std::size_t pending() const noexcept { return pending_.size(); }

  private:
    struct Pending {
        std::string call_id;
        std::string category;
        std::int64_t sequence = 0;
    };
    MilestoneRecord* record(std::string_view category);

    regex::Regex exit_code_re_;
    std::vector<Pending> pending_; // insertion order, oldest first
    std::int64_t sequence_ = 0;
    MilestoneSummary summary_;
};

// ---- Activity steps ------------------------------------------------------------------------

// One shell command with its outcome, when the store witnessed it.
struct CommandEntry {
    std::string command;
    std::optional<bool> failed;
};

// The short plain-language account of a session, each step {"kind", "text"[, "failed"]},
// from the finalized trace, the written files ({"path", "change"}) and the milestone
// commands (a command list, a tracker's summary, or both: the summary wins).
[[nodiscard]] std::vector<Json>
derive_activity_steps(const std::vector<Json>& trace, const std::vector<Json>& written_files,
                      const std::vector<CommandEntry>& commands = {},
                      const MilestoneSummary& milestone_summary = {},
                      const ToolVocabulary& vocab = CLAUDE_VOCAB());

namespace detail {
// The first value under `keys` that is a non-empty string.
[[nodiscard]] std::optional<std::string> first_str(const Json& tool_input,
                                                   const std::vector<std::string>& keys);
} // namespace detail

} // namespace korvid::session_trace
