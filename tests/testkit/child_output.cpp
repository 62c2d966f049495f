/*
 * Forks a child whose standard output and error each go to a fresh pipe or pseudo-terminal,
 * collects both streams in the parent, then reaps the child. Both sinks are opened before the fork
 * so that the two processes share them, and each side closes the ends it does not use. The parent
 * must close its write ends before draining, or the streams would never report their end. It
 * drains before it waits, so a child with much output does not block on a full buffer.
 */
#include "testkit/child_output.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <poll.h>
#include <pty.h>
#include <stdexcept>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

namespace korvid::testkit {
namespace {

struct Ends {
    int read = -1;
    int write = -1;
};

Ends open_sink(Sink sink, unsigned short columns) {
    int fds[2];
    if (sink == Sink::Pipe) {
        if (pipe(fds) != 0)
            throw std::runtime_error("pipe failed");
        return {fds[0], fds[1]};
    }
    termios raw{};
    cfmakeraw(&raw);
    winsize size{};
    size.ws_col = columns;
    size.ws_row = 24;
    // openpty fills in the master first and the slave second, which matches the read and write
    // order of pipe.
    if (openpty(&fds[0], &fds[1], nullptr, &raw, &size) != 0)
        throw std::runtime_error("openpty failed");
    return {fds[0], fds[1]};
}

// Reads both ends until each reports end of file (a pipe) or EIO (a terminal whose last
// writer has gone).
void drain(int out_fd, int err_fd, std::string& out, std::string& err) {
    pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
    std::string* bufs[2] = {&out, &err};
    int open = 2;
    while (open > 0) {
        // The ten seconds start anew with each event; when they pass in silence, what was read so
        // far is kept.
        if (poll(fds, 2, 10'000) <= 0)
            break;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0)
                continue;
            char buf[4096];
            const ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                bufs[i]->append(buf, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                close(fds[i].fd);
                // poll skips negative descriptors, so the other end can go on alone.
                fds[i].fd = -1;
                --open;
            }
        }
    }
    for (auto& fd : fds) {
        if (fd.fd >= 0)
            close(fd.fd);
    }
}

} // namespace

ChildOutput run_in_child(const ChildSetup& setup, const std::function<void()>& body) {
    // Text still buffered at the fork would be copied into the child and flushed into the captured
    // output.
    std::fflush(nullptr);
    const Ends out = open_sink(setup.stdout_sink, setup.columns);
    const Ends err = open_sink(setup.stderr_sink, setup.columns);
    const pid_t pid = fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0) {
        dup2(out.write, STDOUT_FILENO);
        dup2(err.write, STDERR_FILENO);
        close(out.read);
        close(err.read);
        close(out.write);
        close(err.write);
        unsetenv("NO_COLOR");
        unsetenv("COLUMNS");
        body();
        // _exit flushes no stdio buffers and runs no exit handlers, which belong to the parent, so
        // the flush is done by hand.
        std::fflush(nullptr);
        _exit(0);
    }
    close(out.write);
    close(err.write);
    ChildOutput result;
    drain(out.read, err.read, result.out, result.err);
    int status = 0;
    waitpid(pid, &status, 0);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

} // namespace korvid::testkit
