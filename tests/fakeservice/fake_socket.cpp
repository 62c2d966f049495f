/*
 * Runs a one-thread WebSocket server on a loopback port and makes throwaway certificates for its
 * TLS form. The constructor opens the listener and then starts the thread, whose loop in serve()
 * takes one connection at a time, wraps it in TLS when configured, and hands it to session(). That
 * records the opening request, completes the upgrade and runs the current script against a Peer.
 * What the script receives goes into Impl's records, which test threads read as copies under
 * Impl's mutex, while wait_sessions() sleeps until enough connections have ended.
 */
#include "fakeservice/fake_socket.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace korvid::testkit {

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bws = boost::beast::websocket;
using tcp = net::ip::tcp;
using boost::system::error_code;

} // namespace

struct FakeSocket::Impl {
    net::io_context io;
    // Built from io, so io has to stay declared before it.
    tcp::acceptor acceptor{io};
    // Filled before the thread starts and only read afterwards, which is why the server thread and
    // url() use it without the mutex.
    std::optional<net::ssl::context> tls;
    std::thread thread;
    std::atomic<bool> stopping{false};
    // Descriptor of the connection being served, -1 between connections; stop() uses it to wake a
    // read blocked on the server thread.
    std::atomic<int> active_fd{-1};

    // Guards the script, the records and the count below; the members above are used without it.
    mutable std::mutex mutex;
    std::condition_variable ended_cv;
    Script script;
    std::vector<std::string> received;
    std::vector<std::uint16_t> closes;
    std::vector<SocketHandshake> handshakes;
    std::vector<std::string> errors;
    std::size_t ended = 0;

    void serve();
    template <typename Next> void session(bws::stream<Next>& ws);
    void record_error(const std::string& what) {
        std::lock_guard lock(mutex);
        errors.push_back(what);
    }
};

namespace {

// The script's view of one connection, valid only while session() runs, since it borrows both the
// stream and the Impl. Next is the layer under the WebSocket framing: a TCP socket, or a TLS
// stream over one.
template <typename Next> class Peer final : public SocketPeer {
  public:
    Peer(bws::stream<Next>& ws, FakeSocket::Impl& owner) : ws_(ws), owner_(owner) {}

    std::optional<std::string> receive() override {
        beast::flat_buffer buffer;
        error_code ec;
        // Reads without holding the mutex, so tests can query the records while the script waits
        // for a message.
        ws_.read(buffer, ec);
        if (ec == bws::error::closed) {
            std::lock_guard lock(owner_.mutex);
            owner_.closes.push_back(static_cast<std::uint16_t>(ws_.reason().code));
            return std::nullopt;
        }
        // Other failures, such as a connection cut by stop(), also end the conversation but add no
        // close code.
        if (ec)
            return std::nullopt;
        std::string text = beast::buffers_to_string(buffer.data());
        std::lock_guard lock(owner_.mutex);
        owner_.received.push_back(text);
        return text;
    }

    void send(const std::string& text) override {
        ws_.text(true);
        // Throws when the write fails; unless the script catches it, serve() stores the text in
        // errors().
        ws_.write(net::buffer(text));
    }

    void send_raw(const std::string& bytes) override {
        net::write(ws_.next_layer(), net::buffer(bytes));
    }

    void close(std::uint16_t code) override {
        error_code ec;
        ws_.close(bws::close_reason(code), ec);
    }

    void drop() override {
        error_code ec;
        // Reaches the TCP socket beneath TLS too, so neither a close frame nor a TLS shutdown is
        // sent.
        auto& socket = beast::get_lowest_layer(ws_);
        socket.shutdown(tcp::socket::shutdown_both, ec);
        socket.close(ec);
    }

  private:
    bws::stream<Next>& ws_;
    FakeSocket::Impl& owner_;
};

} // namespace

