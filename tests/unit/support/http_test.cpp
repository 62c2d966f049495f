/*
 * Covers the HTTP client from URL and query helpers up to whole exchanges through send. A
 * FakeService on this machine answers requests and records them, so tests can check both the
 * response and what really went out. Its request count shows when something was refused before
 * sending. For the proxy tests, environment variables point at a ListenProbe, which records
 * connections and bytes but never answers. HTTP statuses come back in the Response, while failures
 * to exchange anything are thrown.
 */
#include "fakeservice/fake_service.hpp"
#include "korvid/support/http.hpp"
#include "listen_probe.hpp"
#include "scoped_env.hpp"

#include <gtest/gtest.h>

namespace korvid::http {
namespace {

using korvid::testkit::FakeService;
using korvid::testkit::ListenProbe;
using korvid::testkit::ScopedEnv;
using namespace std::chrono_literals;

TEST(Http, EncodesQueryInOrder) {
    // Pairs keep the order given, b before a. A space becomes %20 and not a plus sign, & and =
    // inside a value become %26 and %3D, and é is encoded as its two UTF-8 bytes, C3 and A9.
    EXPECT_EQ(encode_query({{"b", "x y"}, {"a", "1&2=3"}, {"é", "/"}}),
              "b=x%20y&a=1%262%3D3&%C3%A9=%2F");
    EXPECT_EQ(encode_query({}), "");
    EXPECT_EQ(percent_encode("A-z_0.9~"), "A-z_0.9~");
}

TEST(Http, SplitsUrlsAndKnowsLoopback) {
    // Scheme and host come out in lower case, so later comparisons need not care how the URL was
    // typed.
    auto parts = split_url("HTTPS://API.Example.com:8443/x?y=1");
    ASSERT_TRUE(parts);
    EXPECT_EQ(parts->scheme, "https");
    EXPECT_EQ(parts->host, "api.example.com");
    // The brackets belong to the URL's syntax and are not part of the host, which is what lets
    // "::1" match as loopback.
    EXPECT_EQ(split_url("http://[::1]:80/")->host, "::1");
    EXPECT_FALSE(split_url("not a url"));
    for (const char* host : {"localhost", "LOCALHOST", "127.0.0.1", "127.255.0.9", "::1"})
        EXPECT_TRUE(is_loopback_host(host)) << host;
    for (const char* host : {"128.0.0.1", "10.0.0.1", "example.com", "::2", "localhost.evil"})
        EXPECT_FALSE(is_loopback_host(host)) << host;
}

TEST(Http, SendsAndReceives) {
    FakeService service;
    service.route("POST", "/p",
                  {.status = 201,
                   .body = "ok",
                   .content_type = "text/plain",
                   .headers = {{"ETag", "\"e1\""}}});
    Response r = send({.method = Method::Post,
                       .url = service.base_url() + "/p",
                       .query = {{"z", "1"}, {"a", "2"}},
                       .headers = {{"X-One", "1"}},
                       .body = std::string("payload"),
                       .timeout_seconds = 5});
    EXPECT_EQ(r.status, 201);
    EXPECT_EQ(r.body, "ok");
    // The service sent "ETag"; header names are looked up without regard to case.
    EXPECT_EQ(r.header("etag"), "\"e1\"");
    EXPECT_EQ(r.header("ETAG"), "\"e1\"");
    auto got = service.last_request();
    EXPECT_EQ(got.method, "POST");
    // The query reaches the service in the order it was listed, z before a, not sorted.
    EXPECT_EQ(got.target, "/p?z=1&a=2");
    EXPECT_EQ(got.body, "payload");
    EXPECT_EQ(got.header("X-One"), "1");
    // libcurl can add "Expect: 100-continue" to a request with a body by itself and then wait for
    // the server's go-ahead; none may show up here.
    EXPECT_FALSE(got.has_header("Expect"));
}

TEST(Http, RedirectsAreNotFollowed) {
    FakeService service;
    service.route("GET", "/r", {.status = 302, .body = "", .headers = {{"Location", "/other"}}});
    Response r = send({.url = service.base_url() + "/r", .timeout_seconds = 5});
    EXPECT_EQ(r.status, 302);
    // A count of one shows that /other was not asked for behind the caller's back.
    EXPECT_EQ(service.request_count(), 1u);
}

TEST(Http, TransportFailuresAreToldApart) {
    // A try block and not EXPECT_THROW, because the kind inside the exception is what counts.
    // ADD_FAILURE catches the case where nothing is thrown.
    try {
        (void)send({.url = "http://127.0.0.1:" + std::to_string(FakeService::closed_port()) + "/",
                    .timeout_seconds = 5});
        ADD_FAILURE();
    } catch (const TransportError& e) {
        EXPECT_EQ(e.kind(), TransportKind::CouldNotConnect) << e.what();
    }
    FakeService service;
    // The answer takes 3 seconds and the request allows 0.1, so the connection succeeds and the
    // time limit is what ends it.
    service.route("GET", "/slow", {.delay = 3000ms});
    try {
        (void)send({.url = service.base_url() + "/slow", .timeout_seconds = 0.1});
        ADD_FAILURE();
    } catch (const TransportError& e) {
        EXPECT_EQ(e.kind(), TransportKind::TimedOut) << e.what();
    }
}

TEST(Http, UnusableUrlsAreRefusedBeforeSending) {
    FakeService service;
    // The URLs without a scheme carry the port of a running service. If one were taken for http
    // after all, the request would arrive and the count at the end would not be zero.
    const std::string port = std::to_string(service.port());
    // Without a scheme nothing is guessed: "host:port/path" must not go out as plain http.
    for (const std::string& url :
         {"127.0.0.1:" + port + "/x", "localhost:" + port + "/x", std::string("not a url"),
          std::string("gopher://127.0.0.1/"), "ftp://127.0.0.1:" + port + "/"}) {
        try {
            (void)send({.url = url, .headers = {{"x-api-key", "secret"}}, .timeout_seconds = 5});
            ADD_FAILURE() << url;
        } catch (const TransportError& e) {
            EXPECT_EQ(e.kind(), TransportKind::InvalidUrl) << url << ": " << e.what();
            // rfind with position 0 is a test for the beginning: the message must open with the
            // URL exactly as the caller gave it.
            EXPECT_EQ(std::string(e.what()).rfind("Invalid URL '" + url + "': ", 0), 0u)
                << e.what();
        }
    }
    EXPECT_EQ(service.request_count(), 0u);
}

TEST(Http, HeaderInjectionIsRefused) {
    FakeService service;
    for (const Headers& headers :
         {Headers{{"X-A", "v\r\nX-B: 1"}}, Headers{{"X-A", std::string("v\0w", 3)}},
          Headers{{"Bad Name", "v"}}, Headers{{"", "v"}}, Headers{{"X:A", "v"}}}) {
        // The first value would start a second header line on the wire, and the second hides a
        // NUL, hence its explicit length of 3. The others are names with a space, with nothing,
        // and with a colon. Bad headers raise ValueError, not the TransportError of a failed
        // exchange.
        EXPECT_THROW((void)send({.url = service.base_url() + "/", .headers = headers}), ValueError);
    }
    EXPECT_EQ(service.request_count(), 0u);
}

// Points every proxy variable libcurl reads at the probe, with no exceptions configured.
void route_through(ScopedEnv& env, const ListenProbe& proxy) {
    // HTTP_PROXY in capitals is missing on purpose: libcurl reads that one in lower case alone.
    for (const char* name : {"http_proxy", "https_proxy", "all_proxy", "HTTPS_PROXY", "ALL_PROXY"})
        env.set(name, proxy.url());
    // An exception list inherited from the environment could exempt the test's hosts, and the
    // probe would stay unused whatever the client did.
    for (const char* name : {"no_proxy", "NO_PROXY"})
        env.unset(name);
}

TEST(HttpProxy, PlainHttpGoesStraightToItsHostWhateverTheProxySettings) {
    FakeService service;
    service.route("GET", "/x", {.body = "direct"});
    ListenProbe proxy;
    ScopedEnv env;
    route_through(env, proxy);
    Response r = send({.url = service.base_url() + "/x",
                       .headers = {{"x-api-key", "proxy-must-not-see-this"}},
                       .timeout_seconds = 5});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "direct");
    // The header did go out, so its absence at the probe means that the proxy was bypassed and not
    // that the header was dropped.
    EXPECT_EQ(service.last_request().header("x-api-key"), "proxy-must-not-see-this");
    EXPECT_EQ(proxy.connections(), 0);
    EXPECT_EQ(proxy.received(), "");
}

TEST(HttpProxy, HttpsUsesTheProxyOnlyAsATunnel) {
    ListenProbe proxy;
    ScopedEnv env;
    route_through(env, proxy);
    // The probe never answers the tunnel request, so the exchange fails; what matters is
    // what the proxy was given: the host to connect to, and none of the request's headers.
    EXPECT_THROW((void)send({.url = "https://api.example.invalid/x",
                             .headers = {{"x-api-key", "proxy-must-not-see-this"}},
                             .timeout_seconds = 5}),
                 TransportError);
    EXPECT_EQ(proxy.connections(), 1);
    const std::string seen = proxy.received();
    // The URL names no port, so the tunnel is asked for at 443, the default for https. The proxy
    // is given the host's name, so this machine need not resolve a name under .invalid, which is
    // reserved and never exists.
    EXPECT_EQ(seen.rfind("CONNECT api.example.invalid:443 ", 0), 0u) << seen;
    // Request headers belong inside the encrypted tunnel, which is never set up here, so the key
    // must not appear in anything the probe received.
    EXPECT_EQ(seen.find("proxy-must-not-see-this"), std::string::npos) << seen;
}

} // namespace
} // namespace korvid::http
