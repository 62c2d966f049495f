#pragma once
// The uploaded tool-usage telemetry of a session: the one convention by which a tool call
// becomes a histogram key, identical across agents and repositories, and the bounded
// accumulator an adapter fills during its walk of a transcript.
//
// The keys leave the machine: no part of a shell command reaches a key except one word, or
// one pair of words, on a fixed allowlist (a known korvid subcommand, an allowlisted
// program). Arguments, paths, script names and private program names never do.

#include "korvid/support/json/json.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace korvid::usage_count {

using json::Json;

inline constexpr std::string_view KORVID_KEY_PREFIX = "korvid:";
inline constexpr std::string_view KORVID_MCP_PREFIX = "korvid:mcp:";
inline constexpr std::string_view KORVID_CLI_PREFIX = "korvid:cli:";
inline constexpr std::string_view SHELL_PROGRAM_PREFIX = "sh:";

inline constexpr std::size_t HISTOGRAM_KEY_CAP = 50;
inline constexpr std::size_t KORVID_SKILL_CAP = 50;
inline constexpr std::size_t SKILL_CALL_CAP = 30;
inline constexpr std::size_t MEMORY_READ_CAP = 40;

// The tool names that carry a shell command unless an agent names its own ("Bash").
[[nodiscard]] const std::vector<std::string>& DEFAULT_SHELL_TOOLS();

using KeySet = std::set<std::string, std::less<>>;

// The histogram key of one tool call, or absent when the call is unkeyable (an empty or
// missing name, a malformed name of korvid's own tool server). `command` is the shell
// command of a shell tool call.
[[nodiscard]] std::optional<std::string>
histogram_key_for_tool_call(std::optional<std::string_view> name,
                            std::optional<std::string_view> command = std::nullopt,
                            const std::vector<std::string>& shell_tools = DEFAULT_SHELL_TOOLS());

// The bare tool name of a tool of korvid's own tool server ("mcp__korvid__get_memories",
// any "korvid-<suffix>" server, either letter case), else absent.
[[nodiscard]] std::optional<std::string> korvid_mcp_tool(std::optional<std::string_view> name);

// Whether a call reads one memory through korvid's tool server (its `key` argument).
[[nodiscard]] bool is_korvid_memory_tool(std::optional<std::string_view> name);

// The program a shell command ran ("git"), or the package manager's run-a-script form
// ("npm run build"); empty for an empty command. Nothing else is interpreted.
[[nodiscard]] std::string bash_first_tokens(std::string_view cmd);

// An insertion-ordered counter: a missing key reads 0; a new key goes last.
class Counter {
  public:
    void add(std::string_view key, std::int64_t count = 1);
    [[nodiscard]] std::int64_t get(std::string_view key) const noexcept;
    [[nodiscard]] bool contains(std::string_view key) const noexcept;
    [[nodiscard]] std::size_t size() const noexcept { return items_.size(); }
    [[nodiscard]] bool empty() const noexcept { return items_.empty(); }
    [[nodiscard]] const std::vector<std::pair<std::string, std::int64_t>>& items() const noexcept {
        return items_;
    }
    // The `cap` highest counts, highest first, equal counts in insertion order.
    [[nodiscard]] Json top(std::size_t cap) const;
    [[nodiscard]] Json to_json() const;

  private:
    std::vector<std::pair<std::string, std::int64_t>> items_;
    std::unordered_map<std::string, std::size_t> index_;
};

// The tool-usage accumulator of one transcript walk.
class ToolHistogram {
  public:
    // `memory_keys`: the repository's governed memory keys; absent or empty, no memory read
    // is ever counted.
    explicit ToolHistogram(std::optional<KeySet> memory_keys = std::nullopt);

    // One tool call. `memory_key` is the `key` argument of a korvid memory-read call
    // (is_korvid_memory_tool); `skill` the skill a "Skill" call invokes.
    void observe(std::optional<std::string_view> name,
                 std::optional<std::string_view> command = std::nullopt,
                 std::optional<std::string_view> skill = std::nullopt,
                 std::optional<std::string_view> memory_key = std::nullopt,
                 const std::vector<std::string>& shell_tools = DEFAULT_SHELL_TOOLS());

