#include "korvid/utils/sidecarlatch.hpp"

#include "korvid/support/errors.hpp"
#include "korvid/support/log.hpp"
#include "korvid/support/time.hpp"

#include <cerrno>
#include <chrono>
#include <cmath>
#include <exception>
#include <fcntl.h>
#include <sys/file.h>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace korvid::sidecarlatch {

namespace stdfs = std::filesystem;

stdfs::path lock_path(const stdfs::path& path) {
    // Trailing separators and "." components name the directory before them: "dir/x/" and
    // "dir/x/." both name x. Only a path left without a final name (empty, a root, ".")
    // cannot have a sidecar; "..", however odd, is a name and gets one.
    stdfs::path named = path;
    while (named.has_relative_path() && (!named.has_filename() || named.filename() == "."))
        named = named.parent_path();
    const auto name = named.filename();
    if (name.empty())
        throw ValueError("cannot lock a path without a file name: '" + path.string() + "'");
    return named.replace_filename(name.native() + ".lock");
}

namespace {

const log::Logger& logger() {
    return log::get("korvid_gatekit.utils.sidecarlatch");
}

// Opens (creating when missing) the sidecar for reading and appending; -1 on any error. The
// descriptor is close-on-exec so that child processes (git, the catch-up child) never
// inherit the lock.
int open_sidecar(const stdfs::path& sidecar) {
    std::error_code ignored;
    if (sidecar.has_parent_path())
        stdfs::create_directories(sidecar.parent_path(), ignored);
    int fd;
    do {
        fd = ::open(sidecar.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

bool try_lock(int fd) noexcept {
    return ::flock(fd, LOCK_EX | LOCK_NB) == 0;
}

// Tries at once, then every POLL_INTERVAL until the deadline. Any refusal of flock (not only
// contention) is retried the same way; the first failed attempt at or past the deadline
// gives up, so even a zero or negative timeout gets one attempt.
bool poll_lock(int fd, double timeout) {
    if (std::isnan(timeout))
        timeout = 0.0;
    const double deadline = time::monotonic() + timeout;
    const auto pause = std::chrono::duration<double>(POLL_INTERVAL);
    while (true) {
        if (try_lock(fd))
            return true;
        if (time::monotonic() >= deadline)
            return false;
        std::this_thread::sleep_for(pause);
    }
}

} // namespace

Guard::Guard(const stdfs::path& path, double timeout) {
    const auto sidecar = lock_path(path);
    // Fail open: nothing that goes wrong while taking the lock reaches the caller.
    try {
        fd_.reset(open_sidecar(sidecar));
        if (!fd_) {
            const int error = errno;
            logger().debug("lock {}: cannot open the sidecar ({}); running unlocked",
                           sidecar.string(), std::generic_category().message(error));
            return;
        }
        acquired_ = poll_lock(fd_.get(), timeout);
        if (acquired_)
            logger().debug("lock {}: held", sidecar.string());
        else
            logger().debug("lock {}: not had within {} s; running unlocked", sidecar.string(),
                           timeout);
    } catch (const std::exception& error) {
        acquired_ = false;
        logger().debug("lock {}: {}; running unlocked", sidecar.string(), error_class_name(error));
    }
}

Guard::~Guard() {
    release();
}

Guard::Guard(Guard&& other) noexcept
    : fd_(std::move(other.fd_)), acquired_(std::exchange(other.acquired_, false)) {}

Guard& Guard::operator=(Guard&& other) noexcept {
    if (this != &other) {
        release();
        fd_ = std::move(other.fd_);
        acquired_ = std::exchange(other.acquired_, false);
    }
    return *this;
}

void Guard::release() noexcept {
    // Unlock before close; errors of either are of no use to anyone.
    if (fd_ && acquired_)
        (void)::flock(fd_.get(), LOCK_UN);
    fd_.reset();
    acquired_ = false;
}

} // namespace korvid::sidecarlatch
