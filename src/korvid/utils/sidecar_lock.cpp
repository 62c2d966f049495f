#include "korvid/utils/sidecar_lock.hpp"

#include "korvid/support/errors.hpp"
#include "korvid/support/fail_soft.hpp"
#include "korvid/support/fs/fs.hpp"
#include "korvid/support/log.hpp"
#include "korvid/support/time.hpp"

#include <cerrno>
#include <chrono>
#include <cmath>
#include <exception>
#include <fcntl.h>
#include <map>
#include <sys/file.h>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace korvid::sidecar_lock {

namespace {

const log::Logger& logger() {
    return log::get("korvid_gatekit.utils.sidecarlatch");
}

} // namespace

namespace stdfs = std::filesystem;

namespace {

// The data file a path names. Trailing separators and "." components name the directory
// before them: "dir/x/" and "dir/x/." both name x. Only a path left without a final name
// (empty, a root, ".") cannot have a sidecar; "..", however odd, is a name and gets one.
stdfs::path data_file(const stdfs::path& path) {
    stdfs::path named = path;
    while (named.has_relative_path() && (!named.has_filename() || named.filename() == "."))
        named = named.parent_path();
    if (named.filename().empty())
        throw ValueError("cannot lock a path without a file name: '" + path.string() + "'");
    return named;
}

} // namespace

stdfs::path lock_path(const stdfs::path& path) {
    stdfs::path named = data_file(path);
    const auto name = named.filename();
    return named.replace_filename(name.native() + ".lock");
}

stdfs::path waiting_path(const stdfs::path& path) {
    stdfs::path named = data_file(path);
    const auto name = named.filename();
    return named.replace_filename(name.native() + ".waiting");
}

