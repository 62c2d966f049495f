#include "korvid/support/websocket.hpp"

#include "korvid/support/http.hpp"
#include "korvid/support/interrupt.hpp"
#include "korvid/support/ssl_load.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>
#include <fcntl.h>

#include <algorithm>
#include <cctype>
#include <functional>

namespace korvid::websocket {

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bws = boost::beast::websocket;
using tcp = net::ip::tcp;
using boost::system::error_code;

Clock::duration seconds(double value) {
    return std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(std::max(0.0, value)));
}

enum class Wake { Done, Deadline, Interrupt };

// Runs the loop until `done()` holds, the deadline passes or (when watched) SIGINT arrives.
// A finished operation wins over a deadline or an interrupt noticed in the same turn: the
// interrupt stays pending and ends the next wait.
Wake run_until(net::io_context& io, const std::function<bool()>& done,
               std::optional<Clock::time_point> deadline, bool watch_interrupt) {
    if (done())
        return Wake::Done;
    if (watch_interrupt && interrupt::pending())
        return Wake::Interrupt;
    if (deadline && Clock::now() >= *deadline)
        return Wake::Deadline;
    struct Flags {
        bool expired = false;
        bool interrupted = false;
        int outstanding = 0;
    };
    auto flags = std::make_shared<Flags>();
    net::steady_timer timer(io);
    if (deadline) {
        timer.expires_at(*deadline);
        ++flags->outstanding;
        timer.async_wait([flags](error_code ec) {
            --flags->outstanding;
            flags->expired = !ec;
        });
    }
    std::optional<net::posix::stream_descriptor> watch;
    if (const int fd = watch_interrupt ? interrupt::watch_fd() : -1; fd >= 0) {
        // The descriptor object owns what it is given, so it watches a duplicate.
        if (const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0); copy >= 0) {
            watch.emplace(io, copy);
            ++flags->outstanding;
            watch->async_wait(net::posix::stream_descriptor::wait_read, [flags](error_code ec) {
                --flags->outstanding;
                flags->interrupted = !ec;
            });
        }
    }
    if (io.stopped())
        io.restart();
    while (!done() && !flags->expired && !flags->interrupted)
        if (io.run_one() == 0)
            break;
    const Wake wake = done()               ? Wake::Done
                      : flags->interrupted ? Wake::Interrupt
                      : flags->expired     ? Wake::Deadline
                                           : Wake::Done;
    error_code ignored;
    timer.cancel(ignored);
    if (watch)
        watch->cancel(ignored);
    while (flags->outstanding > 0) {
        if (io.stopped())
            io.restart();
        if (io.run_one() == 0)
            break;
    }
    return wake;
}

// A failure of an operation, in the words of the component that failed.
[[noreturn]] void fail(const error_code& ec) {
    throw Error(ec.message());
}

bool is_ip_literal(const std::string& host) {
    error_code ec;
    net::ip::make_address(host, ec);
    return !ec;
}

// Builds a client session over a plain socket or a TLS stream.
template <bool Secure> class Session;

class SessionBase {
  public:
    virtual ~SessionBase() = default;
    virtual void open(const Address& address, const Options& options) = 0;
    virtual void send_text(std::string_view message) = 0;
    virtual std::optional<std::string> receive() = 0;
    virtual void close() noexcept = 0;
    [[nodiscard]] virtual bool is_open() const noexcept = 0;
    virtual void set_deadline(std::optional<Clock::time_point> deadline) = 0;
};

