/*
 * Throws std::logic_error from both the upload and the splitting into chunks, before any argument
 * is read, so nothing is sent or marked.
 */
#include "korvid/services/recordrelay_upload.hpp"

#include <stdexcept>

namespace korvid::recordrelay {

UploadResult upload_attestations(std::string_view, std::string_view, const stdfs::path&,
                                 const stdfs::path&, std::string_view) {
    throw std::logic_error("not built yet");
}

namespace detail {

std::vector<std::vector<Json>> chunk_attestations(const std::vector<Json>&, const ChunkOptions&) {
    throw std::logic_error("not built yet");
}

} // namespace detail

} // namespace korvid::recordrelay
