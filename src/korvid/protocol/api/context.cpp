#include "korvid/protocol/api/context.hpp"

#include "korvid/protocol/api/errors.hpp"
#include "korvid/protocol/api/log.hpp"
#include "korvid/protocol/api/requests.hpp"
#include "korvid/support/fail_soft.hpp"
#include "korvid/support/json/member.hpp"

#include <charconv>
#include <exception>
#include <stdexcept>

namespace korvid::api {

namespace {

long long integer_id(const Id& id) {
    const std::string& text = id.text();
    long long value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || text.empty())
        throw ValueError("invalid literal for int() with base 10: " + id.repr());
    return value;
}

std::string context_url(const Id& project_id, std::string_view api_url) {
    return std::string(api_url) + "/api/agent/projects/" + detail::path_id(project_id, "project") +
           "/context/full";
}

http::Response get_context(const Id& project_id, std::string_view api_key,
                           std::string_view api_url) {
    return detail::send(http::Method::Get, context_url(project_id, api_url),
                        make_api_headers(api_key), std::nullopt, std::nullopt, true);
}

} // namespace

namespace detail {

Json transform_context_response(const Json& data, const Id& project_id) {
    const long long id = integer_id(project_id);
    if (!data.is_object())
        throw TypeError("context answer is not an object");
    Json record = Json::object();
    record["project_id"] = id;
    record["schema_version"] = json::member_or(data, "schema_version", "1.0.0");
    record["context_hash"] = json::member_or(data, "context_hash", nullptr);
    record["architecture"] = json::member_or(data, "architecture", Json::array());
    record["capabilities"] = json::member_or(data, "capabilities", Json::array());
    record["rules"] = json::member_or(data, "rules", Json::array());
    record["systems"] = json::member_or(data, "systems", Json::array());
    record["fetched_at"] = json::member_or(data, "fetched_at", nullptr);
    return record;
}

std::optional<Json> transform_systems_response(const Json& systems) {
    if (json::is_falsy(systems))
        return std::nullopt;
    if (!systems.is_array())
        throw TypeError("systems is not a list");
    Json records = Json::array();
    for (const Json& entry : systems) {
        if (!entry.is_object())
            throw TypeError("system entry is not an object");
        auto id = entry.find("id");
        if (id == entry.end() || json::is_falsy(*id))
            continue;
        auto context = entry.find("context");
        Json record = Json::object();
        record["id"] = *id;
        record["name"] = json::member_or(entry, "name", "");
        record["context"] =
            context != entry.end() && !json::is_falsy(*context) ? *context : Json("");
        record["member_projects"] = json::member_or(entry, "memberProjects", Json::array());
        record["mappings"] = json::member_or(entry, "mappings", Json::array());
        records.push_back(std::move(record));
    }
    if (records.empty())
        return std::nullopt;
    return Json{{"systems", std::move(records)}};
}

} // namespace detail

Json fetch_context(const Id& project_id, std::string_view api_key, std::string_view api_url) {
    http::Response response;
    try {
        response = get_context(project_id, api_key, api_url);
    } catch (const http::TransportError& e) {
        std::throw_with_nested(
            ContextFetchError(std::string("Network error fetching context: ") + e.what()));
    }
    if (response.status == 404)
        throw ContextFetchError(
            "Project " + project_id.text() +
            " not found or not accessible with current API key (HTTP 404). If you expected "
            "access, run `korvid auth login` to re-authenticate and get a user-scoped key that "
            "inherits your full account access.");
    if (response.status != 200)
        throw ContextFetchError("API returned status " + std::to_string(response.status));
    Json parsed;
    try {
        parsed = json::parse_or_throw(response.body);
    } catch (const JsonDecodeError& e) {
        std::throw_with_nested(
            InvalidResponseError(std::string("Invalid JSON response: ") + e.what()));
    }
    return detail::transform_context_response(parsed, project_id);
}

std::optional<Json> fetch_system_context(const Id& project_id, std::string_view api_key,
                                         std::string_view api_url,
                                         const std::optional<Json>& systems) {
    // A null list is no list: the caller holds none, so the endpoint is asked.
    if (systems && !systems->is_null())
        return detail::transform_systems_response(*systems);
    Json parsed;
    try {
        http::Response response = get_context(project_id, api_key, api_url);
        if (response.status != 200)
            return std::nullopt;
        parsed = json::parse_or_throw(response.body);
    } catch (const http::TransportError&) {
        logger().warning("Failed to fetch system context for project {}", project_id.text());
        fail_soft::fell_back(logger(), "fetch_system_context fell back");
        return std::nullopt;
    } catch (const JsonDecodeError&) {
        logger().warning("Failed to fetch system context for project {}", project_id.text());
        fail_soft::fell_back(logger(), "fetch_system_context fell back");
        return std::nullopt;
    }
    if (!parsed.is_object())
        throw TypeError("context answer is not an object");
    return detail::transform_systems_response(json::member_or(parsed, "systems", Json::array()));
}

} // namespace korvid::api
