/*
 * Throws std::logic_error for any diff hash, so no caller receives an absent match.
 */
#include "korvid/services/recordrelay_match.hpp"

#include <stdexcept>

namespace korvid::recordrelay::detail {

std::optional<std::string> find_commit_by_diff_hash(const stdfs::path&, std::string_view, int) {
    throw std::logic_error("not built yet");
}

} // namespace korvid::recordrelay::detail