namespace {

// Opens (creating when missing) the sidecar for reading and appending; -1 on any error. The
// descriptor is close-on-exec so that child processes (git, the catch-up child) never
// inherit the lock. A sidecar that is a link is refused: one committed into a repository
// would otherwise create files wherever it points.
int open_sidecar(const stdfs::path& sidecar) {
    std::error_code ignored;
    if (sidecar.has_parent_path())
        stdfs::create_directories(sidecar.parent_path(), ignored);
    int fd;
    do {
        fd = ::open(sidecar.c_str(), O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// 0 when the lock is had, else the errno of flock's refusal.
int try_lock(int fd) noexcept {
    return ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? 0 : errno;
}

// Opens the waiters' sidecar as open_sidecar opens the lock's (never through a link), creating
// it only when asked; -1 on any error.
int open_waiting(const stdfs::path& waiting, bool create) {
    int fd;
    do {
        fd =
            ::open(waiting.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC | (create ? O_CREAT : 0), 0666);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// A waiter's announcement: a shared lock on the waiters' sidecar, held from the first refused
// attempt until the scope has the lock or gives up (the descriptor's close drops it). One that
// cannot be made leaves the wait as it was, only unannounced.
class Announcement {
  public:
    explicit Announcement(stdfs::path waiting) : waiting_(std::move(waiting)) {}

    // Announces the waiter, once it can: the shared lock is tried again on every attempt, since
    // a holder's look at the waiters takes the sidecar for an instant.
    void renew() noexcept {
        if (made_ || failed_)
            return;
        if (!fd_) {
            fd_.reset(open_waiting(waiting_, true));
            if (!fd_) {
                failed_ = true;
                return;
            }
        }
        made_ = ::flock(fd_.get(), LOCK_SH | LOCK_NB) == 0;
    }

  private:
    stdfs::path waiting_;
    fd::UniqueFd fd_;
    bool made_ = false;
    bool failed_ = false;
};

// Tries at once, then every POLL_INTERVAL until the deadline, announced as a waiter from the
// first attempt that another holder refused. Any refusal of flock (not only contention) is
// retried the same way; the first failed attempt at or past the deadline gives up, so even a
// zero or negative timeout gets one attempt. Answers 0 when the lock is had, else the errno of
// the last refusal. The announcement ends after the lock is had, never before.
int poll_lock(int fd, double timeout, const stdfs::path& waiting) {
    if (std::isnan(timeout))
        timeout = 0.0;
    const double deadline = time::monotonic() + timeout;
    const auto pause = std::chrono::duration<double>(POLL_INTERVAL);
    Announcement announced(waiting);
    while (true) {
        const int refused = try_lock(fd);
        if (refused == 0 || time::monotonic() >= deadline)
            return refused;
        if (refused == EWOULDBLOCK)
            announced.renew();
        std::this_thread::sleep_for(pause);
    }
}

using Key = std::pair<dev_t, ino_t>;

// The sidecars this thread holds an outermost scope on, with that scope's flag. Only the
// thread itself reads or changes it, so it needs no lock; other threads meet the flock itself
// and wait as another process would.
struct Hold {
    bool acquired = false;
    int refusal = 0;
};

std::map<Key, Hold>& thread_holds() {
    thread_local std::map<Key, Hold> holds;
    return holds;
}

std::optional<Key> key_of(int fd) noexcept {
    struct stat info {};
    if (::fstat(fd, &info) != 0)
        return std::nullopt;
    return Key{info.st_dev, info.st_ino};
}

// A writer of the file killed between its temporary file and the rename leaves that file
// behind; the next holder of the lock removes it. Only files no living writer marks go
// (fs::remove_dead_temps), so a writer that runs unlocked (the lock fails open) keeps its own.
void remove_dead_writers_temps(const stdfs::path& file) noexcept {
    if (const std::size_t removed = fs::remove_dead_temps(file))
        logger().debug("lock of {}: removed {} temporary file(s) a killed writer left",
                       file.string(), removed);
}

// How often a holder that yields looks again whether its waiters have had the lock: they take
// it within POLL_INTERVAL of its release.
constexpr double YIELD_POLL_INTERVAL = 0.005;

} // namespace

bool has_waiters(const stdfs::path& path) noexcept {
    try {
        // Without the file nobody has waited yet: nothing is made to find that out.
        fd::UniqueFd fd(open_waiting(waiting_path(path), false));
        if (!fd)
            return false;
        // A waiter's shared lock refuses this one; the descriptor's close drops it at once.
        return ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    } catch (const std::exception&) {
        fail_soft::fell_back(logger(), "waiters of {} not looked at", path.string());
        return false;
    }
}

bool yield_to_waiters(const stdfs::path& path, double timeout) noexcept {
    if (!has_waiters(path))
        return false;
    // Inside a scope of this thread's own on the lock, no waiter can have it before that scope
    // ends: waiting for them would only wait out the timeout.
    try {
        struct stat info {};
        if (::lstat(lock_path(path).c_str(), &info) == 0 &&
            thread_holds().count(Key{info.st_dev, info.st_ino}) != 0)
            return false;
    } catch (const std::exception&) {
        fail_soft::fell_back(logger(), "waiters of {} not let in", path.string());
        return false;
    }
    const double deadline = time::monotonic() + (std::isnan(timeout) ? 0.0 : timeout);
    const auto pause = std::chrono::duration<double>(YIELD_POLL_INTERVAL);
    while (time::monotonic() < deadline && has_waiters(path))
        std::this_thread::sleep_for(pause);
    logger().debug("lock of {}: let its waiters have it first", path.string());
    return true;
}

Guard::Guard(const stdfs::path& path, double timeout) {
    const auto sidecar = lock_path(path);
    // Fail open: nothing that goes wrong while taking the lock reaches the caller.
    try {
        fd_.reset(open_sidecar(sidecar));
        if (!fd_) {
            refusal_ = errno;
            logger().debug("lock {}: cannot open the sidecar ({}); running unlocked",
                           sidecar.string(), std::generic_category().message(refusal_));
            return;
        }
        key_ = key_of(fd_.get());
        if (key_) {
            auto& holds = thread_holds();
            if (const auto outer = holds.find(*key_); outer != holds.end()) {
                // Re-entry: the outer scope keeps the lock (and its descriptor); this one only
                // counts. A second descriptor's flock would conflict with our own.
                fd_.reset();
                acquired_ = outer->second.acquired;
                refusal_ = outer->second.refusal;
                logger().debug("lock {}: re-entered ({})", sidecar.string(),
                               acquired_ ? "held" : "unlocked");
                return;
            }
        }
        refusal_ = poll_lock(fd_.get(), timeout, waiting_path(path));
        acquired_ = refusal_ == 0;
        if (key_) {
            thread_holds()[*key_] = {acquired_, refusal_};
            outermost_ = true;
        }
        if (acquired_) {
            logger().debug("lock {}: held", sidecar.string());
            remove_dead_writers_temps(data_file(path));
        } else
            logger().debug("lock {}: not had within {} s; running unlocked", sidecar.string(),
                           timeout);
    } catch (const std::exception&) {
        acquired_ = false;
        fail_soft::fell_back(logger(), "lock {}: running unlocked", sidecar.string());
    }
}

Guard::~Guard() {
    release();
}

Guard::Guard(Guard&& other) noexcept
    : fd_(std::move(other.fd_)), acquired_(std::exchange(other.acquired_, false)),
      refusal_(std::exchange(other.refusal_, 0)), key_(std::exchange(other.key_, std::nullopt)),
      outermost_(std::exchange(other.outermost_, false)) {}

Guard& Guard::operator=(Guard&& other) noexcept {
    if (this != &other) {
        release();
        fd_ = std::move(other.fd_);
        acquired_ = std::exchange(other.acquired_, false);
        refusal_ = std::exchange(other.refusal_, 0);
        key_ = std::exchange(other.key_, std::nullopt);
        outermost_ = std::exchange(other.outermost_, false);
    }
    return *this;
}

bool Guard::held_by_another() const noexcept {
    return refusal_ == EWOULDBLOCK;
}

std::string Guard::why_unlocked(const stdfs::path& path) const {
    if (held_by_another())
        return "another process holds " + lock_path(path).filename().string();
    if (refusal_ != 0)
        return std::generic_category().message(refusal_);
    return "the lock could not be taken";
}

void Guard::release() noexcept {
    if (key_ && outermost_)
        thread_holds().erase(*key_);
    key_.reset();
    outermost_ = false;
    // Unlock before close; errors of either are of no use to anyone. An inner scope has no
    // descriptor and unlocks nothing.
    if (fd_ && acquired_)
        (void)::flock(fd_.get(), LOCK_UN);
    fd_.reset();
    acquired_ = false;
}

} // namespace korvid::sidecar_lock
