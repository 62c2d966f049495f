#pragma once
// Projects as a whole: which project a repository belongs to (created when missing), explicit
// creation (optionally cloned from the catalogue), and the public catalogue.

#include "korvid/protocol/api/frame.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace korvid::api {

struct CreateProjectOptions {
    std::string description{};
    std::optional<long long> clone_from_project_id{}; // sent when present, 0 included
    std::optional<std::string> clone_customization_hint{};
    std::optional<std::string> repository_remote{};
};

// POST {"repositoryRemote", "teamId"?} to the resolve endpoint. The service canonicalises the
// remote and decides the project. Returns the project result (with "projectId" and "title",
// unwrapped from "data" when so wrapped); a result without them raises
// UnexpectedResponseError.
[[nodiscard]] Json resolve_project(std::string_view api_key, std::string_view api_url,
                                   std::string_view repository_remote,
                                   std::optional<long long> team_id = std::nullopt);

// POST {"title", "description", "connectionType": "cli", ...} to the projects endpoint.
[[nodiscard]] Json create_project(std::string_view api_key, std::string_view api_url,
                                  std::string_view title, const CreateProjectOptions& options = {});

// The "projects" member of the public catalogue (an empty list when missing).
[[nodiscard]] Json fetch_public_catalog(std::string_view api_key, std::string_view api_url);

} // namespace korvid::api
