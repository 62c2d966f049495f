#include "korvid/support/fs/same.hpp"

#include "korvid/support/fd.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace korvid::fs {
namespace {

// Non-blocking, so that a FIFO planted where a file is expected cannot hang the caller (it is
// then refused as not a regular file).
constexpr int READ_FLAGS = O_RDONLY | O_CLOEXEC | O_NONBLOCK;

// A relative path opened with no link followed in any component, in one call; -1 with errno
// ENOSYS where the kernel cannot do that (the caller then says "not the same").
int open_beneath_without_links(int dir, const char* relative) noexcept {
#ifdef SYS_openat2
    open_how how{};
    how.flags = READ_FLAGS;
    how.resolve = RESOLVE_NO_SYMLINKS;
    return static_cast<int>(::syscall(SYS_openat2, dir, relative, &how, sizeof how));
#else
    (void)dir;
    (void)relative;
    errno = ENOSYS;
    return -1;
#endif
}

bool same_bytes(int fd, std::string_view expected) noexcept {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<std::size_t>(st.st_size) != expected.size())
        return false;
    constexpr std::size_t CHUNK = std::size_t{64} * 1024;
    char buffer[CHUNK];
    std::size_t done = 0;
    while (done < expected.size()) {
        const ssize_t got = ::read(fd, buffer, std::min(CHUNK, expected.size() - done));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0) // unreadable, or shorter than its size said a moment ago
            return false;
        const auto n = static_cast<std::size_t>(got);
        if (std::memcmp(buffer, expected.data() + done, n) != 0)
            return false;
        done += n;
    }
    return true;
}

} // namespace

bool holds_bytes_at(int dir, const char* relative, std::string_view expected,
                    Links links) noexcept {
    int opened;
    if (links == Links::follow)
        opened = ::openat(dir, relative, READ_FLAGS);
    else if (relative[0] != '/' && dir != AT_FDCWD)
        opened = open_beneath_without_links(dir, relative);
    else
        opened = ::openat(dir, relative, READ_FLAGS | O_NOFOLLOW);
    const fd::UniqueFd file(opened);
    return file && same_bytes(file.get(), expected);
}

bool holds_bytes(const stdfs::path& path, std::string_view expected, Links links) noexcept {
    return holds_bytes_at(AT_FDCWD, path.c_str(), expected, links);
}

} // namespace korvid::fs
