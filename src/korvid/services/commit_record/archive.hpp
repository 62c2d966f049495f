#pragma once
// The archive of attestation records (`<sha>.yaml`), the sealed ledger segment moved beside
// it (`<sha>.ledger.jsonl`), and the commit's line in the log: every record reaches disk here.
//
// One sha, one line: the archive file and the line are written in one hold of the log's lock
// (the log writers re-enter it), so a caller that re-tests for an existing record inside its
// own hold cannot race another process into a second line. The archive file is written first
// and removed again when the line cannot be written, so no sha is left with an archive file
// and no line; `restore_log_line` mends a sha a crash left that way.

#include "korvid/services/commit_record/records.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace korvid::commit_record::detail {

struct LogAttestationOptions {
    std::optional<std::string> commit_override{}; // absent or empty: HEAD of repo_root
    std::optional<stdfs::path> repo_root{};       // absent: no ledger segment is archived
    bool archive_ledger = true;
    std::optional<std::string> event{};
    bool replace_existing = false;
    std::optional<std::string> branch{}; // absent or empty: the current branch
};

// Writes the archive file, the ledger segment and the commit's log line. File-system
// failures reach the caller (std::system_error), and so does a commit that is not a full
// commit id (ValueError: nothing is filed under "unknown"). With a repo_root, the log's and
// the archive's directories must resolve inside it, or nothing is written.
void log_attestation(const stdfs::path& korvidlog_path, const stdfs::path& attestations_dir,
                     const Json& parsed, const LogAttestationOptions& options = {});

// Seals the change's live ledger with the commit and moves it into the archive; best-effort,
// never throws.
void archive_ledger_segment(const stdfs::path& repo_root, const stdfs::path& attestations_dir,
                            const Json& parsed, std::string_view commit) noexcept;

// The log line of a record (keys in the line's order): commit, branch, timestamp, agent,
// summary, synced false, then event and the record's non-empty identity and telemetry keys.
[[nodiscard]] Json build_log_entry(const Json& parsed, std::string_view commit,
                                   std::string_view branch,
                                   const std::optional<std::string>& event = std::nullopt);

// For a sha whose archive file exists but whose log line is missing (a process stopped
// between the two writes): appends the line built from the archived record, after testing
// again under the log's lock. The line carries "commit_unattested" when the record names the
// trigger that recorded it (`source`, which only records written without an attestation
// carry), except a backfilled record, which counts as attested. True when the sha has a line
// afterwards; false when it has no archive file (a link or anything else but a regular file
// counts as none) or the line could not be written. Never throws.
bool restore_log_line(const stdfs::path& repo_root, std::string_view sha) noexcept;

// The bytes of a file of the archive (a record or a ledger segment); absent when nothing is
// there. A link is never followed: the archive's writers make regular files only, and
// whatever a link planted there points at (a private file outside the repository) must not
// be sent to the service. Throws std::system_error when something is there that cannot be
// read as a regular file.
[[nodiscard]] std::optional<std::string> read_archive_file(const stdfs::path& file);

} // namespace korvid::commit_record::detail
