#pragma once
// A fake hosted service for tests: an HTTP server on 127.0.0.1 at an ephemeral port, running
// on its own thread for as long as the object lives.
//
// API
//   FakeService service;                       // started; stopped by the destructor
//   service.base_url()                          // "http://127.0.0.1:<port>", no trailing slash
//   service.route("GET", "/api/agent/projects", // canned answer per (method, path); the path is
//                 {.status = 200,               // compared with the request's raw path (as
//                  .body = R"({"projects":[]})"});  // sent, percent-encoding kept, no query)
//   service.route("GET", "/slow", {.delay = std::chrono::milliseconds(500)});
//   service.route_sequence("POST", "/p", {ok, refused}); // answers in turn; the last repeats
//   service.route("GET", "/doc", {.body = "...", .etag = "\"v1\""});  // a conditional
//                                               // resource: ETag sent, 304 on a match
//   service.requests()                          // every request received, in arrival order
//   service.last_request(), service.request_count(), service.clear_requests()
//   FakeService::closed_port()                  // a loopback port nobody listens on
//
// A request without a route gets the fallback answer (404 with an empty JSON object unless
// set_fallback() says otherwise). Routes can be replaced at any time; the newest wins.
// CannedResponse::body is sent as is with `content_type` unless the status forbids a body
// (1xx, 204, 304). `headers` are added to the answer ("ETag", "Location", ...). A delay holds
// the answer back (for timeouts); stop() cuts every pending delay short. With `etag` set the
// answer carries it as its ETag, and a request whose If-None-Match holds exactly that tag is
// answered 304 without a body, as a real server keeps an unchanged resource.
//
// RecordedRequest keeps the method, the raw path, the query pairs in the order they were sent
// (decoded), the headers (looked up without regard to case), the body and when it arrived.
//
// Every accessor is thread-safe. Later test suites may add routes freely. The WebSocket endpoint
// of the bootstrap session is fake_socket.hpp, on a port of its own.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace korvid::testkit {

using Pairs = std::vector<std::pair<std::string, std::string>>;

struct CannedResponse {
    int status = 200;
    std::string body = "{}";
    std::string content_type = "application/json";
    Pairs headers{};
    std::chrono::milliseconds delay{0};
    std::optional<std::string> etag{};
};

struct RecordedRequest {
    std::string method;
    std::string path;   // raw, as sent
    std::string target; // raw path and query
    Pairs query;        // decoded, in the order sent
    Pairs headers;
    std::string body;
    std::chrono::steady_clock::time_point received{};

    [[nodiscard]] std::optional<std::string> header(std::string_view name) const;
    [[nodiscard]] bool has_header(std::string_view name) const { return header(name).has_value(); }
};

class FakeService {
  public:
    FakeService();
    ~FakeService();
    FakeService(const FakeService&) = delete;
    FakeService& operator=(const FakeService&) = delete;

    [[nodiscard]] int port() const noexcept { return port_; }
    [[nodiscard]] std::string base_url() const;

    void route(std::string_view method, std::string_view path, CannedResponse response);
    // Answers one request after another with the given responses, in order, then keeps
    // giving the last one. Replaces any earlier route of that method and path.
    void route_sequence(std::string_view method, std::string_view path,
                        std::vector<CannedResponse> responses);
    void set_fallback(CannedResponse response);

    [[nodiscard]] std::vector<RecordedRequest> requests() const;
    [[nodiscard]] std::size_t request_count() const;
    [[nodiscard]] RecordedRequest last_request() const; // throws when none arrived
    void clear_requests();

    void stop();

    // A port on 127.0.0.1 with nothing listening (bound, then released).
    [[nodiscard]] static int closed_port();

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    int port_ = 0;
};

// Splits a raw query string into decoded (name, value) pairs, keeping their order.
[[nodiscard]] Pairs parse_query(std::string_view query);

} // namespace korvid::testkit
