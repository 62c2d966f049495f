/*
 * Reads and writes hosted memories, for one project or for an explicit scope, through the shared
 * JSON request helpers. Reads accept two answer shapes, an object or a bare array, and bring both
 * into one form, so callers need not tell them apart. Both project reads with a fixed shape go
 * through fetch_memories_raw(), while the scoped read builds its own, longer query. Scoped calls
 * check the scope name before they build a path, so an unknown scope throws ValueError and sends
 * nothing.
 */
#include "korvid/protocol/api/memories.hpp"

#include "korvid/protocol/api/requests.hpp"
#include "korvid/protocol/api/scoped.hpp"
#include "korvid/support/json/member.hpp"

namespace korvid::api {

namespace {

bool hosted_scope(std::string_view scope) {
    return scope == "project" || scope == "team" || scope == "system";
}

// Called first in the scoped functions, because the scope name later goes into scope_path() and
// the error context. "personal" ends here with a ValueError.
void require_hosted_scope(std::string_view scope) {
    if (!hosted_scope(scope))
        throw ValueError("Invalid hosted memory scope: " + std::string(scope));
}

// Has no trailing "/", so upload_memories() can append "/bulk". An id that is no valid path
// segment throws here.
std::string project_memories_url(std::string_view api_url, const Id& project_id) {
    return std::string(api_url) + "/api/agent/projects/" +
           detail::path_segment(project_id, "project_id") + "/memories";
}

} // namespace

Json fetch_memories_raw(const Id& project_id, std::string_view api_key, std::string_view api_url,
                        const MemoryFilters& filters) {
    // Only filters that hold a value become parameters; default filters leave the list empty, and
    // query_or_none() deals with that case.
    Params params;
    detail::add_param(params, "category", filters.category);
    detail::add_param(params, "source_agent", filters.source_agent);
    detail::add_param(params, "tag", filters.tag);
    std::string url = project_memories_url(api_url, project_id);
    return get_json(url, api_key,
                    {.params = detail::query_or_none(std::move(params)),
                     .project_id = project_id,
                     .error_context = " fetching memories"});
}

namespace detail {

// The fallback wherever an answer brings no facets, so a caller can read all three lists without
// testing for them. The key here is "sourceAgents", while the query parameter for the same thing
// is "source_agent".
Json empty_facets() {
    return Json{
        {"categories", Json::array()}, {"sourceAgents", Json::array()}, {"tags", Json::array()}};
}

} // namespace detail

Json fetch_memories(const Id& project_id, std::string_view api_key, std::string_view api_url,
                    const MemoryFilters& filters) {
    Json answer = fetch_memories_raw(project_id, api_key, api_url, filters);
    // An object without "memories" counts as an empty list. {"memories": [a, b]} and the bare [a,
    // b] both come back as [a, b], and any other answer, such as null, as []. Facets are dropped
    // on this path.
    if (answer.is_object())
        return json::member_or(answer, "memories", Json::array());
    if (answer.is_array())
        return answer;
    return Json::array();
}

Json fetch_memories_with_facets(const Id& project_id, std::string_view api_key,
                                std::string_view api_url, const MemoryFilters& filters) {
    Json answer = fetch_memories_raw(project_id, api_key, api_url, filters);
    Json result = Json::object();
    if (answer.is_object()) {
        result["memories"] = json::member_or(answer, "memories", Json::array());
        // The two members fall back separately: an object with memories but no facets keeps its
        // memories and gets the empty facets.
        result["facets"] = json::member_or(answer, "facets", detail::empty_facets());
    } else {
        // A bare array has no room for facets, so [a, b] becomes the "memories" member beside
        // three empty lists. An answer that is neither object nor array gives empty memories
        // instead of an error.
        result["memories"] = answer.is_array() ? answer : Json::array();
        result["facets"] = detail::empty_facets();
    }
    return result;
}

Json upload_memory(const Id& project_id, std::string_view api_key, std::string_view api_url,
                   const Json& memory) {
    std::string url = project_memories_url(api_url, project_id);
    // The memory itself is the request body, without the wrapper object that the bulk call uses.
    return post_json(url, api_key, memory,
                     {.project_id = project_id, .error_context = " saving project memory"});
}

Json upload_memories(const Id& project_id, std::string_view api_key, std::string_view api_url,
                     const Json& memories) {
    std::string url = project_memories_url(api_url, project_id) + "/bulk";
    return post_json(url, api_key, Json{{"memories", memories}},
                     {.project_id = project_id, .error_context = " uploading memories"});
}

Json upload_scoped_memory(std::string_view scope, const std::optional<Id>& scope_id,
                          std::string_view api_key, std::string_view api_url, const Json& memory) {
    // A project write takes the same route as a direct upload_memory() call, including its error
    // text. The id must be tested first, since it is dereferenced below.
    if (scope == "project") {
        if (!scope_id)
            throw ValueError("project scope requires an ID");
        return upload_memory(*scope_id, api_key, api_url, memory);
    }
    // "project" has already returned, so only these two names are left to accept.
    if (scope != "team" && scope != "system")
        throw ValueError("Invalid hosted memory scope: " + std::string(scope));
    // Whether a missing scope_id is acceptable for a team or system is left to scope_path().
    std::string url =
        std::string(api_url) + "/api/agent" + detail::scope_path(scope, scope_id, "memories");
    return post_json(url, api_key, memory,
                     {.error_context = " writing " + std::string(scope) + " memory"});
}

Json set_scoped_memory_archived(std::string_view scope, const std::optional<Id>& scope_id,
                                std::string_view memory_key, bool archived,
                                std::string_view api_key, std::string_view api_url) {
    require_hosted_scope(scope);
    // The key becomes the last path segment, or the one before "/restore", so it is checked and
    // encoded like an id: "a/b" throws, as does an empty key.
    std::string key = detail::path_segment(memory_key, "key");
    std::string url = std::string(api_url) + "/api/agent" +
                      detail::scope_path(scope, scope_id, "memories") + "/" + key;
    std::optional<Id> hint = detail::project_hint(scope, scope_id);
    // Both directions address the same memory URL and differ in verb and suffix. For the key "k1",
    // archiving sends DELETE to ".../k1" and restoring sends POST to ".../k1/restore" with an
    // empty object as body.
    if (archived)
        return delete_json(
            url, api_key,
            {.project_id = hint, .error_context = " archiving " + std::string(scope) + " memory"});
    return post_json(
        url + "/restore", api_key, Json::object(),
        {.project_id = hint, .error_context = " restoring " + std::string(scope) + " memory"});
}

Json fetch_scoped_memories_with_facets(std::string_view scope, const std::optional<Id>& scope_id,
                                       std::string_view api_key, std::string_view api_url,
                                       const ScopedMemoryFilters& filters) {
    require_hosted_scope(scope);
    Params params;
    detail::add_param(params, "category", filters.category);
    detail::add_param(params, "source_agent", filters.source_agent);
    detail::add_param(params, "tag", filters.tag);
    detail::add_param(params, "key", filters.key);
    detail::add_param(params, "search", filters.search);
    // Three states matter here: unset sends nothing and so does not filter, while false is sent as
    // "false". Testing the value instead of its presence would lose the difference.
    if (filters.resolved)
        params.emplace_back("resolved", *filters.resolved ? "true" : "false");
    detail::add_param(params, "status", filters.status);
    std::string url =
        std::string(api_url) + "/api/agent" + detail::scope_path(scope, scope_id, "memories");
    Json answer = get_json(url, api_key,
                           {.params = detail::query_or_none(std::move(params)),
                            .project_id = detail::project_hint(scope, scope_id),
                            .error_context = " fetching " + std::string(scope) + " memories"});
    Json result = Json::object();
    if (answer.is_object()) {
        result["memories"] = json::member_or(answer, "memories", Json::array());
        result["facets"] = json::member_or(answer, "facets", detail::empty_facets());
        // The scope named by the service wins, and the requested name fills in only when the
        // answer has none. For answers that are not objects the requested name is used, so "scope"
        // is set in every result.
        result["scope"] = json::member_or(answer, "scope", std::string(scope));
    } else {
        result["memories"] = answer.is_array() ? answer : Json::array();
        result["facets"] = detail::empty_facets();
        result["scope"] = std::string(scope);
    }
    return result;
}

} // namespace korvid::api
