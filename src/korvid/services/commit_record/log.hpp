#pragma once
// The attestation log (`.korvid/.platform/log.jsonl`): one JSON line per commit sha, its
// reader, its writers and the marking of delivered lines.

#include "korvid/services/commit_record/records.hpp"
#include "korvid/support/errors.hpp"
#include "korvid/support/yaml/yaml.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvid::commit_record {

// A rewrite of the log refused because another process holds the log's lock: renaming a new
// log into place then would drop a line that process appends meanwhile. Appends never raise
// it; they go ahead without the lock.
class LogLockError : public Error {
  public:
    using Error::Error;
    [[nodiscard]] const char* class_name() const noexcept override { return "LogLockError"; }
};

// Classifies every line of the log; the empty log when the file cannot be read. Local read
// only: no lock, no write.
[[nodiscard]] AttestationLog read_attestation_log(const stdfs::path& log_path);

// The counts of read_attestation_log, the pending records counted and not built: what a
// summary of a long log needs.
struct LogCounts {
    std::int64_t pending = 0;
    std::int64_t uploaded = 0;
    std::int64_t skipped = 0;
    std::int64_t unaddressable = 0;
    std::int64_t corrupt = 0;
    std::int64_t attested = 0;
    std::int64_t unattested = 0;
    friend bool operator==(const LogCounts&, const LogCounts&) = default;
};
[[nodiscard]] LogCounts count_attestation_log(const stdfs::path& log_path);

// The pending lines of count_attestation_log, from the count kept of the log (under the git
// folder for a repository's log, `<git dir>/korvid/log/pending-count`; beside the log,
// `<log>.count`, outside one; written by this count and by the synced marker, removed by every
// other rewrite of the log): only the lines appended since that count are read. A log
// replaced, made shorter, or changed just before where the count ended is counted from its
// start again, and the count kept anew while the log's path still names the file counted. 0
// when the log cannot be read; never throws.
[[nodiscard]] std::int64_t count_pending_lines(const stdfs::path& log_path) noexcept;

namespace detail {

// The lines of the log's bytes: a line ends at a line feed, a carriage return just before it
// is dropped, and the line feed that closes the text starts no further line. Nothing else
// ends a line, so a separator character inside a foreign line stays part of it.
[[nodiscard]] std::vector<std::string_view> split_log_lines(std::string_view bytes);

// JSON value equality, with the members of objects compared whatever their order and NaN
// equal to NaN.
[[nodiscard]] bool json_equal(const Json& a, const Json& b);

// Throws korvid::ValueError, with write_target's refusal line, when the log lies in a
// repository's `.korvid/.platform` and that directory resolves outside the repository (a link
// leading out). Other paths pass.
void confine_log_dir(const stdfs::path& korvidlog_path);

// The text a YAML time stamp is written as in log lines and upload records: a date as
// YYYY-MM-DD; a date-time as date, one blank, HH:MM:SS, ".ffffff" only when the microseconds
// are not zero, and "+HH:MM" / "-HH:MM" only when the stamp carries an offset ("Z" is
// +00:00). Throws korvid::YamlError for a stamp that names no real date or time.
[[nodiscard]] std::string timestamp_text(std::string_view stamp, yaml::TimestampKind kind);

// The parsed line held for `commit`, or absent.
[[nodiscard]] std::optional<Json> logged_entry(const stdfs::path& korvidlog_path,
                                               std::string_view commit);
// True exactly when logged_entry finds a line.
[[nodiscard]] bool commit_already_logged(const stdfs::path& korvidlog_path,
                                         std::string_view commit);

class LogIndex;

// While a scope is alive on a thread, logged_entry and commit_already_logged of its log (the
// same path) answer from an index of where the lines holding the asked shas lie, built from
// one read of the log as a stream (only those places are kept, never the lines) and, before
// each answer, brought up to date by reading only the bytes appended since the last read: a
// line another process appended meanwhile (a writer that went on without the lock) is still
// seen. A log replaced, rotated or made shorter meanwhile is read again from its start; a last
// line without its line feed (a writer mid-append) is read again until it is closed.
// With `only`, the scope answers for that one sha; with `shas`, for those; with neither, for
// every sha (each line with a "commit" then takes the full parse). A scope inside one that
// already answers for the same log and shas adds nothing. The answers are those of a whole
// read of the log at the moment of asking.
class LogIndexScope {
  public:
    explicit LogIndexScope(const stdfs::path& korvidlog_path,
                           const std::optional<std::string>& only = std::nullopt);
    LogIndexScope(const stdfs::path& korvidlog_path, const std::vector<std::string>& shas);
    ~LogIndexScope();
    LogIndexScope(const LogIndexScope&) = delete;
    LogIndexScope& operator=(const LogIndexScope&) = delete;

  private:
    std::unique_ptr<LogIndex> index_; // null when an outer scope answers already
};

// Appends `entry` as one line under the log's sidecar lock.
void append_log_entry(const stdfs::path& korvidlog_path, const Json& entry);
// Rewrites the line held for entry["commit"] with `entry`; false when the log is missing or
// holds no such line (nothing written). Throws LogLockError, writing nothing, when the log's
// lock cannot be had.
[[nodiscard]] bool replace_log_entry(const stdfs::path& korvidlog_path, const Json& entry);
// Makes `text` the log's whole content in one step; called inside the caller's hold of the
// log's lock.
void rewrite_log(const stdfs::path& korvidlog_path, std::string_view text);

// Marks synced the log lines that equal (as JSON) a line of `batch`, the lines as they were
// read and sent: a line rewritten meanwhile stays pending. Throws LogLockError, writing
// nothing, when the log's lock cannot be had.
void mark_synced(const stdfs::path& korvidlog_path, const std::vector<Json>& batch);

// Keeps the count of the log's pending lines just written as `bytes` (the whole
// log, ending in a line feed), which count_pending_lines then reads on from. Never throws.
void keep_pending_count(const stdfs::path& korvidlog_path, std::string_view bytes,
                        std::int64_t pending) noexcept;

} // namespace detail

} // namespace korvid::commit_record
