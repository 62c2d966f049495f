#pragma once
// Cockpit models of the architecture state: change impact and one state category.

#include "korvid/cmdsupport/cockpit/model.hpp"

namespace korvid::cockpit {

namespace detail {
// The validator of ImpactData's affected elements: each value of a mapping becomes the sorted
// list of its elements (any array, the characters of a string, the keys of an object), so the
// printed lists are deterministic. Anything but a mapping passes unchanged to the type check.
[[nodiscard]] Json coerce_sets(const Json& raw);
} // namespace detail

inline constexpr Field IMPACT_DATA_FIELDS[] = {
    {"affected_elements",
     "affected_elements",
     mapping_of(LIST_OF_STRING),
     Fallback::Required,
     {},
     &detail::coerce_sets},
    field("applicable_rules", mapping_of(MAPPING)),
    field("unmapped_files", LIST_OF_STRING),
    field("has_map", BOOLEAN),
};
// The touchpoints of the working tree's changes on the project's architecture.
inline constexpr ModelSpec ImpactData{"ImpactData", IMPACT_DATA_FIELDS};

inline constexpr Field STATE_CATEGORY_DATA_FIELDS[] = {
    field("available", BOOLEAN),
    field("category", STRING),
    field("data", optional(MAPPING_OR_LIST), Fallback::Null),
    field("reason", optional(STRING), Fallback::Null),
};
inline constexpr ModelSpec StateCategoryData{"StateCategoryData", STATE_CATEGORY_DATA_FIELDS};

} // namespace korvid::cockpit
