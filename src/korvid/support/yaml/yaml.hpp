#pragma once
// YAML read with YAML 1.1 safe-load scalar typing into JSON values, and written block style.

#include "korvid/support/json/json.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvid::yaml {

using json::Json;

// Nesting deeper than this is refused, an alias's copy counted where it stands (the values
// would be too deep to walk safely).
inline constexpr std::size_t MAX_DEPTH = 1000;
// What anchors and aliases may add to a document, all copies together: a few aliases can
// otherwise stand for an exponential amount of data. Beyond either, the text is refused.
inline constexpr std::size_t MAX_ALIAS_NODES = 250'000;
inline constexpr std::size_t MAX_ALIAS_BYTES = std::size_t{16} * 1024 * 1024;

// An unquoted scalar that YAML reads as a point in time rather than as text.
enum class TimestampKind { date, datetime };

// "date" or "datetime".
[[nodiscard]] std::string_view kind_word(TimestampKind kind) noexcept;

// The kind of an unquoted scalar with this text: a date (2001-12-14) or a date-time
// (2001-12-14T21:59:43.10-05:00, 2001-12-14 21:59:43); absent for any other text.
[[nodiscard]] std::optional<TimestampKind> timestamp_kind(std::string_view plain_text) noexcept;

struct LoadOptions {
    // Called for every unquoted date or date-time (and every scalar tagged !!timestamp)
    // with its text; what it returns takes the scalar's place. Unset, the text itself
    // stays. It may throw YamlError to refuse the value. Mapping keys stay text.
    std::function<Json(std::string_view text, TimestampKind kind)> timestamp;
    // Called for every scalar tagged !!binary with its (still encoded) text; what it returns
    // takes the scalar's place. Unset, the text itself stays.
    std::function<Json(std::string_view text)> binary;
    // Values that start this many levels down (the document's own value is level 0) are
    // read and checked but not built: a collection comes back empty, of its kind, and a
    // scalar as null. A caller that needs only a document's outline skips most of the work
    // past libyaml's own scanning. Anchored values and the values of merge keys are always
    // built whole, so aliases and merges give what load() gives, and so do errors.
    std::size_t compose_depth = SIZE_MAX;
};

// Parses one YAML document into an ordered JSON value. Plain scalars follow YAML 1.1's
// safe-load rules: yes/no/on/off/true/false (any case form) are booleans, ~/null/empty are
// null, decimal/octal/hex/sexagesimal integers, floats (.inf, .nan), everything else
// (timestamps included, unless options say otherwise) a string. Quoted scalars are strings.
// An empty document is null. Throws korvid::YamlError on malformed text, on a stream of
// more than one document, and on aliases that expand past the limits above.
[[nodiscard]] Json load(std::string_view text, const LoadOptions& options = {});

// Every document of a stream, in order (none for an empty stream); an error in any
// document fails the whole text.
[[nodiscard]] std::vector<Json> load_all(std::string_view text, const LoadOptions& options = {});

// load() that returns null instead of throwing.
[[nodiscard]] Json load_or_null(std::string_view text) noexcept;

// A date or date-time kept apart from text: what a LoadOptions::timestamp callback returns
// to tell the two apart (a binary value of its own subtype holding the scalar's text).
inline constexpr std::uint64_t TIMESTAMP_SUBTYPE = 0x7473;
[[nodiscard]] Json timestamp_value(std::string_view text, TimestampKind kind);
// The text of a timestamp_value; absent for any other value.
[[nodiscard]] std::optional<std::string> timestamp_text(const Json& value);
// The type name of a loaded value: "dict", "list", "str", "int", "float", "bool",
// "NoneType", "date" or "datetime" for a timestamp_value, "bytes" for other binary values.
[[nodiscard]] std::string type_word(const Json& value);
// The value with every timestamp_value replaced by its text (for writers of JSON).
[[nodiscard]] Json timestamps_as_text(Json value);

struct DumpOptions {
    bool sort_keys = false; // insertion order by default
    int indent = 2;
    // Characters outside ASCII are written as escapes in double-quoted scalars.
    bool escape_unicode = false;
    // A timestamp_value is written unquoted, a date as YYYY-MM-DD and a date-time in the
    // ISO form with a space before the time ("2001-12-14 21:59:43.100000-05:00"); without
    // this a binary value is written as its list of bytes.
    bool timestamps_plain = false;
};

// Block style; lists at the same indentation as their key; strings quoted only where a
// plain scalar would read back as something else; UTF-8 kept as is unless escape_unicode;
// long scalars folded at 80 columns; ends with a newline.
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
