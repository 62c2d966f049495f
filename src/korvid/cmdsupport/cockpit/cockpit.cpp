#include "korvid/cmdsupport/cockpit/cockpit.hpp"

#include "korvid/support/text/text.hpp"

#include <cmath>
#include <iostream>

namespace korvid::cockpit {

namespace {

// Free-form mappings and extra fields arrive unchecked; refuse what the writer cannot put
// into a valid JSON line before a single byte is written.
void require_json_form(const Json& value) {
    if (value.is_number_float() && !std::isfinite(value.get<double>()))
        throw ValueError("cockpit document holds a number with no JSON form");
    if (value.is_string() && !text::is_valid_utf8(value.get_ref<const std::string&>()))
        throw ValueError("cockpit document holds text that is not UTF-8");
    if (value.is_object()) {
        for (const auto& [key, item] : value.items()) {
            if (!text::is_valid_utf8(key))
                throw ValueError("cockpit document holds a key that is not UTF-8");
            require_json_form(item);
        }
    } else if (value.is_array()) {
        for (const Json& item : value)
            require_json_form(item);
    }
}

} // namespace

namespace detail {

std::string document_line(const Model& data) {
    Json envelope = Json::object();
    envelope["v"] = CONTRACT_VERSION;
    envelope["data"] = data.dump();
    require_json_form(envelope);
    json::DumpOptions options;
    options.separators = json::Separators::Compact;
    options.ensure_ascii = true;
    return json::dumps(envelope, options);
}

} // namespace detail

void emit(const Model& data) {
    const std::string line = detail::document_line(data);
    std::cout << line << '\n' << std::flush;
}

} // namespace korvid::cockpit
