#pragma once
// Another writer of a whole file, in another process: flock(1) takes the file's sidecar lock
// ("<file>.lock"), the file is read, the lock is held for a while, then what was read is
// written back with a few lines added. A writer that skips the lock and writes meanwhile has
// its write undone; one that takes the lock waits and reads the added lines.

#include <filesystem>
#include <string>
#include <thread>

namespace korvid::testkit {

class LockedRewrite {
  public:
    // Returns once the lock is held and the file read. Throws std::runtime_error when the
    // writer does not get that far within ten seconds.
    LockedRewrite(const std::filesystem::path& file, std::string added_lines, int seconds = 1);
    ~LockedRewrite();
    LockedRewrite(const LockedRewrite&) = delete;
    LockedRewrite& operator=(const LockedRewrite&) = delete;

    // Waits until the file is written back and the lock released.
    void finish();

  private:
    std::thread writer_;
};

} // namespace korvid::testkit
