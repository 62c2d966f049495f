#include "korvid/utils/elem_key.hpp"

#include "korvid/support/text/text.hpp"

#include <algorithm>

namespace korvid::elem_key {

namespace detail {

std::optional<std::string> string_field(const json::Json& payload, std::string_view key) {
    if (!payload.is_object())
        return std::nullopt;
    const auto found = payload.find(key);
    if (found == payload.end() || !found->is_string())
        return std::nullopt;
    const auto& value = found->get_ref<const std::string&>();
    if (text::strip(value).empty())
        return std::nullopt;
    return value;
}

std::string slugify(std::optional<std::string_view> text) {
    const std::string lowered = text::lower(text.value_or(std::string_view{}));
    // One pass over the lower-cased text: a-z and 0-9 are kept; full stops, slashes, white
    // space and hyphens form gaps that become one hyphen between kept characters (none at
    // either end); everything else is dropped without separating its neighbours.
    std::string slug;
    bool in_gap = false;
    std::size_t pos = 0;
    while (pos < lowered.size()) {
        const char32_t cp = text::next_code_point(lowered, pos);
        if ((cp >= U'a' && cp <= U'z') || (cp >= U'0' && cp <= U'9')) {
            if (in_gap && !slug.empty())
                slug += '-';
            in_gap = false;
            slug += static_cast<char>(cp);
        } else if (cp == U'-' || cp == U'.' || cp == U'/' || text::is_space(cp)) {
            in_gap = true;
        }
    }
    // The cut comes last and is not stripped again, so a cut slug may end with a hyphen.
    if (slug.size() > SLUG_MAX_LENGTH)
        slug.resize(SLUG_MAX_LENGTH);
    return slug.empty() ? std::string("unnamed") : slug;
}

namespace {

std::string trimmed(std::string_view value) {
    return std::string(text::strip(value));
}

// An explicit id wins when usable (trimmed only); else the slug of the name.
std::string id_or_name_slug(const json::Json& payload, std::string_view id_key) {
    if (auto id = string_field(payload, id_key))
        return trimmed(*id);
    return slugify(string_field(payload, "name"));
}

} // namespace

std::string normalize_element(const json::Json& payload) {
    return id_or_name_slug(payload, "descriptiveId");
}

std::string normalize_connection(const json::Json& payload) {
    const auto source = string_field(payload, "sourceElementName");
    const auto target = string_field(payload, "targetElementName");
    return slugify(source) + "::" + slugify(target);
}

std::string normalize_surface_entry(const json::Json& payload) {
    if (auto identifier = string_field(payload, "identifier"))
        return slugify(*identifier);
    const auto method = string_field(payload, "method");
    const auto path = string_field(payload, "path");
    if (method && path)
        return slugify(*method + " " + *path);
    if (path)
        return slugify(*path);
    return slugify(string_field(payload, "name"));
}

std::string normalize_capability(const json::Json& payload) {
    auto id = string_field(payload, "capability_id");
    if (!id)
        id = string_field(payload, "capabilityId");
    if (id)
        return trimmed(*id);
    auto name = string_field(payload, "capability_name");
    if (!name)
        name = string_field(payload, "capabilityName");
    return slugify(name);
}

std::string normalize_tech_stack_entry(const json::Json& payload) {
    return id_or_name_slug(payload, "slug");
}

} // namespace detail

std::string normalize_elemkey(std::string_view primitive_type, const json::Json& payload) {
    if (std::find(VALID_TYPES.begin(), VALID_TYPES.end(), primitive_type) == VALID_TYPES.end())
        return "unnamed";
    if (primitive_type == "element")
        return detail::normalize_element(payload);
    if (primitive_type == "connection")
        return detail::normalize_connection(payload);
    if (primitive_type == "surface_entry")
        return detail::normalize_surface_entry(payload);
    if (primitive_type == "capability")
        return detail::normalize_capability(payload);
    if (primitive_type == "tech_stack_entry")
        return detail::normalize_tech_stack_entry(payload);
    // data_entity, data_flow, external_service: the name alone.
    return detail::slugify(detail::string_field(payload, "name"));
}

} // namespace korvid::elem_key
