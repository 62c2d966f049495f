#pragma once
// The archive of attestation records (`<sha>.yaml`), the sealed ledger segment moved beside
// it (`<sha>.ledger.jsonl`), and the commit's line in the log: every record reaches disk here.

#include "korvid/services/recordrelay_records.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace korvid::recordrelay::detail {

struct LogAttestationOptions {
    std::optional<std::string> commit_override{}; // absent or empty: HEAD of repo_root
    std::optional<stdfs::path> repo_root{};       // absent: no ledger segment is archived
    bool archive_ledger = true;
    std::optional<std::string> event{};
    bool replace_existing = false;
    std::optional<std::string> branch{}; // absent or empty: the current branch
};

// Writes the archive file, the ledger segment and the commit's log line. File-system
// failures reach the caller.
void log_attestation(const stdfs::path& korvidlog_path, const stdfs::path& attestations_dir,
                     const Json& parsed, const LogAttestationOptions& options = {});

// Seals the change's live ledger with the commit and moves it into the archive; best-effort,
// never throws.
void archive_ledger_segment(const stdfs::path& repo_root, const stdfs::path& attestations_dir,
                            const Json& parsed, std::string_view commit) noexcept;

} // namespace korvid::recordrelay::detail
