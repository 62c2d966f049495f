#pragma once
// The fake hosted service's WebSocket endpoint: a server on 127.0.0.1 at an ephemeral port,
// on its own thread for as long as the object lives, that plays a script per connection and
// records what it receives.
//
// API
//   FakeSocket socket;                        // plain ws://, started
//   FakeSocket secure(FakeSocket::Tls{cert_pem, key_pem}); // wss:// with that certificate
//   socket.url()                              // "ws://127.0.0.1:<port>/bootstrap"
//   socket.script([](SocketPeer& peer) {      // runs on the server thread, once per connection
//       auto init = peer.receive();           // the next message, absent once the client closed
//       peer.send(R"({"type":"complete"})");
//   });
//   socket.wait_sessions(1)                   // blocks until that many scripts have ended
//   socket.received()                         // every message received, in order
//   socket.close_frames()                     // close codes received from clients
//   socket.handshakes()                       // the opening requests (target and headers)
//
// A peer can also send raw bytes (send_raw: a frame the client must refuse), close with a
// code (close), or drop the TCP connection without a closing handshake (drop). A script that
// ends without either leaves the connection to be closed normally. An exception thrown by a
// script (the client went away) ends that session and is kept in errors().

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace korvid::testkit {

class SocketPeer {
  public:
    virtual ~SocketPeer() = default;
    // The next message from the client; absent when it closed (a close frame or the end of
    // the connection).
    virtual std::optional<std::string> receive() = 0;
    virtual void send(const std::string& text) = 0;
    // Bytes written straight to the connection, outside any frame.
    virtual void send_raw(const std::string& bytes) = 0;
    virtual void close(std::uint16_t code = 1000) = 0;
    // Ends the TCP connection with no closing handshake.
    virtual void drop() = 0;
};

struct SocketHandshake {
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
};

class FakeSocket {
  public:
    struct Tls {
        std::string cert_pem;
        std::string key_pem;
    };

    FakeSocket();
    explicit FakeSocket(Tls tls);
    ~FakeSocket();
    FakeSocket(const FakeSocket&) = delete;
    FakeSocket& operator=(const FakeSocket&) = delete;

    [[nodiscard]] int port() const noexcept { return port_; }
    // "ws://127.0.0.1:<port>/bootstrap", or wss:// with TLS.
    [[nodiscard]] std::string url() const;

    using Script = std::function<void(SocketPeer&)>;
    // The script of every later connection (replaces the earlier one).
    void script(Script script);

    // Waits until `count` sessions have ended; false when the time ran out first.
    bool wait_sessions(std::size_t count,
                       std::chrono::milliseconds timeout = std::chrono::seconds(20));

    [[nodiscard]] std::vector<std::string> received() const;
    [[nodiscard]] std::vector<std::uint16_t> close_frames() const;
    [[nodiscard]] std::vector<SocketHandshake> handshakes() const;
    [[nodiscard]] std::vector<std::string> errors() const;
    [[nodiscard]] std::size_t sessions() const;

    void stop();

    struct Impl;

  private:
    explicit FakeSocket(std::optional<Tls> tls);
    std::unique_ptr<Impl> impl_;
    int port_ = 0;
};

// A self-signed certificate (PEM) for the names in `alt_names` (OpenSSL's subjectAltName
// form), made with OpenSSL at test time.
struct SelfSigned {
    std::string cert_pem;
    std::string key_pem;
};
[[nodiscard]] SelfSigned
make_self_signed(const std::string& alt_names = "IP:127.0.0.1,DNS:localhost");

} // namespace korvid::testkit
