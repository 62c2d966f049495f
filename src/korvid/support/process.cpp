#include "korvid/support/process.hpp"

#include <cerrno>
#include <csignal>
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

extern char** environ;

namespace korvid::process {

namespace {

// The child's environment: ours, with the requested names removed or replaced.
std::vector<std::string> build_env(const std::map<std::string, std::string>& set,
                                   const std::vector<std::string>& unset) {
    std::set<std::string> drop(unset.begin(), unset.end());
    for (const auto& [k, v] : set)
        drop.insert(k);
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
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

// Starts argv (searched on PATH); consumes the spawn actions and attributes.
int spawn(std::vector<std::string> args, std::vector<std::string> env,
          posix_spawn_file_actions_t& actions, posix_spawnattr_t& attr, pid_t& pid) {
    auto c_args = c_strings(args);
    auto c_env = c_strings(env);
    int rc = posix_spawnp(&pid, args[0].c_str(), &actions, &attr, c_args.data(), c_env.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    return rc;
}

void set_nonblocking(int fd) {
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

double now_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

struct Pipes {
    int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
    ~Pipes() {
        for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]})
            if (fd >= 0)
                close(fd);
    }
    static void close_fd(int& fd) {
        if (fd >= 0)
            close(fd);
        fd = -1;
    }
};

// Pumps stdin/stdout/stderr until both outputs close or the deadline passes.
bool pump(Pipes& p, const RunOptions& options, RunResult& result, double deadline) {
    std::string_view input = options.input ? std::string_view(*options.input) : "";
    std::size_t written = 0;
    char buf[65536];
    while (p.out[0] >= 0 || p.err[0] >= 0) {
        pollfd fds[3];
        int n = 0;
        int out_i = -1, err_i = -1, in_i = -1;
        if (p.out[0] >= 0)
            out_i = n, fds[n++] = {p.out[0], POLLIN, 0};
        if (p.err[0] >= 0)
            err_i = n, fds[n++] = {p.err[0], POLLIN, 0};
        if (p.in[1] >= 0)
            in_i = n, fds[n++] = {p.in[1], POLLOUT, 0};
        int wait_ms = -1;
        if (deadline > 0) {
            double left = deadline - now_seconds();
            if (left <= 0)
                return false;
            wait_ms = static_cast<int>(left * 1000) + 1;
        }
        int r = poll(fds, n, wait_ms);
        if (r < 0) {
            if (errno == EINTR)
                continue;
            return true;
        }
        auto drain = [&](int idx, int& fd, std::string& sink) {
            if (idx < 0 || !(fds[idx].revents & (POLLIN | POLLHUP | POLLERR)))
                return;
            ssize_t got = read(fd, buf, sizeof buf);
            if (got > 0) {
                std::size_t room = options.max_output - std::min(options.max_output, sink.size());
                const auto size = static_cast<std::size_t>(got);
                if (size > room)
                    result.truncated = true;
                sink.append(buf, std::min(room, size));
            } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
                Pipes::close_fd(fd);
            }
        };
        drain(out_i, p.out[0], result.out);
        drain(err_i, p.err[0], result.err);
        if (in_i >= 0 && (fds[in_i].revents & (POLLOUT | POLLERR | POLLHUP))) {
            ssize_t w = write(p.in[1], input.data() + written, input.size() - written);
            if (w > 0)
                written += static_cast<std::size_t>(w);
            if (w < 0 && errno != EAGAIN && errno != EINTR)
                written = input.size();
            if (written >= input.size())
                Pipes::close_fd(p.in[1]);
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

} // namespace

RunResult run(const std::vector<std::string>& argv, const RunOptions& options) {
    RunResult result;
    if (argv.empty())
        return result;
    Pipes p;
    if (pipe2(p.out, O_CLOEXEC) != 0 || pipe2(p.err, O_CLOEXEC) != 0 ||
        (options.input && pipe2(p.in, O_CLOEXEC) != 0))
        return result;

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (options.input)
        posix_spawn_file_actions_adddup2(&actions, p.in[0], 0);
    else
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, p.out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, p.err[1], 2);
    std::string cwd = options.cwd.string();
    if (!cwd.empty())
        posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // Its own process group, so a timeout can end everything it started.
    posix_spawnattr_setpgroup(&attr, 0);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGINT);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF);

    pid_t pid = -1;
    int rc = spawn(argv, build_env(options.env_set, options.env_unset), actions, attr, pid);
    Pipes::close_fd(p.out[1]);
    Pipes::close_fd(p.err[1]);
    Pipes::close_fd(p.in[0]);
    if (rc != 0)
        return result;
    result.started = true;

    for (int fd : {p.out[0], p.err[0], p.in[1]})
        if (fd >= 0)
            set_nonblocking(fd);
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
    return result;
}

std::optional<int> spawn_detached(const std::vector<std::string>& argv,
                                  const DetachOptions& options) {
    if (argv.empty())
        return std::nullopt;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    std::string log = options.log_file ? options.log_file->string() : "/dev/null";
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::string cwd = options.cwd.string();
    if (!cwd.empty())
        posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // A new session: the child survives our exit and our terminal's signals.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);

    pid_t pid = -1;
    int rc = spawn(argv, build_env(options.env_set, {}), actions, attr, pid);
    if (rc != 0)
        return std::nullopt;
    return pid;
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
