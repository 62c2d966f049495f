#include "korvid/support/interrupt.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <system_error>

namespace korvid::interrupt {

namespace detail {
struct CatcherState {
    std::atomic<bool> fired{false};
    int read_fd = -1;
    int write_fd = -1;
    CatcherState* outer = nullptr;
    struct sigaction previous {};
};
} // namespace detail

using detail::CatcherState;

namespace {

// The innermost live catcher; the handler reads it, so it is a lock-free atomic.
std::atomic<CatcherState*> innermost{nullptr};
static_assert(std::atomic<CatcherState*>::is_always_lock_free);
static_assert(std::atomic<bool>::is_always_lock_free);

void notify(CatcherState* state) noexcept {
    state->fired.store(true);
    const char byte = 1;
    // The pipe is non-blocking: a full pipe already says what this byte would.
    [[maybe_unused]] ssize_t written = ::write(state->write_fd, &byte, 1);
}

void on_sigint(int) {
    const int saved = errno;
    if (CatcherState* state = innermost.load())
        notify(state);
    errno = saved;
}

} // namespace

SigintCatcher::SigintCatcher() : state_(new CatcherState) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
        const int error = errno;
        delete state_;
        throw std::system_error(error, std::generic_category(), "cannot create the interrupt pipe");
    }
    state_->read_fd = fds[0];
    state_->write_fd = fds[1];
    state_->outer = innermost.load();
    innermost.store(state_);
    struct sigaction action {};
    action.sa_handler = on_sigint;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    if (::sigaction(SIGINT, &action, &state_->previous) != 0) {
        const int error = errno;
        innermost.store(state_->outer);
        ::close(fds[0]);
        ::close(fds[1]);
        delete state_;
        throw std::system_error(error, std::generic_category(), "cannot catch SIGINT");
    }
}

SigintCatcher::~SigintCatcher() {
    ::sigaction(SIGINT, &state_->previous, nullptr);
    innermost.store(state_->outer);
    if (state_->fired.load() && state_->outer)
        notify(state_->outer);
    ::close(state_->read_fd);
    ::close(state_->write_fd);
    delete state_;
}

bool SigintCatcher::fired() const noexcept {
    return state_->fired.load();
}

int SigintCatcher::fd() const noexcept {
    return state_->read_fd;
}

void SigintCatcher::check() const {
    if (fired())
        throw Interrupted{};
}

void SigintCatcher::sleep(double seconds) const {
    check();
    if (!(seconds > 0.0))
        return;
    using clock = std::chrono::steady_clock;
    // A pause longer than a century (a service's polling interval can be any number) waits
    // a century: the clock counts in nanoseconds, and a longer one would not fit its count.
    constexpr double CENTURY = 100.0 * 365.25 * 24 * 3600;
    const auto end = clock::now() + std::chrono::duration_cast<clock::duration>(
                                        std::chrono::duration<double>(std::min(seconds, CENTURY)));
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - clock::now());
        if (left.count() <= 0)
            return;
        pollfd watch{state_->read_fd, POLLIN, 0};
        // Slices of at most a minute keep the conversion to int far from overflow.
        const int slice = static_cast<int>(std::min<long long>(left.count() + 1, 60000));
        if (::poll(&watch, 1, slice) > 0 || fired())
            throw Interrupted{};
    }
}

bool pending() noexcept {
    CatcherState* state = innermost.load();
    return state && state->fired.load();
}

int watch_fd() noexcept {
    CatcherState* state = innermost.load();
    return state ? state->read_fd : -1;
}

} // namespace korvid::interrupt