template <bool Secure> class Session final : public SessionBase {
    using Next = std::conditional_t<Secure, net::ssl::stream<tcp::socket>, tcp::socket>;

  public:
    Session() : tls_(make_tls()), ws_(make_stream()) {}
    ~Session() override { drop(); }

    void open(const Address& address, const Options& options) override {
        options_ = options;
        const auto opening_ends = Clock::now() + seconds(options.open_timeout_seconds);
        tcp::resolver resolver(io_);
        tcp::resolver::results_type endpoints;
        opening_step(
            opening_ends,
            [&](auto done) {
                resolver.async_resolve(address.host, address.port,
                                       [&endpoints, done](error_code ec, auto results) {
                                           endpoints = std::move(results);
                                           done(ec);
                                       });
            },
            [&] { resolver.cancel(); });
        opening_step(opening_ends, [&](auto done) {
            net::async_connect(beast::get_lowest_layer(ws_), endpoints,
                               [done](error_code ec, const tcp::endpoint&) { done(ec); });
        });
        if constexpr (Secure) {
            SSL* ssl = ws_.next_layer().native_handle();
            if (is_ip_literal(address.host)) {
                X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), address.host.c_str());
            } else {
                SSL_set_tlsext_host_name(ssl, address.host.c_str());
                SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
                if (SSL_set1_host(ssl, address.host.c_str()) != 1)
                    throw Error("cannot check the host name " + address.host);
            }
            opening_step(opening_ends, [&](auto done) {
                ws_.next_layer().async_handshake(net::ssl::stream_base::client,
                                                 [done](error_code ec) { done(ec); });
            });
        }
        ws_.read_message_max(options.max_message_bytes);
        ws_.set_option(bws::stream_base::decorator([](bws::request_type& request) {
            request.set(beast::http::field::user_agent, "korvid/" KORVID_VERSION);
        }));
        const bool default_port = address.port == (Secure ? "443" : "80");
        const std::string host_field =
            (address.host.find(':') != std::string::npos ? "[" + address.host + "]"
                                                         : address.host) +
            (default_port ? "" : ":" + address.port);
        opening_step(opening_ends, [&](auto done) {
            ws_.async_handshake(host_field, address.target, [done](error_code ec) { done(ec); });
        });
        ws_.text(true);
    }

    void send_text(std::string_view message) override {
        bool finished = false;
        error_code result;
        ws_.async_write(net::buffer(message.data(), message.size()),
                        [&](error_code ec, std::size_t) {
                            result = ec;
                            finished = true;
                        });
        settle(finished);
        if (result)
            fail(result);
    }

    std::optional<std::string> receive() override {
        buffer_.clear();
        bool finished = false;
        error_code result;
        ws_.async_read(buffer_, [&](error_code ec, std::size_t) {
            result = ec;
            finished = true;
        });
        settle(finished);
        if (result == bws::error::closed)
            return std::nullopt;
        if (result)
            fail(result);
        return beast::buffers_to_string(buffer_.data());
    }

    void close() noexcept override {
        try {
            bool finished = true;
            close_gracefully(finished);
        } catch (...) {
            // A close that fails has nothing left to tell the caller: the connection is
            // dropped, which is what the close was for.
            drop();
        }
    }

    [[nodiscard]] bool is_open() const noexcept override { return ws_.is_open(); }

  private:
    static std::optional<net::ssl::context> make_tls() {
        if constexpr (!Secure) {
            return std::nullopt;
        } else {
            // Without libssl every OpenSSL call answers as if it went well: stop here.
            if (const auto reason = ssl_load::unavailable())
                throw Error(*reason);
            net::ssl::context tls(net::ssl::context::tls_client);
            SSL_CTX_set_min_proto_version(tls.native_handle(), TLS1_2_VERSION);
            // The system's store, or what SSL_CERT_FILE / SSL_CERT_DIR name.
            tls.set_default_verify_paths();
            tls.set_verify_mode(net::ssl::verify_peer);
            return tls;
        }
    }

    bws::stream<Next> make_stream() {
        if constexpr (Secure)
            return bws::stream<Next>(io_, *tls_);
        else
            return bws::stream<Next>(io_);
    }

    // One step of the opening: runs it to its end, or drops the connection at the open
    // timeout or an interrupt. `start` gets the completion to call with the step's outcome.
    template <typename Start, typename Cancel = void (*)()>
    void opening_step(
        Clock::time_point ends, Start&& start, Cancel cancel = [] {}) {
        bool finished = false;
        error_code result;
        start([&finished, &result](error_code ec) {
            result = ec;
            finished = true;
        });
        const Wake wake = run_until(
            io_, [&] { return finished; }, ends, true);
        if (wake != Wake::Done) {
            cancel();
            drop();
            run_until(
                io_, [&] { return finished; }, std::nullopt, false);
            if (wake == Wake::Interrupt)
                throw interrupt::Interrupted{};
            throw Error("timed out during opening handshake");
        }
        if (result)
            fail(result);
    }

    void set_deadline(std::optional<Clock::time_point> deadline) override {
        // The handler of a timer set earlier may still be queued; its generation tells it apart.
        const unsigned generation = ++watch_->generation;
        watch_->expired = false;
        error_code ignored;
        deadline_timer_.cancel(ignored);
        if (!deadline)
            return;
        deadline_timer_.expires_at(*deadline);
        deadline_timer_.async_wait([watch = watch_, generation](error_code ec) {
            if (!ec && watch->generation == generation)
                watch->expired = true;
        });
    }

    // Waits for a pending send or receive. At the deadline or an interrupt the connection is
    // closed (a close frame first, while it is open) and the matching outcome thrown. The
    // deadline and the interrupt are watched by waits armed once, not per operation, so an
    // exchange of messages costs no system calls beyond its own.
    void settle(bool& finished) {
        watch_sigint();
        if (io_.stopped())
            io_.restart();
        while (!finished && !watch_->expired && !watch_->interrupted && !interrupt::pending())
            if (io_.run_one() == 0)
                break;
        const bool interrupted = watch_->interrupted || interrupt::pending();
        const Wake wake = finished          ? Wake::Done
                          : interrupted     ? Wake::Interrupt
                          : watch_->expired ? Wake::Deadline
                                            : Wake::Done;
        if (wake == Wake::Done)
            return;
        close_gracefully(finished);
        if (wake == Wake::Interrupt)
            throw interrupt::Interrupted{};
        throw DeadlineExceeded("timed out waiting for the service");
    }

    // Sends the close frame and waits, up to the close timeout, for the closing handshake
    // and for `pending` (an operation still running) to end; drops the connection after.
    void close_gracefully(bool& pending) {
        bool closed = true;
        if (ws_.is_open()) {
            closed = false;
            ws_.async_close(bws::close_code::normal, [&closed](error_code) { closed = true; });
        }
        const auto ends = Clock::now() + seconds(options_.close_timeout_seconds);
        auto settled = [&] { return closed && pending; };
        if (run_until(io_, settled, ends, false) != Wake::Done) {
            drop();
            run_until(io_, settled, std::nullopt, false);
        }
        drop();
    }

    // Arms the wait on the self-pipe of the live SIGINT catcher, once per catcher.
    void watch_sigint() {
        const int fd = interrupt::watch_fd();
        if (fd == sigint_fd_)
            return;
        error_code ignored;
        if (sigint_watch_) {
            sigint_watch_->cancel(ignored);
            sigint_watch_.reset();
        }
        sigint_fd_ = fd;
        watch_->interrupted = false;
        if (fd < 0)
            return;
        // The descriptor object owns what it is given, so it watches a duplicate.
        const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
        if (copy < 0)
            return;
        sigint_watch_.emplace(io_, copy);
        const unsigned generation = ++watch_->sigint_generation;
        sigint_watch_->async_wait(net::posix::stream_descriptor::wait_read,
                                  [watch = watch_, generation](error_code ec) {
                                      if (!ec && watch->sigint_generation == generation)
                                          watch->interrupted = true;
                                  });
    }

    // Closes the socket under everything: pending operations end with an error.
    void drop() noexcept {
        error_code ignored;
        beast::get_lowest_layer(ws_).close(ignored);
    }

    struct Watch {
        bool expired = false;
        bool interrupted = false;
        unsigned generation = 0;
        unsigned sigint_generation = 0;
    };

    net::io_context io_{1};
    std::optional<net::ssl::context> tls_;
    bws::stream<Next> ws_;
    beast::flat_buffer buffer_;
    Options options_;
    std::shared_ptr<Watch> watch_ = std::make_shared<Watch>();
    net::steady_timer deadline_timer_{io_};
    std::optional<net::posix::stream_descriptor> sigint_watch_;
    int sigint_fd_ = -1;
};

