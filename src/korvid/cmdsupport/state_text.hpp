#pragma once
// How the state commands show parts of the architecture state: one evidence entry of the
// code-evidence map, a mapping as indented lines, and one category of the state document.
// Everything returned is console mark-up in which the document's own text is escaped, so a
// value that looks like a tag prints as it stands.

#include "korvid/support/json/json.hpp"

#include <optional>
#include <string>
#include <vector>

namespace korvid::state_text {

// One evidence entry on one line: a mapping's file with its methods and role, or a plain
// path.
[[nodiscard]] std::string format_file_entry(const json::Json& entry);

// Appends the lines of a mapping, `indent` spaces in: "key: value" for a scalar, the key and
// then its items (bullets) or members, one level deeper, for a list or a mapping.
void render_dict(std::vector<std::string>& lines, const json::Json& mapping, int indent = 2);

// One category of the state document, given as a mapping of "metadata" and the category
// (or of "metadata" alone): a line of the document's version, serial and commit, then the
// category. Compact: one line per entry (its slug, type and description). Full: each entry
// with all its fields and, when a code-evidence map is given, the files the map names for it.
[[nodiscard]] std::string format_declarative_state(const json::Json& state,
                                                   const std::optional<json::Json>& map_data,
                                                   bool compact);

} // namespace korvid::state_text
