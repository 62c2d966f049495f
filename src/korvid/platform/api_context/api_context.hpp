#pragma once
// Where the API key and the API base URL come from, decided in one place.
//
// Precedence, first non-empty wins:
//   key: KORVID_API_KEY; the variable the repository configuration names in `api_key_env`;
//        the global configuration's `api_key`.
//   URL: KORVID_API_URL; the repository configuration's `api_url`; the global configuration's
//        `api_url`; settings::DEFAULT_API_URL.
// A repository's committed files must not be able to send the user's key, or any other
// variable's value, to a host the user did not choose. So the repository configuration's
// `api_url` and `api_key_env` count only while `.korvid/.platform/config.yaml` is not tracked
// by git, and `api_key_env` only when it names a variable beginning with "KORVID_". A base URL
// must be https, or http to a loopback address.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace korvid::api_context {

struct ApiContext {
    std::string api_key; // empty when none is configured
    std::string api_url;
    // Where each was set, as a user finds it: the variable's name or the configuration file's
    // path; empty for no key and for the default URL.
    std::string key_from;
    std::string url_from;
};

// Throws ApiContextError (api_context/error.hpp, a CommandError) when the URL that
// wins is refused by the URL policy; its message names the URL and where it was set.
[[nodiscard]] ApiContext resolve_api_context(const std::optional<std::filesystem::path>& root);

// The same precedence without the URL policy's refusal, for a report that sends nothing and
// must show what is configured even when the URL would be refused (`korvid status`).
[[nodiscard]] ApiContext
resolve_api_context_unchecked(const std::optional<std::filesystem::path>& root);

// https to any host, or http to localhost, 127.0.0.0/8 or [::1].
[[nodiscard]] bool is_permitted_api_url(std::string_view url);

namespace detail {
// Whether the repository configuration file may hold committed content (tracked, reached
// through a link, or unknown).
[[nodiscard]] bool repo_config_tracked(const std::filesystem::path& root);
} // namespace detail

} // namespace korvid::api_context
