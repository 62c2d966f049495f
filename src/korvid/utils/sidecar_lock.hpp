#pragma once
// An exclusive advisory lock on a sidecar file ("<file>.lock") beside a shared data file,
// so that the short-lived processes writing the same file exclude each other.
//
// The lock fails open: when it cannot be had within the timeout, or the sidecar cannot be
// created, opened or locked, the caller's block runs anyway and is told so. A rare
// interleaved append stays detectable afterwards; refusing to write would lose the record.
// Callers that must not proceed unlocked (a rewrite of a whole file) check the flag.
//
// Whoever gets the lock first removes the temporary files that killed writers of the same
// file left beside it (fs::remove_dead_temps: never a living writer's, never another file's).
//
// The lock is re-entrant per thread: a scope on a sidecar that the calling thread already
// holds a scope on (the same file by device and inode, whatever path names it) returns at once
// with the outer scope's flag, and the lock goes with the outermost scope. So a writer that
// takes the lock itself can run inside a caller's longer hold. Other threads of the process
// wait for it like another process would. A guard ends on the thread that made it.

#include "korvid/support/fd.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <sys/types.h>
#include <utility>

namespace korvid::sidecar_lock {

inline constexpr double DEFAULT_TIMEOUT = 5.0;
// The pause between two lock attempts while another holder has the sidecar.
inline constexpr double POLL_INTERVAL = 0.05;

// The sidecar of a data file: its path with ".lock" appended to the final name, in the same
// directory. Throws korvid::ValueError when the path has no final name (empty, a root, ".").
[[nodiscard]] std::filesystem::path lock_path(const std::filesystem::path& path);

// Holds the sidecar lock of `path` from construction to destruction. Construction never
// fails for contention or file-system errors; it only throws for a path without a final name
// (see lock_path). The sidecar is created on first use and never removed; the data file is
// never touched, only its dead writers' temporary files.
class Guard {
  public:
    explicit Guard(const std::filesystem::path& path, double timeout = DEFAULT_TIMEOUT);
    ~Guard();
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    Guard(Guard&& other) noexcept;
    Guard& operator=(Guard&& other) noexcept;

    // True when this scope holds the lock; false when it runs unguarded.
    [[nodiscard]] bool acquired() const noexcept { return acquired_; }
    // True when the scope runs unguarded because another holder kept the lock until the
    // timeout, not because the sidecar could not be made or locked at all.
    [[nodiscard]] bool held_by_another() const noexcept;
    // Why a scope runs unguarded, for the message of a caller that must not: "another process
    // holds <file>.lock" when the lock is another's, else the system's reason (a read-only or
    // unwritable folder, say). `path` is the data file the guard was made for.
    [[nodiscard]] std::string why_unlocked(const std::filesystem::path& path) const;

  private:
    void release() noexcept;

    fd::UniqueFd fd_;
    bool acquired_ = false;
    int refusal_ = 0; // the errno that kept the lock from this scope; 0 when it has it
    // The sidecar's device and inode while this guard is one of the thread's scopes on it.
    std::optional<std::pair<dev_t, ino_t>> key_;
    bool outermost_ = false;
};

// A scope that finds the lock held announces itself while it waits: it holds a shared lock on
// a second sidecar, "<file>.waiting" (made on the first contended wait, never removed), until it
// has the lock or gives up. A holder that takes the lock over and over (a run of captures, a
// few per hold) asks between two holds whether anyone waits, and lets them have it first.

// The waiters' sidecar of a data file: its path with ".waiting" appended to the final name.
[[nodiscard]] std::filesystem::path waiting_path(const std::filesystem::path& path);

// Whether a scope on `path` waits for the lock now, in this process or another; false when
// nobody has waited yet or the waiters' sidecar cannot be opened. Never throws.
[[nodiscard]] bool has_waiters(const std::filesystem::path& path) noexcept;

// Called between two holds of `path`'s lock by a holder that is about to take it again: while
// scopes wait for it (has_waiters), returns only once they have had it (each drops its
// announcement as it takes the lock), or at the latest after `timeout` seconds. True when anyone
// was waiting. Never throws.
bool yield_to_waiters(const std::filesystem::path& path, double timeout = DEFAULT_TIMEOUT) noexcept;

// Runs block(acquired) under the sidecar lock of `path` and returns what the block returns.
// The lock is released (and the sidecar closed) however the block ends; an exception from
// the block reaches the caller unchanged.
template <typename Block>
decltype(auto) locked(const std::filesystem::path& path, double timeout, Block&& block) {
    Guard guard(path, timeout);
    return std::forward<Block>(block)(guard.acquired());
}

template <typename Block> decltype(auto) locked(const std::filesystem::path& path, Block&& block) {
    return locked(path, DEFAULT_TIMEOUT, std::forward<Block>(block));
}

} // namespace korvid::sidecar_lock
