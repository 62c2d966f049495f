#pragma once
// Finding the commit a pending attestation belongs to: the newest recent commit whose patch
// hashes to the attestation's staged-diff hash, HEAD first when it was amended from the
// staged change (its change from the commit it replaced hashes so).

#include "korvid/platform/staged_hash.hpp"
#include "korvid/services/commit_record/records.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace korvid::commit_record::detail {

inline constexpr int MATCH_MAX_COMMITS = staged_hash::MATCH_WINDOW;

// The full id of the newest of the `max_commits` latest commits whose patch digest equals
// `diff_hash`, or HEAD when its change from its previous place in the reflog (the commit an
// amend replaced) does, or absent (also when git fails or a bound is hit).
[[nodiscard]] std::optional<std::string>
find_commit_by_diff_hash(const stdfs::path& repo_root, std::string_view diff_hash,
                         int max_commits = MATCH_MAX_COMMITS);

// find_commit_by_diff_hash for an attestation written at `written_at` (whole seconds since the
// epoch), looking only at the commits of the window that can hold its change: those made in
// that second or later, and those whose record did not complete (noted under the git folder).
// A commit whose patch digest an earlier match made is not hashed again: the digests made are
// kept under the git folder (`<git dir>/korvid/patch-digests`, the window's commits only).
// `head`, HEAD's id as the caller just read it (the commit a post-commit trigger records), has
// its digest made while the window is listed.
[[nodiscard]] std::optional<std::string>
find_commit_for_attestation(const stdfs::path& repo_root, std::string_view diff_hash,
                            std::optional<std::int64_t> written_at,
                            const std::optional<std::string>& head = std::nullopt);

} // namespace korvid::commit_record::detail