std::string lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// A DNS host name: dot-separated labels of letters, digits, "-" and "_" (no label empty,
// longer than 63 or starting or ending with "-"), 253 characters at most, a final dot allowed.
bool is_host_name(std::string_view host) {
    if (!host.empty() && host.back() == '.')
        host.remove_suffix(1);
    if (host.empty() || host.size() > 253)
        return false;
    for (std::size_t start = 0; start <= host.size();) {
        const std::size_t end = std::min(host.find('.', start), host.size());
        const std::string_view label = host.substr(start, end - start);
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-')
            return false;
        for (const char c : label)
            if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_')
                return false;
        start = end + 1;
    }
    return true;
}

// Whether the host of an address is one a connection can be made to: a bracketed IPv6
// literal, or an IPv4 literal or host name. Anything else (blanks, control characters,
// brackets, a zone index) would reach the resolver, the Host header or the name check of
// the certificate as it stands.
bool usable_host(const std::string& host, bool bracketed) {
    in6_addr v6{};
    if (bracketed)
        return inet_pton(AF_INET6, host.c_str(), &v6) == 1;
    in_addr v4{};
    return inet_pton(AF_INET, host.c_str(), &v4) == 1 || is_host_name(host);
}

// Path and query go into the request line as they stand: a blank or a control character
// there would end it early or start a header.
bool usable_target(std::string_view target) {
    return std::none_of(target.begin(), target.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte <= 0x20 || byte == 0x7F;
    });
}

} // namespace

