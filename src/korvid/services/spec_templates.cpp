/*
 * Picks, fills and compares scaffold texts: is_stub rebuilds the text a stem would be scaffolded
 * with and compares the file against that, so it needs no record of the scaffolding.
 */
#include "korvid/services/spec_templates.hpp"

#include "korvid/support/text/text.hpp"

namespace korvid::spec_templates {

std::optional<std::string_view> technical_delta_template(std::string_view stem) {
    for (const auto& [type, text] : TECHNICAL_DELTA_TEMPLATES)
        if (type == stem)
            return text;
    return std::nullopt;
}

std::string fill(std::string_view template_text, std::string_view field, std::string_view value) {
    // replace_all copies the value into the result without reading it again.
    return text::replace_all(template_text, "{" + std::string(field) + "}", value);
}

std::string reference_for_stem(std::string_view stem) {
    if (const auto technical = technical_delta_template(stem))
        return std::string(*technical);
    if (stem == "delta")
        return std::string(DELTA_SPEC_TEMPLATE);
    // For the stem `auth`, the heading ends in "auth" and the body names auth.md.
    return fill(CAPABILITY_DELTA_TEMPLATE, "domain", stem);
}

// Changing a template changes the reference too, so untouched files scaffolded from the earlier
// text stop counting as stubs.
bool is_stub(std::string_view stem, std::string_view text) {
    const std::string file = text::normalise_line_endings(text);
    const std::string reference = text::normalise_line_endings(reference_for_stem(stem));
    return text::strip(file) == text::strip(reference);
}

} // namespace korvid::spec_templates
