#pragma once
// A thin blocking HTTP client over libcurl: one easy handle per request, nothing pooled or
// shared between requests, so that any thread may call it at any time.
//
// Certificate and host-name verification are always on, redirects are never followed and only
// the http and https schemes are spoken. Plain http never goes through a proxy, which would
// read its headers; https honours the environment's proxy settings, as a tunnel. Transport
// failures are thrown as TransportError with a kind (invalid URL, could not connect, timed
// out, other); every HTTP status, 3xx included, comes back as a Response.

#include "korvid/support/errors.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvid::http {

// Ordered (name, value) pairs. The order is the order on the wire.
using Pairs = std::vector<std::pair<std::string, std::string>>;
using Headers = Pairs;
using Params = Pairs;

enum class Method { Get, Post, Delete };

struct Request {
    Method method = Method::Get;
    std::string url{}; // without a query string; `query` is appended in order
    Params query{};
    Headers headers{};
    std::optional<std::string> body{}; // sent as is (POST); absent sends an empty body
    double timeout_seconds = 30.0;     // the whole exchange, connecting included
};

struct Response {
    long status = 0;
    Headers headers; // of the final response, in the order received
    std::string body;

    // The first header of that name, compared without regard to ASCII case.
    [[nodiscard]] std::optional<std::string> header(std::string_view name) const;
};

// InvalidUrl: the URL does not parse, has no scheme or names one other than http and https;
// nothing was sent (a URL without a scheme is never guessed to be plain http).
enum class TransportKind { InvalidUrl, CouldNotConnect, TimedOut, Other };

// A request that got no HTTP response: the URL was unusable, the connection could not be
// made, the time limit passed, or the exchange failed on the way.
class TransportError : public Error {
  public:
    TransportError(TransportKind kind, const std::string& message) : Error(message), kind_(kind) {}
    [[nodiscard]] TransportKind kind() const noexcept { return kind_; }
    [[nodiscard]] const char* class_name() const noexcept override { return "TransportError"; }

  private:
    TransportKind kind_;
};

// Sends one request and waits for its answer. Throws TransportError when no response came,
// and ValueError (before anything is sent) for a header name or value that holds a control
// character, so that no value can smuggle an extra header into the request. While an
// interrupt::SigintCatcher lives, a SIGINT before or during the exchange aborts it and throws
// interrupt::Interrupted.
[[nodiscard]] Response send(const Request& request);

// Percent-encodes every byte outside the unreserved set (ALPHA DIGIT - . _ ~).
[[nodiscard]] std::string percent_encode(std::string_view text);

// The query string of ordered parameters ("a=1&b=x%20y"), empty for none.
[[nodiscard]] std::string encode_query(const Params& params);

// The scheme (lower case) and host (lower case, IPv6 without brackets) of an absolute URL;
// absent when the URL does not parse.
struct UrlParts {
    std::string scheme;
    std::string host;
};
[[nodiscard]] std::optional<UrlParts> split_url(std::string_view url);

// True for localhost, 127.0.0.0/8 and ::1.
[[nodiscard]] bool is_loopback_host(std::string_view host);

// Case-insensitive ASCII comparison of header names.
[[nodiscard]] bool same_header_name(std::string_view a, std::string_view b) noexcept;

} // namespace korvid::http
