/*
 * Sends the requests and turns each answer into JSON or a typed error. The JSON helpers prepare
 * headers, call detail::send, judge the status and then parse, with those last three steps inside
 * guarded so that failures are reworded in one place. The status is judged before the accepted
 * body is parsed, so an error page that is not JSON still reaches the error mapping.
 * conditional_get stays outside guarded, because it reports most failures as a status instead of
 * throwing.
 */
#include "korvid/protocol/api/requests.hpp"

#include "korvid/protocol/api/errors.hpp"
#include "korvid/protocol/api/log.hpp"

#include <algorithm>
#include <exception>
#include <stdexcept>

namespace korvid::api {

namespace {

// The key an authenticated request carries (a provider may have replaced the caller's).
std::string sent_key(const Headers& headers) {
    // The first header with a matching name wins, and having none gives an empty string.
    for (const auto& [name, value] : headers)
        if (http::same_header_name(name, "x-api-key"))
            return value;
    return {};
}

bool accepted(long status, const std::vector<long>& statuses) {
    return std::find(statuses.begin(), statuses.end(), status) != statuses.end();
}

// Runs `request`; a transport failure becomes the "Network error" runtime error and a body
// that is not JSON (a status handler's parse included) the "Invalid JSON response" one, each
// with the failure nested as its cause.
template <typename Fn> auto guarded(std::string_view error_context, Fn&& request) {
    // With the context " resolving project" and the client text "timed out", the message reads
    // "Network error resolving project: timed out". throw_with_nested has to run inside the
    // handler, since it captures the exception being handled as the cause. Exceptions of other
    // types, such as those of the status mapping, pass through unchanged.
    try {
        return request();
    } catch (const http::TransportError& e) {
        std::throw_with_nested(
            NetworkError("Network error" + std::string(error_context) + ": " + e.what()));
    } catch (const JsonDecodeError& e) {
        std::throw_with_nested(InvalidResponseError("Invalid JSON response" +
                                                    std::string(error_context) + ": " + e.what()));
    }
}

} // namespace

namespace detail {

http::Response send(http::Method method, std::string_view url, Headers headers,
                    const std::optional<Params>& params, const std::optional<std::string>& body,
                    bool authenticated) {
    // Runs before the request is built, so a refused URL means that nothing is sent.
    if (authenticated)
        check_key_transport(url);
    http::Request request;
    request.method = method;
    request.url = std::string(url);
    if (params)
        request.query = *params;
    // The parameter is moved from here on, so the key lookup below must read request.headers.
    request.headers = std::move(headers);
    request.body = body;
    request.timeout_seconds = timeout();
    // The key is masked where the answer enters: every message, log record and stored body
    // made from it downstream is then free of it.
    const std::string key = authenticated ? sent_key(request.headers) : std::string();
    http::Response response;
    try {
        response = http::send(request);
    } catch (const http::TransportError& e) {
        // The kind is kept because conditional_get decides by it. The original is not nested as a
        // cause, since it would carry the unmasked text along.
        throw http::TransportError(e.kind(), mask_key(e.what(), key));
    }
    response.body = mask_key(response.body, key);
    for (auto& header : response.headers)
        header.second = mask_key(header.second, key);
    return response;
}

// Uses the same wording as guarded, so a caller outside guarded gets the same error for a bad
// body.
Json parse_body(const std::string& body, std::string_view error_context, json::Unheld unheld) {
    try {
        return json::parse_or_throw(body, unheld);
    } catch (const JsonDecodeError& e) {
        std::throw_with_nested(InvalidResponseError("Invalid JSON response" +
                                                    std::string(error_context) + ": " + e.what()));
    }
}

} // namespace detail

Json get_json(std::string_view url, std::string_view api_key, const GetOptions& options) {
    return guarded(options.error_context, [&] {
        // Points into options, which outlives the lambda because guarded runs it before returning.
        const Headers* extra = options.extra_headers ? &*options.extra_headers : nullptr;
        auto response =
            detail::send(http::Method::Get, url, detail::authenticated_headers(api_key, extra),
                         options.params, std::nullopt, true);
        if (response.status != 200) {
            // The handler can replace the error by throwing its own, but it cannot accept the
            // response: if it returns, the error mapping still runs. The throw from that mapping
            // is what keeps a refused body from being parsed as a result.
            if (options.status_handler)
                options.status_handler(response);
            detail::handle_agent_error(response, options.project_id);
        }
        return detail::parse_body(response.body, options.error_context, options.unheld);
    });
}

Json post_json(std::string_view url, std::string_view api_key, const Json& body,
               const PostOptions& options) {
    // Serialised outside guarded, so an exception raised here would reach the caller without the
    // network or JSON wording.
    std::string payload = json::dump_compact(body);
    return guarded(options.error_context, [&] {
        const Headers* extra = options.extra_headers ? &*options.extra_headers : nullptr;
        auto response =
            detail::send(http::Method::Post, url, detail::authenticated_headers(api_key, extra),
                         std::nullopt, payload, true);
        if (!accepted(response.status, options.accept_statuses))
            detail::handle_agent_error(response, options.project_id);
        return detail::parse_body(response.body, options.error_context);
    });
}

Json delete_json(std::string_view url, std::string_view api_key, const DeleteOptions& options) {
    return guarded(options.error_context, [&] {
        auto response =
            detail::send(http::Method::Delete, url, detail::authenticated_headers(api_key, nullptr),
                         std::nullopt, std::nullopt, true);
        if (response.status != 200 && response.status != 204)
            detail::handle_agent_error(response, options.project_id);
        // Must come before the parse: an empty text is not valid JSON, so a 200 without a body
        // would otherwise turn a successful delete into an error.
        if (response.status == 204 || response.body.empty())
            return Json::object();
        return detail::parse_body(response.body, options.error_context);
    });
}

Json post_json_unauthenticated(std::string_view url, const Json& body,
                               const UnauthenticatedPostOptions& options) {
    std::string payload = json::dump_compact(body);
    // Written out by hand because authenticated_headers would add the key. The false passed to
    // send below likewise skips the key transport check.
    Headers headers{{"Content-Type", "application/json"}, {"Accept", "application/json"}};
    return guarded(options.error_context, [&] {
        auto response =
            detail::send(http::Method::Post, url, headers, std::nullopt, payload, false);
        if (!accepted(response.status, options.accept_statuses)) {
            // When errors are not raised, a refused body comes back in the same form as an
            // accepted one. The return value does not carry the status, so the caller has to tell
            // the two apart by the members of the object.
            if (options.raise_on_error)
                detail::handle_agent_error(response);
            if (auto parsed = json::parse(response.body))
                return *parsed;
            return Json{{"error", "http_" + std::to_string(response.status)}};
        }
        return detail::parse_body(response.body, options.error_context);
    });
}

CondResponse conditional_get(std::string_view url, std::string_view api_key,
                             const std::optional<Params>& params,
                             const std::optional<std::string>& etag) {
    Headers headers = detail::authenticated_headers(api_key, nullptr);
    // An empty tag counts as no tag, which makes this an ordinary GET.
    if (etag && !etag->empty())
        detail::merge_headers(headers, {{"If-None-Match", *etag}});
    http::Response response;
    try {
        response =
            detail::send(http::Method::Get, url, std::move(headers), params, std::nullopt, true);
    } catch (const http::TransportError& e) {
        // A URL the client cannot use at all is the caller's fault, not a missing answer.
        if (e.kind() == http::TransportKind::InvalidUrl)
            throw;
        logger().debug("Conditional GET failed: {}", detail::mask_key(url, api_key));
        // Zero is not an HTTP status, so the caller can tell "no answer" from any answer the
        // service gave.
        return {0, std::nullopt, std::nullopt};
    }
    // The body is returned as raw text, not parsed, together with the tag to offer on the next
    // call.
    if (response.status == 200)
        return {200, std::move(response.body), response.header("etag")};
    // The copy the caller already holds is still current. Neither body nor tag is returned, so the
    // caller must keep its own.
    if (response.status == 304)
        return {304, std::nullopt, std::nullopt};
    // The two branches differ in log level alone. Either way the body is dropped, so a 404 gives
    // {404, absent, absent}.
    if (response.status >= 500)
        logger().warning("Server error on {}: {}", detail::mask_key(url, api_key), response.status);
    else
        logger().debug("Unexpected status on {}: {}", detail::mask_key(url, api_key),
                       response.status);
    return {response.status, std::nullopt, std::nullopt};
}

} // namespace korvid::api