template <typename Next> void FakeSocket::Impl::session(bws::stream<Next>& ws) {
    beast::flat_buffer buffer;
    beast::http::request<beast::http::string_body> request;
    // The upgrade request is read by hand so its target and headers can be recorded before
    // accept() answers it.
    beast::http::read(ws.next_layer(), buffer, request);
    SocketHandshake handshake;
    handshake.target = std::string(request.target());
    for (const auto& field : request)
        handshake.headers.emplace_back(std::string(field.name_string()),
                                       std::string(field.value()));
    Script play;
    {
        std::lock_guard lock(mutex);
        handshakes.push_back(handshake);
        // Copied under the lock and run outside it: receive() takes the same mutex, and a script
        // replaced meanwhile applies from the next connection.
        play = script;
    }
    ws.accept(request);
    Peer<Next> peer(ws, *this);
    if (play)
        play(peer);
    // After drop() the stream can still count as open; close() then sets ec and the loop below is
    // skipped.
    if (ws.is_open()) {
        error_code ec;
        ws.close(bws::close_code::normal, ec);
        // Read on until the client's answer to the close frame ends the handshake.
        beast::flat_buffer rest;
        while (!ec)
            ws.read(rest, ec);
    }
}

void FakeSocket::Impl::serve() {
    while (!stopping.load()) {
        tcp::socket socket(io);
        error_code ec;
        acceptor.accept(socket, ec);
        // Checked again because the connection just accepted may be the one stop() makes to wake
        // this loop.
        if (stopping.load())
            break;
        if (ec)
            continue;
        active_fd.store(socket.native_handle());
        try {
            if (tls) {
                bws::stream<net::ssl::stream<tcp::socket>> ws(std::move(socket), *tls);
                ws.next_layer().handshake(net::ssl::stream_base::server);
                session(ws);
            } else {
                bws::stream<tcp::socket> ws(std::move(socket));
                session(ws);
            }
        } catch (const std::exception& e) {
            record_error(e.what());
        }
        active_fd.store(-1);
        {
            std::lock_guard lock(mutex);
            // Counts failed sessions too, such as a broken TLS handshake. The error is stored
            // first, so a test woken by the count finds it in errors().
            ++ended;
        }
        ended_cv.notify_all();
    }
}

FakeSocket::FakeSocket() : FakeSocket(std::optional<Tls>()) {}

FakeSocket::FakeSocket(Tls tls) : FakeSocket(std::optional<Tls>(std::move(tls))) {}

FakeSocket::FakeSocket(std::optional<Tls> tls) : impl_(std::make_unique<Impl>()) {
    if (tls) {
        net::ssl::context context(net::ssl::context::tls_server);
        context.use_certificate_chain(net::buffer(tls->cert_pem));
        context.use_private_key(net::buffer(tls->key_pem), net::ssl::context::pem);
        impl_->tls.emplace(std::move(context));
    }
    // Port 0 lets the system choose a free port, read back once bound.
    tcp::endpoint endpoint(net::ip::make_address("127.0.0.1"), 0);
    impl_->acceptor.open(endpoint.protocol());
    impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
    impl_->acceptor.bind(endpoint);
    impl_->acceptor.listen();
    port_ = impl_->acceptor.local_endpoint().port();
    // Started last, as serve() uses the acceptor and the TLS context at once.
    impl_->thread = std::thread([this] { impl_->serve(); });
}

FakeSocket::~FakeSocket() {
    stop();
}

void FakeSocket::stop() {
    // Only the first call does the work, so the destructor may follow an explicit stop().
    if (impl_->stopping.exchange(true))
        return;
    // A blocked read ends when its connection is shut down; a blocked accept when someone
    // connects.
    if (int fd = impl_->active_fd.load(); fd >= 0)
        ::shutdown(fd, SHUT_RDWR);
    try {
        net::io_context io;
        tcp::socket knock(io);
        knock.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port_));
    } catch (const std::exception&) {
    }
    if (impl_->thread.joinable())
        impl_->thread.join();
}

