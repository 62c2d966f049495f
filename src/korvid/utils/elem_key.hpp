#pragma once
// The stable id of an architecture primitive, derived from its type and its fields. Every
// writer of per-primitive records derives ids this way, and the hosted service joins records
// on them, so the output must be identical character for character for identical input.

#include "korvid/support/json/json.hpp"

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace korvid::elem_key {

// The primitive types that have ids; matched exactly (case-sensitive, untrimmed).
inline constexpr std::array<std::string_view, 8> VALID_TYPES{
    "element",     "connection", "surface_entry",    "capability",
    "data_entity", "data_flow",  "external_service", "tech_stack_entry",
};

// Slugs are cut to this many characters.
inline constexpr std::size_t SLUG_MAX_LENGTH = 80;

// The id of a primitive: an explicit id (trimmed), a slug of a name, or for connections two
// slugs joined by "::"; "unnamed" stands in for a missing name and for an unknown type.
// Never empty. A payload that is not an object has no usable fields.
[[nodiscard]] std::string normalize_elemkey(std::string_view primitive_type,
                                            const json::Json& payload);

namespace detail {

// The value of `key` when it is text holding at least one non-white-space character, as
// stored (untrimmed); absent for any other value.
[[nodiscard]] std::optional<std::string> string_field(const json::Json& payload,
                                                      std::string_view key);

// Lower-cased, reduced to a-z, 0-9 and single hyphens, cut to SLUG_MAX_LENGTH; "unnamed"
// when nothing is left.
[[nodiscard]] std::string slugify(std::optional<std::string_view> text);

[[nodiscard]] std::string normalize_element(const json::Json& payload);
[[nodiscard]] std::string normalize_connection(const json::Json& payload);
[[nodiscard]] std::string normalize_surface_entry(const json::Json& payload);
[[nodiscard]] std::string normalize_capability(const json::Json& payload);
[[nodiscard]] std::string normalize_tech_stack_entry(const json::Json& payload);

} // namespace detail

} // namespace korvid::elem_key
