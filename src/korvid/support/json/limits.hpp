#pragma once

namespace korvid::json {

// The deepest nesting of arrays and objects the parsers accept: deeper documents are refused
// instead of exhausting the stack. Every parser of outside JSON keeps to it, so that a line one
// of them refuses by depth no other one answers for.
inline constexpr int MAX_DEPTH = 1000;

} // namespace korvid::json
