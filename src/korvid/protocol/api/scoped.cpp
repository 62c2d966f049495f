/*
 * Builds the scope paths and query pieces that the project reads also use, and on top of them
 * reads and writes rules and skills. The public functions pick the filters and nouns, then
 * fetch_scoped or write_scoped adds the URL, the 404 hint and the error phrase and ends in one
 * get_json or post_json call. The scope is checked while the URL is built, so a bad scope or
 * missing id throws before any request is made.
 */
#include "korvid/protocol/api/scoped.hpp"

#include "korvid/protocol/api/requests.hpp"

namespace korvid::api {

namespace detail {

std::string scope_path(std::string_view scope, const std::optional<Id>& scope_id,
                       std::string_view primitive) {
    // Has to come first, or a team without an id would fall into the missing-ID error below. It
    // gives "/rules" for "rules", whereas "system" with id 12 and "skills" gives
    // "/systems/12/skills".
    if (scope == "team" && !scope_id)
        return "/" + std::string(primitive);
    // The match is exact, so "Project" is refused. Since the scope is copied into the path as it
    // stands, this list limits what can appear there. It is tested before the id, so an unknown
    // scope is the error reported when both are wrong.
    if (scope != "project" && scope != "team" && scope != "system")
        throw ValueError("Invalid hosted context scope: " + std::string(scope));
    if (!scope_id)
        throw ValueError(std::string(scope) + " scope requires an ID");
    // The plural is formed by adding "s", which suits these three names; a new scope with another
    // plural would need its own case.
    return "/" + std::string(scope) + "s/" + path_id(*scope_id, scope) + "/" +
           std::string(primitive);
}

std::optional<Id> project_hint(std::string_view scope, const std::optional<Id>& scope_id) {
    // Team 5 and project 5 are different things, so passing on a team or system id would make a
    // 404 name the wrong project.
    return scope == "project" ? scope_id : std::nullopt;
}

// An empty value is treated as no filter, so a parameter with a blank value cannot be sent through
// here.
void add_param(Params& params, std::string_view name, const std::optional<std::string>& value) {
    if (value && !value->empty())
        params.emplace_back(std::string(name), *value);
}

// An absent result makes send leave request.query untouched.
std::optional<Params> query_or_none(Params params) {
    if (params.empty())
        return std::nullopt;
    return params;
}

} // namespace detail

namespace {

// The base URL is joined as given, so it should come without a trailing "/".
std::string scoped_url(std::string_view api_url, std::string_view scope,
                       const std::optional<Id>& scope_id, std::string_view primitive) {
    return std::string(api_url) + "/api/agent" + detail::scope_path(scope, scope_id, primitive);
}

// The plural primitive goes into the URL and the singular noun into the error phrase: "team" with
// "rules" and "rule" gives " writing team rule". The record is posted as received, with none of
// its members checked here.
Json write_scoped(std::string_view scope, const std::optional<Id>& scope_id,
                  std::string_view api_key, std::string_view api_url, const Json& data,
                  std::string_view primitive, std::string_view noun) {
    std::string url = scoped_url(api_url, scope, scope_id, primitive);
    return post_json(url, api_key, data,
                     {.project_id = detail::project_hint(scope, scope_id),
                      .error_context = " writing " + std::string(scope) + " " + std::string(noun)});
}

// The primitive serves both the path and the error phrase, as in " fetching team rules".
Json fetch_scoped(std::string_view scope, const std::optional<Id>& scope_id,
                  std::string_view api_key, std::string_view api_url, Params params,
                  std::string_view primitive) {
    std::string url = scoped_url(api_url, scope, scope_id, primitive);
    return get_json(
        url, api_key,
        {.params = detail::query_or_none(std::move(params)),
         .project_id = detail::project_hint(scope, scope_id),
         .error_context = " fetching " + std::string(scope) + " " + std::string(primitive)});
}

} // namespace

Json fetch_scoped_rules(std::string_view scope, const std::optional<Id>& scope_id,
                        std::string_view api_key, std::string_view api_url,
                        const RuleFilters& filters) {
    // With both filters unset the list stays empty, and fetch_scoped then sends no query.
    Params params;
    detail::add_param(params, "type", filters.rule_type);
    detail::add_param(params, "status", filters.status);
    return fetch_scoped(scope, scope_id, api_key, api_url, std::move(params), "rules");
}

Json write_scoped_rule(std::string_view scope, const std::optional<Id>& scope_id,
                       std::string_view api_key, std::string_view api_url, const Json& rule_data) {
    // The path word and the noun must stay a matching pair, or errors would describe a different
    // kind of record from the one posted.
    return write_scoped(scope, scope_id, api_key, api_url, rule_data, "rules", "rule");
}

Json fetch_scoped_skills(std::string_view scope, const std::optional<Id>& scope_id,
                         std::string_view api_key, std::string_view api_url,
                         const SkillFilters& filters) {
    Params params;
    // Category and persona are independent, so either can narrow the list alone.
    detail::add_param(params, "category", filters.category);
    detail::add_param(params, "persona", filters.persona);
    return fetch_scoped(scope, scope_id, api_key, api_url, std::move(params), "skills");
}

Json write_scoped_skill(std::string_view scope, const std::optional<Id>& scope_id,
                        std::string_view api_key, std::string_view api_url,
                        const Json& skill_data) {
    return write_scoped(scope, scope_id, api_key, api_url, skill_data, "skills", "skill");
}

Json create_rule(const Id& project_id, std::string_view api_key, std::string_view api_url,
                 const Json& rule_data) {
    // The id is always present on this route, so the missing-ID error cannot occur, and a 404 can
    // name the project.
    return write_scoped_rule("project", project_id, api_key, api_url, rule_data);
}

Json create_skill(const Id& project_id, std::string_view api_key, std::string_view api_url,
                  const Json& skill_data) {
    // Fixing the scope to "project" also makes project_hint pass the id on for the 404 wording.
    return write_scoped_skill("project", project_id, api_key, api_url, skill_data);
}

} // namespace korvid::api
