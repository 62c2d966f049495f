#pragma once
// Whether a file already holds given bytes: writers that leave unchanged files alone ask this
// first. One open, its size compared before any byte is read, the bytes then read into a
// fixed buffer and compared chunk by chunk; nothing is allocated and nothing written.

#include "korvid/support/fs/fs.hpp"

#include <filesystem>
#include <string_view>

namespace korvid::fs {

namespace stdfs = std::filesystem;

// True when `path` is a regular file whose size and bytes equal `expected`. False for anything
// else: missing, a directory, a FIFO or other special file, a link where links are refused,
// unreadable, or bytes that differ. Never throws and never blocks on a FIFO.
[[nodiscard]] bool holds_bytes(const stdfs::path& path, std::string_view expected,
                               Links links = Links::follow) noexcept;

// The same for `relative` under the open directory `dir` (a descriptor, or AT_FDCWD).
[[nodiscard]] bool holds_bytes_at(int dir, const char* relative, std::string_view expected,
                                  Links links = Links::follow) noexcept;

} // namespace korvid::fs
