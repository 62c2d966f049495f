#pragma once
// A project's domain specs and change specs on the state endpoints, and the upload of one
// change spec's deltas.

#include "korvid/protocol/api/frame.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace korvid::api {

// The domain spec names, as sent.
[[nodiscard]] Json fetch_specs_list(std::string_view api_key, std::string_view api_url,
                                    const Id& project_id);
// The full spec of one domain, as sent.
[[nodiscard]] Json fetch_spec_content(std::string_view api_key, std::string_view api_url,
                                      const Id& project_id, std::string_view domain);
// The "change_specs" list (an empty list when missing); "status" filters when non-empty.
[[nodiscard]] Json fetch_change_specs(std::string_view api_key, std::string_view api_url,
                                      const Id& project_id,
                                      const std::optional<std::string>& status = std::nullopt);
// POST {"feature_slug": slug, ...payload} (a payload "feature_slug" replaces the value in
// place); only 200 is accepted. `payload` must be an object (TypeError otherwise).
[[nodiscard]] Json
upload_change_spec_deltas(std::string_view api_key, std::string_view api_url, const Id& project_id,
                          std::string_view feature_slug, const Json& payload,
                          const std::optional<Headers>& extra_headers = std::nullopt);

} // namespace korvid::api
