#pragma once
// The memory domain's small rules that every layer holding memories shares (the personal
// tree and the memory service): the categories and the key derived from free text.

#include <array>
#include <string>
#include <string_view>

namespace korvid::memory_key {

inline constexpr std::array<std::string_view, 4> VALID_MEMORY_CATEGORIES{"user", "feedback",
                                                                         "project", "reference"};

// A valid memory key (1-40 of [a-z0-9_-], no separator at either end) from free text; never
// empty ("memory" when nothing is left).
[[nodiscard]] std::string slugify_memory_key(std::string_view text);

} // namespace korvid::memory_key
