// The migration lock: who holds it, when it counts as stale, and that only one process can
// take over a stale one.

#include "fixture.hpp"
#include "korvid/support/log.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <fstream>
#include <random>
#include <set>
#include <thread>

namespace lh = korvid::legacy_home;
namespace stdfs = std::filesystem;
using korvid::legacy_home::detail::Step;
using korvid::testing::LegacyHome;
using korvid::testkit::read_file;
using korvid::testkit::write_file;

namespace {

// The child exits at once and waitpid reaps it, so the pid handed back names no process at that
// moment. Without the wait it would stay a zombie, which still answers a liveness probe such as
// kill(pid, 0).
pid_t dead_pid() {
    pid_t child = fork();
    // _exit skips the exit handlers and stream flushing that the child inherited, so no buffered
    // test output is printed twice.
    if (child == 0)
        _exit(0);
    int status = 0;
    waitpid(child, &status, 0);
    return child;
}

// One line of three fields separated by spaces. std::to_string gives a double six decimals, so pid
// 7 on host h started at 1000 becomes "7 h 1000.000000" and a newline.
std::string owner_line(long pid, const std::string& host, double started) {
    return std::to_string(pid) + " " + host + " " + std::to_string(started) + "\n";
}

double now_s() {
    return static_cast<double>(std::time(nullptr));
}

} // namespace

class LegacyLock : public LegacyHome {
  protected:
    // Builds the lock by hand, as another process would have left it. An empty owner leaves the
    // folder with no owner file.
    void take_lock(const std::string& owner) const {
        stdfs::create_directories(lock());
        if (!owner.empty())
            write_file(lock() / "owner", owner);
    }
};

TEST_F(LegacyLock, WhenALockCountsAsStale) {
    // A stale row must end in a takeover and a full migration, any other row in the legacy answer
    // with the disk untouched. The start time in the owner line and the folder's age are set
    // separately and agree in each row; with no owner, the folder's age is the only one there is.
    struct Row {
        const char* what;
        std::string owner; // empty: no owner recorded
        int folder_age_s;
        bool stale;
    } rows[] = {
        {"live owner here, fresh", owner_line(getpid(), host(), now_s()), 0, false},
        // Age frees even a live pid's lock: after a crash the pid may have been reused.
        {"live owner here, old", owner_line(getpid(), host(), now_s() - 3600), 3600, true},
        {"dead owner here, fresh", owner_line(dead_pid(), host(), now_s()), 0, true},
        {"owner elsewhere, fresh", owner_line(1, "elsewhere.invalid", now_s()), 0, false},
        {"owner elsewhere, old", owner_line(1, "elsewhere.invalid", now_s() - 601), 601, true},
        {"no owner, fresh", "", 0, false},
        {"no owner, old", "", 3600, true},
    };
    for (auto& r : rows) {
        SCOPED_TRACE(r.what);
        stdfs::remove_all(cfg());
        // Several rows expect the same takeover line on stderr, so nothing remembered from an
        // earlier row may decide whether it is printed.
        korvid::warnings::detail::reset();
        seed_legacy();
        take_lock(r.owner);
        // The folder is aged only after take_lock, because creating the owner file inside it sets
        // its modification time to now. In the 601 row the folder ends up dated 601 seconds back.
        auto t = std::chrono::system_clock::now() - std::chrono::seconds(r.folder_age_s);
        struct timespec times[2] = {{std::chrono::system_clock::to_time_t(t), 0},
                                    {std::chrono::system_clock::to_time_t(t), 0}};
        ::utimensat(AT_FDCWD, lock().c_str(), times, 0);

        ::testing::internal::CaptureStderr();
        auto answer = lh::resolve_user_dir();
        auto err = ::testing::internal::GetCapturedStderr();
        if (r.stale) {
            EXPECT_EQ(answer, user());
            EXPECT_EQ(files(user()), migrated());
            EXPECT_NE(err.find("korvid: took over a stale personal-tree migration lock ("),
                      std::string::npos)
                << err;
            EXPECT_FALSE(stdfs::exists(lock()));
        } else {
            // A lock that still counts makes the resolution step back silently: no current tree
            // appears, and the lock keeps exactly what it held, one owner file or none.
            EXPECT_EQ(answer, legacy());
            EXPECT_EQ(err, "");
            EXPECT_FALSE(stdfs::exists(user()));
            EXPECT_EQ(files(lock()).size(), r.owner.empty() ? 0u : 1u);
        }
        // Nothing but the lock itself is ever left beside the trees.
        for (auto& name : names(cfg()))
            EXPECT_TRUE(name == "context" || name == "user" || name == ".backup" ||
                        name == ".trash" || name == "user.migrating.lock")
                << name;
    }
}

