/*
 * Builds the URL, query and body of four spec requests and hands them to get_json or post_json.
 * The three reads share the project prefix made by state_url, while the delta upload goes to a
 * separate agent path. Project ids and domains pass through detail::path_segment before joining a
 * URL. No state is kept between calls.
 */
#include "korvid/protocol/api/specs.hpp"

#include "korvid/protocol/api/errors.hpp"
#include "korvid/protocol/api/requests.hpp"
#include "korvid/protocol/api/scoped.hpp"
#include "korvid/support/json/member.hpp"

namespace korvid::api {

namespace {

// Both ends are joined verbatim: an api_url ending in a slash gives a double slash, and tail must
// bring its own leading one.
std::string state_url(std::string_view api_url, const Id& project_id, std::string_view tail) {
    return std::string(api_url) + "/api/state/" + detail::path_segment(project_id, "project_id") +
           std::string(tail);
}

} // namespace

Json fetch_specs_list(std::string_view api_key, std::string_view api_url, const Id& project_id) {
    return get_json(state_url(api_url, project_id, "/specs"), api_key,
                    {.project_id = project_id, .error_context = " fetching specs list"});
}

Json fetch_spec_content(std::string_view api_key, std::string_view api_url, const Id& project_id,
                        std::string_view domain) {
    std::string base = state_url(api_url, project_id, "/specs/");
    // The domain is added here, not inside tail, because state_url appends tail without passing it
    // through path_segment.
    std::string url = base + detail::path_segment(domain, "domain");
    return get_json(url, api_key,
                    {.project_id = project_id,
                     .error_context = " fetching spec for domain '" + std::string(domain) + "'"});
}

Json fetch_change_specs(std::string_view api_key, std::string_view api_url, const Id& project_id,
                        const std::optional<std::string>& status) {
    Params params;
    detail::add_param(params, "status", status);
    Json answer = get_json(state_url(api_url, project_id, "/specs/changes"), api_key,
                           {.params = detail::query_or_none(std::move(params)),
                            .project_id = project_id,
                            .error_context = " fetching change specs"});
    // A bare array is not taken as the list: an answer of [1, 2] yields an empty list, without an
    // error.
    if (answer.is_object())
        return json::member_or(answer, "change_specs", Json::array());
    return Json::array();
}

Json upload_change_spec_deltas(std::string_view api_key, std::string_view api_url,
                               const Id& project_id, std::string_view feature_slug,
                               const Json& payload, const std::optional<Headers>& extra_headers) {
    // Without this check an array's items would be merged below under their indexes, "0", "1" and
    // so on.
    if (!payload.is_object())
        throw TypeError("payload must be a mapping");
    std::string url = std::string(api_url) + "/api/agent/projects/" +
                      detail::path_segment(project_id, "project_id") + "/specs/deltas";
    Json body = Json::object();
    body["feature_slug"] = std::string(feature_slug);
    // Must run after the slug is set, so the payload wins: slug "a" with {"feature_slug": "b",
    // "n": 1} sends "b" and 1.
    for (const auto& [name, value] : payload.items())
        body[name] = value;
    return post_json(url, api_key, body,
                     {.project_id = project_id,
                      .error_context = " uploading spec deltas",
                      .accept_statuses = {200},
                      .extra_headers = extra_headers});
}

} // namespace korvid::api
