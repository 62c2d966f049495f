#pragma once
// The vocabulary and checks of an attestation record: change-spec slugs, the field check of
// the attestation command, and the reader's view of the pending file's text.

#include "korvid/support/json/json.hpp"
#include "korvid/support/regex.hpp"

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace korvid::attest_fields {

// A change slug: lower-case letters, digits, "-" and "_", starting with a letter or digit,
// at most 100 characters. Anchored at the end, so a match anchored only at the start still
// judges the whole name; no slug can hold a path separator or be "." or "..".
inline constexpr std::string_view CHANGE_SPEC_SLUG_RE = R"(^[a-z0-9][a-z0-9_-]{0,99}\z)";

// CHANGE_SPEC_SLUG_RE compiled once, on first use.
[[nodiscard]] const regex::Regex& change_spec_slug_re();

// Whether the whole text is a change slug.
[[nodiscard]] bool is_change_spec_slug(std::string_view text);

// The architecture primitives an attestation's `changes` may name, in their fixed order.
inline constexpr std::array<std::string_view, 7> V2_PRIMITIVES{
    "architecture",      "data_model", "surface_area", "data_flows",
    "external_services", "tech_stack", "rules",
};

// What kind of change a commit is.
inline constexpr std::array<std::string_view, 6> VALID_TASK_TYPES{
    "feature", "bug-fix", "refactor", "docs", "test", "chore",
};

// Where the request for a change came from.
inline constexpr std::array<std::string_view, 4> VALID_PROVENANCE_TYPES{
    "spec",
    "ticket",
    "bug-fix",
    "ad-hoc",
};

// The change kinds of an architecture element.
inline constexpr std::array<std::string_view, 3> VALID_ELEMENT_CHANGES{
    "added",
    "modified",
    "removed",
};

// The change-spec slugs the record's provenance names (`provenance.korvid_change_specs`, a
// list or one text), in order, each once; entries that are not valid slugs are left out.
[[nodiscard]] std::vector<std::string> extract_change_spec_slugs(const json::Json& record);

struct FieldCheck {
    std::vector<std::string> errors;   // the record must not be written
    std::vector<std::string> warnings; // worth telling, not blocking
};

// The attestation command's check of a complete pending record.
[[nodiscard]] FieldCheck validate_attestation_fields(const json::Json& record);

// The text without its leading and trailing YAML document delimiter lines ("---", and a
// closing "..."), so that a YAML reader sees one document.
[[nodiscard]] std::string strip_yaml_delimiters(std::string_view text);

} // namespace korvid::attest_fields
