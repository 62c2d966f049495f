#include "korvid/protocol/api/account.hpp"

#include "korvid/protocol/api/errors.hpp"
#include "korvid/protocol/api/log.hpp"
#include "korvid/protocol/api/requests.hpp"
#include "korvid/support/errors.hpp"
#include "korvid/support/fail_soft.hpp"
#include "korvid/support/text/text.hpp"

#include <stdexcept>
#include <system_error>

namespace korvid::api {

namespace {

// The reason of a failed verification: the body's "error" (else "message") member of an
// object, whatever its value; else the first 200 characters of the body.
std::string verification_reason(const std::string& body) {
    auto parsed = json::parse(body);
    if (!parsed || !parsed->is_object())
        return std::string(text::prefix(text::decode_utf8_replace(body), 200));
    const Json* value = nullptr;
    if (auto it = parsed->find("error"); it != parsed->end())
        value = &*it;
    else if (auto msg = parsed->find("message"); msg != parsed->end())
        value = &*msg;
    if (!value || json::is_falsy(*value))
        return {};
    return value->is_string() ? value->get<std::string>() : json::dump_compact(*value, false);
}

std::optional<Json> list_member(std::string_view api_key, std::string_view api_url,
                                std::string_view path, const char* member) {
    http::Response response;
    try {
        response = detail::send(http::Method::Get, std::string(api_url) + std::string(path),
                                detail::authenticated_headers(api_key, nullptr), std::nullopt,
                                std::nullopt, true);
    } catch (const http::TransportError&) {
        fail_soft::fell_back(logger(), "list_member fell back");
        return std::nullopt;
    }
    if (response.status != 200)
        return std::nullopt;
    auto parsed = json::parse(response.body);
    if (!parsed)
        return std::nullopt;
    if (!parsed->is_object())
        throw TypeError(std::string("listing answer is not an object"));
    auto it = parsed->find(member);
    return it == parsed->end() ? Json::array() : *it;
}

} // namespace

KeyVerification verify_api_key(std::string_view api_key, std::string_view api_url) {
    const std::string base(api_url);
    http::Response response;
    try {
        response = detail::send(http::Method::Get, base + "/api/agent/projects",
                                make_api_headers(api_key), std::nullopt, std::nullopt, true);
    } catch (const http::TransportError& e) {
        switch (e.kind()) {
        case http::TransportKind::CouldNotConnect:
            return {false, "Could not connect to " + base + ". Check your network and API URL."};
        case http::TransportKind::TimedOut:
            return {false, "Request to " + base + " timed out."};
        default:
            return {false, std::string("Network error: ") + e.what()};
        }
    }
    switch (response.status) {
    case 200:
        return {true, ""};
    case 401:
        return {false, "API key was rejected by the server (HTTP 401 Unauthorized). The stored "
                       "key may be expired or revoked. Run `korvid auth login` to re-authenticate "
                       "via browser and get a user-scoped key."};
    case 403:
        return {false, "API key lacks permission to access projects (HTTP 403 Forbidden). If "
                       "you're using a project-scoped key, the project may not be in its "
                       "allowlist. Run `korvid auth login` to get a user-scoped key that inherits "
                       "your full account access."};
    default:
        break;
    }
    std::string reason = verification_reason(response.body);
    return {false, "Server returned HTTP " + std::to_string(response.status) +
                       (reason.empty() ? "" : ": " + reason) + "."};
}

std::optional<Json> list_projects(std::string_view api_key, std::string_view api_url) {
    return list_member(api_key, api_url, "/api/agent/projects", "projects");
}

std::optional<Json> list_teams(std::string_view api_key, std::string_view api_url) {
    return list_member(api_key, api_url, "/api/agent/teams", "teams");
}

std::optional<Json> list_systems(std::string_view api_key, std::string_view api_url) {
    return list_member(api_key, api_url, "/api/agent/systems", "systems");
}

std::optional<Json> get_project_metadata(std::string_view api_key, std::string_view api_url,
                                         const Id& project_id) {
    const std::string url = std::string(api_url) + "/api/agent/projects/" +
                            detail::path_segment(project_id, "project_id") + "/metadata";
    try {
        return get_json(url, api_key,
                        {.project_id = project_id, .error_context = " fetching project metadata"});
    } catch (const ValueError&) {
        throw; // a refused URL or header is the caller's mistake, not a failed request
    } catch (const Error&) {
        fail_soft::fell_back(logger(), "get_project_metadata fell back");
        return std::nullopt;
    } catch (const std::system_error&) {
        fail_soft::fell_back(logger(), "get_project_metadata fell back");
        return std::nullopt;
    }
}

} // namespace korvid::api
