#pragma once
// SHA-256 digests (OpenSSL).

#include "korvid/support/result.hpp"

#include <filesystem>
#include <string>
#include <string_view>

namespace korvid::hash {

// Lower-case hexadecimal SHA-256 of the bytes.
[[nodiscard]] std::string sha256_hex(std::string_view bytes);

// Lower-case hexadecimal SHA-256 of a regular file's bytes, read in chunks (never whole); the
// reason when it cannot be opened or read, or is no regular file (EISDIR for a folder, EINVAL
// for anything else: a named pipe is never waited on).
[[nodiscard]] Result<std::string> sha256_file(const std::filesystem::path& path);

// Incremental form for streamed input.
class Sha256 {
  public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;
    void update(std::string_view bytes);
    [[nodiscard]] std::string hex_digest();

  private:
    void* ctx_;
};

} // namespace korvid::hash
