/*
 * Reads and updates the user's YAML configuration and looks up project ids in it. Both loading and
 * saving go through config_file on the path that get_config_file builds. Settings::load copies out
 * the `projects` mapping once, so a lookup on that object doesn't see later saves. folder_key
 * gives the normal form of a folder that lookups try first.
 */
#include "korvid/platform/settings/settings.hpp"

#include "korvid/platform/config_file.hpp"
#include "korvid/support/errors.hpp"
#include "korvid/support/fs/fs.hpp"

#include <charconv>
#include <cstdlib>
#include <system_error>

namespace korvid::settings {

namespace {

std::string_view trim(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos)
        return {};
    const auto last = text.find_last_not_of(" \t\r\n");
    return text.substr(first, last - first + 1);
}

} // namespace

std::optional<std::string> env_value(const char* name) {
    const char* raw = std::getenv(name);
    if (raw == nullptr)
        return std::nullopt;
    const auto value = trim(raw);
    if (value.empty())
        return std::nullopt;
    return std::string(value);
}

namespace detail {

std::optional<std::int64_t> parse_project_id(const json::Json& value) {
    if (value.is_number_integer())
        return json::whole_number(value);
    if (!value.is_string())
        return std::nullopt;
    const auto text = trim(value.get_ref<const std::string&>());
    // The digit test comes before from_chars, which would accept a minus sign: "-5" is refused
    // here, while "007" passes and gives 7.
    if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos)
        return std::nullopt;
    std::int64_t id = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
    // Digits alone can still overflow: "9223372036854775808" is one past the largest 64-bit value
    // and gives no id.
    if (ec != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return id;
}

} // namespace detail

std::string folder_key(const std::filesystem::path& folder) {
    std::error_code ec;
    auto resolved = std::filesystem::weakly_canonical(std::filesystem::absolute(folder, ec), ec);
    if (ec)
        return folder.string();
    auto text = resolved.string();
    // The size test keeps the root folder as "/" instead of an empty key.
    while (text.size() > 1 && text.back() == '/')
        text.pop_back();
    return text;
}

std::filesystem::path get_config_dir() {
    return fs::home_dir() / ".korvid";
}

std::filesystem::path get_config_file() {
    return get_config_dir() / "config.yaml";
}

json::Json load_config() {
    return config_file::read_mapping(get_config_file()).mapping;
}

void save_config(const json::Json& mapping) {
    if (!mapping.is_object())
        throw ValueError("the global configuration must be a mapping");
    const auto file = get_config_file();
    // Merging is by top-level key only: a given `projects` replaces the stored one whole, so a
    // caller adding one entry must pass the others too. A key left out stays, so this can't delete
    // one.
    json::Json stored = config_file::read_mapping(file).mapping;
    for (const auto& [key, value] : mapping.items())
        stored[key] = value;
    fs::WriteOptions options;
    options.mode = 0600;
    options.parent_mode = 0700;
    config_file::write_mapping(file, stored, options);
}

Settings Settings::load() {
    const json::Json config = load_config();
    Settings settings;
    // Anything but a mapping leaves the default empty object in place, which get_project_id can
    // search.
    if (const auto it = config.find("projects"); it != config.end() && it->is_object())
        settings.projects = *it;
    return settings;
}

std::optional<std::int64_t> Settings::get_project_id(const std::filesystem::path& repo_root) const {
    // The resolved form is tried first, then the path as given. The first key present decides: if
    // its value is no valid id, the result is absent and the second isn't tried.
    for (const auto& key : {folder_key(repo_root), repo_root.string()}) {
        if (const auto it = projects.find(key); it != projects.end())
            return detail::parse_project_id(*it);
    }
    return std::nullopt;
}

} // namespace korvid::settings
