#pragma once
// The Gemini CLI adapter. Gemini CLI gives this system no token telemetry; the adapter
// detects the agent, declares its one session-start hook row, mirrors skills into
// .gemini/skills, reads the running session's id from the telemetry outfile Gemini CLI
// names in GEMINI_TELEMETRY_OUTFILE, and finds a session's chat file under ~/.gemini/tmp.
//
// Gemini CLI appends every session to the same outfile, so the running session is the one
// the file names last: the outfile is read from its end, document by document.

#include "korvid/agents/adapter.hpp"
#include "korvid/agents/session_trace/session_trace.hpp"
#include "korvid/platform/agent_kinds.hpp"
#include "korvid/support/errors.hpp"
#include "korvid/support/log.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvid::gemini_cli {

// The module's logger, which its files share. Its name leaves the program (diagnostics are
// filtered on it), so it stays as it is when the module's files are renamed.
[[nodiscard]] const log::Logger& logger();

namespace stdfs = std::filesystem;
using adapter::SessionId;
using json::Json;

// The largest Gemini CLI file (outfile, chat file) read whole.
inline constexpr std::uintmax_t MAX_FILE_BYTES = 50ULL * 1024 * 1024;

class GeminiCliAdapter final : public adapter::AgentAdapter {
  public:
    [[nodiscard]] std::string_view name() const override {
        return agent_kinds::facts(agent_kinds::Agent::GeminiCli).key;
    }
    [[nodiscard]] std::string_view provider() const override { return "google"; }
    [[nodiscard]] adapter::Capabilities session_facts_capabilities() const override { return {}; }

    // Skills into .gemini/skills/korvid-<slug>/SKILL.md. Never throws.
    void write_skills(const stdfs::path& repo_root, const std::vector<Json>& skills) const override;

    // GEMINI_API_KEY or GEMINI_TELEMETRY_OUTFILE set, else a .gemini/settings.json in the
    // working directory or above it. Never throws.
    [[nodiscard]] bool detect() const override;
    // The one session-start row, in .gemini/settings.json.
    [[nodiscard]] std::vector<adapter::HookRow> get_hook_configs() const override;

    // The last session id of the telemetry outfile; `repo_root` takes no part. Never throws.
    [[nodiscard]] SessionId get_session_id(const stdfs::path& repo_root) const override;

    // The session's facts (its id only) once its chat file is found and readable.
    [[nodiscard]] std::optional<session_trace::SessionFacts>
    read_session_facts(const stdfs::path& repo_root, const SessionId& session_id) const override;
    // "store-missing", "session-missing" or "parse-error". Throws on a file-system error.
    [[nodiscard]] std::string
    session_facts_failure_reason(const stdfs::path& repo_root,
                                 const SessionId& session_id) const override;
};

// The telemetry outfile was found but could not be read.
class OutfileReadError : public RuntimeFailure {
  public:
    using RuntimeFailure::RuntimeFailure;
};

namespace detail {

// The nearest .gemini/settings.json from the working directory (links resolved) up to the
// root, or absent. Throws when the working directory cannot be found or resolved.
[[nodiscard]] std::optional<stdfs::path> find_settings();

// Whether `path`, links resolved, lies in the user's home directory (or is it).
[[nodiscard]] bool validate_outfile_path(const stdfs::path& path);

// The session id one outfile document carries: the resource attributes (as a mapping, then
// as the list of pairs "_rawAttributes"), then the document's own attributes; a value that
// is null, false, zero or empty does not count. Throws ValueError when `resource` is
// present but not a mapping.
[[nodiscard]] std::optional<std::string> document_session_id(const Json& document);

// The last session id of an outfile's text: its JSON objects are taken from the end
// backwards and the first that carries an id answers. Damage (a half-written tail, stray
// bytes, a byte-order mark) is passed over: a stretch that is no JSON object is searched for
// the objects inside it, as a reader going forward one character at a time would find them.
[[nodiscard]] std::optional<std::string> last_session_id(std::string_view text);

// Whether a session id has the shape Gemini CLI gives it (and is safe in a path).
[[nodiscard]] bool is_session_id(std::string_view id) noexcept;

// A chat file read back: the session id it records, and its messages (for the JSON Lines
// form folded by message id, the last line of an id replacing the earlier ones in place).
struct Chat {
    std::optional<std::string> session_id;
    std::optional<std::vector<Json>> messages; // absent when the file has no message list
};

// The header's session id of a chat file (".json": the whole document; ".jsonl": its first
// line), or absent when it cannot be read or parsed.
[[nodiscard]] std::optional<std::string> chat_session_id(const stdfs::path& file);
// The whole chat; absent when the file cannot be read or its header does not parse.
[[nodiscard]] std::optional<Chat> read_chat(const stdfs::path& file);

// The session's chat file among the project folders tied to the repository, or absent.
[[nodiscard]] std::optional<stdfs::path> chat_path(const stdfs::path& repo_root,
                                                   std::string_view session_id);

} // namespace detail

} // namespace korvid::gemini_cli
