#pragma once
// A project's attestations (upload and spend statistics), its change history and that of a
// system, and its check findings.

#include "korvid/protocol/api/frame.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvid::api {

// The filters the project and system change histories share.
struct ChangeHistoryFilters {
    std::optional<std::string> since{};
    std::vector<std::string> primitive_type{}; // sent as "type", joined with ","
    std::optional<std::string> element{};
    std::vector<std::string> source{}; // joined with ","
    std::optional<std::string> commit{};
    long long limit = 50;
};

struct ChangesQuery {
    ChangeHistoryFilters history{};
    bool include_findings = false;
    bool include_attestations = false;
    bool include_changes = true;         // "false" is sent only when cleared
    std::vector<std::string> category{}; // joined with ","
    std::optional<std::string> severity{};
};

struct SystemChangesQuery {
    ChangeHistoryFilters history{};
    bool include_surface = false;
    std::optional<Id> project_id{}; // sent when present, 0 included; names the project in a 404
};

struct FindingsQuery {
    std::optional<std::string> severity{};
    std::optional<std::string> category{};
    std::optional<std::string> feature_slug{};
    std::optional<std::string> source{};
    std::optional<std::string> since{};
    long long limit = 50;
    long long offset = 0;
};

// POST {"attestations": [...]}; only 200 is accepted (a 201 is a failure).
[[nodiscard]] Json upload_attestations(std::string_view api_key, std::string_view api_url,
                                       const Id& project_id, const Json& attestations,
                                       const std::optional<Headers>& extra_headers = std::nullopt);
[[nodiscard]] Json fetch_attestation_stats(std::string_view api_key, std::string_view api_url,
                                           const Id& project_id, long long days = 30);
[[nodiscard]] Json get_changes(const Id& project_id, std::string_view api_key,
                               std::string_view api_url, const ChangesQuery& query = {});
// The system id may be "auto" (the service finds the system from query.project_id). A 409
// whose body is an object raises SystemAmbiguityError.
[[nodiscard]] Json get_system_changes(const Id& system_id, std::string_view api_key,
                                      std::string_view api_url,
                                      const SystemChangesQuery& query = {});
[[nodiscard]] Json get_findings(const Id& project_id, std::string_view api_key,
                                std::string_view api_url, const FindingsQuery& query = {});

namespace detail {

// "limit", then "since", "type", "element", "source", "commit" when non-empty, in that order.
[[nodiscard]] Params change_history_params(const ChangeHistoryFilters& filters);

} // namespace detail
} // namespace korvid::api
