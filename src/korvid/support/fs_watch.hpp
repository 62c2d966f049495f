#pragma once
// A recursive file-system watcher over Linux's inotify, on a thread of its own.
//
// inotify watches one directory per watch, so every directory of the tree gets one when the
// watcher starts, and each directory that appears later gets one as soon as its creation is
// read; what such a directory already holds by then is reported as created, so no file is
// lost in the moment between the directory's creation and its watch. `.git` directories and
// the directories the caller skips are never watched. When the kernel's event queue
// overflows, events are lost: the watcher then re-walks the tree for directories it lacks and
// reports one Overflow event, which asks the caller to rescan. A full watch table
// (fs.inotify.max_user_watches) is reported once as WatchLimit; the watcher goes on with the
// directories it has.
//
// The thread sleeps in poll() on the inotify descriptor and an eventfd; stop() writes the
// eventfd, so stopping never waits for a file event.

#include "korvid/support/result.hpp"

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <thread>

namespace korvid::fs_watch {

namespace stdfs = std::filesystem;

enum class EventKind {
    Created,   // a file or directory appeared (also each file found in a new directory)
    Modified,  // a file was written
    Deleted,   // a file or directory was removed
    MovedFrom, // a file or directory left this path
    MovedTo,   // a file or directory arrived at this path
    Overflow,  // events were lost: rescan (path is the root)
    WatchLimit // the watch table is full: some directories are not watched (path: the first)
};

struct Event {
    EventKind kind;
    stdfs::path path; // absolute: the root joined with the path below it
    bool is_dir = false;
};

struct Options {
    // Directories (absolute paths below the root) that are not watched, nor anything below.
    std::function<bool(const stdfs::path& dir)> skip_dir{};
};

class Watcher {
  public:
    using Handler = std::function<void(const Event&)>;

    // Watches `root` and everything below it; `handler` runs on the watcher's thread for each
    // event and must not throw. Fails with the reason when inotify cannot be had or the root
    // cannot be watched.
    [[nodiscard]] static Result<std::unique_ptr<Watcher>>
    start(const stdfs::path& root, Handler handler, Options options = {});

    // Ends the thread: true when it ended within `timeout_seconds` (it is left to end by
    // itself otherwise). Safe to call more than once.
    bool stop(double timeout_seconds = 5.0);

    ~Watcher();
    Watcher(const Watcher&) = delete;
    Watcher& operator=(const Watcher&) = delete;

    // How many directories are watched (tests, benchmarks).
    [[nodiscard]] std::size_t watched() const;

  private:
    struct State;
    explicit Watcher(std::shared_ptr<State> state);
    std::shared_ptr<State> state_;
    std::thread thread_;
    bool stopped_ = false;
};

} // namespace korvid::fs_watch
