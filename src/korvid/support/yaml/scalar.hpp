#pragma once
// YAML 1.1 scalar typing as a safe loader applies it: which type a plain scalar resolves
// to, and the value each typed text constructs. Shared by the YAML reader and writer.

#include "korvid/support/json/json.hpp"
#include "korvid/support/yaml/yaml.hpp"

#include <optional>
#include <string_view>

namespace korvid::yaml::detail {

enum class PlainType { Null, Bool, Int, Float, Timestamp, Merge, Value, Str };

// The type a plain (unquoted, untagged) scalar with this text resolves to.
[[nodiscard]] PlainType resolve_plain(std::string_view text) noexcept;

// The kind of a timestamp's text: `tagged` takes the looser form an explicit !!timestamp
// accepts (a date alone may then have one-digit month and day).
[[nodiscard]] std::optional<TimestampKind> timestamp_form(std::string_view text,
                                                          bool tagged) noexcept;

// The values of typed texts; absent when the text is not of that type's form.
[[nodiscard]] std::optional<json::Json> construct_bool(std::string_view text);
[[nodiscard]] std::optional<json::Json> construct_int(std::string_view text);
[[nodiscard]] std::optional<json::Json> construct_float(std::string_view text);

// A timestamp's text in the ISO form with a space before the time: YYYY-MM-DD, then
// " HH:MM:SS", six fraction digits unless all zero, and the offset as +HH:MM ("Z" as +00:00).
[[nodiscard]] std::string iso_timestamp(std::string_view text);

// The text a float is written as: the shortest repr in lower case, with ".0" before a
// bare exponent so that it reads back as a float, and .nan / .inf / -.inf.
[[nodiscard]] std::string float_text(double value);

} // namespace korvid::yaml::detail
