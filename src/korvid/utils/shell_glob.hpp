#pragma once
// Shell-style wildcards over a whole text, as rule and pattern files write them: "*" matches
// any run of characters and crosses "/", "?" matches one character, "[...]" is a set (ranges
// such as "a-c", "!" first negates it, a "]" right after the opening bracket is a member), an
// unclosed "[" is an ordinary character, and there is no escape character. Case counts.

#include <string_view>

namespace korvid::shell_glob {

// Whether the whole of `text` matches `pattern`. Characters are code points: "?" and a set
// take one character of the text, however many bytes it is written in. A byte that is not
// part of valid UTF-8 is a character of its own and matches only the same byte (in a range,
// such bytes sort after every code point, in byte order).
[[nodiscard]] bool match(std::string_view pattern, std::string_view text);

} // namespace korvid::shell_glob
