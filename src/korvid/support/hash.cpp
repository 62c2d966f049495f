#include "korvid/support/hash.hpp"

#include "korvid/support/fd.hpp"

#include <openssl/evp.h>

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include <new>
#include <stdexcept>

namespace korvid::hash {
namespace {

EVP_MD_CTX* as_ctx(void* ctx) noexcept {
    return static_cast<EVP_MD_CTX*>(ctx);
}

std::string to_hex(const unsigned char* digest, unsigned int size) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(size * 2);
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
    fd::UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (!file)
        return SysError{errno, "cannot open " + path.string()};
    Sha256 digest;
    std::string chunk(64 * 1024, '\0');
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

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
    if (ctx_ == nullptr)
        throw std::bad_alloc();
    if (EVP_DigestInit_ex(as_ctx(ctx_), EVP_sha256(), nullptr) != 1) {
        EVP_MD_CTX_free(as_ctx(ctx_));
        throw std::runtime_error("SHA-256 is not available");
    }
}

Sha256::~Sha256() {
    EVP_MD_CTX_free(as_ctx(ctx_));
}

void Sha256::update(std::string_view bytes) {
    if (EVP_DigestUpdate(as_ctx(ctx_), bytes.data(), bytes.size()) != 1)
        throw std::runtime_error("SHA-256 update failed");
}

// Finishing also starts a fresh digest, so the object can be used again.
std::string Sha256::hex_digest() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_DigestFinal_ex(as_ctx(ctx_), digest, &size) != 1 ||
        EVP_DigestInit_ex(as_ctx(ctx_), EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("SHA-256 final failed");
    return to_hex(digest, size);
}

} // namespace korvid::hash