std::optional<Address> parse_address(std::string_view url) {
    const auto colon = url.find("://");
    if (colon == std::string_view::npos)
        return std::nullopt;
    Address address;
    const std::string scheme = lower(url.substr(0, colon));
    if (scheme == "wss")
        address.secure = true;
    else if (scheme != "ws")
        return std::nullopt;
    std::string_view rest = url.substr(colon + 3);
    const auto authority_end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, authority_end);
    std::string_view tail =
        authority_end == std::string_view::npos ? std::string_view() : rest.substr(authority_end);
    if (authority.empty() || authority.find('@') != std::string_view::npos)
        return std::nullopt;
    std::string_view port;
    if (authority.front() == '[') {
        const auto close = authority.find(']');
        if (close == std::string_view::npos)
            return std::nullopt;
        address.host = std::string(authority.substr(1, close - 1));
        std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':')
                return std::nullopt;
            port = after.substr(1);
        }
    } else {
        const auto sep = authority.rfind(':');
        address.host = std::string(authority.substr(0, sep));
        if (sep != std::string_view::npos)
            port = authority.substr(sep + 1);
    }
    if (!usable_host(address.host, authority.front() == '['))
        return std::nullopt;
    address.host = lower(address.host);
    if (port.empty()) {
        address.port = address.secure ? "443" : "80";
    } else {
        if (port.size() > 5 ||
            !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }))
            return std::nullopt;
        const int number = std::stoi(std::string(port));
        if (number < 1 || number > 65535)
            return std::nullopt;
        address.port = std::to_string(number);
    }
    tail = tail.substr(0, tail.find('#'));
    address.target =
        tail.empty() || tail.front() != '/' ? "/" + std::string(tail) : std::string(tail);
    if (!usable_target(address.target))
        return std::nullopt;
    return address;
}

struct Connection::Impl {
    std::unique_ptr<SessionBase> session;
};

Connection::Connection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Connection::Connection(Connection&&) noexcept = default;
Connection& Connection::operator=(Connection&&) noexcept = default;
Connection::~Connection() = default;

Connection Connection::open(std::string_view url, const Options& options) {
    const auto address = parse_address(url);
    if (!address)
        throw Error("not a usable WebSocket URL (ws:// or wss:// and a host, without user "
                    "information)");
    if (!address->secure && !http::is_loopback_host(address->host))
        throw Error("refusing plain ws:// to " + address->host +
                    ": only wss:// may leave this machine");
    auto impl = std::make_unique<Impl>();
    if (address->secure)
        impl->session = std::make_unique<Session<true>>();
    else
        impl->session = std::make_unique<Session<false>>();
    impl->session->open(*address, options);
    return Connection(std::move(impl));
}

void Connection::set_deadline(std::optional<Clock::time_point> deadline) {
    impl_->session->set_deadline(deadline);
}

void Connection::send_text(std::string_view message) {
    impl_->session->send_text(message);
}

std::optional<std::string> Connection::receive() {
    return impl_->session->receive();
}

void Connection::close() noexcept {
    if (impl_)
        impl_->session->close();
}

bool Connection::is_open() const noexcept {
    return impl_ && impl_->session->is_open();
}

} // namespace korvid::websocket
