#pragma once
// A writer of a whole file in another process (a forked child), stopped between its temporary
// file and the rename: the temporary file stands beside the target, written and marked as a
// living writer's. The test then lets it finish (the rename) or kills it with SIGKILL, which
// leaves the file as a writer killed mid-write leaves it.
//
// Fork it while this process holds no lock the child must not inherit.

#include <filesystem>
#include <string>
#include <sys/types.h>

namespace korvid::testkit {

class PausedWriter {
  public:
    // Returns once the temporary file is written. Throws std::runtime_error when the child
    // cannot be started or does not get that far.
    PausedWriter(const std::filesystem::path& target, std::string content);
    ~PausedWriter();
    PausedWriter(const PausedWriter&) = delete;
    PausedWriter& operator=(const PausedWriter&) = delete;

    [[nodiscard]] const std::filesystem::path& temp_file() const { return temp_; }

    // Lets the writer rename its file over the target; true when it did and exited cleanly.
    bool finish();
    // Kills the writer (SIGKILL) and waits for it: its temporary file stays.
    void kill();

  private:
    pid_t pid_ = -1;
    int go_ = -1;
    std::filesystem::path temp_;
};

} // namespace korvid::testkit
