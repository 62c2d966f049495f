/*
 * Drives the WebSocket client against a FakeSocket that runs a scripted peer, so a test sets both
 * what the server does and what the client should make of it. The script is set before
 * Connection::open, the client then sends, receives or waits, and the server's record of messages,
 * handshakes and close frames is read last. That record is read after wait_sessions, since the
 * session may still be ending when the client call returns. Failures are compared by their text
 * through error_of, except for deadlines and interrupts, which are matched by type.
 */
#include "fakeservice/fake_service.hpp"
#include "fakeservice/fake_socket.hpp"
#include "korvid/support/interrupt.hpp"
#include "korvid/support/websocket.hpp"
#include "scoped_env.hpp"
#include "testkit.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

namespace korvid::websocket {
namespace {

using namespace std::chrono_literals;
using testkit::FakeSocket;
using testkit::SocketPeer;

// Only Error is turned into text; an exception of another type passes through and fails the test.
// The "(no error)" result lets a caller assert that something failed without fixing its words.
std::string error_of(const std::function<void()>& action) {
    try {
        action();
    } catch (const Error& e) {
        return e.what();
    }
    return "(no error)";
}

// The server answers every message with the same text until the client closes.
void echo(SocketPeer& peer) {
    while (auto message = peer.receive())
        peer.send("echo:" + *message);
}

// Reads until the client closes, answering nothing.
void silent(SocketPeer& peer) {
    while (peer.receive()) {
    }
}

TEST(WebSocket, ParsesAddresses) {
    struct Case {
        const char* url;
        bool ok;
        bool secure;
        const char* host;
        const char* port;
        const char* target;
    };
    const Case cases[] = {
        {"ws://127.0.0.1:8080/bootstrap?t=1", true, false, "127.0.0.1", "8080", "/bootstrap?t=1"},
        {"WSS://Api.Example.com/ws/x", true, true, "api.example.com", "443", "/ws/x"},
        {"ws://localhost", true, false, "localhost", "80", "/"},
        {"wss://h?x=1#frag", true, true, "h", "443", "/?x=1"},
        {"ws://[::1]:9/a", true, false, "::1", "9", "/a"},
        {"wss://[::1]/", true, true, "::1", "443", "/"},
        {"http://h/", false, false, "", "", ""},
        {"ws:/h", false, false, "", "", ""},
        {"ws://user:pw@h/", false, false, "", "", ""},
        {"ws://:80/", false, false, "", "", ""},
        {"ws://h:0/", false, false, "", "", ""},
        {"ws://h:65536/", false, false, "", "", ""},
        {"ws://h:8x/", false, false, "", "", ""},
        {"ws://[::1/", false, false, "", "", ""},
        // The host is a host name or an IP literal, nothing else.
        {"wss://a-b.c_d.example./x", true, true, "a-b.c_d.example.", "443", "/x"},
        {"ws://127.0.0.1./", true, false, "127.0.0.1.", "80", "/"}, // a name, not a literal
        {"ws://a]b::/x", false, false, "", "", ""},
        {"wss://a[b/", false, false, "", "", ""},
        {"wss://a b/", false, false, "", "", ""},
        {"wss://a\tb/", false, false, "", "", ""},
        {"wss://a\r\nHost: x/", false, false, "", "", ""},
        {"wss://a\x7f/", false, false, "", "", ""},
        {"wss://caf\xc3\xa9.example/", false, false, "", "", ""},
        {"wss://a..b/", false, false, "", "", ""},
        {"wss://-a.b/", false, false, "", "", ""},
        {"wss://a%2eb/", false, false, "", "", ""},
        {"wss://.", false, false, "", "", ""},
        {"ws://[127.0.0.1]/", false, false, "", "", ""},
        {"ws://[::1%25lo]/", false, false, "", "", ""},
        {"ws://[::1]x/", false, false, "", "", ""},
        {"ws://::1/", false, false, "", "", ""},
        // The path and query go into the request line as they are.
        {"ws://127.0.0.1/a b", false, false, "", "", ""},
        {"ws://127.0.0.1/?a=\r\nX: y", false, false, "", "", ""},
        {"ws://127.0.0.1/caf\xc3\xa9?q=%20", true, false, "127.0.0.1", "80", "/caf\xc3\xa9?q=%20"},
    };
    for (const auto& c : cases) {
        auto address = parse_address(c.url);
        ASSERT_EQ(address.has_value(), c.ok) << c.url;
        // Refused rows carry empty fields and have no address to compare.
        if (!c.ok)
            continue;
        EXPECT_EQ(address->secure, c.secure) << c.url;
        EXPECT_EQ(address->host, c.host) << c.url;
        EXPECT_EQ(address->port, c.port) << c.url;
        EXPECT_EQ(address->target, c.target) << c.url;
    }
}

TEST(WebSocket, RefusesPlainWsOffThisMachineBeforeConnecting) {
    // 192.0.2.0/24 is reserved for documentation: were a connection tried, it would hang
    // until the open timeout instead of failing at once.
    Options quick;
    quick.open_timeout_seconds = 60;
    // The last two name this machine only in appearance: with the trailing dot they are not
    // matched as loopback and are refused like a remote host.
    for (const char* url : {"ws://192.0.2.1:80/x", "ws://example.com/x", "ws://[2001:db8::1]/",
                            "ws://127.0.0.1./x", "ws://localhost./x"}) {
        auto message = error_of([&] { (void)Connection::open(url, quick); });
        EXPECT_NE(message.find("refusing plain ws://"), std::string::npos)
            << url << ": " << message;
    }
    // These stop at address parsing, before the rule on plain ws applies, so the message is a
    // different one even for loopback hosts.
    for (const char* url : {"http://127.0.0.1/", "wss://u:p@127.0.0.1/", "127.0.0.1:80",
                            "ws://a]b::/x", "ws://localhost /x", "ws://127.0.0.1\n/x"})
        EXPECT_NE(error_of([&] { (void)Connection::open(url); }).find("not a usable WebSocket URL"),
                  std::string::npos)
            << url;
}

TEST(WebSocket, ExchangesMessagesAndClosesWithAHandshake) {
    FakeSocket server;
    server.script(echo);
    auto connection = Connection::open(server.url());
    EXPECT_TRUE(connection.is_open());
    connection.send_text(R"({"type":"hello","n":"é"})");
    EXPECT_EQ(connection.receive(), R"(echo:{"type":"hello","n":"é"})");
    connection.send_text("second");
    EXPECT_EQ(connection.receive(), "echo:second");
    connection.close();
    EXPECT_FALSE(connection.is_open());
    connection.close(); // a second close does nothing
    ASSERT_TRUE(server.wait_sessions(1));
    EXPECT_EQ(server.received(),
              (std::vector<std::string>{R"({"type":"hello","n":"é"})", "second"}));
    // One frame with 1000, the normal closure code, also shows that the second close sent nothing.
    EXPECT_EQ(server.close_frames(), std::vector<std::uint16_t>{1000});
    ASSERT_EQ(server.handshakes().size(), 1U);
    EXPECT_EQ(server.handshakes()[0].target, "/bootstrap");
}

// One server serves three sessions in turn. Each block sets a new script before opening, and its
// connection is destroyed at the end of the block, before the next script is set.
TEST(WebSocket, HowThePeerEndsDecidesTheReceive) {
    FakeSocket server;
    {
        server.script([](SocketPeer& peer) {
            peer.send("last");
            peer.close(1000);
        });
        auto connection = Connection::open(server.url());
        EXPECT_EQ(connection.receive(), "last");
        EXPECT_EQ(connection.receive(), std::nullopt) << "a closing handshake ends the stream";
    }
    {
        server.script([](SocketPeer& peer) { peer.drop(); });
        auto connection = Connection::open(server.url());
        // The text is not compared: all that counts is that a lost connection does not look like
        // the orderly end, which gives nullopt.
        EXPECT_NE(error_of([&] { (void)connection.receive(); }), "(no error)")
            << "a connection that breaks off is an error";
    }
    {
        // A frame with reserved bits set and an unknown opcode.
        server.script([](SocketPeer& peer) { peer.send_raw(std::string("\x7f\x01x", 3)); });
        auto connection = Connection::open(server.url());
        EXPECT_NE(error_of([&] { (void)connection.receive(); }), "(no error)");
    }
    EXPECT_TRUE(server.wait_sessions(3));
}

TEST(WebSocket, LimitsIncomingMessages) {
    FakeSocket server;
    // The script sends one message of exactly the limit and one that is a byte longer, then keeps
    // reading so that the client's close frame can arrive and be recorded.
    server.script([](SocketPeer& peer) {
        peer.send(std::string(DEFAULT_MAX_MESSAGE_BYTES, 'a'));
        peer.send(std::string(DEFAULT_MAX_MESSAGE_BYTES + 1, 'b'));
        silent(peer);
    });
    auto connection = Connection::open(server.url());
    EXPECT_EQ(connection.receive()->size(), DEFAULT_MAX_MESSAGE_BYTES);
    auto message = error_of([&] { (void)connection.receive(); });
    EXPECT_NE(message.find("limit"), std::string::npos) << message;
    connection.close();
    ASSERT_TRUE(server.wait_sessions(1));
    // 1009 is the protocol's code for a message too big. It is the sole frame, so the later
    // close() adds no 1000 after it.
    EXPECT_EQ(server.close_frames(), std::vector<std::uint16_t>{1009});
}

TEST(WebSocket, DeadlineCancelsTheWaitAndSendsACloseFrame) {
    FakeSocket server;
    server.script(silent);
    auto connection = Connection::open(server.url());
    connection.send_text("anyone?");
    // `silent` sends no answer, so the deadline is what ends the receive. The connection closes
    // itself then; the test makes no close call.
    connection.set_deadline(Clock::now() + 200ms);
    EXPECT_THROW((void)connection.receive(), DeadlineExceeded);
    EXPECT_FALSE(connection.is_open());
    ASSERT_TRUE(server.wait_sessions(1));
    EXPECT_EQ(server.close_frames(), std::vector<std::uint16_t>{1000});
}

TEST(WebSocket, SigintCancelsTheWaitAndSendsACloseFrame) {
    FakeSocket server;
    server.script(silent);
    // The catcher has to be in place before the signal is raised, as SIGINT's default action would
    // end the test process.
    interrupt::SigintCatcher catcher;
    auto connection = Connection::open(server.url());
    // The signal comes 200 ms later from another thread, which gives receive() time to be waiting
    // when it arrives.
    std::thread late([] {
        std::this_thread::sleep_for(200ms);
        ::kill(::getpid(), SIGINT);
    });
    EXPECT_THROW((void)connection.receive(), interrupt::Interrupted);
    // EXPECT_THROW lets the test go on after a failure, so the join is reached; destroying a
    // thread that is still joinable would terminate the program.
    late.join();
    ASSERT_TRUE(server.wait_sessions(1));
    EXPECT_EQ(server.close_frames(), std::vector<std::uint16_t>{1000});
    // Caught once, it ends the next opening at once too.
    EXPECT_THROW((void)Connection::open(server.url()), interrupt::Interrupted);
}

TEST(WebSocket, OpeningFailsWithTheComponentsOwnWords) {
    auto refused = error_of([] {
        (void)Connection::open("ws://127.0.0.1:" +
                               std::to_string(testkit::FakeService::closed_port()));
    });
    EXPECT_NE(refused.find("refused"), std::string::npos) << refused;

    // An HTTP server that is no WebSocket endpoint declines the upgrade.
    testkit::FakeService http_only;
    auto declined = error_of([&] {
        (void)Connection::open("ws://127.0.0.1:" + std::to_string(http_only.port()) + "/x");
    });
    EXPECT_NE(declined, "(no error)");

    // A listener that never answers the handshake meets the open timeout.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // The port is left at 0, so the system picks a free one and getsockname reads it back into
    // addr.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // Nothing accepts here. The kernel completes the TCP connection from the backlog, so the
    // client gets as far as sending its handshake and then waits for the answer.
    ASSERT_EQ(::listen(fd, 4), 0);
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    Options quick;
    quick.open_timeout_seconds = 0.3;
    auto silent_peer = error_of([&] {
        (void)Connection::open("ws://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)), quick);
    });
    ::close(fd);
    EXPECT_EQ(silent_peer, "timed out during opening handshake");
}

TEST(WebSocket, WssVerifiesTheChainAndTheHostName) {
    const auto cert = testkit::make_self_signed();
    testkit::TempDir dir;
    // A self-signed certificate is its own issuer, so trusting this one file is enough to complete
    // the chain.
    testkit::write_file(dir / "ca.pem", cert.cert_pem);
    FakeSocket server(FakeSocket::Tls{cert.cert_pem, cert.key_pem});
    server.script(echo);
    {
        testkit::ScopedEnv env;
        env.unset("SSL_CERT_FILE");
        // With the file variable unset and the directory variable naming a path that is not there,
        // OpenSSL finds no trusted certificate and the chain must fail.
        env.set("SSL_CERT_DIR", dir.path().string() + "/none");
        auto message = error_of([&] { (void)Connection::open(server.url()); });
        EXPECT_NE(message.find("certificate verify failed"), std::string::npos) << message;
    }
    {
        testkit::ScopedEnv env;
        env.set("SSL_CERT_FILE", (dir / "ca.pem").string());
        // The certificate covers both names, so the address and the host name each have to pass
        // verification.
        for (const std::string host : {"127.0.0.1", "localhost"}) {
            auto connection = Connection::open("wss://" + host + ":" +
                                               std::to_string(server.port()) + "/bootstrap");
            connection.send_text("over tls");
            EXPECT_EQ(connection.receive(), "echo:over tls");
            connection.close();
        }
    }
    // Trusted, but issued for another name.
    const auto other = testkit::make_self_signed("DNS:elsewhere.test");
    testkit::write_file(dir / "other.pem", other.cert_pem);
    FakeSocket impostor(FakeSocket::Tls{other.cert_pem, other.key_pem});
    testkit::ScopedEnv env;
    env.set("SSL_CERT_FILE", (dir / "other.pem").string());
    auto message = error_of([&] { (void)Connection::open(impostor.url()); });
    EXPECT_NE(message.find("certificate verify failed"), std::string::npos) << message;
}

} // namespace
} // namespace korvid::websocket
