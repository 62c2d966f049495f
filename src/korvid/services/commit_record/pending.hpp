#pragma once
// The pending attestation `.korvid/.commit-attestation.yaml`: its writer (an agent describes
// its staged change before committing, through `korvid attest` or the tool server), the
// pipeline that files it in the archive and the log, and the enrichment of attestation
// records with developer, agent and telemetry.
//
// The pending file is consumed only once its record is filed: a file that holds no
// attestation (not YAML, empty, not a mapping) and a failed write leave it in place, answered
// with an error, for the next trigger or for a person to fix; one whose change no recent
// commit holds is left in place without one, for the commit it was written for.

#include "korvid/services/commit_record/records.hpp"

#include <cstddef>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <string_view>

namespace korvid::adapter {
class AgentAdapter;
}

namespace korvid::commit_record {

// What the writer of a pending attestation is told, absent when not given (an empty text
// counts as given).
struct PendingFields {
    std::optional<std::string> staged_diff_hash;
    std::optional<std::string> agent;
    std::optional<std::string> provider;
    std::optional<std::string> model;
    std::optional<std::string> summary;
    std::optional<std::string> agent_id;
    std::optional<std::string> task_type;
};

// The pending record from the fields and the parsed JSON options, keys in the order the
// file keeps; `timestamp` is the text to store.
[[nodiscard]] Json build_pending_record(const PendingFields& fields,
                                        const std::optional<Json>& rules,
                                        const std::optional<Json>& arch_changes,
                                        const std::optional<Json>& provenance,
                                        const std::string& timestamp);

// The field of a pending record that keeps the capture's reader from reading the file
// write_pending_file would write for it (a value nested deeper than the reader takes), "" when
// no one field alone does; absent when the file reads back.
[[nodiscard]] std::optional<std::string> unreadable_field(const Json& record);

// Writes the file through a temporary file and a rename, so a reader sees the old file or the
// new one, never a part. Throws CommandError with its one line, writing nothing, for a record
// whose file the capture would not read (unreadable_field). Throws confine::OutsideWorkspaceError
// (a korvid::CommandError) with its one line when the file would land outside the repository (a
// committed symbolic link would send the write elsewhere) and std::filesystem::filesystem_error
// when the write fails.
void write_pending_file(const stdfs::path& repo_root, const Json& record);

// What a record takes from where its commit is made rather than from the commit: who commits
// there (git's user.name and user.email) and the branch checked out.
struct AmbientFacts {
    std::optional<Json> developer{}; // absent when git could not be asked
    std::string branch{};            // "unknown" when git could not say
};

// AmbientFacts asked of git, two runs; never throws.
[[nodiscard]] AmbientFacts ask_ambient_facts(const stdfs::path& repo_root);

struct PendingOptions {
    // Rewrite the commit's existing log line in place instead of appending one. A commit that
    // already has a line is always rewritten, whatever this says: a sha keeps one line.
    bool replace_existing = false;
    // HEAD's id as the caller just read it, when the commit it records is HEAD: that commit's
    // patch is hashed while the recent commits are listed.
    std::optional<std::string> likely_head{};
    // The ambient facts, when the caller has git asked for them already: they are asked while
    // the pending file is processed, whichever commit it is filed under.
    std::shared_future<AmbientFacts> ambient{};
};

// Files the pending attestation under the commit its staged-diff hash matches among the
// recent ones, else under `commit_override` (a commit the caller names on purpose, as
// `korvid attest add --commit` does), and consumes the pending file. An attestation that
// matches no commit and is given none is filed nowhere: it was written for a change that was
// not committed as it was attested, and it stays pending (`kept`). A commit that already has
// a line is upgraded in place. A commit whose own record did not complete (noted) is given the
// agent, session and telemetry the catch-up would give it, whichever agent runs this process;
// any other takes what the record does not name from the agent running this process. A record
// that names no agent, filed by a process no agent runs, names "unknown". A pending file that git
// tracks unchanged came with the repository and counts as none (`found` false); it stays.
[[nodiscard]] AttestationResult
process_pending_attestation(const stdfs::path& repo_root,
                            const std::optional<std::string>& commit_override = std::nullopt,
                            const PendingOptions& options = {});

// The longest session id taken from outside (a hook payload, `--session`, AGENT_SESSION_ID).
inline constexpr std::size_t MAX_SESSION_ID_LENGTH = 256;

// Whether a session id from outside counts: 1 to MAX_SESSION_ID_LENGTH characters (code
// points) of UTF-8 text, none a control character or a path separator ("/" or "\"). Adapters
// join ids into store paths and queries, so anything else names no session (and no line
// break reaches an upload's header).
[[nodiscard]] bool is_valid_session_id(std::string_view session_id) noexcept;

namespace detail {

// The file's text: "---\n", the record as block YAML, "---\n".
[[nodiscard]] std::string pending_file_text(const Json& record);

// The pending file's text as a mapping: an empty mapping for text that is not YAML (a time
// stamp naming no real date counts as such) or holds an empty document; any other value as
// loaded, unquoted time stamps as timestamp_text writes them.
[[nodiscard]] Json parse_attestation_yaml(std::string_view content);

// The error of a run that found a pending file holding no attestation (not YAML, empty, or
// not a mapping). The file is kept; capture compares this text to go on as if there were no
// pending file.
[[nodiscard]] std::string invalid_pending_error(const stdfs::path& repo_root);

// Appends the legacy log `.korvidlog` of the repository root to the attestation log and
// deletes it. Only a regular file that git does not track is folded in: a clone must not
// bring records that are then uploaded under the user's key. Its bytes go in unchanged, with
// a line feed added when the last line has none. Failures reach the caller.
void fold_legacy_log(const stdfs::path& repo_root, const stdfs::path& korvidlog_path);

// Fills the developer, agent, session and telemetry entries of `parsed` in place, the
// developer from `ambient` when given, the agent's entries from the agent running this process
// unless `running_agent` is false; never throws.
void enrich_attestation(Json& parsed, const stdfs::path& repo_root,
                        const AmbientFacts* ambient = nullptr, bool running_agent = true);

// The upload-shaped telemetry of a session from an adapter's store, followed by `source` and
// `agent_runtime`; absent when the adapter does not know the session or fails. An empty
// session id asks for the adapter's current session; one that is not a valid session id
// (is_valid_session_id) is never looked up and answers absent.
[[nodiscard]] std::optional<Json> adapter_telemetry(const adapter::AgentAdapter& adapter,
                                                    const stdfs::path& repo_root,
                                                    const std::optional<std::string>& session_id,
                                                    std::string_view source);

} // namespace detail

} // namespace korvid::commit_record
