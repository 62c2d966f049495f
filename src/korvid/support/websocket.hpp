#pragma once
// A WebSocket client driven on the caller's thread: every operation blocks until it is done,
// its deadline passes, or the person interrupts it.
//
// Only two kinds of address are spoken: wss:// to any host, with the certificate chain checked
// against the system's store (SSL_CERT_FILE and SSL_CERT_DIR honoured), the host name checked,
// SNI sent and TLS 1.2 or later; and plain ws:// to a loopback host only, since anything sent
// over it can be read on the way. Nothing turns verification off. The client sends no pings
// and keeps no idle timeout of its own.
//
// A deadline (set_deadline) bounds every later send and receive; when it passes, the pending
// operation is cancelled, a close frame is sent, and DeadlineExceeded is thrown. While an
// interrupt::SigintCatcher lives, SIGINT does the same and throws interrupt::Interrupted.

#include "korvid/support/errors.hpp"

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace korvid::websocket {

// Largest incoming message by default: a larger one fails the receive.
inline constexpr std::size_t DEFAULT_MAX_MESSAGE_BYTES = 10485760;

struct Options {
    std::size_t max_message_bytes = DEFAULT_MAX_MESSAGE_BYTES;
    // Connecting, TLS and the opening handshake together.
    double open_timeout_seconds = 30.0;
    // The longest wait for the peer's answer to a close frame.
    double close_timeout_seconds = 10.0;
};

// Every failure of a connection: an address refused before anything is sent, a connection or
// handshake that fails, an incoming message over the limit, a connection that breaks off.
// The message is the failing component's own description ("Connection refused").
class Error : public korvid::Error {
  public:
    using korvid::Error::Error;
    [[nodiscard]] const char* class_name() const noexcept override { return "WebSocketError"; }
};

// The deadline passed while a send or receive was waiting; the connection is closed.
class DeadlineExceeded : public Error {
  public:
    using Error::Error;
    [[nodiscard]] const char* class_name() const noexcept override { return "TimeoutError"; }
};

using Clock = std::chrono::steady_clock;

class Connection {
  public:
    // Opens a connection and completes the opening handshake. Throws Error for an address it
    // will not speak to (anything but wss://, or ws:// to a host that is not loopback; user
    // information in the address) before connecting, and for a failure or the open timeout.
    [[nodiscard]] static Connection open(std::string_view url, const Options& options = {});

    Connection(Connection&&) noexcept;
    Connection& operator=(Connection&&) noexcept;
    // Drops the connection without a closing handshake when close() was not called.
    ~Connection();

    // Bounds every later send and receive; absent for none.
    void set_deadline(std::optional<Clock::time_point> deadline);

    // Sends one text message and waits until it is written.
    void send_text(std::string_view message);

    // The next message (text or binary, as its bytes); absent when the peer closed the
    // connection with a closing handshake. A connection that breaks off without one throws.
    [[nodiscard]] std::optional<std::string> receive();

    // Sends a close frame (normal closure) and waits up to the close timeout for the peer's
    // answer, then drops the connection. Never throws; nothing happens when already closed.
    void close() noexcept;

    [[nodiscard]] bool is_open() const noexcept;

  private:
    struct Impl;
    explicit Connection(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// The parts of a ws:// or wss:// address. Absent when it does not parse, when its host is
// neither a host name nor an IP literal, or when its path holds a blank or control character.
struct Address {
    bool secure = false;
    std::string host;   // without brackets for IPv6
    std::string port;   // decimal; the scheme's default when the address names none
    std::string target; // path and query, "/" at least
};
[[nodiscard]] std::optional<Address> parse_address(std::string_view url);

} // namespace korvid::websocket
