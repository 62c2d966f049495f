#include "korvid/support/process.hpp"

#include "korvid/support/fd.hpp"
#include "korvid/support/log.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <set>
#include <system_error>
#include <thread>

extern char** environ;

namespace korvid::process {

namespace {

const log::Logger& logger() {
    return log::get("korvid_gatekit.support.process");
}

// The command as one line for the log.
std::string command_line(const std::vector<std::string>& argv) {
    std::string line;
    for (const auto& arg : argv) {
        if (!line.empty())
            line += ' ';
        line += arg;
    }
    return line;
}

std::string errno_text(int error) {
    return std::generic_category().message(error);
}

// The child's environment: ours (unless it starts empty), with the requested names removed
// or replaced.
std::vector<std::string> build_env(const std::map<std::string, std::string>& set,
                                   const std::vector<std::string>& unset, bool inherit = true) {
    std::set<std::string> drop(unset.begin(), unset.end());
    for (const auto& [k, v] : set)
        drop.insert(k);
    std::vector<std::string> env;
    for (char** e = inherit ? environ : nullptr; e && *e; ++e) {
        std::string_view entry(*e);
        auto eq = entry.find('=');
        if (drop.count(std::string(entry.substr(0, eq))))
            continue;
        env.emplace_back(entry);
    }
    for (const auto& [k, v] : set)
        env.push_back(k + "=" + v);
    return env;
}

std::vector<char*> c_strings(std::vector<std::string>& items) {
    std::vector<char*> out;
    out.reserve(items.size() + 1);
    for (auto& s : items)
        out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

// The file actions and attributes of one spawn. Every call that sets them up goes through
// check(), which keeps the first failure: a child started without its redirections or its
// process group would write into our streams or escape the timeout.
class SpawnSetup {
  public:
    SpawnSetup() {
        check(posix_spawn_file_actions_init(&actions));
        actions_ready_ = error_ == 0;
        check(posix_spawnattr_init(&attr));
        attr_ready_ = error_ == 0;
    }
    ~SpawnSetup() {
        if (actions_ready_)
            posix_spawn_file_actions_destroy(&actions);
        if (attr_ready_)
            posix_spawnattr_destroy(&attr);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;

    void check(int rc) noexcept {
        if (error_ == 0)
            error_ = rc;
    }
    [[nodiscard]] int error() const noexcept { return error_; }

    // Starts argv (searched on PATH); 0 or the errno of the failure.
    int spawn(std::vector<std::string> args, std::vector<std::string> env, pid_t& pid) {
        if (error_)
            return error_;
        auto c_args = c_strings(args);
        auto c_env = c_strings(env);
        return posix_spawnp(&pid, args[0].c_str(), &actions, &attr, c_args.data(), c_env.data());
    }

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;

  private:
    int error_ = 0;
    bool actions_ready_ = false;
    bool attr_ready_ = false;
};

// 0 or the errno of the failure.
int set_nonblocking(int fd) noexcept {
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0)
        return errno;
    return 0;
}

double now_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

struct Pipe {
    fd::UniqueFd read;
    fd::UniqueFd write;
};

// A close-on-exec pipe whose end of ours (`ours_is_read`) does not block; 0 or the errno.
int open_pipe(Pipe& pipe, bool ours_is_read) {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0)
        return errno;
    pipe.read.reset(ends[0]);
    pipe.write.reset(ends[1]);
    return set_nonblocking(ours_is_read ? pipe.read.get() : pipe.write.get());
}

struct Pipes {
    Pipe in, out, err;
};

// Where one stream's bytes go: kept in a string, or handed on as they come.
struct Sink {
    std::string& kept;
    const std::function<void(std::string_view)>* stream = nullptr;
    std::size_t streamed = 0;
};

// Reads what is there into the sink, taking at most max_output bytes of the stream; closes
// the descriptor at the end of the stream.
void drain(fd::UniqueFd& fd, Sink& sink, std::size_t max_output, bool& truncated) {
    char buf[65536];
    const ssize_t got = read(fd.get(), buf, sizeof buf);
    if (got > 0) {
        const std::size_t taken = sink.stream ? sink.streamed : sink.kept.size();
        const std::size_t room = max_output - std::min(max_output, taken);
        const auto size = static_cast<std::size_t>(got);
        if (size > room)
            truncated = true;
        const std::string_view chunk(buf, std::min(room, size));
        if (sink.stream) {
            sink.streamed += chunk.size();
            if (!chunk.empty())
                (*sink.stream)(chunk);
        } else {
            sink.kept.append(chunk);
        }
    } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
        fd.reset();
    }
}

// Pumps stdin/stdout/stderr until both outputs close (true) or the deadline passes (false).
bool pump(Pipes& p, const RunOptions& options, RunResult& result, double deadline) {
    std::string_view input = options.input ? std::string_view(*options.input) : "";
    std::size_t written = 0;
    Sink out{result.out, options.on_out ? &options.on_out : nullptr};
    Sink err{result.err};
    while (p.out.read || p.err.read) {
        pollfd fds[3];
        int n = 0;
        int out_i = -1, err_i = -1, in_i = -1;
        if (p.out.read)
            out_i = n, fds[n++] = {p.out.read.get(), POLLIN, 0};
        if (p.err.read)
            err_i = n, fds[n++] = {p.err.read.get(), POLLIN, 0};
        if (p.in.write)
            in_i = n, fds[n++] = {p.in.write.get(), POLLOUT, 0};
        int wait_ms = -1;
        if (deadline > 0) {
            double left = deadline - now_seconds();
            if (left <= 0)
                return false;
            wait_ms = static_cast<int>(left * 1000) + 1;
        }
        if (poll(fds, nfds_t(n), wait_ms) < 0) {
            // Never a reason to stop waiting: the child would then be waited for without its
            // time limit. Try again shortly; the deadline still holds.
            if (const int error = errno; error != EINTR) {
                logger().debug("poll failed ({}); waiting on", errno_text(error));
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            continue;
        }
        const auto readable = [&fds](int i) {
            return i >= 0 && (fds[i].revents & (POLLIN | POLLHUP | POLLERR));
        };
        if (readable(out_i))
            drain(p.out.read, out, options.max_output, result.truncated);
        if (readable(err_i))
            drain(p.err.read, err, options.max_output, result.truncated);
        if (in_i >= 0 && (fds[in_i].revents & (POLLOUT | POLLERR | POLLHUP))) {
            ssize_t w = write(p.in.write.get(), input.data() + written, input.size() - written);
            if (w > 0)
                written += static_cast<std::size_t>(w);
            if (w < 0 && errno != EAGAIN && errno != EINTR)
                written = input.size();
            if (written >= input.size())
                p.in.write.reset();
        }
    }
    return true;
}

// Waits for the child; on timeout kills its whole group first.
void reap(pid_t pid, bool kill_group, RunResult& result) {
    if (kill_group) {
        kill(-pid, SIGKILL);
        result.timed_out = true;
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status))
        result.exit_code = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        result.signal = WTERMSIG(status);
}

// Records why the program could not be run at all.
void not_started(RunResult& result, const std::vector<std::string>& argv,
                 const std::filesystem::path& cwd, std::string_view doing, int error) {
    result.error = error;
    result.reason = std::string(doing) + " " + argv[0] +
                    (cwd.empty() ? std::string() : " in " + cwd.string()) + ": " +
                    errno_text(error);
}

std::string outcome(const RunResult& result) {
    std::string text;
    if (!result.started)
        text = "not started (" + result.reason + ")";
    else if (result.timed_out)
        text = "killed at the time limit";
    else if (result.signal)
        text = "ended by signal " + std::to_string(result.signal);
    else
        text = "exit " + std::to_string(result.exit_code);
    if (result.truncated)
        text += ", output cut at the cap";
    return text;
}

// Runs argv with the pipes set up; the result is complete when it returns.
void run_with_pipes(const std::vector<std::string>& argv, const RunOptions& options,
                    RunResult& result) {
    Pipes p;
    int error = open_pipe(p.out, true);
    if (!error)
        error = open_pipe(p.err, true);
    if (!error && options.input)
        error = open_pipe(p.in, false);
    if (error)
        return not_started(result, argv, options.cwd, "cannot make the pipes for", error);

    SpawnSetup setup;
    if (options.input)
        setup.check(posix_spawn_file_actions_adddup2(&setup.actions, p.in.read.get(), 0));
    else
        setup.check(posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0));
    setup.check(posix_spawn_file_actions_adddup2(&setup.actions, p.out.write.get(), 1));
    setup.check(posix_spawn_file_actions_adddup2(&setup.actions, p.err.write.get(), 2));
    const std::string cwd = options.cwd.string();
    if (!cwd.empty())
        setup.check(posix_spawn_file_actions_addchdir_np(&setup.actions, cwd.c_str()));
    // Its own process group, so a timeout can end everything it started; a new session is
    // also a group of its own (its id is the child's pid) and leaves the terminal behind.
    setup.check(posix_spawnattr_setpgroup(&setup.attr, 0));
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGINT);
    setup.check(posix_spawnattr_setsigdefault(&setup.attr, &defaults));
    const short grouping = options.new_session ? POSIX_SPAWN_SETSID : POSIX_SPAWN_SETPGROUP;
    setup.check(posix_spawnattr_setflags(&setup.attr,
                                         static_cast<short>(grouping | POSIX_SPAWN_SETSIGDEF)));
    if (setup.error())
        return not_started(result, argv, options.cwd, "cannot prepare", setup.error());

    pid_t pid = -1;
    const int rc =
        setup.spawn(argv, build_env(options.env_set, options.env_unset, options.inherit_env), pid);
    p.out.write.reset();
    p.err.write.reset();
    p.in.read.reset();
    if (rc != 0)
        return not_started(result, argv, options.cwd, "cannot start", rc);
    result.started = true;

    // A child that closes its stdin early must not kill us with SIGPIPE. The signal is blocked
    // in this thread only (changing the process-wide action would race with other threads
    // running children) and a pending one is consumed before the mask is restored.
    sigset_t pipe_set, previous_mask;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_set, &previous_mask);
    double deadline = options.timeout_seconds > 0 ? now_seconds() + options.timeout_seconds : 0;
    bool finished = pump(p, options, result, deadline);
    sigset_t pending;
    sigpending(&pending);
    if (sigismember(&pending, SIGPIPE) && !sigismember(&previous_mask, SIGPIPE)) {
        const timespec no_wait{0, 0};
        sigtimedwait(&pipe_set, nullptr, &no_wait);
    }
    pthread_sigmask(SIG_SETMASK, &previous_mask, nullptr);
    reap(pid, !finished, result);
}

} // namespace

