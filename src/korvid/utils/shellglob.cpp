/*
 * Matches a whole path against a wildcard pattern byte by byte, without recursion. Two indexes
 * advance together while the bytes agree; on a mismatch the scan returns to the latest star and
 * lets it take one more byte.
 */
#include "korvid/utils/shellglob.hpp"

namespace korvid::shellglob {

bool match(std::string_view pattern, std::string_view path) {
    std::size_t p = 0;
    std::size_t s = 0;
    std::size_t star = std::string_view::npos;
    std::size_t resume = 0;
    // One set "[...]" starting at pattern[p]: its length, and whether c is matched. Zero length
    // when the set is never closed (the "[" is then an ordinary character).
    auto set_at = [&](std::size_t at, char c, bool& hit) -> std::size_t {
        std::size_t i = at + 1;
        bool negate = i < pattern.size() && pattern[i] == '!';
        if (negate)
            ++i;
        // A "]" at this index is a member, so "[]a]" matches "]" or "a".
        std::size_t first = i;
        bool matched = false;
        while (i < pattern.size() && (pattern[i] != ']' || i == first)) {
            char lo = pattern[i];
            // A hyphen just before the closing bracket is an ordinary member: "[a-]" matches "a"
            // or "-".
            if (i + 2 < pattern.size() && pattern[i + 1] == '-' && pattern[i + 2] != ']') {
                if (lo <= c && c <= pattern[i + 2])
                    matched = true;
                i += 3;
            } else {
                if (lo == c)
                    matched = true;
                ++i;
            }
        }
        if (i >= pattern.size())
            return 0;
        hit = matched != negate;
        return i + 1 - at;
    };
    while (s < path.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            while (p < pattern.size() && pattern[p] == '*')
                ++p;
            // Only the latest star is kept, since it can absorb whatever an earlier one would by
            // taking more.
            star = p;
            resume = s;
            continue;
        }
        if (p < pattern.size()) {
            char pc = pattern[p];
            if (pc == '?') {
                ++p;
                ++s;
                continue;
            }
            if (pc == '[') {
                bool hit = false;
                auto len = set_at(p, path[s], hit);
                if (len > 0) {
                    // A closed set that misses drops to the star retry below.
                    if (hit) {
                        p += len;
                        ++s;
                        continue;
                    }
                } else if (path[s] == '[') {
                    ++p;
                    ++s;
                    continue;
                }
            } else if (pc == path[s]) {
                ++p;
                ++s;
                continue;
            }
        }
        if (star == std::string_view::npos)
            return false;
        p = star;
        // With "*ab" on "aab", "b" fails at index 1, so the star takes the first "a" and matching
        // restarts there.
        s = ++resume;
    }
    // Stars left over match the empty rest of the path.
    while (p < pattern.size() && pattern[p] == '*')
        ++p;
    return p == pattern.size();
}

} // namespace korvid::shellglob
