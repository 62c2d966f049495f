#pragma once
// The user's global configuration `~/.korvid/config.yaml`: API key, API base URL, credential
// scope, mapped projects, registered workspaces and the usage-statistics switch. It may hold
// the API key in plain text, so the file is written 0600 and the directories it creates 0700.

#include "korvid/support/json/json.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace korvid::settings {

// The hosted service's base URL when nothing else names one.
inline constexpr std::string_view DEFAULT_API_URL = "https://api.korvid.dev";

// `~/.korvid/`, from $HOME (else the password database); it need not exist. Asked anew on
// every call so that tests and callers see a changed HOME.
[[nodiscard]] std::filesystem::path get_config_dir();

// `~/.korvid/config.yaml`.
[[nodiscard]] std::filesystem::path get_config_file();

// The stored mapping exactly as written (no environment overrides); empty when the file is
// missing or unreadable. Never throws for the file's content.
[[nodiscard]] json::Json load_config();

// Writes the given keys into the stored mapping, keeping every key it is not given, through a
// private atomic write. Throws korvid::ValueError when `mapping` is not a mapping and
// std::filesystem::filesystem_error when the file cannot be written.
void save_config(const json::Json& mapping);

// A folder as the configuration keys it (`projects`, `workspaces`): absolute, links followed,
// "." and ".." removed, no trailing "/"; the folder need not exist.
[[nodiscard]] std::string folder_key(const std::filesystem::path& folder);

// The stored project mapping, read once. The key and the base URL in force come from
// platform/api_context alone.
struct Settings {
    json::Json projects = json::Json::object(); // repository root text -> project id

    [[nodiscard]] static Settings load();

    // The project id mapped to a repository root, matched on the root's resolved absolute
    // form; absent when none is mapped or the stored value is not a whole number.
    [[nodiscard]] std::optional<std::int64_t>
    get_project_id(const std::filesystem::path& repo_root) const;
};

// The usage-statistics switch: KORVID_TELEMETRY when it holds 1, true, yes or on (any case)
// or 0, false, no or off, else the global configuration's boolean `telemetry`; off by
// default. It only reports the user's choice: nothing is collected or sent.
[[nodiscard]] bool telemetry_enabled();

// A non-empty value of an environment variable, surrounding white space removed.
[[nodiscard]] std::optional<std::string> env_value(const char* name);

namespace detail {
// A project id from its stored form: an integer, or text of ASCII decimal digits.
[[nodiscard]] std::optional<std::int64_t> parse_project_id(const json::Json& value);
} // namespace detail

} // namespace korvid::settings