RunResult run(const std::vector<std::string>& argv, const RunOptions& options) {
    RunResult result;
    if (argv.empty()) {
        result.error = EINVAL;
        result.reason = "no program to run";
        return result;
    }
    const auto started_at = std::chrono::steady_clock::now();
    run_with_pipes(argv, options, result);
    if (logger().enabled(log::Level::Debug)) {
        const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - started_at);
        logger().debug("{} (in {}): {}, {} ms", command_line(argv),
                       options.cwd.empty() ? std::string(".") : options.cwd.string(),
                       outcome(result), elapsed.count());
    }
    return result;
}

Result<int> spawn_detached(const std::vector<std::string>& argv, const DetachOptions& options) {
    if (argv.empty())
        return SysError{EINVAL, "no program to start"};
    SpawnSetup setup;
    setup.check(posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0));
    const std::string log = options.log_file ? options.log_file->string() : "/dev/null";
    setup.check(posix_spawn_file_actions_addopen(&setup.actions, 1, log.c_str(),
                                                 O_WRONLY | O_CREAT | O_APPEND, 0600));
    setup.check(posix_spawn_file_actions_adddup2(&setup.actions, 1, 2));
    const std::string cwd = options.cwd.string();
    if (!cwd.empty())
        setup.check(posix_spawn_file_actions_addchdir_np(&setup.actions, cwd.c_str()));
    // A new session: the child survives our exit and our terminal's signals.
    setup.check(posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSID));

    pid_t pid = -1;
    const int rc = setup.spawn(argv, build_env(options.env_set, {}), pid);
    if (rc != 0) {
        SysError error{rc, "cannot start " + argv[0] + (cwd.empty() ? "" : " in " + cwd) +
                               " (output to " + log + ")"};
        logger().debug("{} detached: not started ({})", command_line(argv), error.message());
        return error;
    }
    logger().debug("{} detached: pid {}, output to {}", command_line(argv), pid, log);
    return pid;
}

