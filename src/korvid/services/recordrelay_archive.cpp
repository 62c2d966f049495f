#include "korvid/services/recordrelay_archive.hpp"

#include <stdexcept>

namespace korvid::recordrelay::detail {

void log_attestation(const stdfs::path&, const stdfs::path&, const Json&,
                     const LogAttestationOptions&) {
    throw std::logic_error("not built yet");
}

void archive_ledger_segment(const stdfs::path&, const stdfs::path&, const Json&,
                            std::string_view) noexcept {
    // Best-effort by contract: the stub does nothing rather than throw through noexcept.
}

} // namespace korvid::recordrelay::detail
