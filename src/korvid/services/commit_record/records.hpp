#pragma once
// The result records and constants of the attestation log, archive, upload and commit
// capture.

#include "korvid/support/json/json.hpp"
#include "korvid/support/log.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvid::commit_record {

namespace stdfs = std::filesystem;
using Json = json::Json;

// The module's logger, which its files share. Its name leaves the program (diagnostics are
// filtered on it), so it stays as it is when the module's files are renamed.
[[nodiscard]] const log::Logger& logger();

// The record budget and the byte budget of one upload batch.
inline constexpr std::size_t ATTESTATION_BATCH_SIZE = 100;
inline constexpr std::size_t ATTESTATION_BATCH_BYTES = std::size_t{6} * 1024 * 1024;

// The two events a log line may carry; a line without one is an attested commit.
inline constexpr std::string_view EVENT_ATTESTATION_SKIPPED = "attestation_skipped";
inline constexpr std::string_view EVENT_COMMIT_UNATTESTED = "commit_unattested";

// The agent of a record whose commit no agent's process made and whose attestation names none.
inline constexpr std::string_view UNKNOWN_AGENT = "unknown";

// The reason named on `sync --record-commit` and the event its log line carries.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 2> RECORD_REASON_EVENTS{{
    {"skipped", EVENT_ATTESTATION_SKIPPED},
    {"unattested", EVENT_COMMIT_UNATTESTED},
}};

// The event for a record reason, or absent for an unknown reason.
[[nodiscard]] std::optional<std::string_view> record_reason_event(std::string_view reason) noexcept;

// The outcome of processing the pending attestation file.
struct AttestationResult {
    bool found = false;
    // Found, but its staged change is in no recent commit: nothing was filed and the file
    // stays pending.
    bool kept = false;
    std::optional<std::string> matched_commit{};
    std::optional<std::string> error{};
    std::vector<std::string> change_spec_slugs{};
};

// The outcome of one upload run.
struct UploadResult {
    bool ok = true;
    std::int64_t uploaded = 0;
    std::int64_t skipped_invalid = 0;
    bool already_synced = false;
    std::optional<std::string> error{};
    // The failure came after the service accepted a batch: its records reached the service,
    // but their lines could not be marked synced, so a later upload sends them again.
    bool reached_service = false;
};

// What the attestation log holds, read once: the one answer to whether a commit record has
// reached the hosted service. Immutable once built.
class AttestationLog {
  public:
    AttestationLog(std::vector<Json> pending, std::int64_t uploaded, std::int64_t skipped,
                   std::int64_t unaddressable, std::int64_t corrupt = 0, std::int64_t attested = 0,
                   std::int64_t unattested = 0)
        : pending_(std::move(pending)), uploaded_(uploaded), skipped_(skipped),
          unaddressable_(unaddressable), corrupt_(corrupt), attested_(attested),
          unattested_(unattested) {}

    // The parsed lines, in file order, not yet delivered and naming a valid commit id.
    [[nodiscard]] const std::vector<Json>& pending() const noexcept { return pending_; }
    [[nodiscard]] std::int64_t uploaded() const noexcept { return uploaded_; }
    [[nodiscard]] std::int64_t skipped() const noexcept { return skipped_; }
    [[nodiscard]] std::int64_t unaddressable() const noexcept { return unaddressable_; }
    [[nodiscard]] std::int64_t corrupt() const noexcept { return corrupt_; }
    [[nodiscard]] std::int64_t attested() const noexcept { return attested_; }
    [[nodiscard]] std::int64_t unattested() const noexcept { return unattested_; }
    // The number of pending entries.
    [[nodiscard]] std::size_t size() const noexcept { return pending_.size(); }

  private:
    std::vector<Json> pending_;
    std::int64_t uploaded_;
    std::int64_t skipped_;
    std::int64_t unaddressable_;
    std::int64_t corrupt_;
    std::int64_t attested_;
    std::int64_t unattested_;
};

// The outcome of recording one commit: a capture, a backfill or an attach.
struct CaptureResult {
    std::string commit;
    bool written = false;
    std::string reason{};
    bool tokens = false;
    bool attested = false;
    bool enriched = false;
};

// Reason texts callers compare literally.
inline constexpr std::string_view REASON_NO_SUCH_COMMIT = "no such commit in this repo";
inline constexpr std::string_view REASON_ALREADY_RECORDED = "already recorded";

namespace detail {
// A valid commit id: exactly 40 or 64 characters of 0-9 and a-f.
inline constexpr std::string_view GIT_HASH_RE = "^[0-9a-f]{40}([0-9a-f]{24})?$";
// git's object id of the empty tree: the parent side of a root commit's diff.
inline constexpr std::string_view GIT_EMPTY_TREE_SHA = "4b825dc642cb6eb9a060e54bf8d69288fbee4904";
} // namespace detail

} // namespace korvid::commit_record
