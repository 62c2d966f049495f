#pragma once
// The upload of pending log lines to the hosted service, in batches.

#include "korvid/services/commit_record/records.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace korvid::commit_record {

// How long an upload waits for another one to end (`upload.lock` beside the log), unless the
// network budget in force bounds it tighter.
inline constexpr double UPLOAD_LOCK_TIMEOUT = 30.0;

// Sends every pending log line (with its archived record and ledger segment) in batches and
// marks each accepted batch synced. One upload at a time reads and sends a log's lines: a second
// waits for the first, then sends only what the first did not; one that cannot have the turn
// within `turn_wait` seconds sends nothing and says so (the lines stay pending). A path its
// caller waits on (an agent's hook) passes 0: it never waits for another upload.
[[nodiscard]] UploadResult upload_attestations(std::string_view api_key, std::string_view api_url,
                                               const stdfs::path& repo_root,
                                               const stdfs::path& attestations_dir,
                                               std::string_view project_id,
                                               double turn_wait = UPLOAD_LOCK_TIMEOUT);

namespace detail {

// The pending lines whose records came with the repository: the commits the copy of the log
// that git tracks names, and those whose archive files git tracks. They name commits and
// people of another checkout and must not go out under this one's key. One git run; absent
// when git cannot tell.
struct FromRepository {
    std::unordered_set<std::string> commits;
    std::int64_t lines = 0; // pending lines held back
    std::string where;      // what git tracks of them, for the warning
    bool linked = false;    // the log is a link: every line is held back
};
[[nodiscard]] std::optional<FromRepository> from_repository(const stdfs::path& repo_root,
                                                            const stdfs::path& log_path,
                                                            const stdfs::path& attestations_dir,
                                                            const std::vector<Json>& pending);

struct ChunkOptions {
    std::size_t max_count = ATTESTATION_BATCH_SIZE;
    std::size_t max_bytes = ATTESTATION_BATCH_BYTES;
};

// The number of records in each batch, in order: a batch closes when it holds max_count
// records or the next record would take its size past max_bytes; a record larger than
// max_bytes travels alone. Sizes are those of the records' line form.
[[nodiscard]] std::vector<std::size_t> batch_sizes(const std::vector<Json>& entries,
                                                   const ChunkOptions& options = {});

// Splits the records into batches within the record and byte budgets.
[[nodiscard]] std::vector<std::vector<Json>> chunk_attestations(const std::vector<Json>& entries,
                                                                const ChunkOptions& options = {});

} // namespace detail

} // namespace korvid::commit_record
