#include "korvid/utils/shell_glob.hpp"

#include "korvid/support/text/text.hpp"

namespace korvid::shell_glob {

namespace {

// Where invalid bytes go: above every code point, so that each is a character of its own.
constexpr char32_t INVALID_BYTE_BASE = 0x110000;

// The character at `at`, advancing past it: a code point, or one byte that is not part of a
// valid UTF-8 sequence. Such a byte stands for itself alone, so a name written in another
// encoding matches only the very bytes it holds, never another undecodable byte or U+FFFD.
char32_t next(std::string_view text, std::size_t& at) {
    const auto lead = static_cast<unsigned char>(text[at]);
    if (lead < 0x80) {
        ++at;
        return lead;
    }
    const std::size_t start = at;
    const char32_t cp = text::next_code_point(text, at);
    if (cp != 0xFFFD || text.substr(start, at - start) == "\xEF\xBF\xBD")
        return cp;
    at = start + 1;
    return INVALID_BYTE_BASE + lead;
}

} // namespace

bool match(std::string_view pattern, std::string_view path) {
    std::size_t p = 0;
    std::size_t s = 0;
    std::size_t star = std::string_view::npos;
    std::size_t resume = 0;
    // One set "[...]" starting at pattern[p]: its length in bytes, and whether c is matched.
    // Zero length when the set is never closed (the "[" is then an ordinary character).
    auto set_at = [&](std::size_t at, char32_t c, bool& hit) -> std::size_t {
        std::size_t i = at + 1;
        bool negate = i < pattern.size() && pattern[i] == '!';
        if (negate)
            ++i;
        std::size_t first = i;
        bool matched = false;
        while (i < pattern.size() && (pattern[i] != ']' || i == first)) {
            std::size_t after_lo = i;
            const char32_t lo = next(pattern, after_lo);
            if (after_lo + 1 < pattern.size() && pattern[after_lo] == '-' &&
                pattern[after_lo + 1] != ']') {
                std::size_t after_hi = after_lo + 1;
                const char32_t hi = next(pattern, after_hi);
                if (lo <= c && c <= hi)
                    matched = true;
                i = after_hi;
            } else {
                if (lo == c)
                    matched = true;
                i = after_lo;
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
            star = p;
            resume = s;
            continue;
        }
        if (p < pattern.size()) {
            std::size_t s_next = s;
            const char32_t c = next(path, s_next);
            std::size_t p_next = p;
            const char32_t pc = next(pattern, p_next);
            if (pc == '?') {
                p = p_next;
                s = s_next;
                continue;
            }
            if (pc == '[') {
                bool hit = false;
                auto len = set_at(p, c, hit);
                if (len > 0) {
                    if (hit) {
                        p += len;
                        s = s_next;
                        continue;
                    }
                } else if (c == '[') {
                    p = p_next;
                    s = s_next;
                    continue;
                }
            } else if (pc == c) {
                p = p_next;
                s = s_next;
                continue;
            }
        }
        if (star == std::string_view::npos)
            return false;
        p = star;
        next(path, resume);
        s = resume;
    }
    while (p < pattern.size() && pattern[p] == '*')
        ++p;
    return p == pattern.size();
}

} // namespace korvid::shell_glob
