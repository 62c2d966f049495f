#pragma once
// The memory domain's small rules that every layer holding memories shares (the personal
// tree, the adapters' usage counts, the memory service): the categories, the key derived
// from free text, and whether a record's value counts as given.

#include "korvid/support/json.hpp"

#include <array>
#include <string>
#include <string_view>

namespace korvid::memorykey {

inline constexpr std::array<std::string_view, 4> VALID_MEMORY_CATEGORIES{"user", "feedback",
                                                                         "project", "reference"};

// A valid memory key (1-40 of [a-z0-9_-], no separator at either end) from free text; never
// empty ("memory" when nothing is left).
[[nodiscard]] std::string slugify_memory_key(std::string_view text);

// Whether a record's value is given: not null, false, zero, or empty text, list or mapping.
[[nodiscard]] bool is_given(const json::Json& value) noexcept;

} // namespace korvid::memorykey
