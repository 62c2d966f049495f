#pragma once
// Commit capture: the one idempotent recording of a commit behind every trigger (post-commit,
// an agent's post-tool-use hook, the catch-up walk, backfill), the deterministic record of a
// commit without an attestation, task-type inference, and attaching session telemetry later.

#include "korvid/services/commit_record/records.hpp"

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvid::commit_record {

// The answer of a backfill whose session id no agent could have written (empty, longer than
// 256 characters, control characters or path separators): no store is asked about it.
inline constexpr std::string_view REASON_INVALID_SESSION_ID =
    "invalid session id: 1 to 256 characters without control characters or path separators";

struct CaptureOptions {
    std::optional<std::string> session_id{}; // the session the trigger believes made it
    std::optional<std::string> agent{};      // the adapter to ask first about session_id
    std::string source = "harness";
    std::string event = std::string(EVENT_COMMIT_UNATTESTED);
    bool consume_pending = true;
    bool attribute_ambient = true;
    bool sha_is_head = false; // `sha` is HEAD's full id, as the trigger just read it
    // `agent` made the commit even when no session is named (the note of the commit's own
    // record named it): the record names that agent, without a session's telemetry.
    bool agent_made_it = false;
};

// Records the commit `sha` names (any reference) once; never throws.
[[nodiscard]] CaptureResult capture_commit(const stdfs::path& repo_root, std::string_view sha,
                                           const CaptureOptions& options = {});

// The git post-commit trigger: captures HEAD; `reason` says why it was not recorded when it
// was not (and was not before).
[[nodiscard]] CaptureResult record_head(const stdfs::path& repo_root,
                                        std::string_view event = EVENT_COMMIT_UNATTESTED);

// record_head's full sha when recorded (now or before).
[[nodiscard]] std::optional<std::string>
record_commit(const stdfs::path& repo_root, std::string_view event = EVENT_COMMIT_UNATTESTED);

// Records (or enriches) a commit with a session an agent names afterwards.
[[nodiscard]] CaptureResult record_backfill(const stdfs::path& repo_root, std::string_view commit,
                                            std::string_view session_id,
                                            std::string_view task_type);

// Files the pending attestation for an already recorded commit.
[[nodiscard]] CaptureResult attach_pending_attestation(const stdfs::path& repo_root,
                                                       std::string_view commit);

// The task type a commit declares by convention (subject prefix, then branch prefix).
[[nodiscard]] std::optional<std::string> infer_task_type(const std::optional<std::string>& subject,
                                                         const std::optional<std::string>& branch);

namespace detail {

// Lower-cased prefix word to task type.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 14> TASK_TYPE_PREFIXES{{
    {"feat", "feature"},
    {"feature", "feature"},
    {"fix", "bug-fix"},
    {"bugfix", "bug-fix"},
    {"hotfix", "bug-fix"},
    {"refactor", "refactor"},
    {"docs", "docs"},
    {"doc", "docs"},
    {"test", "test"},
    {"tests", "test"},
    {"chore", "chore"},
    {"perf", "chore"},
    {"build", "chore"},
    {"ci", "chore"},
}};
inline constexpr std::string_view SUBJECT_PREFIX_RE = R"(^\s*([A-Za-z]+)(?:\([^)]*\))?!?:)";
inline constexpr std::string_view BRANCH_PREFIX_RE = R"(^([A-Za-z]+)/)";

// What a record takes from its commit: the full sha, author date (ISO 8601), author name and
// e-mail, subject.
struct CommitFacts {
    std::string sha;
    std::string date{};
    std::string author_name{};
    std::string author_email{};
    std::string subject{};

    friend bool operator==(const CommitFacts&, const CommitFacts&) = default;
};

// The one git query for a commit's facts (the catch-up walk answers it in advance).
[[nodiscard]] std::vector<std::string> commit_facts_query(std::string_view ref);

// The commit a reference names and its facts, from one git run; absent when the reference
// names no single commit.
[[nodiscard]] std::optional<CommitFacts> read_commit(const stdfs::path& repo_root,
                                                     std::string_view ref);

// The full sha a reference names, or absent.
[[nodiscard]] std::optional<std::string> resolve_full_sha(const stdfs::path& repo_root,
                                                          std::string_view commit);

// Whether the sha already has an archive file or a log line.
[[nodiscard]] bool already_recorded(const stdfs::path& repo_root, std::string_view full);

// The archived record and log line of a recorded commit that can still gain telemetry.
struct EnrichableRecord {
    Json record;
    Json logged;
};
[[nodiscard]] std::optional<EnrichableRecord> enrichable_record(const stdfs::path& repo_root,
                                                                std::string_view commit);

struct AttachOptions {
    std::string agent_name;
    std::optional<std::string> agent_provider{};
    std::string session_id;
    Json telemetry = Json::object(); // completed in place
    std::optional<std::string> task_type{};
};

// Adds a session's telemetry to a recorded commit, rewriting its record and line.
[[nodiscard]] CaptureResult attach_session_telemetry(const stdfs::path& repo_root,
                                                     std::string_view commit, Json& record,
                                                     const Json& logged, AttachOptions options);

struct CommitRecordOptions {
    std::string source;
    std::string agent_name;
    std::optional<std::string> agent_provider{};
    std::optional<std::string> session_id{};
    std::optional<Json> telemetry{}; // completed with session_id
    std::optional<std::string> task_type{};
    std::optional<std::string> branch{};
    std::optional<Json> developer{};
    bool developer_from_commit = false;
    std::optional<std::string> event{};
    bool archive_ledger = true;
};

// Writes the deterministic record of a commit (archive file and log line).
[[nodiscard]] CaptureResult write_commit_record(const stdfs::path& repo_root,
                                                const CommitFacts& commit,
                                                CommitRecordOptions options);

} // namespace detail

} // namespace korvid::commit_record
