#pragma once
// YAML read with YAML 1.1 safe-load scalar typing into JSON values, and written block style.

#include "korvid/support/json.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace korvid::yaml {

using json::Json;

// Parses one YAML document into an ordered JSON value. Plain scalars follow YAML 1.1's
// safe-load rules: yes/no/on/off/true/false (any case form) are booleans, ~/null/empty are
// null, decimal/octal/hex/sexagesimal integers, floats (.inf, .nan), everything else
// (timestamps included) a string. Quoted scalars are strings. An empty document is null.
// Throws korvid::YamlError on malformed text.
[[nodiscard]] Json load(std::string_view text);

// load() that returns null instead of throwing.
[[nodiscard]] Json load_or_null(std::string_view text) noexcept;

struct DumpOptions {
    bool sort_keys = false; // insertion order by default
    int indent = 2;
};

// Block style; lists at the same indentation as their key; strings quoted only where a
// plain scalar would read back as something else; UTF-8 kept as is; ends with a newline.
[[nodiscard]] std::string dump(const Json& value, const DumpOptions& options = {});

// The two parts of a document that opens with a front-matter header: the header text (from
// just after the opening "---" to the closing line) and the rest after the closing line.
// The header closes only at a line that is exactly "---" (a CR before its line feed
// allowed), so "---" inside a value never cuts it short. Absent when the document does not
// begin with "---" or the header never closes.
struct FrontMatterSplit {
    std::string_view header;
    std::string_view rest;
};
[[nodiscard]] std::optional<FrontMatterSplit> split_frontmatter(std::string_view document);

} // namespace korvid::yaml
