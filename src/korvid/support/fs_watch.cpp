/*
 * Turns raw inotify records into path-based events and keeps one watch per directory as the tree
 * changes. start() opens the descriptors and watches the tree before the thread exists; after that
 * run() reads records and passes them to handle(), which looks up the directory by watch
 * descriptor and calls add_tree(), forget_tree() or recover() to keep the map in step. The state
 * is shared by the Watcher and its thread, so whichever lets go last closes the descriptors. The
 * handler is called with no lock held.
 */
#include "korvid/support/fs_watch.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <poll.h>
#include <string>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>
#include <unordered_map>
#include <vector>

namespace korvid::fs_watch {

namespace {

// Writes and name changes; not reads, opens or attribute changes.
constexpr std::uint32_t MASK = IN_CREATE | IN_MODIFY | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                               IN_DELETE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW | IN_EXCL_UNLINK;

// The slash test keeps siblings apart: with dir "/a/b", the path "/a/b/c" has '/' at index 4 and
// matches, while "/a/bc" has 'c' there and does not.
bool below_or_at(const std::string& path, const std::string& dir) {
    return path == dir || (path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 &&
                           path[dir.size()] == '/');
}

} // namespace

struct Watcher::State {
    stdfs::path root;
    Handler handler;
    Options options;
    // -1 marks a descriptor not opened yet, so an early return from start() closes just what was
    // opened.
    int inotify_fd = -1;
    int wake_fd = -1;
    std::atomic<bool> stopping{false};

    mutable std::mutex dirs_mutex;             // the map changes on the watcher's thread only
    std::unordered_map<int, std::string> dirs; // watch descriptor -> directory
    bool limit_reported = false;

    std::mutex done_mutex;
    std::condition_variable done_cv;
    bool done = false;

    ~State() {
        if (inotify_fd >= 0)
            ::close(inotify_fd);
        if (wake_fd >= 0)
            ::close(wake_fd);
    }

    void emit(EventKind kind, const stdfs::path& path, bool is_dir) {
        // Once stopping is set no new handler call begins, though one already running may still
        // finish.
        if (!stopping.load())
            handler(Event{kind, path, is_dir});
    }

    // A `.git` that is a plain file, as in a linked worktree, is still reported: callers ask this
    // for directories only.
    bool skipped(const stdfs::path& dir) const {
        return dir.filename() == ".git" || (options.skip_dir && options.skip_dir(dir));
    }

    // Watches `top` and the directories below it; with `report`, every entry found is
    // reported as created (the contents of a directory that appeared while we were not
    // watching it yet). Returns false only when `top` itself could not be watched.
    bool add_tree(const stdfs::path& top, bool report) {
        bool top_watched = false;
        std::vector<stdfs::path> pending{top};
        while (!pending.empty()) {
            const stdfs::path dir = std::move(pending.back());
            pending.pop_back();
            // The watch is placed before the directory is listed. An entry made in between is then
            // seen by the listing, by the watch or by both, so Created can come twice for one path
            // but the entry is not missed; listing first would leave a gap.
            const int wd = ::inotify_add_watch(inotify_fd, dir.c_str(), MASK);
            if (wd < 0) {
                if (errno == ENOSPC && !limit_reported) {
                    limit_reported = true;
                    emit(EventKind::WatchLimit, dir, true);
                }
                // A directory that vanished or cannot be watched is passed over, and the rest of
                // the pending ones are still tried.
                continue;
            }
            if (dir == top)
                top_watched = true;
            {
                std::lock_guard lock(dirs_mutex);
                // inotify returns the existing descriptor when the same directory is added again,
                // so this overwrites the entry instead of adding a second one.
                dirs[wd] = dir.string();
            }
            std::error_code ec;
            for (stdfs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
                std::error_code type_ec;
                // symlink_status does not follow links, so a link to a directory counts as a plain
                // entry and a link cycle cannot make the walk endless.
                const bool is_dir =
                    it->symlink_status(type_ec).type() == stdfs::file_type::directory;
                if (is_dir && skipped(it->path()))
                    continue;
                if (report)
                    emit(EventKind::Created, it->path(), is_dir);
                if (is_dir)
                    pending.push_back(it->path());
            }
        }
        return top_watched;
    }

    // Needed when a directory is moved away: its watches follow the inode, and would go on
    // reporting under the old path. A move inside the tree gets new watches from the MovedTo side.
    void forget_tree(const std::string& top) {
        std::lock_guard lock(dirs_mutex);
        for (auto it = dirs.begin(); it != dirs.end();) {
            if (below_or_at(it->second, top)) {
                ::inotify_rm_watch(inotify_fd, it->first);
                it = dirs.erase(it);
            } else {
                ++it;
            }
        }
    }

    // After lost events: watch every directory not watched yet, without reporting files
    // (the caller rescans), then ask for the rescan.
    void recover() {
        std::vector<stdfs::path> pending{root};
        std::vector<std::string> known;
        {
            std::lock_guard lock(dirs_mutex);
            for (const auto& [wd, dir] : dirs)
                known.push_back(dir);
        }
        // Sorted for the binary search below. The list is a snapshot, so directories that
        // add_tree() adds during this walk are looked up as unknown and added again, which changes
        // nothing.
        std::sort(known.begin(), known.end());
        while (!pending.empty()) {
            const stdfs::path dir = std::move(pending.back());
            pending.pop_back();
            if (!std::binary_search(known.begin(), known.end(), dir.string()))
                add_tree(dir, false);
            std::error_code ec;
            for (stdfs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
                std::error_code type_ec;
                if (it->symlink_status(type_ec).type() == stdfs::file_type::directory &&
                    !skipped(it->path()))
                    pending.push_back(it->path());
            }
        }
        // Sent last, so that the caller's rescan starts when the new watches are already in place.
        emit(EventKind::Overflow, root, true);
    }

