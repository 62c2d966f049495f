/*
 * Holds the logger lookup and the table scan that turns a record reason into its log event.
 */
#include "korvid/services/commit_record/records.hpp"

namespace korvid::commit_record {

const log::Logger& logger() {
    return log::get("korvid_gatekit.services.recordrelay");
}

std::optional<std::string_view> record_reason_event(std::string_view reason) noexcept {
    // The match is exact and case-sensitive: "skipped" gives "attestation_skipped", while
    // "Skipped" or an empty reason falls through to absent.
    for (const auto& [name, event] : RECORD_REASON_EVENTS)
        if (name == reason)
            return event;
    return std::nullopt;
}

} // namespace korvid::commit_record
