/*
 * Builds the URLs, query parameters and bodies for attestations, change histories and findings,
 * and hands them to post_json or get_json, whose JSON answer is returned as it comes. Each
 * function first forms its URL, which checks the id, so a bad id throws before any request is
 * made. The project and system histories start from the same parameters of change_history_params()
 * and then add their own. No state is kept between calls.
 */
#include "korvid/protocol/api/history.hpp"

#include "korvid/protocol/api/errors.hpp"
#include "korvid/protocol/api/requests.hpp"
#include "korvid/protocol/api/scoped.hpp"

namespace korvid::api {

namespace {

// Turns {"a", "b"} into "a,b" and an empty list into "". Callers test for an empty list first, so
// that no parameter with an empty value is sent.
std::string joined(const std::vector<std::string>& items) {
    std::string out;
    for (const auto& item : items)
        out += (out.empty() ? "" : ",") + item;
    return out;
}

// The id is checked and encoded, but api_url and tail are joined as they stand: tail has to bring
// its own leading "/", and api_url should not end in one. Id 42 with "/changes" gives
// "/api/agent/projects/42/changes" after api_url.
std::string project_url(std::string_view api_url, const Id& project_id, std::string_view tail) {
    return std::string(api_url) + "/api/agent/projects/" +
           detail::path_segment(project_id, "project_id") + std::string(tail);
}

} // namespace

namespace detail {

Params change_history_params(const ChangeHistoryFilters& filters) {
    // The limit is sent even at its default, so the result is never empty; default filters give
    // just limit=50.
    Params params{{"limit", std::to_string(filters.limit)}};
    add_param(params, "since", filters.since);
    if (!filters.primitive_type.empty())
        params.emplace_back("type", joined(filters.primitive_type));
    add_param(params, "element", filters.element);
    if (!filters.source.empty())
        params.emplace_back("source", joined(filters.source));
    add_param(params, "commit", filters.commit);
    return params;
}

} // namespace detail

Json upload_attestations(std::string_view api_key, std::string_view api_url, const Id& project_id,
                         const Json& attestations, const std::optional<Headers>& extra_headers) {
    std::string url = project_url(api_url, project_id, "/attestations");
    // The list is wrapped in an object under "attestations"; callers pass the bare value.
    return post_json(url, api_key, Json{{"attestations", attestations}},
                     {.project_id = project_id,
                      .error_context = " uploading attestations",
                      .accept_statuses = {200},
                      .extra_headers = extra_headers});
}

Json fetch_attestation_stats(std::string_view api_key, std::string_view api_url,
                             const Id& project_id, long long days) {
    std::string url = project_url(api_url, project_id, "/attestations/stats");
    return get_json(url, api_key,
                    {.params = Params{{"days", std::to_string(days)}},
                     .project_id = project_id,
                     .error_context = " fetching attestation stats",
                     .unheld = json::Unheld::KeepText});
}

Json get_changes(const Id& project_id, std::string_view api_key, std::string_view api_url,
                 const ChangesQuery& query) {
    std::string url = project_url(api_url, project_id, "/changes");
    // The shared filters come first, then the switches. Each switch is sent only when it departs
    // from its default, so a default query sends limit=50 alone. Clearing include_changes and
    // setting category to {"a", "b"} adds include_changes=false and category=a,b.
    Params params = detail::change_history_params(query.history);
    if (query.include_findings)
        params.emplace_back("include_findings", "true");
    if (query.include_attestations)
        params.emplace_back("include_attestations", "true");
    if (!query.include_changes)
        params.emplace_back("include_changes", "false");
    // Several categories are allowed here and travel as one parameter, while get_findings() takes
    // a single category.
    if (!query.category.empty())
        params.emplace_back("category", joined(query.category));
    detail::add_param(params, "severity", query.severity);
    return get_json(url, api_key,
                    {.params = std::move(params),
                     .project_id = project_id,
                     .error_context = " fetching change history",
                     .unheld = json::Unheld::KeepText});
}

Json get_system_changes(const Id& system_id, std::string_view api_key, std::string_view api_url,
                        const SystemChangesQuery& query) {
    // The system id passes the same segment check as a project id; "auto" is ordinary text to it
    // and goes into the path unchanged.
    std::string url = std::string(api_url) + "/api/agent/systems/" +
                      detail::path_segment(system_id, "system_id") + "/changes";
    Params params = detail::change_history_params(query.history);
    if (query.include_surface)
        params.emplace_back("include_surface", "true");
    // The test is for presence, not for truthy(), so an id of 0 is sent as "0". The id is used
    // twice: here as a filter for the service, and below as the request's project_id option.
    if (query.project_id)
        params.emplace_back("project_id", query.project_id->text());
    return get_json(url, api_key,
                    {.params = std::move(params),
                     .project_id = query.project_id,
                     .error_context = " fetching system change history",
                     .status_handler = detail::raise_on_409_ambiguity,
                     .unheld = json::Unheld::KeepText});
}

Json get_findings(const Id& project_id, std::string_view api_key, std::string_view api_url,
                  const FindingsQuery& query) {
    std::string url = project_url(api_url, project_id, "/findings");
    // Limit and offset go out even at their defaults, 50 and 0. To read on after a full first
    // answer of 50, a caller raises offset to 50 and leaves limit alone.
    Params params{{"limit", std::to_string(query.limit)}, {"offset", std::to_string(query.offset)}};
    detail::add_param(params, "severity", query.severity);
    detail::add_param(params, "category", query.category);
    detail::add_param(params, "feature_slug", query.feature_slug);
    detail::add_param(params, "source", query.source);
    detail::add_param(params, "since", query.since);
    // params is moved into the request options, so every filter has to be added before this call.
    return get_json(url, api_key,
                    {.params = std::move(params),
                     .project_id = project_id,
                     .error_context = " fetching findings",
                     .unheld = json::Unheld::KeepText});
}

} // namespace korvid::api