std::string FakeSocket::url() const {
    return std::string(impl_->tls ? "wss" : "ws") + "://127.0.0.1:" + std::to_string(port_) +
           "/bootstrap";
}

void FakeSocket::script(Script script) {
    std::lock_guard lock(impl_->mutex);
    impl_->script = std::move(script);
}

bool FakeSocket::wait_sessions(std::size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock lock(impl_->mutex);
    // The count runs from construction: after one finished session, waiting for 1 returns at once
    // and the next needs 2.
    return impl_->ended_cv.wait_for(lock, timeout, [&] { return impl_->ended >= count; });
}

std::vector<std::string> FakeSocket::received() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->received;
}

std::vector<std::uint16_t> FakeSocket::close_frames() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->closes;
}

std::vector<SocketHandshake> FakeSocket::handshakes() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->handshakes;
}

std::vector<std::string> FakeSocket::errors() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->errors;
}

std::size_t FakeSocket::sessions() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->ended;
}

namespace {

// Frees an OpenSSL object on scope exit. A null pointer throws from the constructor, so Free is
// not run on it.
template <typename T, void (*Free)(T*)> struct Owned {
    T* p;
    explicit Owned(T* value) : p(value) {
        if (!p)
            throw std::runtime_error("OpenSSL could not make the test certificate");
    }
    ~Owned() { Free(p); }
    Owned(const Owned&) = delete;
    Owned& operator=(const Owned&) = delete;
};

// BIO_free returns an int, which does not fit Owned's void function parameter.
void free_bio(BIO* bio) {
    BIO_free(bio);
}

std::string pem_of(BIO* bio) {
    char* data = nullptr;
    long size = BIO_get_mem_data(bio, &data);
    // Copies the text, because data points into memory the BIO owns.
    return std::string(data, static_cast<std::size_t>(size));
}

void add_extension(X509* cert, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // Subject and issuer are the same certificate, as it signs itself.
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    Owned<X509_EXTENSION, X509_EXTENSION_free> ext(
        X509V3_EXT_conf_nid(nullptr, &ctx, nid, const_cast<char*>(value)));
    // Adds a copy, so ext still frees its own; -1 appends.
    X509_add_ext(cert, ext.p, -1);
}

} // namespace

SelfSigned make_self_signed(const std::string& alt_names) {
    Owned<EVP_PKEY, EVP_PKEY_free> key(EVP_EC_gen("P-256"));
    Owned<X509, X509_free> cert(X509_new());
    // Versions count from zero: 2 means X.509 v3, which extensions require.
    X509_set_version(cert.p, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.p), 1);
    // Offsets in seconds from now: valid from an hour ago until a day ahead.
    X509_gmtime_adj(X509_getm_notBefore(cert.p), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.p), 86400);
    X509_set_pubkey(cert.p, key.p);
    X509_NAME* name = X509_get_subject_name(cert.p);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("korvid test"), -1, -1, 0);
    X509_set_issuer_name(cert.p, name);
    add_extension(cert.p, NID_basic_constraints, "critical,CA:TRUE");
    add_extension(cert.p, NID_key_usage, "critical,digitalSignature,keyCertSign");
    add_extension(cert.p, NID_subject_alt_name, alt_names.c_str());
    // Signing comes after every field is set, since the signature covers them.
    if (X509_sign(cert.p, key.p, EVP_sha256()) == 0)
        throw std::runtime_error("OpenSSL could not sign the test certificate");
    Owned<BIO, free_bio> cert_bio(BIO_new(BIO_s_mem()));
    Owned<BIO, free_bio> key_bio(BIO_new(BIO_s_mem()));
    PEM_write_bio_X509(cert_bio.p, cert.p);
    // No cipher is given, so the key is written unencrypted and loads without a password.
    PEM_write_bio_PrivateKey(key_bio.p, key.p, nullptr, nullptr, 0, nullptr, nullptr);
    return {pem_of(cert_bio.p), pem_of(key_bio.p)};
}

} // namespace korvid::testkit
