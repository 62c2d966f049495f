/*
 * Answers the pending attestation pipeline, its parser and its enrichment by throwing
 * std::logic_error. The functions are independent of one another, no pending file is read or
 * consumed, and a mapping passed in for enrichment keeps its content.
 */
#include "korvid/services/recordrelay_pending.hpp"

#include <stdexcept>

namespace korvid::recordrelay {

AttestationResult process_pending_attestation(const stdfs::path&, const std::optional<std::string>&,
                                              const PendingOptions&) {
    throw std::logic_error("not built yet");
}

namespace detail {

Json parse_attestation_yaml(std::string_view) {
    throw std::logic_error("not built yet");
}

void enrich_attestation(Json&, const stdfs::path&) {
    throw std::logic_error("not built yet");
}

std::optional<Json> adapter_telemetry(const adapter::AgentAdapter&, const stdfs::path&,
                                      const std::optional<std::string>&, std::string_view) {
    throw std::logic_error("not built yet");
}

} // namespace detail

} // namespace korvid::recordrelay
