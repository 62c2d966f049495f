#include "korvid/support/fd.hpp"

#include <algorithm>
#include <cerrno>
#include <unistd.h>

namespace korvid::fd {

void UniqueFd::reset(int fd) noexcept {
    if (fd_ >= 0 && fd_ != fd)
        (void)::close(fd_);
    fd_ = fd;
}

int UniqueFd::close() noexcept {
    const int fd = release();
    // close(2) frees the descriptor even when it reports an error, so it is never retried.
    return fd >= 0 && ::close(fd) != 0 ? errno : 0;
}

int read_all(int fd, std::string& out, std::size_t max_bytes) {
    // Read through a buffer of our own: growing the string first would zero-fill it.
    char buffer[64 * 1024];
    while (out.size() < max_bytes) {
        const std::size_t want = std::min(sizeof buffer, max_bytes - out.size());
        const ssize_t n = ::read(fd, buffer, want);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        if (n == 0)
            break;
        out.append(buffer, std::size_t(n));
    }
    return 0;
}

int write_all(int fd, std::string_view data) noexcept {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        if (n == 0)
            return EIO;
        data.remove_prefix(std::size_t(n));
    }
    return 0;
}

} // namespace korvid::fd
