/*
 * Answers each commit capture, attach and backfill call by throwing std::logic_error, in the
 * public functions and in those of detail alike. The parameters are unnamed and no argument is
 * read, so the outcome is the same for any repository, commit or option. No function here calls
 * another or keeps state, and nothing is written before the throw. A caller therefore has to
 * expect an exception and never a BackfillResult or an absent value.
 */
#include "korvid/services/recordrelay_capture.hpp"

#include <stdexcept>

namespace korvid::recordrelay {

BackfillResult capture_commit(const stdfs::path&, std::string_view, const CaptureOptions&) {
    throw std::logic_error("not built yet");
}

std::optional<std::string> record_commit(const stdfs::path&, std::string_view) {
    throw std::logic_error("not built yet");
}

BackfillResult record_backfill(const stdfs::path&, std::string_view, std::string_view,
                               std::string_view) {
    throw std::logic_error("not built yet");
}

BackfillResult attach_pending_attestation(const stdfs::path&, std::string_view) {
    throw std::logic_error("not built yet");
}

std::optional<std::string> infer_task_type(const std::optional<std::string>&,
                                           const std::optional<std::string>&) {
    throw std::logic_error("not built yet");
}

namespace detail {

std::optional<std::string> resolve_full_sha(const stdfs::path&, std::string_view) {
    throw std::logic_error("not built yet");
}

bool already_recorded(const stdfs::path&, std::string_view) {
    throw std::logic_error("not built yet");
}

std::optional<EnrichableRecord> enrichable_record(const stdfs::path&, std::string_view) {
    throw std::logic_error("not built yet");
}

// The mapping taken by non-const reference is left exactly as the caller passed it, since the
// throw comes first.
BackfillResult attach_session_telemetry(const stdfs::path&, std::string_view, Json&, const Json&,
                                        AttachOptions) {
    throw std::logic_error("not built yet");
}

BackfillResult write_commit_record(const stdfs::path&, std::string_view, CommitRecordOptions) {
    throw std::logic_error("not built yet");
}

} // namespace detail

} // namespace korvid::recordrelay
