#pragma once
// The bootstrap session of a project: the one request that opens a session with the hosted
// service's analysis agent, answered with where to connect its WebSocket.

#include "korvid/protocol/api/frame.hpp"

#include <string_view>

namespace korvid::api {

// POSTs to api_url + "/api/agent/projects/<id>/bootstrap/session" (api_url used as given)
// with the `x-api-key` header alone and no body, under the interactive request timeout
// (API_TIMEOUT, 30 seconds), and returns the answer whatever its status
// (the key masked in it). Throws ValueError before sending when the key would travel over
// plain http to a host that is not loopback, and http::TransportError (the key masked in its
// text) when no answer came.
[[nodiscard]] http::Response
create_bootstrap_session(std::string_view api_url, std::string_view api_key, long long project_id);

} // namespace korvid::api
