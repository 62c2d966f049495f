#pragma once
// Session facts: the local-only description of one agent session that an adapter derives
// from its agent's own store (tool-call trace, written files, activity steps, context window
// and makeup), and the per-agent tool vocabulary the trace is classified with. Nothing here
// ever leaves the machine; the uploaded telemetry is built apart (agents/usagecount).

#include "korvid/support/json.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvid::tracelog {

using json::Json;

inline constexpr int TRACELOG_VERSION = 1;

inline constexpr std::size_t MAX_TRACE_ENTRIES = 50;
inline constexpr std::size_t MAX_CHILDREN_PER_TOOL = 15;
inline constexpr std::size_t MAX_WRITTEN_FILES = 200;

// The facts of one session. Lists and maps hold JSON values so that adapters can add the
// keys their store yields (a context window's "segments", for instance).
struct SessionFacts {
    std::optional<std::string> session_id;
    int version = TRACELOG_VERSION;
    Json context_window = Json{{"used", nullptr}, {"window", nullptr}};
    std::vector<Json> trace;
    bool trace_supported = false;
    std::vector<Json> written_files;
    bool writes_in_trace = false;
    std::optional<std::int64_t> first_stable_tokens;
    std::vector<Json> steps;
    std::optional<Json> tokens;
    std::optional<Json> korvid_usage;
    std::optional<Json> prefixmix;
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

} // namespace korvid::tracelog
