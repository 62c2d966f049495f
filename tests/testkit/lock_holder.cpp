/*
 * Starts flock(1) as a child that holds an exclusive lock, and returns from the constructor only
 * when a lock attempt of its own is refused. The child leads its own process group, so that one
 * signal from stop reaches flock and the sleeper together. stop serves both the destructor and a
 * failed wait.
 */
#include "lock_holder.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace korvid::testkit {

namespace {

// True when someone else holds an exclusive lock on the file.
bool locked_by_other(const std::filesystem::path& file) {
    // A file that cannot be opened, such as one flock(1) has yet to create, counts as not locked.
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    // LOCK_NB makes the attempt return at once. If it succeeds, the lock is given back so that
    // flock(1) can take it.
    const bool taken = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
    if (!taken)
        ::flock(fd, LOCK_UN);
    ::close(fd);
    return taken;
}

} // namespace

LockHolder::LockHolder(const std::filesystem::path& lock_file, int seconds) {
    std::filesystem::create_directories(lock_file.parent_path());
    std::vector<std::string> args = {"flock", "-x", lock_file.string(), "sleep",
                                     std::to_string(seconds)};
    std::vector<char*> argv;
    for (auto& arg : args)
        argv.push_back(arg.data());
    // The pointers lead into args, which must not change before the spawn; the null ends the list.
    argv.push_back(nullptr);
    // Its own process group: flock(1) forks the sleeper, which inherits the lock, and both
    // must end with the holder.
    posix_spawnattr_t attr;
    ::posix_spawnattr_init(&attr);
    ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    ::posix_spawnattr_setpgroup(&attr, 0);
    const int failed = ::posix_spawnp(&pid_, "flock", nullptr, &attr, argv.data(), environ);
    ::posix_spawnattr_destroy(&attr);
    if (failed != 0) {
        pid_ = -1;
        throw std::runtime_error("could not start flock(1)");
    }
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!locked_by_other(lock_file)) {
        if (std::chrono::steady_clock::now() > give_up || !holding()) {
            // The destructor does not run when the constructor throws, so the child is ended here.
            stop();
            throw std::runtime_error("flock(1) did not take the lock");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

LockHolder::~LockHolder() {
    stop();
}

void LockHolder::stop() noexcept {
    // With pid_ at -1, the negated value below would address process 1.
    if (pid_ <= 0)
        return;
    ::kill(-pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
}

bool LockHolder::holding() const {
    if (pid_ <= 0)
        return false;
    int status = 0;
    // Zero means the child still runs. Once it has ended, the first call reaps it and later ones
    // get -1, so the answer stays false.
    return ::waitpid(pid_, &status, WNOHANG) == 0;
}

} // namespace korvid::testkit