TEST_F(LegacyLock, OnlyOneProcessTakesOverAStaleLock) {
    seed_legacy();
    take_lock(owner_line(dead_pid(), host(), now_s()));
    // The rival's pid must differ from this process's own. Pid 1 is used unless the test itself
    // runs as pid 1, as it can in a container, and then 2.
    std::string fresh = owner_line(getpid() == 1 ? 2 : 1, host(), now_s());
    // Between this process's verdict and its takeover, a faster process takes over first and
    // holds a fresh lock of its own (pid 1 is alive on every host).
    lh::detail::set_step_hook([&](Step step) {
        // Acts only once the old lock has been judged. The verdict then describes a lock that is
        // gone, while a different one stands at the same path.
        if (step != Step::StaleLockJudged)
            return;
        stdfs::remove_all(lock());
        take_lock(fresh);
    });
    ::testing::internal::CaptureStderr();
    auto answer = lh::resolve_user_dir();
    ::testing::internal::GetCapturedStderr();
    // The loser must notice the swap: it answers the legacy path, leaves the rival's owner line
    // byte for byte and moves none of the six seeded files.
    EXPECT_EQ(answer, legacy());
    ASSERT_TRUE(stdfs::exists(lock() / "owner"));
    EXPECT_EQ(read_file(lock() / "owner"), fresh);
    EXPECT_FALSE(stdfs::exists(user()));
    EXPECT_EQ(files(legacy()).size(), 6u);
}

TEST_F(LegacyLock, AHolderWhoseLockWasTakenOverLeavesTheNewOwnersLock) {
    seed_legacy();
    std::string other = owner_line(1, "elsewhere.invalid", now_s());
    // By the Listed step the resolution already holds the lock. Overwriting the owner file makes
    // it look as if another host took over in the middle of the migration.
    lh::detail::set_step_hook([&](Step step) {
        if (step == Step::Listed)
            write_file(lock() / "owner", other);
    });
    // The migration still finishes, but its release must compare owners first; removing the lock
    // unconditionally would delete one that now belongs to someone else.
    EXPECT_EQ(lh::resolve_user_dir(), user());
    ASSERT_TRUE(stdfs::exists(lock() / "owner"));
    EXPECT_EQ(read_file(lock() / "owner"), other);
}

TEST_F(LegacyLock, ATakeoverLeftHalfDoneByADeadProcessDoesNotBlockForever) {
    seed_legacy();
    take_lock(owner_line(dead_pid(), host(), now_s()));
    // The guard folder stands for a takeover that began and never ended. It is dated an hour back,
    // so its age can tell it from a takeover in progress.
    auto guard = cfg() / "user.migrating.lock.takeover";
    stdfs::create_directories(guard);
    auto old = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now()) - 3600;
    struct timespec times[2] = {{old, 0}, {old, 0}};
    ::utimensat(AT_FDCWD, guard.c_str(), times, 0);
    ::testing::internal::CaptureStderr();
    auto first = lh::resolve_user_dir();
    auto second = lh::resolve_user_dir();
    ::testing::internal::GetCapturedStderr();
    // The first call may spend itself on clearing the old guard or may go all the way, so both
    // answers pass. The second has no such excuse and must migrate.
    EXPECT_TRUE(first == legacy() || first == user());
    EXPECT_EQ(second, user());
    EXPECT_EQ(files(user()), migrated());
    EXPECT_FALSE(stdfs::exists(guard));
}

TEST_F(LegacyLock, EachLockDecisionIsLoggedAtDebugLevel) {
    seed_legacy();
    // Kept in a variable because the same pid goes into the owner line and into the expected
    // record; a second dead_pid() call could return another number.
    const pid_t dead = dead_pid();
    take_lock(owner_line(dead, host(), now_s()));
    std::vector<std::string> records;
    // The sink keeps only debug records of this one logger, so messages from other parts cannot
    // upset the exact comparison below.
    korvid::log::set_sink(
        [&](korvid::log::Level level, std::string_view name, std::string_view message) {
            if (level == korvid::log::Level::Debug && name == "korvid_gatekit.config.legacyhome")
                records.emplace_back(message);
        });
    korvid::log::set_threshold(korvid::log::Level::Debug);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(lh::resolve_user_dir(), user());
    ::testing::internal::GetCapturedStderr();
    // Threshold and sink are put back before the comparison. The sink refers to the local records
    // vector and must not outlive this test.
    korvid::log::set_threshold(korvid::log::Level::Warning);
    korvid::log::set_sink(nullptr);
    const std::string where = lock().string();
    EXPECT_EQ(records, (std::vector<std::string>{
                           "migration lock held by pid " + std::to_string(dead) + " on " + host() +
                               ", judged stale",
                           "migration lock " + where + ": held",
                           "migration lock " + where + ": released",
                       }));
}

