#pragma once
// The project's full context and its systems, in the shapes the local context cache stores.

#include "korvid/protocol/api/frame.hpp"

#include <optional>
#include <string_view>

namespace korvid::api {

// GET of the project's "/context/full". Returns the context record: project_id (an integer),
// schema_version, context_hash, architecture, capabilities, rules, systems (raw), fetched_at.
// Every failure has a fixed message, shown as RuntimeError: a ContextFetchError for a status (a
// 404 names the project; other statuses "API returned status N") or the network ("Network
// error fetching context: ..."), an InvalidResponseError for a body that is not JSON ("Invalid
// JSON response: ..."); no CrewgateError. Only the three basic headers are sent. The id must be an
// integer or its decimal text: anything else is refused with ValueError before any request.
[[nodiscard]] Json fetch_context(const Id& project_id, std::string_view api_key,
                                 std::string_view api_url);

// The project's systems, normalised: {"systems": [...]}, or absent when there are none or the
// fetch failed. Given `systems` (the raw list of an earlier context fetch) nothing is sent.
[[nodiscard]] std::optional<Json>
fetch_system_context(const Id& project_id, std::string_view api_key, std::string_view api_url,
                     const std::optional<Json>& systems = std::nullopt);

namespace detail {

// The context record of a parsed answer (TypeError when it is not an object; ValueError when
// the id is not an integer).
[[nodiscard]] Json transform_context_response(const Json& data, const Id& project_id);

// The system context of a raw systems list, or absent when no entry has a truthy id. An entry
// that is not an object, or a non-empty value that is not a list, raises TypeError.
[[nodiscard]] std::optional<Json> transform_systems_response(const Json& systems);

} // namespace detail
} // namespace korvid::api
