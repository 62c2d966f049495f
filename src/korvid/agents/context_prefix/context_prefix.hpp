#pragma once
// The makeup of a Claude Code session's static context prefix: the part the first turn
// wrote to the prompt cache (the anchor, `first_stable_tokens`), split into measured rows
// (instruction files, the skill menu, korvid's own tool schemas) and an opaque base row
// obtained by subtraction. Best-effort throughout: a step that fails leaves its tokens in
// the base row; without an anchor there is no makeup at all.

#include "korvid/support/errors.hpp"
#include "korvid/support/json/json.hpp"
#include "korvid/support/log.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvid::context_prefix {

// The module's logger, which its files share. Its name leaves the program (diagnostics are
// filtered on it), so it stays as it is when the module's files are renamed.
[[nodiscard]] const log::Logger& logger();

namespace stdfs = std::filesystem;
using json::Json;

inline constexpr std::int64_t CHARS_PER_TOKEN = 4;

// Characters to tokens: four characters a token, rounded down.
[[nodiscard]] std::int64_t estimate_tokens_from_chars(std::int64_t chars) noexcept;

// {"rows": [...]} for "claude-code" with a non-zero anchor, else absent. Rows, in order:
// instructions, skills, tool schemas, base; each {"label", "kind", "tokens"[, "count"],
// "confidence"}. Never throws.
[[nodiscard]] std::optional<Json> context_prefix(const stdfs::path& cwd,
                                                 std::optional<std::int64_t> first_stable_tokens,
                                                 std::string_view agent);

// One tool as korvid's tool server describes it.
struct ToolSchema {
    std::string name;
    std::string description;
    Json parameters; // the tool's input schema
};

// Lists the tools korvid's tool server registers, without starting any transport.
using ToolLister = std::function<std::vector<ToolSchema>()>;

// Where the tool server makes its tool list known. Until a lister is set the tool server
// "cannot be loaded": its schemas are not measured and no tool-schema row is drawn. An
// empty function unsets it.
void set_tool_lister(ToolLister lister);

// The makeup was asked for korvid's tool schemas before the tool server made them known.
class ToolServerUnloadedError : public RuntimeFailure {
  public:
    using RuntimeFailure::RuntimeFailure;
};

// An agent's `mcpServers` value that is present, not empty and not a map.
class McpServersShapeError : public RuntimeFailure {
  public:
    using RuntimeFailure::RuntimeFailure;
};

namespace detail {

// The whole text of a regular file (links followed): UTF-8 with bad sequences as U+FFFD,
// "\r\n" and "\r" read as "\n"; absent when it is not a regular file or cannot be read.
[[nodiscard]] std::optional<std::string> read_text(const stdfs::path& path);
// `cwd` made absolute with links resolved; unchanged when that fails.
[[nodiscard]] stdfs::path resolved_or_given(const stdfs::path& cwd);
// A file's top-level JSON object, or absent.
[[nodiscard]] std::optional<Json> read_json(const stdfs::path& path);

[[nodiscard]] std::vector<stdfs::path> claude_instruction_files(const stdfs::path& cwd);
[[nodiscard]] std::optional<Json> instructions_row(const stdfs::path& cwd);
[[nodiscard]] std::vector<stdfs::path> skill_frontmatter_dirs();
[[nodiscard]] std::optional<Json> skills_row();
[[nodiscard]] std::optional<Json> base_row(std::optional<std::int64_t> first_stable_tokens,
                                           const std::vector<Json>& measured_rows);

// The tool servers configured for `cwd`: the project's `.mcp.json`, the user's servers and
// this project's servers in `~/.claude.json`; the first source naming a server wins.
[[nodiscard]] Json mcp_server_entries(const stdfs::path& cwd);
// Whether an entry's command line names korvid (any letter case).
[[nodiscard]] bool is_korvid_server(const Json& entry);
// The tool-schema row when korvid's server is configured and can be measured; else none.
[[nodiscard]] std::vector<Json> mcp_rows(const stdfs::path& cwd);

struct Measurement {
    std::int64_t tool_count = 0;
    std::int64_t schema_chars = 0;
    friend bool operator==(const Measurement&, const Measurement&) = default;
};
// The measurement, from the cache when it was taken by this version, else from the tool
// server (and then cached); absent when the tool server cannot be loaded or listed.
[[nodiscard]] std::optional<Measurement> korvid_tool_schema_rows();
// `~/.korvid/cache/mcp-schema.json`, or absent when the configuration directory is unknown.
[[nodiscard]] std::optional<stdfs::path> schema_cache_path();

} // namespace detail
} // namespace korvid::context_prefix
