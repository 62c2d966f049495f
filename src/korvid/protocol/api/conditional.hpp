#pragma once
// Conditional fetches of a project's declarative artifacts and its domain specs, by entity
// tag. An unchanged resource costs one request answered 304; no failure is ever raised for a
// status or a transport problem, so a caller simply keeps its cached copy. A caller's mistake
// is still raised before anything is sent: a project id or artifact name that is not a safe
// path segment, a header holding a control character, or a key bound for plain http to a
// host that is not loopback (ValueError).

#include "korvid/protocol/api/frame.hpp"

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvid::api {

// Artifact name ("korvidstate", ...) to its stored or new entity tag.
using ArtifactTags = std::map<std::string, std::string>;

// The four artifacts, in the order they are fetched by default.
inline constexpr std::string_view DECLARATIVE_ARTIFACTS[] = {"korvidstate", "korvidmap",
                                                             "korvidrules", "korviddiagram"};

struct DeclarativeStateResult {
    // Name to YAML text or null; always holds the four default names (null unless answered 200).
    Json content{};
    // Names answered 200 with a non-empty entity tag.
    ArtifactTags new_etags{};
    // Each fetched name to its status (0: no answer).
    std::map<std::string, long> statuses{};
};

struct DeclarativeStateOptions {
    std::optional<ArtifactTags> etags{};
    std::optional<std::vector<std::string>> artifact_names{}; // absent: the four, in order
};

// Fetches the requested artifacts one after another as YAML (query "format" = "yaml").
[[nodiscard]] DeclarativeStateResult
fetch_declarative_state_detailed(const Id& project_id, std::string_view api_key,
                                 std::string_view api_url,
                                 const DeclarativeStateOptions& options = {});

// The content and the new tags of fetch_declarative_state_detailed, without the statuses.
[[nodiscard]] std::pair<Json, ArtifactTags>
fetch_declarative_state(const Id& project_id, std::string_view api_key, std::string_view api_url,
                        const DeclarativeStateOptions& options = {});

// All domain specs with their content in one conditional request. Returns (parsed body, new
// tag) on a 200 whose body is JSON, and (absent, absent) on anything else, 304 included.
[[nodiscard]] std::pair<std::optional<Json>, std::optional<std::string>>
fetch_all_specs(std::string_view api_key, std::string_view api_url, const Id& project_id,
                const std::optional<std::string>& etag = std::nullopt);

} // namespace korvid::api
