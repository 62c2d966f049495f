#include "korvid/protocol/api/errors.hpp"

#include "korvid/support/text/text.hpp"

namespace korvid::api {

namespace {

std::optional<Json> parse_object(const std::string& body) noexcept {
    try {
        auto parsed = json::parse(body);
        if (parsed && parsed->is_object())
            return parsed;
    } catch (...) {
        // json::parse answers instead of throwing; only a copy that ran out of memory lands
        // here, and the body is then read as text.
    }
    return std::nullopt;
}

std::string with_reason(const std::string& head, const std::string& reason) {
    return reason.empty() ? head : head + ": " + reason;
}

} // namespace

std::string code_for_response(long status, const Json* body) {
    if (body && body->is_object()) {
        const Json* value = nullptr;
        if (auto it = body->find("code"); it != body->end() && !json::is_falsy(*it))
            value = &*it;
        else if (auto err = body->find("error"); err != body->end())
            value = &*err;
        if (value && value->is_string() && !value->get_ref<const std::string&>().empty())
            return value->get<std::string>();
    }
    if (auto fallback = detail::status_fallback_code(status))
        return std::string(*fallback);
    return status >= 500 ? "server_error" : "unexpected";
}

namespace detail {

std::optional<std::string_view> status_fallback_code(long status) noexcept {
    switch (status) {
    case 400:
        return "bad_request";
    case 401:
        return CODE_KEY_REJECTED;
    case 403:
        return "access_denied";
    case 404:
        return "not_found";
    case 409:
        return "conflict";
    case 429:
        return "rate_limited";
    default:
        return std::nullopt;
    }
}

std::string extract_error_body(const http::Response& response) noexcept {
    try {
        if (auto body = parse_object(response.body)) {
            for (const char* key : {"message", "error"}) {
                auto it = body->find(key);
                if (it != body->end() && it->is_string() &&
                    !it->get_ref<const std::string&>().empty())
                    return it->get<std::string>();
            }
        }
        // As text: a stray byte becomes U+FFFD, so the message stays printable and storable.
        return std::string(text::prefix(text::decode_utf8_replace(response.body), 500));
    } catch (...) {
        // Only running out of memory lands here: the error then goes without the server's
        // text, and the caller's own message stands.
        return {};
    }
}

namespace {

std::string refusal_message(const http::Response& response, const std::optional<Id>& project_id) {
    const long status = response.status;
    switch (status) {
    case 401:
        return "API key was rejected (HTTP 401). Run `korvid auth login` to re-authenticate, or "
               "check your API key in Settings > Crewgate.";
    case 403:
        return "Access denied (HTTP 403). If you're using a project-scoped key, the project may "
               "not be in its allowlist. If you're using a user-scoped key, your account doesn't "
               "have access to this resource. Run `korvid auth login` to re-authenticate as a "
               "different user, or contact a project owner.";
    case 404:
        return (project_id && project_id->truthy() ? "Project " + project_id->text()
                                                   : std::string("Resource")) +
               " not found or not accessible with current API key (HTTP 404). If you expected "
               "access, verify your key has permission for this project or run `korvid auth "
               "login` to re-authenticate.";
    case 409: {
        std::string reason = extract_error_body(response);
        return reason.empty() ? "Request conflicts with existing state (HTTP 409)." : reason;
    }
    case 429:
        return "API rate limit exceeded (HTTP 429). Try again shortly.";
    case 400:
        return with_reason("Bad request (HTTP 400)", extract_error_body(response));
    default:
        break;
    }
    const std::string head =
        status >= 500 && status <= 599 ? "Server error (HTTP " : "Unexpected response (HTTP ";
    return with_reason(head + std::to_string(status) + ")", extract_error_body(response));
}

} // namespace

void handle_agent_error(const http::Response& response, const std::optional<Id>& project_id) {
    // The status and the code are worked out once, whichever message is chosen.
    std::optional<Json> body = parse_object(response.body);
    std::string code = code_for_response(response.status, body ? &*body : nullptr);
    throw CrewgateError(refusal_message(response, project_id), response.status, std::move(code));
}

void raise_on_409_ambiguity(const http::Response& response) {
    if (response.status != 409)
        return;
    std::optional<Json> body = parse_object(response.body);
    if (!body)
        return;
    auto message = body->find("message");
    auto candidates = body->find("candidate_systems");
    throw SystemAmbiguityError(
        message != body->end() && message->is_string() ? message->get<std::string>()
                                                       : std::string(AMBIGUITY_FALLBACK_MSG),
        candidates != body->end() && candidates->is_array() ? *candidates : Json::array());
}

} // namespace detail
} // namespace korvid::api