std::optional<std::filesystem::path> find_program(std::string_view name) {
    namespace stdfs = std::filesystem;
    const auto runnable = [](const stdfs::path& candidate) {
        std::error_code ec;
        return stdfs::is_regular_file(candidate, ec) && access(candidate.c_str(), X_OK) == 0;
    };
    if (name.empty())
        return std::nullopt;
    if (name.find('/') != std::string_view::npos) {
        const stdfs::path candidate(name);
        return runnable(candidate) ? std::optional(candidate) : std::nullopt;
    }
    const char* path = std::getenv("PATH");
    const std::string_view dirs = path ? path : "";
    for (std::size_t start = 0; start <= dirs.size();) {
        std::size_t end = dirs.find(':', start);
        if (end == std::string_view::npos)
            end = dirs.size();
        const std::string_view dir = dirs.substr(start, end - start);
        const stdfs::path candidate = stdfs::path(dir.empty() ? "." : dir) / name;
        if (runnable(candidate))
            return candidate;
        start = end + 1;
    }
    return std::nullopt;
}

std::filesystem::path self_executable() {
    std::error_code ec;
    auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::filesystem::path() : p;
}

bool pid_alive(int pid) noexcept {
    if (pid <= 0)
        return false;
    return kill(pid, 0) == 0 || errno == EPERM;
}

} // namespace korvid::process
