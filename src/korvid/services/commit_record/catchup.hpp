#pragma once
// The catch-up walk of the session start: records the recent commits that no trigger
// recorded, under the attestation log's lock, attributing a commit only to the one agent
// session that made it or, when no session made it, to the one session that mentions it.

#include "korvid/services/commit_record/records.hpp"

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

namespace korvid::commit_record {

inline constexpr int CATCH_UP_LIMIT = 50;
// How long the walk waits for the log's lock; without it nothing is walked.
inline constexpr double CATCH_UP_LOCK_TIMEOUT = 30.0;

// Records the unrecorded commits among the `limit` newest; the capture results. Never throws.
[[nodiscard]] std::vector<CaptureResult> catch_up_commits(const stdfs::path& repo_root,
                                                          int limit = CATCH_UP_LIMIT) noexcept;

namespace detail {

// The walk itself; called only while the log's lock is held.
[[nodiscard]] std::vector<CaptureResult> walk_and_record(const stdfs::path& repo_root, int limit);

// True when the repository has never recorded a commit (empty or missing log, no archived
// "*.yaml").
[[nodiscard]] bool nothing_recorded_yet(const stdfs::path& repo_root);
// The `installed_at` stamp of the repository configuration, whole seconds since the epoch.
[[nodiscard]] std::optional<double> installed_at(const stdfs::path& repo_root);
// A stamp as the set-up writes it ("2024-05-01T10:20:30Z"; a date alone is midnight, a
// time without an offset is UTC, fractions of 3 or 6 digits) in whole seconds since the
// epoch, cut towards zero; absent for text of any other form or naming no real time.
[[nodiscard]] std::optional<double> parse_anchor_stamp(std::string_view text);
// installed_at, else the first readable modification time of the configuration files.
[[nodiscard]] std::optional<double> config_anchor(const stdfs::path& repo_root);

} // namespace detail

} // namespace korvid::commit_record