// Runs one resolution in a child process whose standard error is discarded; the hook (set in
// the child only) may end it early. Returns the child's pid, not yet waited for.
template <typename Hook> pid_t resolve_in_child(Hook hook) {
    // The child works on a copy of the hook and of all memory, so a counter inside the hook never
    // changes in the parent. Only the disk carries results back.
    pid_t child = fork();
    if (child == 0) {
        int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 2);
        lh::detail::set_step_hook(hook);
        (void)lh::resolve_user_dir();
        // Ends the child here; returning would let it carry on with the rest of the test run
        // beside its parent.
        _exit(0);
    }
    return child;
}

// Retries when a signal interrupts the wait. The status is ignored, since a child may end
// normally, by _exit(9) or by SIGKILL. Once this returns the pid is reaped, so a lock the child
// left behind has a dead owner.
void wait_for(pid_t child) {
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
}

class LegacyLockCrash : public LegacyLock {
  protected:
    // The resolution after a crash: answers the migrated tree, holding every file.
    void expect_migrated_after_crash() {
        ::testing::internal::CaptureStderr();
        auto answer = lh::resolve_user_dir();
        auto err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(answer, user()) << err;
        EXPECT_EQ(files(user()), migrated()) << err;
        // No lock is ever found without its owner.
        EXPECT_FALSE(stdfs::exists(lock()) && !stdfs::exists(lock() / "owner"));
    }
    // Clears the hook before anything else. The recording hook below appends to the vector its
    // loop runs over, so leaving it set would make the parent's own resolutions lengthen that
    // loop.
    void reset() {
        lh::detail::set_step_hook({});
        stdfs::remove_all(cfg());
        korvid::warnings::detail::reset();
        seed_legacy();
    }
};

TEST_F(LegacyLockCrash, DyingAtAnyStepLeavesALockTheNextResolutionGetsPast) {
    for (bool stale_lock_first : {false, true}) {
        // Every step the migration passes, in order, a taken-over stale lock included.
        std::vector<Step> steps;
        reset();
        if (stale_lock_first)
            take_lock(owner_line(dead_pid(), host(), now_s()));
        lh::detail::set_step_hook([&](Step step) { steps.push_back(step); });
        ::testing::internal::CaptureStderr();
        ASSERT_EQ(lh::resolve_user_dir(), user());
        ::testing::internal::GetCapturedStderr();
        // Guards the coverage of the loop below: both runs must pass the steps where the lock is
        // prepared and set aside, or no child would ever die there.
        ASSERT_NE(std::count(steps.begin(), steps.end(), Step::LockPrepared), 0);
        ASSERT_NE(std::count(steps.begin(), steps.end(), Step::LockSetAside), 0);
        // Counts passings rather than distinct steps, because a step can occur more than once and
        // each occurrence leaves the disk in another state.
        for (std::size_t passing = 0; passing < steps.size(); ++passing) {
            SCOPED_TRACE("dies at step " + std::to_string(static_cast<int>(steps[passing])) +
                         ", passing " + std::to_string(passing) +
                         (stale_lock_first ? ", stale lock" : ""));
            reset();
            if (stale_lock_first)
                take_lock(owner_line(dead_pid(), host(), now_s()));
            // With passing = 2 the hook sees 0, then 1, then 2 and exits on that third call. _exit
            // runs no destructors, so the lock and half-moved files stay as a crash would leave
            // them.
            wait_for(resolve_in_child([passing, seen = std::size_t(0)](Step) mutable {
                if (seen++ == passing)
                    _exit(9);
            }));
            expect_migrated_after_crash();
        }
    }
}

TEST_F(LegacyLockCrash, KilledAtRandomMomentsTheNextResolutionAnswersTheMigratedTree) {
    // How long one whole resolution takes here, so the kills land all over it.
    reset();
    auto start = std::chrono::steady_clock::now();
    // A full run with a hook that does nothing, timed from fork to reaping. The check on the files
    // below confirms that it really completed.
    wait_for(resolve_in_child([](Step) {}));
    const auto whole = std::chrono::steady_clock::now() - start;
    ASSERT_EQ(files(user()), migrated());
    std::mt19937 random(std::random_device{}());
    const auto span = std::chrono::duration_cast<std::chrono::microseconds>(whole).count();
    // Both bounds are inclusive, and the upper one is kept at 1 or more so the range is never
    // empty.
    std::uniform_int_distribution<long> moment(0, std::max<long>(1, span));
    for (int round = 0; round < 20; ++round) {
        const long delay = moment(random);
        // The random seed is not recorded, so the trace prints the delay that led to a failure.
        SCOPED_TRACE("killed after " + std::to_string(delay) + " us");
        reset();
        pid_t child = resolve_in_child([](Step) {});
        // The child may already have finished by the time the signal is sent. Until wait_for reaps
        // it, its pid cannot pass to another process, so the kill cannot hit a stranger.
        std::this_thread::sleep_for(std::chrono::microseconds(delay));
        ::kill(child, SIGKILL);
        wait_for(child);
        expect_migrated_after_crash();
    }
}
