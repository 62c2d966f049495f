/*
 * Declares the field tables and specs that build() applies to a listing of specs and to single
 * documents. The listing nests summary records, while the two document models stand alone and
 * carry their text in a nullable field.
 */
#pragma once
// Cockpit models of the project's cached domain specs and canonical docs.

#include "korvid/cmdsupport/cockpit/model.hpp"

namespace korvid::cockpit {

inline constexpr Field SPEC_SUMMARY_FIELDS[] = {
    field("domain", STRING),
    field("updated_at", optional(STRING), Fallback::Null),
};
inline constexpr ModelSpec SpecSummary{"SpecSummary", SPEC_SUMMARY_FIELDS};

inline constexpr Type SPEC_SUMMARY_RECORD = record(SpecSummary);
inline constexpr Field SPEC_LIST_DATA_FIELDS[] = {
    field("available", BOOLEAN),
    field("specs", list_of(SPEC_SUMMARY_RECORD), Fallback::EmptyList),
    field("reason", optional(STRING), Fallback::Null),
};
inline constexpr ModelSpec SpecListData{"SpecListData", SPEC_LIST_DATA_FIELDS};

// {"available": false, "domain": "x"} is a complete input: content, updated_at and reason are
// written as null. No validator ties the flag to the content, so whoever fills the record must
// keep them consistent.
inline constexpr Field SPEC_SHOW_DATA_FIELDS[] = {
    field("available", BOOLEAN),
    field("domain", STRING),
    field("content", optional(STRING), Fallback::Null),
    field("updated_at", optional(STRING), Fallback::Null),
    field("reason", optional(STRING), Fallback::Null),
};
inline constexpr ModelSpec SpecShowData{"SpecShowData", SPEC_SHOW_DATA_FIELDS};

inline constexpr Field CANONICAL_DOC_DATA_FIELDS[] = {
    field("available", BOOLEAN),
    field("name", STRING),
    field("content", optional(STRING), Fallback::Null),
    field("updated_at", optional(STRING), Fallback::Null),
    field("reason", optional(STRING), Fallback::Null),
};
inline constexpr ModelSpec CanonicalDocData{"CanonicalDocData", CANONICAL_DOC_DATA_FIELDS};

} // namespace korvid::cockpit
