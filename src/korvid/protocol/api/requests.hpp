#pragma once
// The request helpers every endpoint operation goes through. Each sends exactly one request,
// blocking its thread, with the timeout of the network budget taken as the request starts.
//
// Failures: a status outside the accepted set raises CrewgateError (through the error mapping);
// a request that fails in the HTTP client raises NetworkError "Network error" +
// error_context + ": " + the client's text; an accepted body that is not JSON raises
// InvalidResponseError "Invalid JSON response" + error_context + ": " + the parser's text.
// Both (shown as RuntimeError) carry the original failure as a nested exception.
//
// Before anything is sent, ValueError refuses a header holding a control character and an
// API key bound for plain http:// to a host that is not loopback (the key travels over https,
// or over http to 127.0.0.0/8, ::1 or localhost only). Redirects are never followed: a 3xx is
// a status like any other. The key never comes back out: wherever an answer or a transport
// failure holds it, it reads KEY_MASK.

#include "korvid/protocol/api/errors.hpp"
#include "korvid/protocol/api/frame.hpp"

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvid::api {

// Called with a refused response before the error mapping; it may throw its own error.
using StatusHandler = std::function<void(const http::Response&)>;

struct GetOptions {
    std::optional<Params> params{};
    std::optional<Id> project_id{}; // only words a 404
    std::string error_context{};    // " fetching ..." : appended to the two runtime errors
    std::optional<Headers> extra_headers{};
    StatusHandler status_handler{};
    // KeepText for an answer a command prints as received: a number no double holds keeps
    // its digits.
    json::Unheld unheld = json::Unheld::Nearest;
};

struct PostOptions {
    std::optional<Id> project_id{};
    std::string error_context{};
    std::vector<long> accept_statuses{200, 201};
    std::optional<Headers> extra_headers{};
};

struct DeleteOptions {
    std::optional<Id> project_id{};
    std::string error_context{};
};

struct UnauthenticatedPostOptions {
    std::string error_context{};
    std::vector<long> accept_statuses{200, 201};
    bool raise_on_error = true;
};

// Authenticated GET; only 200 is accepted. Returns the parsed body (any JSON value).
[[nodiscard]] Json get_json(std::string_view url, std::string_view api_key,
                            const GetOptions& options = {});

// Authenticated POST of a JSON body; accepted with `accept_statuses`.
[[nodiscard]] Json post_json(std::string_view url, std::string_view api_key, const Json& body,
                             const PostOptions& options = {});

// Authenticated DELETE; 200 or 204. A 204 or an empty body gives an empty object.
[[nodiscard]] Json delete_json(std::string_view url, std::string_view api_key,
                               const DeleteOptions& options = {});

// POST with only "Content-Type" and "Accept" (no key, no provider), for the device sign-in.
// With raise_on_error false a refused answer returns its parsed body, or {"error": "http_<N>"}
// when that body is not JSON.
[[nodiscard]] Json post_json_unauthenticated(std::string_view url, const Json& body,
                                             const UnauthenticatedPostOptions& options = {});

// Authenticated GET with "If-None-Match" when `etag` is non-empty. Never raises for a
// transport failure or time-out (status 0) nor for any status; a URL the HTTP client cannot
// use at all raises http::TransportError (InvalidUrl).
[[nodiscard]] CondResponse conditional_get(std::string_view url, std::string_view api_key,
                                           const std::optional<Params>& params = std::nullopt,
                                           const std::optional<std::string>& etag = std::nullopt);

namespace detail {

// Sends one request with the budget's timeout; the key's transport is checked first when the
// request is authenticated, and the key is masked in the answer's body and headers and in the
// transport failure's message. Throws http::TransportError for no answer.
[[nodiscard]] http::Response send(http::Method method, std::string_view url, Headers headers,
                                  const std::optional<Params>& params,
                                  const std::optional<std::string>& body, bool authenticated);

// Parses an accepted body or throws the "Invalid JSON response" runtime error.
[[nodiscard]] Json parse_body(const std::string& body, std::string_view error_context,
                              json::Unheld unheld = json::Unheld::Nearest);

} // namespace detail
} // namespace korvid::api
