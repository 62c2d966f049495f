#include "korvid/protocol/api/bootstrap.hpp"

#include "korvid/protocol/api/requests.hpp"

#include <string>

namespace korvid::api {

http::Response create_bootstrap_session(std::string_view api_url, std::string_view api_key,
                                        long long project_id) {
    const std::string url = std::string(api_url) + "/api/agent/projects/" +
                            std::to_string(project_id) + "/bootstrap/session";
    return detail::send(http::Method::Post, url, {{"x-api-key", std::string(api_key)}},
                        std::nullopt, std::nullopt, true);
}

} // namespace korvid::api
