/*
 * Answers each read, append, replace, rewrite and marking of the attestation log by throwing
 * std::logic_error. The path is not opened and no lock is taken, so a log on disk stays as it was.
 * A false or absent result is never returned, only the exception.
 */
#include "korvid/services/recordrelay_log.hpp"

#include <stdexcept>

namespace korvid::recordrelay {

AttestationLog read_attestation_log(const stdfs::path&) {
    throw std::logic_error("not built yet");
}

namespace detail {

std::optional<Json> logged_entry(const stdfs::path&, std::string_view) {
    throw std::logic_error("not built yet");
}

bool commit_already_logged(const stdfs::path&, std::string_view) {
    throw std::logic_error("not built yet");
}

void append_log_entry(const stdfs::path&, const Json&) {
    throw std::logic_error("not built yet");
}

bool replace_log_entry(const stdfs::path&, const Json&) {
    throw std::logic_error("not built yet");
}

void rewrite_log(const stdfs::path&, std::string_view) {
    throw std::logic_error("not built yet");
}

void mark_synced(const stdfs::path&, const std::vector<Json>&) {
    throw std::logic_error("not built yet");
}

} // namespace detail

} // namespace korvid::recordrelay