    // (tool_breakdown, korvid_tool_usage): the capped histogram, or null when no keyable
    // call was seen; {"skills": [...]} of korvid's own skills, or null when none was used.
    [[nodiscard]] std::pair<Json, Json> result() const;
    // Skill -> calls and memory key -> reads, most first, capped; {} when none.
    [[nodiscard]] Json skill_calls() const;
    [[nodiscard]] Json memory_reads() const;

    // Folds a subagent's walk into this one: its capped breakdown, its full skill and
    // memory counters, and its korvid skills not yet listed. The fold bypasses the bounds
    // observe() applies; result() caps the histogram again.
    void fold(const ToolHistogram& sub);

    // The accumulators, for adapters that fold counts in themselves.
    Counter breakdown;
    std::vector<std::string> korvid_skills;
    Counter skill_call_counts;
    Counter memory_read_counts;

  private:
    void observe_memory_read(std::string_view memory_key);

    std::optional<KeySet> memory_keys_;
};

// A histogram bounded to HISTOGRAM_KEY_CAP keys (the highest counts, earliest first among
// equals) plus "other" holding the rest, so that the values still add up to every call.
[[nodiscard]] Json cap_histogram(const Counter& counter);

// The keys of the repository's locally cached memories, or absent (no cache, nothing
// usable). Reads only the local cache, never the network; never throws.
[[nodiscard]] std::optional<KeySet> governed_memory_keys(const std::filesystem::path& repo_root);

// Where the known korvid command paths ("rules", "rules show", ...) come from: the command
// layer installs a function that lists them. It is called once, on the first key that needs
// them, so a start that keys nothing does no work. Without one, or when it lists nothing or
// fails, the fallback set below is used.
using CommandPaths = KeySet (*)();
void set_command_paths(CommandPaths list) noexcept;

// Subcommands named when the command tree cannot be read: the program's command words, in
// the order help lists them (a test holds them to the command table).
inline constexpr std::string_view STATIC_SUBCOMMAND_FALLBACK[] = {
    "attest",  "spec",  "memory",    "project", "skills",    "status",   "sync",   "rules",
    "log",     "setup", "state",     "auth",    "workspace", "findings", "ledger", "mcp",
    "session", "spend", "attention", "diagram", "docs",      "show",     "context"};

// The programs that may appear in a "sh:" key.
inline constexpr std::string_view SHELL_PROGRAM_ALLOWLIST[] = {
    "git",    "gh",     "glab",      "jj",      "pytest",    "vitest",  "jest", "tox",    "ruff",
    "mypy",   "eslint", "prettier",  "black",   "flake8",    "tsc",     "go",   "cargo",  "mvn",
    "gradle", "npm",    "pnpm",      "yarn",    "npx",       "pip",     "pip3", "uv",     "poetry",
    "make",   "bazel",  "docker",    "kubectl", "terraform", "helm",    "aws",  "gcloud", "az",
    "psql",   "mysql",  "redis-cli", "sqlite3", "ls",        "cat",     "grep", "rg",     "find",
    "sed",    "awk",    "curl",      "jq",      "python",    "python3", "node", "bash",   "sh"};

namespace detail {

// The allowlisted program a shell command ran, or absent.
[[nodiscard]] std::optional<std::string>
extract_shell_program(std::optional<std::string_view> command);
// The known korvid subcommand (one word, or two joined by one space) a command runs.
[[nodiscard]] std::optional<std::string>
extract_korvid_subcommand(std::optional<std::string_view> command);

// The known subcommand paths: the installed list (asked once per process), else the
// fallback set.
[[nodiscard]] const KeySet& known_korvid_subcommands();
// Forgets the cached set (tests).
void reset_known_subcommands();

} // namespace detail
} // namespace korvid::usage_count
