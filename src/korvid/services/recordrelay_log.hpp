#pragma once
// The attestation log (`.korvid/.platform/log.jsonl`): one JSON line per commit sha, its
// reader, its writers and the marking of delivered lines.

#include "korvid/services/recordrelay_records.hpp"

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

namespace korvid::recordrelay {

// Classifies every line of the log; the empty log when the file cannot be read. Local read
// only: no lock, no write.
[[nodiscard]] AttestationLog read_attestation_log(const stdfs::path& log_path);

namespace detail {

// The parsed line held for `commit`, or absent.
[[nodiscard]] std::optional<Json> logged_entry(const stdfs::path& korvidlog_path,
                                               std::string_view commit);
// True exactly when logged_entry finds a line.
[[nodiscard]] bool commit_already_logged(const stdfs::path& korvidlog_path,
                                         std::string_view commit);

// Appends `entry` as one line under the log's sidecar lock.
void append_log_entry(const stdfs::path& korvidlog_path, const Json& entry);
// Rewrites the line held for entry["commit"] with `entry`; false when the log is missing or
// holds no such line (nothing written).
[[nodiscard]] bool replace_log_entry(const stdfs::path& korvidlog_path, const Json& entry);
// Makes `text` the log's whole content in one step; called inside the caller's hold of the
// log's lock.
void rewrite_log(const stdfs::path& korvidlog_path, std::string_view text);

// Marks synced the log lines the batch delivered.
void mark_synced(const stdfs::path& korvidlog_path, const std::vector<Json>& batch);

} // namespace detail

} // namespace korvid::recordrelay
