/*
 * Answers the catch-up walk with an empty list, while the helpers in detail throw
 * std::logic_error. The two sides are not connected: catch_up_commits is noexcept, so an exception
 * escaping from a helper called there would end the process through std::terminate.
 */
#include "korvid/services/recordrelay_catchup.hpp"

#include <stdexcept>

namespace korvid::recordrelay {

std::vector<BackfillResult> catch_up_commits(const stdfs::path&, int) noexcept {
    // Never throws by contract: the stub walks nothing.
    return {};
}

namespace detail {

std::vector<BackfillResult> walk_and_record(const stdfs::path&, int) {
    throw std::logic_error("not built yet");
}

bool nothing_recorded_yet(const stdfs::path&) {
    throw std::logic_error("not built yet");
}

std::optional<double> installed_at(const stdfs::path&) {
    throw std::logic_error("not built yet");
}

std::optional<double> config_anchor(const stdfs::path&) {
    throw std::logic_error("not built yet");
}

} // namespace detail

} // namespace korvid::recordrelay
