/*
 * Builds the JSON bodies that look up or create a project, posts them, and reduces both answers to
 * a checked project object through one shared unwrapping step. A caller of either post therefore
 * gets an object holding "projectId" and "title", or an exception. The public catalogue is a plain
 * GET reduced to its list. Nothing is kept between calls: the key and base URL come in with each
 * one.
 */
#include "korvid/protocol/api/projects.hpp"

#include "korvid/protocol/api/errors.hpp"
#include "korvid/protocol/api/requests.hpp"
#include "korvid/support/json/member.hpp"

#include <stdexcept>

namespace korvid::api {

namespace {

// Accepts {"data": {"projectId": 7, "title": "A"}} and the bare inner object alike. Once "data"
// exists it alone is judged, so a null "data" beside a valid outer pair still throws. Presence is
// tested, not type. The result is a copy, because candidate points into answer.
Json project_result(const Json& answer) {
    const Json* candidate = &answer;
    if (answer.is_object())
        if (auto it = answer.find("data"); it != answer.end())
            candidate = &*it;
    if (candidate->is_object() && candidate->contains("projectId") && candidate->contains("title"))
        return *candidate;
    throw UnexpectedResponseError("Unexpected API response (missing projectId or title): " +
                                  json::dump_compact(*candidate, false));
}

} // namespace

Json resolve_project(std::string_view api_key, std::string_view api_url,
                     std::string_view repository_remote, std::optional<long long> team_id) {
    Json body = Json::object();
    body["repositoryRemote"] = std::string(repository_remote);
    if (team_id)
        body["teamId"] = *team_id;
    Json answer = post_json(std::string(api_url) + "/api/agent/projects/resolve", api_key, body,
                            {.error_context = " resolving project"});
    return project_result(answer);
}

Json create_project(std::string_view api_key, std::string_view api_url, std::string_view title,
                    const CreateProjectOptions& options) {
    Json body = Json::object();
    body["title"] = std::string(title);
    body["description"] = options.description;
    body["connectionType"] = "cli";
    // An empty remote is left out just like an absent one.
    if (options.repository_remote && !options.repository_remote->empty())
        body["repositoryRemote"] = *options.repository_remote;
    if (options.clone_from_project_id)
        body["cloneFromProjectId"] = *options.clone_from_project_id;
    if (options.clone_customization_hint && !options.clone_customization_hint->empty())
        body["cloneCustomizationHint"] = *options.clone_customization_hint;
    Json answer = post_json(std::string(api_url) + "/api/agent/projects", api_key, body,
                            {.error_context = " creating project"});
    return project_result(answer);
}

Json fetch_public_catalog(std::string_view api_key, std::string_view api_url) {
    Json answer = get_json(std::string(api_url) + "/api/projects/public/catalog", api_key,
                           {.error_context = " fetching public catalog"});
    // An answer of another JSON type, such as a bare array, yields an empty list rather than an
    // error.
    if (answer.is_object())
        return json::member_or(answer, "projects", Json::array());
    return Json::array();
}

} // namespace korvid::api
