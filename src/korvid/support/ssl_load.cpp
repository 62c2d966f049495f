// OpenSSL's TLS library, loaded on the first secure connection instead of at program start.
//
// Only the WebSocket client speaks TLS, and few runs open one; linked in, TLS and the crypto
// library under it carry a third of a megabyte of pointer tables that the loader relocates at
// every start, which costs as much as the rest of the start of a hook together. So the program
// is not linked against libssl: this file defines the OpenSSL functions the TLS stream calls,
// and each one forwards to libssl (with the libcrypto it loads) opened with dlopen the first
// time one of them runs. When it cannot be loaded, the functions answer as OpenSSL does when
// it cannot make a context (no context, no error queued): asio takes that for success, so the
// TLS stream asks `unavailable()` before it starts and reports the reason as a failed
// connection. SHA-256 does not come through here (support/hash links it in).

#include "korvid/support/ssl_load.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <dlfcn.h>

#include <string>

namespace {

constexpr const char* LIBSSL_SONAME = "libssl.so." OPENSSL_MSTR(OPENSSL_SHLIB_VERSION);

// The functions the TLS stream names. TLS_method and TLS_server_method are named by branches of
// asio's context constructor that korvid never takes; an optimised build drops those branches,
// an unoptimised one (the sanitizer build) keeps them and needs the functions to link.
#define KORVID_SSL_FUNCTIONS(X)                                                                    \
    X(BIO_ctrl)                                                                                    \
    X(BIO_ctrl_pending)                                                                            \
    X(BIO_free)                                                                                    \
    X(BIO_new_bio_pair)                                                                            \
    X(BIO_read)                                                                                    \
    X(BIO_write)                                                                                   \
    X(ERR_clear_error)                                                                             \
    X(ERR_get_error)                                                                               \
    X(ERR_reason_error_string)                                                                     \
    X(SSL_CTX_ctrl)                                                                                \
    X(SSL_CTX_free)                                                                                \
    X(SSL_CTX_get_default_passwd_cb_userdata)                                                      \
    X(SSL_CTX_get_ex_data)                                                                         \
    X(SSL_CTX_get_verify_callback)                                                                 \
    X(SSL_CTX_new)                                                                                 \
    X(SSL_CTX_set_default_passwd_cb_userdata)                                                      \
    X(SSL_CTX_set_default_verify_paths)                                                            \
    X(SSL_CTX_set_ex_data)                                                                         \
    X(SSL_CTX_set_options)                                                                         \
    X(SSL_CTX_set_verify)                                                                          \
    X(SSL_accept)                                                                                  \
    X(SSL_connect)                                                                                 \
    X(SSL_ctrl)                                                                                    \
    X(SSL_free)                                                                                    \
    X(SSL_get0_param)                                                                              \
    X(SSL_get_error)                                                                               \
    X(SSL_get_ex_data)                                                                             \
    X(SSL_get_shutdown)                                                                            \
    X(SSL_new)                                                                                     \
    X(SSL_read)                                                                                    \
    X(SSL_set1_host)                                                                               \
    X(SSL_set_bio)                                                                                 \
    X(SSL_set_ex_data)                                                                             \
    X(SSL_set_hostflags)                                                                           \
    X(SSL_shutdown)                                                                                \
    X(SSL_write)                                                                                   \
    X(TLS_client_method)                                                                           \
    X(TLS_method)                                                                                  \
    X(TLS_server_method)                                                                           \
    X(X509_VERIFY_PARAM_set1_ip_asc)

// Each pointer has the type of the function the header declares, so a forwarder that passed
// the wrong arguments would not compile.
struct Api {
// The argument is the name being declared, not an expression, so it takes no parentheses.
// NOLINTNEXTLINE(bugprone-macro-parentheses)
#define KORVID_SSL_POINTER(name) decltype(&::name) name = nullptr;
    KORVID_SSL_FUNCTIONS(KORVID_SSL_POINTER)
#undef KORVID_SSL_POINTER
    bool loaded = false;
    // Why it is not loaded.
    std::string failure;
};

Api load() {
    Api api;
    // libssl brings libcrypto in; looking a name up through libssl's handle finds both.
    void* library = dlopen(LIBSSL_SONAME, RTLD_NOW | RTLD_LOCAL);
    if (!library) {
        const char* reason = dlerror();
        api.failure = std::string("cannot load ") + LIBSSL_SONAME + ": " +
                      (reason ? reason : "unknown reason");
        return api;
    }
#define KORVID_SSL_BIND(name)                                                                      \
    api.name = reinterpret_cast<decltype(api.name)>(dlsym(library, #name));                        \
    if (!api.name && api.failure.empty())                                                          \
        api.failure = std::string("cannot load ") + LIBSSL_SONAME + ": no " #name;
    KORVID_SSL_FUNCTIONS(KORVID_SSL_BIND)
#undef KORVID_SSL_BIND
    api.loaded = api.failure.empty();
    return api;
}

// Loaded once, thread-safely, on first use; never unloaded.
const Api& ssl() {
    static const Api api = load();
    return api;
}

// Calls the library's function, or answers `otherwise` when the library is not there. Nothing
// but SSL_CTX_new runs before a context exists, so the other answers are never acted on.
template <typename Result, typename Function, typename... Args>
Result forward(Function function, Result otherwise, Args... args) {
    return ssl().loaded ? function(args...) : otherwise;
}

template <typename Function, typename... Args> void forward_void(Function function, Args... args) {
    if (ssl().loaded)
        function(args...);
}

} // namespace

std::optional<std::string> korvid::ssl_load::unavailable() {
    if (ssl().loaded)
        return std::nullopt;
    return ssl().failure;
}

extern "C" {

long BIO_ctrl(BIO* bp, int cmd, long larg, void* parg) {
    return forward(ssl().BIO_ctrl, 0L, bp, cmd, larg, parg);
}
size_t BIO_ctrl_pending(BIO* b) {
    return forward(ssl().BIO_ctrl_pending, size_t{0}, b);
}
int BIO_free(BIO* a) {
    return forward(ssl().BIO_free, 0, a);
}
int BIO_new_bio_pair(BIO** bio1, size_t writebuf1, BIO** bio2, size_t writebuf2) {
    return forward(ssl().BIO_new_bio_pair, 0, bio1, writebuf1, bio2, writebuf2);
}
int BIO_read(BIO* b, void* data, int dlen) {
    return forward(ssl().BIO_read, -1, b, data, dlen);
}
int BIO_write(BIO* b, const void* data, int dlen) {
    return forward(ssl().BIO_write, -1, b, data, dlen);
}
void ERR_clear_error(void) {
    forward_void(ssl().ERR_clear_error);
}
unsigned long ERR_get_error(void) {
    return forward(ssl().ERR_get_error, 0UL);
}
const char* ERR_reason_error_string(unsigned long e) {
    return forward(ssl().ERR_reason_error_string, static_cast<const char*>(nullptr), e);
}
long SSL_CTX_ctrl(SSL_CTX* ctx, int cmd, long larg, void* parg) {
    return forward(ssl().SSL_CTX_ctrl, 0L, ctx, cmd, larg, parg);
}
void SSL_CTX_free(SSL_CTX* ctx) {
    forward_void(ssl().SSL_CTX_free, ctx);
}
void* SSL_CTX_get_default_passwd_cb_userdata(SSL_CTX* ctx) {
    return forward(ssl().SSL_CTX_get_default_passwd_cb_userdata, static_cast<void*>(nullptr), ctx);
}
void* SSL_CTX_get_ex_data(const SSL_CTX* ctx, int idx) {
    return forward(ssl().SSL_CTX_get_ex_data, static_cast<void*>(nullptr), ctx, idx);
}
SSL_verify_cb SSL_CTX_get_verify_callback(const SSL_CTX* ctx) {
    return forward(ssl().SSL_CTX_get_verify_callback, SSL_verify_cb{nullptr}, ctx);
}
SSL_CTX* SSL_CTX_new(const SSL_METHOD* meth) {
    return forward(ssl().SSL_CTX_new, static_cast<SSL_CTX*>(nullptr), meth);
}
void SSL_CTX_set_default_passwd_cb_userdata(SSL_CTX* ctx, void* u) {
    forward_void(ssl().SSL_CTX_set_default_passwd_cb_userdata, ctx, u);
}
int SSL_CTX_set_default_verify_paths(SSL_CTX* ctx) {
    return forward(ssl().SSL_CTX_set_default_verify_paths, 0, ctx);
}
int SSL_CTX_set_ex_data(SSL_CTX* ctx, int idx, void* data) {
    return forward(ssl().SSL_CTX_set_ex_data, 0, ctx, idx, data);
}
uint64_t SSL_CTX_set_options(SSL_CTX* ctx, uint64_t op) {
    return forward(ssl().SSL_CTX_set_options, uint64_t{0}, ctx, op);
}
void SSL_CTX_set_verify(SSL_CTX* ctx, int mode, SSL_verify_cb callback) {
    forward_void(ssl().SSL_CTX_set_verify, ctx, mode, callback);
}
int SSL_accept(SSL* s) {
    return forward(ssl().SSL_accept, -1, s);
}
int SSL_connect(SSL* s) {
    return forward(ssl().SSL_connect, -1, s);
}
long SSL_ctrl(SSL* s, int cmd, long larg, void* parg) {
    return forward(ssl().SSL_ctrl, 0L, s, cmd, larg, parg);
}
void SSL_free(SSL* s) {
    forward_void(ssl().SSL_free, s);
}
X509_VERIFY_PARAM* SSL_get0_param(SSL* s) {
    return forward(ssl().SSL_get0_param, static_cast<X509_VERIFY_PARAM*>(nullptr), s);
}
int SSL_get_error(const SSL* s, int ret_code) {
    return forward(ssl().SSL_get_error, SSL_ERROR_SSL, s, ret_code);
}
void* SSL_get_ex_data(const SSL* s, int idx) {
    return forward(ssl().SSL_get_ex_data, static_cast<void*>(nullptr), s, idx);
}
int SSL_get_shutdown(const SSL* s) {
    return forward(ssl().SSL_get_shutdown, 0, s);
}
SSL* SSL_new(SSL_CTX* ctx) {
    return forward(ssl().SSL_new, static_cast<SSL*>(nullptr), ctx);
}
int SSL_read(SSL* s, void* buf, int num) {
    return forward(ssl().SSL_read, -1, s, buf, num);
}
int SSL_set1_host(SSL* s, const char* hostname) {
    return forward(ssl().SSL_set1_host, 0, s, hostname);
}
void SSL_set_bio(SSL* s, BIO* rbio, BIO* wbio) {
    forward_void(ssl().SSL_set_bio, s, rbio, wbio);
}
int SSL_set_ex_data(SSL* s, int idx, void* data) {
    return forward(ssl().SSL_set_ex_data, 0, s, idx, data);
}
void SSL_set_hostflags(SSL* s, unsigned int flags) {
    forward_void(ssl().SSL_set_hostflags, s, flags);
}
int SSL_shutdown(SSL* s) {
    return forward(ssl().SSL_shutdown, -1, s);
}
int SSL_write(SSL* s, const void* buf, int num) {
    return forward(ssl().SSL_write, -1, s, buf, num);
}
const SSL_METHOD* TLS_client_method(void) {
    return forward(ssl().TLS_client_method, static_cast<const SSL_METHOD*>(nullptr));
}
const SSL_METHOD* TLS_method(void) {
    return forward(ssl().TLS_method, static_cast<const SSL_METHOD*>(nullptr));
}
const SSL_METHOD* TLS_server_method(void) {
    return forward(ssl().TLS_server_method, static_cast<const SSL_METHOD*>(nullptr));
}
int X509_VERIFY_PARAM_set1_ip_asc(X509_VERIFY_PARAM* param, const char* ipasc) {
    return forward(ssl().X509_VERIFY_PARAM_set1_ip_asc, 0, param, ipasc);
}

} // extern "C"
