/*
 * Runs real watchers on temporary folders, changes files below them and checks the events that
 * come back. The callback runs on the watcher's thread and appends to a Recorder, while the test's
 * thread waits there for a condition on the events collected so far. Because reports arrive some
 * time after the change, each test that checks events waits for a particular one instead of
 * sleeping for a fixed time. Recorders are declared before their watchers, so they are destroyed
 * after them.
 */
#include "korvid/support/fs_watch.hpp"

#include "testkit.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

namespace korvid::fs_watch {
namespace {

using namespace std::chrono_literals;

// Collects what a watcher reports, and waits for it.
class Recorder {
  public:
    void operator()(const Event& event) {
        // Called on the watcher's thread while the test may be reading, so the append happens
        // under the lock.
        std::lock_guard lock(mutex_);
        events_.push_back(event);
        changed_.notify_all();
    }
    // Waits until `done` holds for the events so far; false after `limit`.
    bool wait_for(const std::function<bool(const std::vector<Event>&)>& done,
                  std::chrono::milliseconds limit = 10s) {
        // The condition is tested before the first sleep and again at each wake-up, so events that
        // came before the call count too. It runs with mutex_ held: calling back into this
        // recorder from `done` would deadlock.
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return done(events_); });
    }
    std::vector<Event> events() {
        // Hands out a copy made under the lock, which the caller can walk while the watcher goes
        // on appending.
        std::lock_guard lock(mutex_);
        return events_;
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    // Guarded by mutex_. It grows for the whole test and is not cleared, so a later wait also sees
    // the earlier events.
    std::vector<Event> events_;
};

// Tells whether such an event came at least once; order, repeats and is_dir play no part.
bool has(const std::vector<Event>& events, EventKind kind, const stdfs::path& path) {
    return std::any_of(events.begin(), events.end(),
                       [&](const Event& e) { return e.kind == kind && e.path == path; });
}

// Folders are left out and repeated events for one file collapse into one entry. The set's sorted
// order is what std::includes needs further down.
std::set<stdfs::path> paths_of(const std::vector<Event>& events, EventKind kind) {
    std::set<stdfs::path> out;
    for (const auto& e : events)
        if (e.kind == kind && !e.is_dir)
            out.insert(e.path);
    return out;
}

TEST(FsWatch, ReportsChangesBelowTheRootButNotInGitOrSkippedDirectories) {
    testkit::TempDir dir("korvid-watch");
    const stdfs::path root = dir.path();
    testkit::write_file(root / "a.txt", "one\n");
    testkit::write_file(root / "sub/b.txt", "two\n");
    testkit::write_file(root / ".git/config", "x\n");
    testkit::write_file(root / "build/out.o", "x\n");
    testkit::write_file(root / "gone.txt", "x\n");
    Recorder recorder;
    Options options;
    // The callback gets full paths below the root, so it compares with root / "build" and not with
    // the bare name.
    options.skip_dir = [&](const stdfs::path& d) { return d == root / "build"; };
    auto watcher = Watcher::start(root, std::ref(recorder), options);
    ASSERT_TRUE(watcher) << watcher.error().message();
    EXPECT_EQ((*watcher)->watched(), 2u); // the root and sub

    testkit::write_file(root / "a.txt", "changed\n");
    testkit::write_file(root / "sub/c.txt", "new\n");
    testkit::write_file(root / ".git/HEAD", "ignored\n");
    testkit::write_file(root / "build/more.o", "ignored\n");
    stdfs::remove(root / "gone.txt");
    // A rename between two watched folders is expected as a pair: MovedFrom with the old path and
    // MovedTo with the new one.
    stdfs::rename(root / "sub/b.txt", root / "moved.txt");
    // The end marker: once its event is in, the events of the changes above are taken to be in as
    // well. It must stay the last change, or the checks below could run too early.
    testkit::write_file(root / "last.txt", "the end\n");
    ASSERT_TRUE(recorder.wait_for(
        [&](const auto& events) { return has(events, EventKind::Created, root / "last.txt"); }));
    const auto events = recorder.events();
    EXPECT_TRUE(has(events, EventKind::Modified, root / "a.txt"));
    EXPECT_TRUE(has(events, EventKind::Created, root / "sub/c.txt"));
    EXPECT_TRUE(has(events, EventKind::Deleted, root / "gone.txt"));
    EXPECT_TRUE(has(events, EventKind::MovedFrom, root / "sub/b.txt"));
    EXPECT_TRUE(has(events, EventKind::MovedTo, root / "moved.txt"));
    // Absence means something here because the end marker has already arrived. The slashes on both
    // sides match paths inside the two folders, not the folders' own names.
    for (const auto& e : events) {
        EXPECT_EQ(e.path.string().find("/.git/"), std::string::npos) << e.path;
        EXPECT_EQ(e.path.string().find("/build/"), std::string::npos) << e.path;
    }
    EXPECT_TRUE((*watcher)->stop());
}

// A directory made with its files at once (as `mkdir -p` and `cp -r` do) is reported whole,
// also the files that arrived before its watch did; a directory moved in likewise.
TEST(FsWatch, NewDirectoriesAreWatchedAndWhatTheyHoldIsReported) {
    testkit::TempDir dir("korvid-watch");
    testkit::TempDir outside("korvid-outside");
    const stdfs::path root = dir.path();
    Recorder recorder;
    auto watcher = Watcher::start(root, std::ref(recorder));
    ASSERT_TRUE(watcher);

    std::set<stdfs::path> expected;
    // The first file brings deep and deep/er into being, and the others follow at once, so many
    // may land before a watch on deep/er exists.
    for (int i = 0; i < 200; ++i) {
        const auto file = root / "deep/er" / ("f" + std::to_string(i) + ".txt");
        testkit::write_file(file, "x\n");
        expected.insert(file);
    }
    // Built outside the root and then moved in whole: the kernel announces a rename of pkg, not of
    // the files in it, so the watcher has to look inside to report x.py.
    testkit::write_file(outside / "pkg/inner/x.py", "x\n");
    stdfs::rename(outside / "pkg", root / "pkg");
    expected.insert(root / "pkg/inner/x.py");
    ASSERT_TRUE(recorder.wait_for([&](const auto& events) {
        // Either kind will do for a file, so both sets are joined. Then all 201 expected paths
        // must be among those seen; extra ones do no harm.
        auto seen = paths_of(events, EventKind::Created);
        for (const auto& p : paths_of(events, EventKind::Modified))
            seen.insert(p);
        return std::includes(seen.begin(), seen.end(), expected.begin(), expected.end());
    })) << "some files of new directories were not reported";

    // The moved-in directory is watched from now on.
    testkit::write_file(root / "pkg/inner/later.py", "y\n");
    ASSERT_TRUE(recorder.wait_for([&](const auto& events) {
        return has(events, EventKind::Created, root / "pkg/inner/later.py");
    }));
}

// With the thread held up, the kernel's queue fills and events are lost: the watcher says so
// once and watches the directories made meanwhile.
TEST(FsWatch, ALostQueueAsksForARescanAndKeepsWatching) {
    testkit::TempDir dir("korvid-watch");
    const stdfs::path root = dir.path();
    std::mutex gate;
    // Taken before the watcher starts, so the first callback already blocks. The gate and the
    // recorder's own mutex are separate, which leaves the test free to write files meanwhile.
    std::unique_lock held(gate);
    Recorder recorder;
    auto watcher = Watcher::start(root, [&](const Event& event) {
        std::lock_guard wait(gate);
        recorder(event);
    });
    ASSERT_TRUE(watcher);
    testkit::write_file(root / "first.txt", "x\n"); // the thread now waits at the gate
    // The burst has to produce more events than the kernel's queue holds; with fewer, no Overflow
    // would come and the wait below would run out.
    for (int i = 0; i < 10'000; ++i)
        testkit::write_file(root / ("burst-" + std::to_string(i) + ".txt"), "x\n");
    // Made when the queue should already be full, so the event for this folder is lost and looking
    // through the tree again is what finds it.
    testkit::write_file(root / "made-meanwhile/x.txt", "x\n");
    // Must come before the wait: with the gate still held, no event would reach the recorder.
    held.unlock();
    ASSERT_TRUE(recorder.wait_for([&](const auto& events) {
        return std::any_of(events.begin(), events.end(),
                           [](const Event& e) { return e.kind == EventKind::Overflow; });
    }));
    // Written after the Overflow was seen. Its report shows that the folder whose creation was
    // lost is being covered after all.
    testkit::write_file(root / "made-meanwhile/after.txt", "y\n");
    ASSERT_TRUE(recorder.wait_for([&](const auto& events) {
        return has(events, EventKind::Created, root / "made-meanwhile/after.txt");
    }));
}

TEST(FsWatch, StopsAtOnceAndFailsForARootItCannotWatch) {
    testkit::TempDir dir("korvid-watch");
    Recorder recorder;
    auto watcher = Watcher::start(dir.path(), std::ref(recorder));
    ASSERT_TRUE(watcher);
    EXPECT_TRUE((*watcher)->stop(5.0)); // the thread ended within the limit
    EXPECT_TRUE((*watcher)->stop());    // again: nothing to do

    // A root that cannot be watched comes back as an error from start, with the system's errno in
    // code for a missing path; a plain file as root is refused too.
    const auto missing = Watcher::start(dir / "missing", std::ref(recorder));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code, ENOENT);
    testkit::write_file(dir / "file", "x");
    EXPECT_FALSE(Watcher::start(dir / "file", std::ref(recorder)));
}

} // namespace
} // namespace korvid::fs_watch
