/*
 * Turns each context read into a URL, a query list and an error phrase, and leaves the sending,
 * status check and parsing to get_json. Most reads go through project_get, which uses the project
 * id both in the path and as the 404 hint. Rules and skills are handed to the scoped readers with
 * the scope fixed to "project", while guidance and system detail call get_json directly because
 * they have no project id. Optional text filters that are absent or empty leave no trace in the
 * query.
 */
#include "korvid/protocol/api/queries.hpp"

#include "korvid/protocol/api/requests.hpp"

namespace korvid::api {

namespace {

// The id is made into a path segment here, but tail is appended as it stands. A tail must
// therefore start with "/" and have its variable parts already passed through path_segment. A
// segment of 42 with "/state" gives a URL ending in "/api/agent/projects/42/state".
std::string project_url(std::string_view api_url, const Id& project_id, std::string_view tail) {
    return std::string(api_url) + "/api/agent/projects/" +
           detail::path_segment(project_id, "project_id") + std::string(tail);
}

// An empty params list is turned into no query at all, so callers without filters can pass {}. The
// error context needs its leading space, as it is glued directly onto "Network error" or "Invalid
// JSON response".
Json project_get(const Id& project_id, std::string_view api_key, std::string_view api_url,
                 std::string_view tail, Params params, std::string error_context) {
    std::string url = project_url(api_url, project_id, tail);
    return get_json(url, api_key,
                    {.params = detail::query_or_none(std::move(params)),
                     .project_id = project_id,
                     .error_context = std::move(error_context)});
}

} // namespace

Json fetch_project_state(const Id& project_id, std::string_view api_key, std::string_view api_url,
                         const ProjectStateOptions& options) {
    Params params;
    detail::add_param(params, "path", options.path);
    detail::add_param(params, "include", options.include);
    detail::add_param(params, "lifecycle_state", options.lifecycle_state);
    // False leaves the parameter out instead of sending "false".
    if (options.metadata_only)
        params.emplace_back("metadata_only", "true");
    return project_get(project_id, api_key, api_url, "/state", std::move(params),
                       " fetching project state");
}

Json fetch_architecture_spec(const Id& project_id, std::string_view api_key,
                             std::string_view api_url) {
    // The type also shapes the error phrase, which becomes " fetching architecture_spec doc".
    return fetch_source_of_truth_doc(project_id, api_key, api_url, "architecture_spec");
}

Json fetch_source_of_truth_doc(const Id& project_id, std::string_view api_key,
                               std::string_view api_url, std::string_view doc_type) {
    // doc_type travels as a query value, not as part of the path, so it does not go through
    // path_segment. The format is fixed for each document type.
    Params params{{"type", std::string(doc_type)}, {"format", "compact_markdown"}};
    return project_get(project_id, api_key, api_url, "/context", std::move(params),
                       " fetching " + std::string(doc_type) + " doc");
}

Json fetch_element_details(const Id& project_id, std::string_view api_key, std::string_view api_url,
                           std::string_view element_id) {
    // Converted before the join because project_url does not touch the tail it is given.
    std::string element = detail::path_segment(element_id, "element_id");
    return project_get(project_id, api_key, api_url, "/architecture/elements/" + element, {},
                       " fetching element details");
}

Json fetch_data_flows(const Id& project_id, std::string_view api_key, std::string_view api_url,
                      const std::optional<std::string>& trace_id) {
    Params params;
    // With no trace id, or an empty one, params stays empty and the request covers the flows
    // without a trace filter.
    detail::add_param(params, "traceId", trace_id);
    return project_get(project_id, api_key, api_url, "/data-flows", std::move(params),
                       " fetching data flows");
}

Json fetch_capabilities(const Id& project_id, std::string_view api_key, std::string_view api_url,
                        const CapabilityFilters& filters) {
    // The filters are independent: with just status set to "active", the query is the single pair
    // status=active.
    Params params;
    detail::add_param(params, "category", filters.category);
    detail::add_param(params, "feature", filters.feature);
    detail::add_param(params, "status", filters.status);
    detail::add_param(params, "search", filters.search);
    return project_get(project_id, api_key, api_url, "/capabilities", std::move(params),
                       " fetching capabilities");
}

Json fetch_rules(const Id& project_id, std::string_view api_key, std::string_view api_url,
                 const RuleFilters& filters) {
    // project_id becomes a present optional here, so the missing-ID check in scope_path cannot
    // fail for this call.
    return fetch_scoped_rules("project", project_id, api_key, api_url, filters);
}

Json fetch_tech_stack(const Id& project_id, std::string_view api_key, std::string_view api_url) {
    return project_get(project_id, api_key, api_url, "/tech-stack", {}, " fetching tech stack");
}

Json fetch_skills(const Id& project_id, std::string_view api_key, std::string_view api_url,
                  const SkillFilters& filters) {
    return fetch_scoped_skills("project", project_id, api_key, api_url, filters);
}

Json fetch_guidance(std::string_view api_key, std::string_view api_url, std::string_view intent,
                    const GuidanceOptions& options) {
    // The intent is placed directly, not through add_param, so it is sent even when empty.
    Params params{{"intent", std::string(intent)}};
    detail::add_param(params, "category", options.category);
    if (!options.keywords.empty()) {
        std::string joined;
        // The comma depends on the text joined so far, not on the position: {"a", "b"} gives
        // "a,b", and {"", "a"} gives "a" with no leading comma.
        for (const auto& keyword : options.keywords)
            joined += (joined.empty() ? "" : ",") + keyword;
        params.emplace_back("keywords", joined);
    }
    detail::add_param(params, "format", options.fmt);
    // query_or_none is not needed, since the intent guarantees at least one parameter. No project
    // id is passed, so a 404 has no project to name.
    return get_json(std::string(api_url) + "/api/agent/guidance", api_key,
                    {.params = std::move(params), .error_context = " fetching guidance"});
}

Json fetch_guardrails(const Id& project_id, std::string_view api_key, std::string_view api_url) {
    return project_get(project_id, api_key, api_url, "/govern/rules/resolved", {},
                       " fetching guardrails");
}

Json fetch_custom_docs(const Id& project_id, std::string_view api_key, std::string_view api_url) {
    Json answer =
        project_get(project_id, api_key, api_url, "/custom-docs", {}, " fetching custom docs");
    // Copies one list out of the answer. An answer that is not an object, a missing key and a
    // value of another type all end in an empty array. For example, {"system": [1], "project":
    // null, "extra": 5} becomes {"system": [1], "project": []}.
    auto array_member = [&](const char* key) {
        if (answer.is_object())
            if (auto it = answer.find(key); it != answer.end() && it->is_array())
                return *it;
        return Json::array();
    };
    Json result = Json::object();
    result["system"] = array_member("system");
    result["project"] = array_member("project");
    return result;
}

Json fetch_system_detail(const Id& system_id, std::string_view api_key, std::string_view api_url,
                         std::string_view detail_type) {
    // Both variable parts of this path are made into segments, while the error phrase uses the
    // detail type as the caller wrote it.
    std::string type = detail::path_segment(detail_type, "detail_type");
    std::string url = std::string(api_url) + "/api/agent/systems/" +
                      detail::path_segment(system_id, "system_id") + "/" + type;
    // The project_id option stays unset because the id here belongs to a system, and a 404 would
    // otherwise be worded for a project.
    return get_json(url, api_key,
                    {.error_context = " fetching system " + std::string(detail_type)});
}

} // namespace korvid::api
