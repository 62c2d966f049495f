#pragma once
// The structural difference of two versions of a project's architecture state: the metadata
// values that changed, and per record section (and for the data model's entities) the
// entries added, removed and modified, with the changed fields of each.
//
// Values compare by content: mappings whatever their key order, lists position by position,
// numbers by value across integers, floats and booleans (1, 1.0 and true are equal), a text
// never equal to a number. Keys are walked in code-point order. The result is a new ordered
// document; the inputs are not changed.

#include "korvid/support/json/json.hpp"

#include <optional>

namespace korvid::state_compare {

using json::Json;

// The diff document: "metadata", then each record section that changed (in the canonical
// order), then "data_model" with its "entities"; each key only when its part changed. An
// empty mapping when nothing compared differs. Arguments that are not mappings count as
// empty documents.
[[nodiscard]] Json compute_delta(const Json& old_state, const Json& new_state);

namespace detail {

// Whether two values are equal by content (see above).
[[nodiscard]] bool values_equal(const Json& a, const Json& b);

// Entry key -> change record ("_status" "added" with the new fields, "removed", or
// "modified" with the entry change), for the changed entries in key order.
[[nodiscard]] Json diff_record_section(const Json& old_section, const Json& new_section);

// Changed field -> field change ("before"/"after", a list change, or a nested entry
// change); "before"/"after" of the whole values when they are not both mappings. Absent
// when nothing differs.
[[nodiscard]] std::optional<Json> diff_entry(const Json& old_entry, const Json& new_entry);

// "added" and "removed" as multisets, each sorted by the elements' text form; the whole
// lists as "before"/"after" when either starts with an element that is not a scalar.
[[nodiscard]] Json diff_list(const Json& old_list, const Json& new_list);

// Changed key -> "before"/"after", a key absent on one side reading as null there.
[[nodiscard]] Json diff_scalar_dict(const Json& old_dict, const Json& new_dict);

} // namespace detail

} // namespace korvid::state_compare
