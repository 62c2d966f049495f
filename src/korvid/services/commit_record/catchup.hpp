#pragma once
// The catch-up walk of the session start: records the commits of HEAD's history made since the
// set-up that no trigger recorded (behind the newest recorded commit, only those this
// checkout's identity committed), and the commits whose own record did not complete (which the
// sync a commit's hook starts records too), attributing a commit only to the one agent session
// that made it or, when no session made it, to the one session that mentions it. One walk runs at
// a time; it lists and scans without the attestation log's lock and takes that lock for a few
// captures at a time. The commits at which a walk found everything behind them recorded are kept
// (`<git dir>/korvid/caught-up`), so that a walk lists only the commits that came since.

#include "korvid/services/commit_record/records.hpp"
#include "korvid/services/commit_record/unrecorded.hpp"

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvid::commit_record {

// The most commits one walk lists beyond the commits an earlier walk found recorded.
inline constexpr int CATCH_UP_LIMIT = 500;
// How long the walk waits for the log's lock before each few captures; a run of captures
// without it ends the walk, and the commits left go to the next one.
inline constexpr double CATCH_UP_LOCK_TIMEOUT = 30.0;

// Records the unrecorded commits among the `limit` newest of HEAD's history that no earlier
// walk passed, and the noted ones; the capture results. Skips, recording nothing, while another
// walk runs here. Never throws.
[[nodiscard]] std::vector<CaptureResult>
catch_up_commits(const stdfs::path& repo_root, int limit = CATCH_UP_LIMIT,
                 double lock_timeout = CATCH_UP_LOCK_TIMEOUT) noexcept;

// How many commits the walk and catch_up_noted record in one hold of the log's lock.
inline constexpr std::size_t NOTED_PER_HOLD = 25;

// Records the noted commits alone, as the walk records them, when the log's lock can be had
// within `lock_timeout` seconds (the sync a commit's hook starts: a walk holding the lock records
// them itself); the capture results. Never throws.
[[nodiscard]] std::vector<CaptureResult> catch_up_noted(const stdfs::path& repo_root,
                                                        double lock_timeout) noexcept;

namespace detail {

// The walk itself, called while the walk's own lock is held: the listing and the sessions'
// scans without the log's lock, then the captures in holds of it of NOTED_PER_HOLD each, each
// waited for up to `lock_timeout` seconds; a hold not had ends the walk there, keeping no
// checked tip.
[[nodiscard]] std::vector<CaptureResult>
walk_and_record(const stdfs::path& repo_root, int limit,
                double lock_timeout = CATCH_UP_LOCK_TIMEOUT);

// For tests: `hook` runs between two holds of the log's lock in a catch-up (the lock released,
// the next not yet asked for), told how many commits the holds before took; empty for none.
void set_between_holds_hook(std::function<void(std::size_t taken)> hook);

// Records the noted commits as the walk records them: each given to the session the adapters'
// scans claim for it among the sessions of the agent its note names (that agent without a
// session when none is claimed), with its note's event. Called while the log's lock is held.
// `source` names the trigger.
[[nodiscard]] std::vector<CaptureResult> record_noted(const stdfs::path& repo_root,
                                                      const std::vector<Noted>& notes,
                                                      std::string_view source);

// Who a noted commit is given to, as record_noted gives it: the session the adapters' scans
// claim for it among the sessions of the agent its note names (any agent's, for a note naming
// none), else that agent without a session; no agent when neither names one.
struct NotedClaim {
    std::optional<std::string> agent{};
    std::optional<std::string> session_id{};
};
[[nodiscard]] NotedClaim noted_claim(const stdfs::path& repo_root, const Noted& noted);

// True when the repository has never recorded a commit (empty or missing log, no archived
// "*.yaml").
[[nodiscard]] bool nothing_recorded_yet(const stdfs::path& repo_root);
// When korvid was set up in this checkout, whole seconds since the epoch: the set-up kept under
// the git folder for this work tree, else (a set-up by an earlier release) configured_stamp.
[[nodiscard]] std::optional<double> installed_at(const stdfs::path& repo_root);
// The `installed_at` stamp of the repository configuration when git tracks none of its files
// (config_tracked): one that came with the repository says nothing of this checkout.
[[nodiscard]] std::optional<double> configured_stamp(const stdfs::path& repo_root);
// The configuration's `installed_at` stamp, whoever wrote it.
[[nodiscard]] std::optional<double> stamp_in_config(const stdfs::path& repo_root);
// Whether git tracks one of the configuration's files (current or older layout); true when git
// cannot tell. One git run.
[[nodiscard]] bool config_tracked(const stdfs::path& repo_root);
// A stamp as the set-up writes it ("2024-05-01T10:20:30Z"; a date alone is midnight, a
// time without an offset is UTC, fractions of 3 or 6 digits) in whole seconds since the
// epoch, cut towards zero; absent for text of any other form or naming no real time.
[[nodiscard]] std::optional<double> parse_anchor_stamp(std::string_view text);
// installed_at, else the first readable modification time of the configuration files.
[[nodiscard]] std::optional<double> config_anchor(const stdfs::path& repo_root);

} // namespace detail

} // namespace korvid::commit_record