    void handle(const inotify_event& ev) {
        // Tested before the lookup because an overflow record carries wd -1, which belongs to no
        // directory.
        if (ev.mask & IN_Q_OVERFLOW) {
            recover();
            return;
        }
        std::string dir;
        {
            std::lock_guard lock(dirs_mutex);
            const auto found = dirs.find(ev.wd);
            // Records still queued for a watch that forget_tree() removed end here, the IN_IGNORED
            // that the removal itself causes among them.
            if (found == dirs.end())
                return;
            if (ev.mask & IN_IGNORED) {
                dirs.erase(found);
                return;
            }
            // Copied, because the lock is released before the handler runs and add_tree() or
            // forget_tree() may change the map.
            dir = found->second;
        }
        // A record without a name concerns the watched directory itself; below the root, the
        // parent's watch reports the removal by name.
        if (ev.len == 0 || (ev.mask & IN_DELETE_SELF))
            return;
        const stdfs::path path = stdfs::path(dir) / ev.name;
        const bool is_dir = (ev.mask & IN_ISDIR) != 0;
        if (is_dir && skipped(path))
            return;
        if (ev.mask & IN_CREATE) {
            // The directory is announced before add_tree() reports its contents, so the handler
            // sees parents before children.
            emit(EventKind::Created, path, is_dir);
            if (is_dir)
                add_tree(path, true);
        }
        if (ev.mask & IN_MODIFY)
            emit(EventKind::Modified, path, is_dir);
        if (ev.mask & IN_DELETE)
            emit(EventKind::Deleted, path, is_dir);
        if (ev.mask & IN_MOVED_FROM) {
            if (is_dir)
                forget_tree(path.string());
            emit(EventKind::MovedFrom, path, is_dir);
        }
        if (ev.mask & IN_MOVED_TO) {
            emit(EventKind::MovedTo, path, is_dir);
            if (is_dir)
                add_tree(path, true);
        }
    }

    void run() {
        alignas(inotify_event) char buffer[64 * 1024];
        pollfd fds[2] = {{inotify_fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
        while (!stopping.load()) {
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR)
                    continue;
                break;
            }
            // The eventfd is written by stop() alone, so anything on it means the end.
            if (fds[1].revents != 0)
                break;
            // Reads until the non-blocking descriptor is empty, then goes back to poll().
            for (;;) {
                const ssize_t got = ::read(inotify_fd, buffer, sizeof buffer);
                if (got <= 0)
                    break; // EAGAIN: all read
                for (ssize_t at = 0; at < got && !stopping.load();) {
                    const auto* ev = reinterpret_cast<const inotify_event*>(buffer + at);
                    handle(*ev);
                    // Records vary in length: the 16-byte header is followed by len bytes of
                    // padded name, so a record with len 16 moves the offset by 32.
                    at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
                }
            }
        }
        // Setting done under the mutex keeps stop() from missing the wake-up between its test and
        // its wait.
        std::lock_guard lock(done_mutex);
        done = true;
        done_cv.notify_all();
    }
};

Result<std::unique_ptr<Watcher>> Watcher::start(const stdfs::path& root, Handler handler,
                                                Options options) {
    auto state = std::make_shared<State>();
    state->root = root;
    state->handler = std::move(handler);
    state->options = std::move(options);
    state->inotify_fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (state->inotify_fd < 0)
        return SysError{errno, "cannot start a file-system watcher (inotify)"};
    state->wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (state->wake_fd < 0)
        return SysError{errno, "cannot start a file-system watcher (eventfd)"};
    // Cleared so that a stale value is not reported as the reason; ENOENT stands in when no call
    // set one.
    errno = 0;
    if (!state->add_tree(root, false)) {
        const int code = errno != 0 ? errno : ENOENT;
        return SysError{code, "cannot watch " + root.string()};
    }
    auto watcher = std::unique_ptr<Watcher>(new Watcher(state));
    // The lambda holds its own shared_ptr, which keeps the state alive if stop() detaches the
    // thread. Changes made since add_tree() wait in the inotify queue until run() reads them.
    watcher->thread_ = std::thread([state] { state->run(); });
    return watcher;
}

Watcher::Watcher(std::shared_ptr<State> state) : state_(std::move(state)) {}

bool Watcher::stop(double timeout_seconds) {
    if (stopped_)
        return true;
    // Set before the wait, so later calls, the destructor's included, return at once and the
    // thread is joined or detached just once.
    stopped_ = true;
    // The flag goes first and the wake-up second: a thread busy with a batch of records sees the
    // flag, one asleep in poll() needs the write.
    state_->stopping.store(true);
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(state_->wake_fd, &one, sizeof one);
    std::unique_lock lock(state_->done_mutex);
    const bool ended = state_->done_cv.wait_for(
        lock, std::chrono::duration<double>(timeout_seconds), [this] { return state_->done; });
    lock.unlock();
    if (ended)
        thread_.join();
    else
        thread_.detach(); // it holds its own share of the state and ends by itself
    return ended;
}

Watcher::~Watcher() {
    stop();
}

std::size_t Watcher::watched() const {
    std::lock_guard lock(state_->dirs_mutex);
    return state_->dirs.size();
}

} // namespace korvid::fs_watch
