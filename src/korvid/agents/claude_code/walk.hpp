#pragma once
// One pass over one Claude Code transcript, into the record both views read: the uploaded
// telemetry takes only the token totals, the model, the static-prefix anchor and the
// tool-usage histogram; the file paths, commands and trace stay for the local session facts.

#include "korvid/agents/session_trace/session_trace.hpp"
#include "korvid/agents/usage_count.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace korvid::claude_code {

namespace stdfs = std::filesystem;

// The largest transcript that is read (50 MiB).
inline constexpr std::uintmax_t MAX_SESSION_BYTES = 52'428'800;
// The model name Claude Code gives to messages that no model produced.
inline constexpr std::string_view SYNTHETIC_MODEL = "<synthetic>";
// The token counts of a Claude Code usage block.
inline constexpr std::string_view USAGE_TOKEN_KEYS[] = {
    "input_tokens", "cache_creation_input_tokens", "cache_read_input_tokens", "output_tokens"};

// Token sums of a walk; `input` (all input read) is computed by the views.
struct Totals {
    std::int64_t input_uncached = 0;
    std::int64_t cache_creation = 0;
    std::int64_t cache_read = 0;
    std::int64_t output = 0;
    std::int64_t api_calls = 0;

    Totals& operator+=(const Totals& other) noexcept;
    // {"input", "output", "cache_read", "cache_creation", "input_uncached"}.
    [[nodiscard]] json::Json token_map() const;
};

// The counts of one usage block, as safe integers.
struct Usage {
    std::int64_t input_tokens = 0;
    std::int64_t cache_creation_input_tokens = 0;
    std::int64_t cache_read_input_tokens = 0;
    std::int64_t output_tokens = 0;

    // At least one of the four counts is non-zero.
    [[nodiscard]] bool carries_tokens() const noexcept;
};

// A shell command the session ran, with the outcome its tool result reported.
struct ShellCommand {
    std::string id;
    std::string command;
    std::optional<bool> failed;
};

struct SessionWalk {
    Totals totals;
    // The responses counted in `totals` by their key, each with the counts of its first line,
    // so that a walk over many files can count a response once across all of them. A line
    // without either id is a response of its own and is not here.
    std::unordered_map<std::string, Usage> responses;
    usage_count::ToolHistogram histogram;
    session_trace::TraceAgg trace_agg;
    std::vector<json::Json> written; // {"path", "change"}, first write of a path decides
    std::vector<ShellCommand> commands;
    std::optional<Usage> latest_usage;
    std::optional<std::string> latest_model;
    std::optional<std::int64_t> first_stable_tokens;
    // Non-blank lines that parsed as a JSON object, and those that did not. They answer one
    // question, whether any line parsed while some failed, so once a line has parsed the lines
    // the prefilter turns away are counted as parsed without parsing them.
    std::size_t valid_entries = 0;
    std::size_t invalid_entries = 0;

    explicit SessionWalk(std::optional<usage_count::KeySet> memory_keys = std::nullopt);

    // The commands in the order their calls first appeared, as the activity steps take them.
    [[nodiscard]] std::vector<session_trace::CommandEntry> command_list() const;

  private:
    friend class Walker;
    std::unordered_set<std::string> written_paths_;
    std::unordered_map<std::string, std::size_t> command_index_;
    bool seen_first_usage_ = false;
};

// Walks one transcript; absent when it is over MAX_SESSION_BYTES (one debug line) or cannot
// be read. `memory_keys` is the allowlist of memory keys whose reads the histogram names.
[[nodiscard]] std::optional<SessionWalk>
walk_session(const stdfs::path& path,
             const std::optional<usage_count::KeySet>& memory_keys = std::nullopt);

namespace detail {

// Whether the line holds `"type"` followed by `:` and the quoted `value` (white space allowed
// around the colon): the form any record or block of that type must carry.
[[nodiscard]] bool has_type(std::string_view line, std::string_view quoted_value) noexcept;
// Whether the quoted value at `at` is the value of a "type" member.
[[nodiscard]] bool type_member_at(std::string_view line, std::size_t at) noexcept;

} // namespace detail

} // namespace korvid::claude_code
