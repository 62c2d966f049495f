#pragma once
// The pending attestation pipeline (`.korvid/.commit-attestation.yaml` to the archive and the
// log) and the enrichment of attestation records with developer, agent and telemetry.

#include "korvid/services/recordrelay_records.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace korvid::adapter {
class AgentAdapter;
}

namespace korvid::recordrelay {

struct PendingOptions {
    // Rewrite the commit's existing log line in place instead of appending one.
    bool replace_existing = false;
};

// Files the pending attestation under the commit its staged-diff hash matches, else under
// `commit_override`, else under HEAD, and consumes the pending file.
[[nodiscard]] AttestationResult
process_pending_attestation(const stdfs::path& repo_root,
                            const std::optional<std::string>& commit_override = std::nullopt,
                            const PendingOptions& options = {});

namespace detail {

// The pending file's text as a mapping.
[[nodiscard]] Json parse_attestation_yaml(std::string_view content);

// Fills the developer, agent, session and telemetry entries of `parsed` in place; never
// throws.
void enrich_attestation(Json& parsed, const stdfs::path& repo_root);

// The upload-shaped telemetry of a session from an adapter's store, followed by `source` and
// `agent_runtime`; absent when the adapter does not know the session or fails.
[[nodiscard]] std::optional<Json> adapter_telemetry(const adapter::AgentAdapter& adapter,
                                                    const stdfs::path& repo_root,
                                                    const std::optional<std::string>& session_id,
                                                    std::string_view source);

} // namespace detail

} // namespace korvid::recordrelay
