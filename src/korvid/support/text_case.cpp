// Unicode lower and upper casing from built-in tables, so that results never depend on
// the process locale.

#include "korvid/support/text.hpp"

#include <algorithm>
#include <cstdint>
#include <iterator>

namespace korvid::text {
namespace {

// Code points first, first + stride, ... (count of them) map to themselves plus delta.
struct CaseRun {
    char32_t first;
    std::uint16_t count;
    std::uint8_t stride;
    std::int32_t delta;
};

// Code points whose mapping is more than one code point (zero-padded).
struct CaseSpecial {
    char32_t cp;
    char32_t to[3];
};

#include "korvid/support/text_case_table.inc"

template <std::size_t N> char32_t map_simple(const CaseRun (&runs)[N], char32_t cp) noexcept {
    const auto* it = std::upper_bound(std::begin(runs), std::end(runs), cp,
                                      [](char32_t c, const CaseRun& r) { return c < r.first; });
    if (it == std::begin(runs))
        return cp;
    const CaseRun& run = *(it - 1);
    const char32_t offset = cp - run.first;
    if (offset % run.stride != 0 || offset / run.stride >= run.count)
        return cp;
    return static_cast<char32_t>(static_cast<std::int64_t>(cp) + run.delta);
}

template <std::size_t N>
const CaseSpecial* find_special(const CaseSpecial (&table)[N], char32_t cp) noexcept {
    const auto* it = std::lower_bound(std::begin(table), std::end(table), cp,
                                      [](const CaseSpecial& s, char32_t c) { return s.cp < c; });
    return it != std::end(table) && it->cp == cp ? it : nullptr;
}

template <std::size_t N>
void append_mapped(std::string& out, const CaseSpecial (&special)[N], char32_t cp,
                   char32_t simple) {
    if (const CaseSpecial* s = find_special(special, cp)) {
        for (const char32_t t : s->to)
            if (t != 0)
                append_utf8(out, t);
        return;
    }
    append_utf8(out, simple);
}

// A letter with case: it has a lower or an upper form of its own.
bool is_cased(char32_t cp) noexcept {
    return map_simple(LOWER_RUNS, cp) != cp || map_simple(UPPER_RUNS, cp) != cp ||
           find_special(UPPER_SPECIAL, cp) != nullptr;
}

constexpr char32_t CAPITAL_SIGMA = 0x03A3;
constexpr char32_t FINAL_SIGMA = 0x03C2;

// Capital sigma lowers to the final form at the end of a word: after a cased letter and
// not before one.
bool is_final_sigma(std::string_view text, std::size_t after, bool cased_before) noexcept {
    if (!cased_before)
        return false;
    std::size_t pos = after;
    return pos >= text.size() || !is_cased(next_code_point(text, pos));
}

template <typename Map> std::string map_text(std::string_view text, Map map) {
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    bool cased_before = false;
    while (pos < text.size()) {
        const std::size_t start = pos;
        const char32_t cp = next_code_point(text, pos);
        const std::string_view bytes = text.substr(start, pos - start);
        if (cp < 0x80) {
            out += map.ascii(static_cast<char>(cp));
        } else if (cp == 0xFFFD && bytes != "\xEF\xBF\xBD") {
            out += bytes; // invalid bytes pass through untouched
        } else {
            map.unicode(out, text, pos, cp, cased_before);
        }
        cased_before = is_cased(cp);
    }
    return out;
}

struct ToLower {
    static char ascii(char c) noexcept { return c >= 'A' && c <= 'Z' ? char(c + 32) : c; }
    static void unicode(std::string& out, std::string_view text, std::size_t after, char32_t cp,
                        bool cased_before) {
        if (cp == CAPITAL_SIGMA && is_final_sigma(text, after, cased_before))
            append_utf8(out, FINAL_SIGMA);
        else
            append_mapped(out, LOWER_SPECIAL, cp, map_simple(LOWER_RUNS, cp));
    }
};

struct ToUpper {
    static char ascii(char c) noexcept { return c >= 'a' && c <= 'z' ? char(c - 32) : c; }
    static void unicode(std::string& out, std::string_view, std::size_t, char32_t cp, bool) {
        append_mapped(out, UPPER_SPECIAL, cp, map_simple(UPPER_RUNS, cp));
    }
};

} // namespace

std::string lower(std::string_view text) {
    return map_text(text, ToLower{});
}

std::string upper(std::string_view text) {
    return map_text(text, ToUpper{});
}

} // namespace korvid::text
