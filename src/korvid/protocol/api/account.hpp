#pragma once
// What an API key can see: its verification, the listings of projects, teams and systems, and
// one project's metadata. None of these raises for an HTTP status or a network failure.

#include "korvid/protocol/api/frame.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace korvid::api {

struct KeyVerification {
    bool success = false;
    std::string detail; // empty on success, else the one-line reason to print
};

// Lists the projects once and turns every outcome into a verdict and a reason.
[[nodiscard]] KeyVerification verify_api_key(std::string_view api_key, std::string_view api_url);

// The body's "projects" / "teams" / "systems" member (an empty list when missing); absent for
// a status other than 200, a transport failure or a body that is not JSON. A 200 body that is
// JSON but not an object raises TypeError.
[[nodiscard]] std::optional<Json> list_projects(std::string_view api_key, std::string_view api_url);
[[nodiscard]] std::optional<Json> list_teams(std::string_view api_key, std::string_view api_url);
[[nodiscard]] std::optional<Json> list_systems(std::string_view api_key, std::string_view api_url);

// The project's metadata bundle as sent, or absent on any failure of the request.
[[nodiscard]] std::optional<Json>
get_project_metadata(std::string_view api_key, std::string_view api_url, const Id& project_id);

} // namespace korvid::api
