#pragma once
// Reading a file someone else also reads: a key an object holds twice is refused, since the
// two readers may each take another of its values, and a rewrite would drop one.

#include "korvid/support/json/json.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace korvid::json {

// parse, refusing a text in which an object holds a key twice (absent, as for a text that is
// not JSON; never throws).
[[nodiscard]] std::optional<Json> parse_refusing_repeats(std::string_view text) noexcept;

// The first key that an object of the text holds twice; absent for a text without one, and for
// one that is no JSON for another reason first.
[[nodiscard]] std::optional<std::string> repeated_key(std::string_view text) noexcept;

} // namespace korvid::json
