#pragma once
// Reads of a project's context on the hosted service: state, specs, elements, flows,
// capabilities, rules, tech stack, skills, guidance, guardrails, custom docs and system detail.
// Each is one GET through get_json (only 200 accepted); responses pass through unchanged
// except the custom documents.

#include "korvid/protocol/api/frame.hpp"
#include "korvid/protocol/api/scoped.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvid::api {

struct ProjectStateOptions {
    std::optional<std::string> path{};
    std::optional<std::string> include{};
    std::optional<std::string> lifecycle_state{};
    bool metadata_only = false; // sent as "true" only when set
};

struct CapabilityFilters {
    std::optional<std::string> category{};
    std::optional<std::string> feature{};
    std::optional<std::string> status{};
    std::optional<std::string> search{};
};

struct GuidanceOptions {
    std::optional<std::string> category{};
    std::vector<std::string> keywords{}; // joined with ","
    std::optional<std::string> fmt{};    // sent as "format"
};

[[nodiscard]] Json fetch_project_state(const Id& project_id, std::string_view api_key,
                                       std::string_view api_url,
                                       const ProjectStateOptions& options = {});
[[nodiscard]] Json fetch_architecture_spec(const Id& project_id, std::string_view api_key,
                                           std::string_view api_url);
[[nodiscard]] Json fetch_source_of_truth_doc(const Id& project_id, std::string_view api_key,
                                             std::string_view api_url, std::string_view doc_type);
[[nodiscard]] Json fetch_element_details(const Id& project_id, std::string_view api_key,
                                         std::string_view api_url, std::string_view element_id);
[[nodiscard]] Json fetch_data_flows(const Id& project_id, std::string_view api_key,
                                    std::string_view api_url,
                                    const std::optional<std::string>& trace_id = std::nullopt);
[[nodiscard]] Json fetch_capabilities(const Id& project_id, std::string_view api_key,
                                      std::string_view api_url,
                                      const CapabilityFilters& filters = {});
// The project-scope read of fetch_scoped_rules.
[[nodiscard]] Json fetch_rules(const Id& project_id, std::string_view api_key,
                               std::string_view api_url, const RuleFilters& filters = {});
[[nodiscard]] Json fetch_tech_stack(const Id& project_id, std::string_view api_key,
                                    std::string_view api_url);
// The project-scope read of fetch_scoped_skills.
[[nodiscard]] Json fetch_skills(const Id& project_id, std::string_view api_key,
                                std::string_view api_url, const SkillFilters& filters = {});
[[nodiscard]] Json fetch_guidance(std::string_view api_key, std::string_view api_url,
                                  std::string_view intent, const GuidanceOptions& options = {});
[[nodiscard]] Json fetch_guardrails(const Id& project_id, std::string_view api_key,
                                    std::string_view api_url);
// {"system": [...], "project": [...]}; a member that is not an array becomes empty.
[[nodiscard]] Json fetch_custom_docs(const Id& project_id, std::string_view api_key,
                                     std::string_view api_url);
[[nodiscard]] Json fetch_system_detail(const Id& system_id, std::string_view api_key,
                                       std::string_view api_url, std::string_view detail_type);

} // namespace korvid::api
