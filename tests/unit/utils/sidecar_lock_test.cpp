#include "korvid/utils/sidecar_lock.hpp"

#include "korvid/support/errors.hpp"
#include "korvid/support/log.hpp"
#include "testkit/paused_writer.hpp"
#include "testkit/testkit.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fcntl.h>
#include <optional>
#include <stdexcept>
#include <string>
#include <sys/file.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace stdfs = std::filesystem;
using korvid::sidecar_lock::Guard;
using korvid::sidecar_lock::lock_path;
using korvid::sidecar_lock::locked;

namespace {

// Whether a separate process can take the sidecar's lock right now (without waiting).
bool other_process_can_lock(const stdfs::path& sidecar) {
    const std::string name = sidecar.string();
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int fd = ::open(name.c_str(), O_RDWR | O_CREAT, 0666);
        ::_exit(fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? 0 : 1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A second process that holds the sidecar's lock until let go. Create it while this process
// holds no guard: a forked child keeps copies of the parent's descriptors (and their locks).
class OtherProcessHolder {
  public:
    explicit OtherProcessHolder(const stdfs::path& sidecar) {
        const std::string name = sidecar.string();
        int ready[2];
        int go[2];
        if (::pipe(ready) != 0 || ::pipe(go) != 0)
            throw std::runtime_error("pipe");
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(ready[0]);
            ::close(go[1]);
            const int fd = ::open(name.c_str(), O_RDWR | O_CREAT, 0666);
            const char held = fd >= 0 && ::flock(fd, LOCK_EX) == 0 ? 1 : 0;
            (void)!::write(ready[1], &held, 1);
            char byte;
            (void)!::read(go[0], &byte, 1);
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(go[0]);
        go_ = go[1];
        char held = 0;
        held_ = ::read(ready[0], &held, 1) == 1 && held == 1;
        ::close(ready[0]);
    }
    ~OtherProcessHolder() { release(); }
    OtherProcessHolder(const OtherProcessHolder&) = delete;
    OtherProcessHolder& operator=(const OtherProcessHolder&) = delete;

    [[nodiscard]] bool held() const { return held_; }

    // Lets the child exit, which drops its lock; waits for it.
    void release() {
        if (pid_ <= 0)
            return;
        const char byte = 1;
        (void)!::write(go_, &byte, 1);
        ::close(go_);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

  private:
    pid_t pid_ = -1;
    int go_ = -1;
    bool held_ = false;
};

class SidecarLock : public ::testing::Test {
  protected:
    korvid::testkit::TempDir temp_{"korvid-latch"};
    const stdfs::path& dir_ = temp_.path();
};

} // namespace

TEST(SidecarLockPath, AppendsLockToTheWholeFinalName) {
    const struct {
        const char* path;
        const char* sidecar;
    } cases[] = {
        {".korvid/.platform/log.jsonl", ".korvid/.platform/log.jsonl.lock"},
        {"/abs/dir/ledger.jsonl", "/abs/dir/ledger.jsonl.lock"},
        {"notes", "notes.lock"},
        {"a/archive.tar.gz", "a/archive.tar.gz.lock"},
        {"a/b/", "a/b.lock"},
        {"a/b//", "a/b.lock"},
        {"a/b/.", "a/b.lock"},
        {"a/b/./", "a/b.lock"},
        {"./x", "./x.lock"},
        // ".." is an odd name but a name: it gains the suffix like any other.
        {"..", "...lock"},
        {"a/..", "a/...lock"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(lock_path(c.path), stdfs::path(c.sidecar)) << c.path;
}

TEST(SidecarLockPath, RefusesPathsWithoutAFileName) {
    for (const char* path : {"", "/", ".", "./", "/.", "//"})
        EXPECT_THROW((void)lock_path(path), korvid::ValueError) << path;
}

TEST_F(SidecarLock, UncontendedScopeHoldsTheLockAndLeavesAnEmptySidecar) {
    const auto data = dir_ / ".korvid" / ".platform" / "log.jsonl";
    const auto sidecar = data.parent_path() / "log.jsonl.lock";
    const int result = locked(data, [&](bool acquired) {
        EXPECT_TRUE(acquired);
        EXPECT_FALSE(other_process_can_lock(sidecar));
        return 42;
    });
    EXPECT_EQ(result, 42);
    EXPECT_TRUE(stdfs::is_regular_file(sidecar));
    EXPECT_EQ(stdfs::file_size(sidecar), 0u);
    EXPECT_FALSE(stdfs::exists(data)) << "the data file is never created";
    EXPECT_TRUE(other_process_can_lock(sidecar));
}

TEST_F(SidecarLock, HeldElsewhereFailsOpenAndStillRunsTheBlock) {
    const auto data = dir_ / "ledger.jsonl";
    OtherProcessHolder holder(lock_path(data));
    ASSERT_TRUE(holder.held());
    for (const double timeout : {0.2, 0.0, -1.0}) {
        bool ran = false;
        locked(data, timeout, [&](bool acquired) {
            ran = true;
            EXPECT_FALSE(acquired) << timeout;
        });
        EXPECT_TRUE(ran);
    }
}

TEST_F(SidecarLock, TakesTheLockOnceTheOtherProcessLetsGo) {
    const auto data = dir_ / "attention.jsonl";
    OtherProcessHolder holder(lock_path(data));
    ASSERT_TRUE(holder.held());
    std::thread letter_go([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        holder.release();
    });
    const bool acquired = locked(data, 60.0, [](bool held) { return held; });
    letter_go.join();
    EXPECT_TRUE(acquired);
}

// A writer killed between its temporary file and the rename leaves that file; whoever next
// holds the lock removes it, and nothing of a living writer (one that runs unlocked, the lock
// failing open) or of another file.
TEST_F(SidecarLock, NextHolderRemovesWhatKilledWritersOfTheFileLeft) {
    const auto data = dir_ / "log.jsonl";
    const auto other = dir_ / "rules.yaml";
    korvid::testkit::write_file(data, "old\n");
    korvid::testkit::PausedWriter killed(data, "killed\n");
    korvid::testkit::PausedWriter living(data, "living\n");
    korvid::testkit::PausedWriter other_killed(other, "x");
    korvid::testkit::PausedWriter other_living(other, "y");
    killed.kill();
    other_killed.kill();
    {
        // A scope that never gets the lock removes nothing.
        OtherProcessHolder holder(lock_path(data));
        ASSERT_TRUE(holder.held());
        locked(data, 0.0, [](bool acquired) { EXPECT_FALSE(acquired); });
        EXPECT_TRUE(stdfs::exists(killed.temp_file()));
    }
    locked(data, [&](bool acquired) {
        EXPECT_TRUE(acquired);
        EXPECT_FALSE(stdfs::exists(killed.temp_file()));
    });
    for (const auto& stays :
         {living.temp_file(), other_killed.temp_file(), other_living.temp_file()})
        EXPECT_TRUE(stdfs::exists(stays)) << stays;
    EXPECT_TRUE(living.finish());
    EXPECT_EQ(korvid::testkit::read_file(data), "living\n");
    EXPECT_TRUE(other_living.finish());
    EXPECT_EQ(korvid::testkit::read_file(other), "y");
}

TEST_F(SidecarLock, ZeroTimeoutTakesAFreeLock) {
    EXPECT_TRUE(locked(dir_ / "log.jsonl", 0.0, [](bool held) { return held; }));
}

TEST_F(SidecarLock, ReleasesTheLockWhenTheBlockThrows) {
    const auto data = dir_ / "log.jsonl";
    EXPECT_THROW(locked(data, 1.0, [](bool) { throw std::logic_error("block failed"); }),
                 std::logic_error);
    EXPECT_TRUE(other_process_can_lock(lock_path(data)));
    EXPECT_TRUE(locked(data, 0.0, [](bool held) { return held; }));
}

TEST_F(SidecarLock, ReleasesTheLockWhenAnExitRequestUnwinds) {
    const auto data = dir_ / "log.jsonl";
    EXPECT_THROW(locked(data, [](bool) { throw korvid::Exit{4}; }), korvid::Exit);
    EXPECT_TRUE(other_process_can_lock(lock_path(data)));
}

TEST_F(SidecarLock, UnusableSidecarFailsOpenWithoutWaiting) {
    // A path component that is a file, and a sidecar that is a directory: both refuse even
    // root. A long timeout shows the scope does not sit out the deadline.
    const auto file = dir_ / "plain-file";
    korvid::testkit::write_file(file, "x");
    stdfs::create_directory(dir_ / "busy.jsonl.lock");
    for (const auto& data : {file / "sub" / "log.jsonl", dir_ / "busy.jsonl"}) {
        bool ran = false;
        locked(data, 300.0, [&](bool acquired) {
            ran = true;
            EXPECT_FALSE(acquired) << data;
        });
        EXPECT_TRUE(ran);
    }
}

// A scope that runs unguarded says why: another process's hold, or the system's own reason
// (which a read-only or unwritable folder gives as well), never the one for the other.
TEST_F(SidecarLock, AnUnguardedScopeSaysWhy) {
    const auto file = dir_ / "plain-file";
    korvid::testkit::write_file(file, "x");
    stdfs::create_directory(dir_ / "busy.jsonl.lock");
    stdfs::create_symlink(dir_ / "nowhere", dir_ / "linked.jsonl.lock");
    const auto held = dir_ / "held.jsonl";
    OtherProcessHolder holder(lock_path(held));
    ASSERT_TRUE(holder.held());
    const std::pair<stdfs::path, std::string> cases[] = {
        {held, "another process holds held.jsonl.lock"},
        {file / "log.jsonl", "Not a directory"},
        {dir_ / "busy.jsonl", "Is a directory"},
        {dir_ / "linked.jsonl", "Too many levels of symbolic links"},
    };
    for (const auto& [data, why] : cases) {
        const Guard guard(data, 0.0);
        EXPECT_FALSE(guard.acquired()) << data;
        EXPECT_EQ(guard.why_unlocked(data), why) << data;
        // Only another holder keeps the lock; the others are sidecars that cannot be locked.
        EXPECT_EQ(guard.held_by_another(), data == held) << data;
        // A nested scope answers as the outer one does.
        const Guard inner(data, 0.0);
        EXPECT_EQ(inner.why_unlocked(data), why) << data;
        EXPECT_EQ(inner.held_by_another(), data == held) << data;
    }
}

// A scope that finds the lock held announces itself while it waits, and only then: the holder,
// yielding between two holds, lets it have the lock first and goes on once it has it. A holder
// still inside its scope lets nobody in, and does not wait for them.
TEST_F(SidecarLock, AWaiterIsLetInBeforeTheHolderTakesTheLockAgain) {
    const auto data = dir_ / "log.jsonl";
    EXPECT_FALSE(korvid::sidecar_lock::has_waiters(data));
    EXPECT_FALSE(korvid::sidecar_lock::yield_to_waiters(data, 10.0));
    { const Guard alone(data); }
    EXPECT_FALSE(stdfs::exists(korvid::sidecar_lock::waiting_path(data)));

    std::optional<Guard> holding(std::in_place, data);
    ASSERT_TRUE(holding->acquired());
    // A scope of another thread that gives up at once never waited.
    std::thread([&] { EXPECT_FALSE(Guard(data, 0.0).acquired()); }).join();
    EXPECT_FALSE(korvid::sidecar_lock::has_waiters(data));
    bool had = false;
    std::thread waiter([&] {
        const Guard waiting(data, 10.0);
        had = waiting.acquired();
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    });
    for (int i = 0; i < 400 && !korvid::sidecar_lock::has_waiters(data); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(korvid::sidecar_lock::has_waiters(data));
    EXPECT_EQ(korvid::sidecar_lock::waiting_path(data), dir_ / "log.jsonl.waiting");
    EXPECT_FALSE(korvid::sidecar_lock::yield_to_waiters(data, 10.0));

    holding.reset();
    EXPECT_TRUE(korvid::sidecar_lock::yield_to_waiters(data, 10.0));
    // The waiter holds it now.
    EXPECT_FALSE(Guard(data, 0.0).acquired());
    waiter.join();
    EXPECT_TRUE(had);
    EXPECT_FALSE(korvid::sidecar_lock::has_waiters(data));
    EXPECT_TRUE(Guard(data, 0.0).acquired());
}

// A sidecar committed as a link (say into a repository's state folder) must not make the
// lock create or touch a file elsewhere: the scope runs unlocked instead.
TEST_F(SidecarLock, LinkedSidecarIsNeverFollowed) {
    const auto outside = dir_ / "outside";
    stdfs::create_directory(outside);
    stdfs::create_directory(dir_ / "repo");
    const auto data = dir_ / "repo" / "attention.jsonl";
    stdfs::create_symlink(outside / "planted.lock", lock_path(data));
    bool ran = false;
    locked(data, 300.0, [&](bool acquired) {
        ran = true;
        EXPECT_FALSE(acquired);
    });
    EXPECT_TRUE(ran);
    EXPECT_FALSE(stdfs::exists(outside / "planted.lock")) << "the link was followed";
}

TEST_F(SidecarLock, NestedScopeReentersTheOuterHoldAndTheOutermostReleases) {
    const auto data = dir_ / "log.jsonl";
    const auto sidecar = lock_path(data);
    {
        Guard outer(data);
        ASSERT_TRUE(outer.acquired());
        {
            Guard inner(data, 0.0);
            EXPECT_TRUE(inner.acquired());
            // The same file through another spelling of its path is the same hold.
            Guard innermost(dir_ / "." / "log.jsonl", 0.0);
            EXPECT_TRUE(innermost.acquired());
            // So is the same sidecar reached through a link: the file, not its name, counts.
            stdfs::create_directory_symlink(dir_, dir_ / "linked");
            Guard linked(dir_ / "linked" / "log.jsonl", 0.0);
            EXPECT_TRUE(linked.acquired());
        }
        EXPECT_FALSE(other_process_can_lock(sidecar)) << "an inner scope released the lock";
        // The block form nests the same way: a writer that locks inside a caller's hold.
        EXPECT_TRUE(locked(data, 0.0, [&](bool held) { return held; }));
        EXPECT_FALSE(other_process_can_lock(sidecar));
    }
    EXPECT_TRUE(other_process_can_lock(sidecar)) << "the outermost scope kept the lock";
}

// A sidecar replaced while held is another file: a scope on it takes that file's lock for
// real instead of trusting the hold on the old one, which no other process meets any more.
TEST_F(SidecarLock, ReplacedSidecarIsLockedAnewNotReentered) {
    const auto data = dir_ / "log.jsonl";
    const auto sidecar = lock_path(data);
    Guard outer(data);
    ASSERT_TRUE(outer.acquired());
    stdfs::remove(sidecar);
    EXPECT_TRUE(other_process_can_lock(sidecar)) << "the new sidecar starts free";
    {
        Guard inner(data, 0.0);
        EXPECT_TRUE(inner.acquired());
        EXPECT_FALSE(other_process_can_lock(sidecar)) << "the inner scope took no lock";
    }
    EXPECT_TRUE(other_process_can_lock(sidecar)) << "the inner scope kept the new lock";
    {
        Guard again(data, 0.0);
        EXPECT_TRUE(again.acquired());
        EXPECT_FALSE(other_process_can_lock(sidecar));
    }
}

TEST_F(SidecarLock, NestedScopeOfAnUnlockedHoldStaysUnlocked) {
    const auto data = dir_ / "log.jsonl";
    const auto sidecar = lock_path(data);
    OtherProcessHolder other(sidecar);
    ASSERT_TRUE(other.held());
    Guard outer(data, 0.0);
    ASSERT_FALSE(outer.acquired());
    other.release();
    // The lock is free now, but the inner scope takes the outer scope's answer, not the lock.
    Guard inner(data, 0.0);
    EXPECT_FALSE(inner.acquired());
    EXPECT_TRUE(other_process_can_lock(sidecar));
}

TEST_F(SidecarLock, AnotherThreadWaitsForTheOutermostHold) {
    const auto data = dir_ / "log.jsonl";
    std::optional<Guard> outer(std::in_place, data);
    ASSERT_TRUE(outer->acquired());
    std::optional<Guard> inner(std::in_place, data);
    ASSERT_TRUE(inner->acquired());
    bool other_thread_acquired = false;
    std::thread other([&] { other_thread_acquired = Guard(data, 30.0).acquired(); });
    inner.reset(); // still held by the outer scope: the other thread keeps waiting
    EXPECT_FALSE(other_process_can_lock(lock_path(data)));
    outer.reset();
    other.join();
    EXPECT_TRUE(other_thread_acquired);
}

TEST_F(SidecarLock, ThreadsOfOneProcessExcludeEachOther) {
    const auto data = dir_ / "log.jsonl";
    Guard held(data);
    ASSERT_TRUE(held.acquired());
    bool other_thread_acquired = true;
    std::thread other([&] { other_thread_acquired = Guard(data, 0.0).acquired(); });
    other.join();
    EXPECT_FALSE(other_thread_acquired);
}

TEST_F(SidecarLock, MovedGuardKeepsTheLockUntilItsNewOwnerEnds) {
    const auto data = dir_ / "log.jsonl";
    std::optional<Guard> owner;
    {
        Guard first(data);
        ASSERT_TRUE(first.acquired());
        owner.emplace(std::move(first));
    }
    EXPECT_TRUE(owner->acquired());
    EXPECT_FALSE(other_process_can_lock(lock_path(data)));
    owner.reset();
    EXPECT_TRUE(other_process_can_lock(lock_path(data)));
}

TEST_F(SidecarLock, RefusesAPathWithoutAFileNameBeforeRunningTheBlock) {
    for (const char* path : {"", "/"}) {
        bool ran = false;
        EXPECT_THROW(locked(path, [&](bool) { ran = true; }), korvid::ValueError) << path;
        EXPECT_FALSE(ran) << path;
    }
}

TEST_F(SidecarLock, DotComponentsAtTheEndNameTheDirectoryBeforeThem) {
    const auto data = dir_ / "new" / "ledger.jsonl";
    EXPECT_TRUE(locked(data / ".", [](bool held) { return held; }));
    EXPECT_TRUE(stdfs::is_regular_file(dir_ / "new" / "ledger.jsonl.lock"));
    EXPECT_FALSE(stdfs::exists(data));
}

// Fail-open is silent to the caller; the debug log tells each outcome.
TEST_F(SidecarLock, EachLockDecisionIsLoggedAtDebugLevel) {
    const auto data = dir_ / "log.jsonl";
    const auto sidecar = lock_path(data).string();
    stdfs::create_directory(dir_ / "busy.jsonl.lock");
    std::vector<std::string> records;
    korvid::log::set_sink(
        [&](korvid::log::Level level, std::string_view name, std::string_view message) {
            if (level == korvid::log::Level::Debug && name == "korvid_gatekit.utils.sidecarlatch")
                records.emplace_back(message);
        });
    korvid::log::set_threshold(korvid::log::Level::Debug);
    {
        Guard outer(data);
        Guard inner(data, 0);
        std::thread([&] { Guard other_thread(data, 0); }).join();
        Guard unusable(dir_ / "busy.jsonl", 0);
    }
    korvid::log::set_threshold(korvid::log::Level::Warning);
    korvid::log::set_sink(nullptr);
    ASSERT_EQ(records.size(), 4u);
    EXPECT_EQ(records[0], "lock " + sidecar + ": held");
    EXPECT_EQ(records[1], "lock " + sidecar + ": re-entered (held)");
    EXPECT_EQ(records[2], "lock " + sidecar + ": not had within 0 s; running unlocked");
    EXPECT_EQ(records[3], "lock " + (dir_ / "busy.jsonl.lock").string() +
                              ": cannot open the sidecar (Is a directory); running unlocked");
}
