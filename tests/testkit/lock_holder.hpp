#pragma once
// Another process holding a file lock: flock(1) takes an exclusive lock on the file and keeps
// it while it sleeps, until the holder object is destroyed (the child is killed then).
// Construction returns once the lock is held, so the test's own attempts meet a held lock.

#include <filesystem>
#include <sys/types.h>

namespace korvid::testkit {

class LockHolder {
  public:
    // Throws std::runtime_error when flock(1) cannot be started or does not take the lock
    // within ten seconds.
    explicit LockHolder(const std::filesystem::path& lock_file, int seconds = 60);
    ~LockHolder();
    LockHolder(const LockHolder&) = delete;
    LockHolder& operator=(const LockHolder&) = delete;

    // Whether the child still runs (and so still holds the lock).
    [[nodiscard]] bool holding() const;

  private:
    void stop() noexcept;

    pid_t pid_ = -1;
};

} // namespace korvid::testkit
