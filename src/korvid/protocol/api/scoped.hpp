#pragma once
// Rules and skills in the three hosted ownership scopes (project, team, system), and the scope
// path builder every scoped endpoint shares.

#include "korvid/protocol/api/frame.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace korvid::api {

struct RuleFilters {
    std::optional<std::string> rule_type{}; // sent as "type"
    std::optional<std::string> status{};
};

struct SkillFilters {
    std::optional<std::string> category{};
    std::optional<std::string> persona{};
};

// GET "/api/agent" + scope path + "/rules"; the parsed body.
[[nodiscard]] Json fetch_scoped_rules(std::string_view scope, const std::optional<Id>& scope_id,
                                      std::string_view api_key, std::string_view api_url,
                                      const RuleFilters& filters = {});
// POST of the rule record; accepted with 200 or 201.
[[nodiscard]] Json write_scoped_rule(std::string_view scope, const std::optional<Id>& scope_id,
                                     std::string_view api_key, std::string_view api_url,
                                     const Json& rule_data);
[[nodiscard]] Json fetch_scoped_skills(std::string_view scope, const std::optional<Id>& scope_id,
                                       std::string_view api_key, std::string_view api_url,
                                       const SkillFilters& filters = {});
[[nodiscard]] Json write_scoped_skill(std::string_view scope, const std::optional<Id>& scope_id,
                                      std::string_view api_key, std::string_view api_url,
                                      const Json& skill_data);
// The project-scope shorthands of the two writers.
[[nodiscard]] Json create_rule(const Id& project_id, std::string_view api_key,
                               std::string_view api_url, const Json& rule_data);
[[nodiscard]] Json create_skill(const Id& project_id, std::string_view api_key,
                                std::string_view api_url, const Json& skill_data);

namespace detail {

// "/" + scope + "s/" + id + "/" + primitive, or "/" + primitive for a team without an id.
// ValueError for another scope, a missing id or an id that is not all ASCII digits.
[[nodiscard]] std::string scope_path(std::string_view scope, const std::optional<Id>& scope_id,
                                     std::string_view primitive);

// The scope id when the scope is "project" (it names the project in a 404), else absent.
[[nodiscard]] std::optional<Id> project_hint(std::string_view scope,
                                             const std::optional<Id>& scope_id);

// Appends (name, value) when value is present and non-empty.
void add_param(Params& params, std::string_view name, const std::optional<std::string>& value);

// The params, or absent when there are none (no query string at all).
[[nodiscard]] std::optional<Params> query_or_none(Params params);

} // namespace detail
} // namespace korvid::api
