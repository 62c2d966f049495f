// The usage-statistics switch.

#include "korvid/platform/settings/settings.hpp"

#include "korvid/support/text/text.hpp"

#include <array>
#include <string_view>

namespace korvid::settings {

namespace {

constexpr std::array<std::string_view, 4> ON_WORDS{"1", "true", "yes", "on"};
constexpr std::array<std::string_view, 4> OFF_WORDS{"0", "false", "no", "off"};

// Compares exactly, so the caller must lower the case first.
bool holds(const auto& words, std::string_view value) {
    for (std::string_view word : words) {
        if (word == value)
            return true;
    }
    return false;
}

} // namespace

// The environment wins over the file, which is read only when the variable gives no known word: "
// ON " is trimmed and lowered to "on" and returns true at once.
bool telemetry_enabled() {
    // A word the switch does not know leaves the decision to the configuration.
    if (const auto raw = env_value("KORVID_TELEMETRY")) {
        const std::string value = text::lower(*raw);
        if (holds(ON_WORDS, value))
            return true;
        if (holds(OFF_WORDS, value))
            return false;
    }
    const json::Json config = load_config();
    const auto it = config.find("telemetry");
    // The type test comes before get, and text such as "yes" in the file counts as off.
    return it != config.end() && it->is_boolean() && it->get<bool>();
}

} // namespace korvid::settings
