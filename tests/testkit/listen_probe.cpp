/*
 * Listens on a loopback port and records what arrives, on one background thread that takes
 * connections one after another. The constructor has the socket listening and its port known
 * before the thread starts, so a client can connect as soon as it returns. The thread counts
 * connections and appends bytes under the mutex that the reading methods also take. The destructor
 * sets the stop flag, which both loops check between short polls, and joins the thread before it
 * closes the listener.
 */
#include "listen_probe.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace korvid::testkit {

struct ListenProbe::Impl {
    int listener = -1;
    int port = 0;
    std::atomic<bool> stopping{false};
    mutable std::mutex mutex;
    int connections = 0;
    std::string received;
    std::thread thread;

    // Reads what one connection sends until it closes or falls quiet for a moment; the probe
    // never answers, so a client waiting for a reply gives up on its own time limit.
    void drain(int fd) {
        char buffer[4096];
        while (!stopping) {
            pollfd p{fd, POLLIN, 0};
            // After 200 ms of silence the connection is closed, so bytes a client sends later are
            // not recorded.
            if (::poll(&p, 1, 200) <= 0)
                break;
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n <= 0)
                break;
            std::lock_guard lock(mutex);
            received.append(buffer, std::size_t(n));
        }
        ::close(fd);
    }

    void serve() {
        while (!stopping) {
            pollfd p{listener, POLLIN, 0};
            // The 50 ms limit lets an idle thread notice the stop flag soon, since setting it does
            // not wake poll.
            if (::poll(&p, 1, 50) <= 0)
                continue;
            const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                continue;
            {
                // The lock ends with this block because drain takes the same mutex, which is not
                // recursive.
                std::lock_guard lock(mutex);
                ++connections;
            }
            drain(fd);
        }
    }
};

ListenProbe::ListenProbe() : impl_(std::make_unique<Impl>()) {
    impl_->listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays zero, so bind picks a free one and getsockname reads it back.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (impl_->listener < 0 ||
        ::bind(impl_->listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(impl_->listener, 16) != 0 ||
        ::getsockname(impl_->listener, reinterpret_cast<sockaddr*>(&address), &size) != 0)
        throw std::runtime_error("cannot listen on 127.0.0.1");
    impl_->port = ntohs(address.sin_port);
    // The thread holds a plain pointer to the Impl, which stays valid because the destructor joins
    // before impl_ is released.
    impl_->thread = std::thread([impl = impl_.get()] { impl->serve(); });
}

ListenProbe::~ListenProbe() {
    impl_->stopping = true;
    impl_->thread.join();
    ::close(impl_->listener);
}

int ListenProbe::port() const noexcept {
    return impl_->port;
}

std::string ListenProbe::url() const {
    return "http://127.0.0.1:" + std::to_string(impl_->port);
}

// A client may be connected but still wait in the backlog while another is drained; it counts only
// once accepted.
int ListenProbe::connections() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->connections;
}

std::string ListenProbe::received() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->received;
}

} // namespace korvid::testkit
