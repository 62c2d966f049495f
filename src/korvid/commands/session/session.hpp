#pragma once
// `korvid session`: live agent sessions. `list` the in-flight changes with their chain
// verdict; `context` and `ids`, the cockpit's never-failing JSON polls of one session's local
// facts and of an agent's sessions in a folder; `show` (also `korvid session` alone) the
// caller's own session as a terminal view or one contract line; `status` a turn's outcome
// appended to the session's local status file.
//
// Files by job: the group, `list`, `context`, `ids` (session.cpp); `show` and its
// gathering (session/show.cpp); `status` (session/status.cpp).

#include "korvid/support/errors.hpp"
#include "korvid/support/json/json.hpp"

#include "korvid/platform/cli_fwd.hpp"
#include "korvid/support/log.hpp"

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvid::session {

// The module's logger, which its files share. Its name leaves the program (diagnostics are
// filtered on it), so it stays as it is when the module's files are renamed.
[[nodiscard]] const log::Logger& logger();

using json::Json;
namespace stdfs = std::filesystem;

inline constexpr std::array<std::string_view, 3> VALID_STATUSES{"done", "needs-human",
                                                                "needs-another-agent"};
inline constexpr std::size_t NOTE_MAX_LEN = 500;

// Adds `session` to the root command.
void register_commands(CLI::App& root);

// `session show` and `session status` (their own files).
void show(bool as_json);
void add_show_command(CLI::App& group);
void add_status_command(CLI::App& group);

// The folder of the session status file could not be made.
class StatusNotRecordedError : public RuntimeFailure {
  public:
    using RuntimeFailure::RuntimeFailure;
};

namespace detail {

// The commits of the archive made by the session, newest first: a prefilter on the
// `agent_session_id` line (plain or quoted), then only the matching files parsed.
[[nodiscard]] Json shipped_commits(const stdfs::path& workspace,
                                   const std::optional<std::string>& session_id);

// The status file of this process: bound (agent and session from the environment) or the
// folder's unbound file of the agent.
[[nodiscard]] stdfs::path status_file_path();
[[nodiscard]] std::optional<std::string>
sanitize_filename_part(const std::optional<std::string>& raw);
[[nodiscard]] std::optional<std::string> sanitize_note(const std::optional<std::string>& note);
[[nodiscard]] std::string cwd_hash();

} // namespace detail

} // namespace korvid::session
