#pragma once
// The process's warning facility: one line on stderr per warning, each identical text shown
// once per process however often it is issued.

#include <string_view>

namespace korvid::warnings {

void warn(std::string_view text);

namespace detail {
// Forgets which texts were shown (tests).
void reset();
} // namespace detail

} // namespace korvid::warnings
