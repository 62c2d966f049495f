#include "korvid/support/hash.hpp"

#include "korvid/support/fd.hpp"

// The digest functions themselves, not the EVP interface: EVP finds its algorithms through
// OpenSSL's provider tables, which would link every algorithm OpenSSL has into the program and
// cost their relocation at every start; SHA-256 alone is a few kilobytes. They are marked
// deprecated in favour of EVP, not withdrawn.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace korvid::hash {
namespace {

SHA256_CTX* as_ctx(void* ctx) noexcept {
    return static_cast<SHA256_CTX*>(ctx);
}

std::string to_hex(const unsigned char* digest, unsigned int size) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(std::size_t{size} * 2);
    for (unsigned int i = 0; i < size; ++i) {
        out += digits[digest[i] >> 4];
        out += digits[digest[i] & 0xF];
    }
    return out;
}

} // namespace

std::string sha256_hex(std::string_view bytes) {
    Sha256 digest;
    digest.update(bytes);
    return digest.hex_digest();
}

Result<std::string> sha256_file(const std::filesystem::path& path) {
    // Opened without waiting, so that a named pipe put in a file's place cannot hold the
    // caller until a writer comes; only a regular file is read.
    fd::UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!file)
        return SysError{errno, "cannot open " + path.string()};
    struct stat st {};
    if (::fstat(file.get(), &st) != 0)
        return SysError{errno, "cannot read " + path.string()};
    if (!S_ISREG(st.st_mode))
        return SysError{S_ISDIR(st.st_mode) ? EISDIR : EINVAL,
                        "cannot read " + path.string() + " (not a regular file)"};
    Sha256 digest;
    std::string chunk(std::size_t{64} * 1024, '\0');
    for (;;) {
        const ssize_t got = ::read(file.get(), chunk.data(), chunk.size());
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return SysError{errno, "cannot read " + path.string()};
        if (got == 0)
            return digest.hex_digest();
        digest.update(std::string_view(chunk.data(), static_cast<std::size_t>(got)));
    }
}

Sha256::Sha256() : ctx_(new SHA256_CTX) {
    SHA256_Init(as_ctx(ctx_));
}

Sha256::~Sha256() {
    delete as_ctx(ctx_);
}

void Sha256::update(std::string_view bytes) {
    SHA256_Update(as_ctx(ctx_), bytes.data(), bytes.size());
}

// Finishing also starts a fresh digest, so the object can be used again.
std::string Sha256::hex_digest() {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256_Final(digest, as_ctx(ctx_));
    SHA256_Init(as_ctx(ctx_));
    return to_hex(digest, SHA256_DIGEST_LENGTH);
}

} // namespace korvid::hash
