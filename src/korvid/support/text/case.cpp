// Unicode lower and upper casing from built-in tables, so that results never depend on
// the process locale.

#include "korvid/support/text/text.hpp"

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

// Code points first..last, all of one class.
struct CodeRange {
    char32_t first;
    char32_t last;
};

#include "korvid/support/text/case_table.inc"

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

// A letter with case: a lower, upper or title case letter (Unicode's Cased property).
template <std::size_t N> bool in_ranges(const CodeRange (&ranges)[N], char32_t cp) noexcept {
    const auto* it = std::upper_bound(std::begin(ranges), std::end(ranges), cp,
                                      [](char32_t c, const CodeRange& r) { return c < r.first; });
    return it != std::begin(ranges) && cp <= (it - 1)->last;
}

bool is_cased(char32_t cp) noexcept {
    return in_ranges(CASED_RANGES, cp);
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
            map.ascii(out, static_cast<char>(cp), cased_before);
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
    static void ascii_in_place(char& c) {
        if (c >= 'A' && c <= 'Z')
            c = char(c + 32);
    }
    static void ascii(std::string& out, char c, bool) {
        ascii_in_place(c);
        out += c;
    }
    static void unicode(std::string& out, std::string_view text, std::size_t after, char32_t cp,
                        bool cased_before) {
        if (cp == CAPITAL_SIGMA && is_final_sigma(text, after, cased_before))
            append_utf8(out, FINAL_SIGMA);
        else
            append_mapped(out, LOWER_SPECIAL, cp, map_simple(LOWER_RUNS, cp));
    }
};

struct ToUpper {
    static void ascii(std::string& out, char c, bool) {
        out += c >= 'a' && c <= 'z' ? char(c - 32) : c;
    }
    static void unicode(std::string& out, std::string_view, std::size_t, char32_t cp, bool) {
        append_mapped(out, UPPER_SPECIAL, cp, map_simple(UPPER_RUNS, cp));
    }
};

// A letter after a cased letter in lower case, any other in its title form: its upper form
// but for the digraphs and ligatures whose title form differs.
struct ToTitle {
    static void ascii(std::string& out, char c, bool cased_before) {
        if (cased_before)
            ToLower::ascii(out, c, cased_before);
        else
            ToUpper::ascii(out, c, cased_before);
    }
    static void unicode(std::string& out, std::string_view text, std::size_t after, char32_t cp,
                        bool cased_before) {
        if (cased_before)
            ToLower::unicode(out, text, after, cp, cased_before);
        else if (find_special(TITLE_EXCEPTIONS, cp) != nullptr)
            append_mapped(out, TITLE_EXCEPTIONS, cp, cp);
        else
            ToUpper::unicode(out, text, after, cp, cased_before);
    }
};

} // namespace

bool is_word_char(char32_t cp) noexcept {
    if (cp < 0x80)
        return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || (cp >= '0' && cp <= '9') ||
               cp == '_';
    return in_ranges(WORD_RANGES, cp);
}

std::string title(std::string_view text) {
    return map_text(text, ToTitle{});
}

std::string lower(std::string_view text) {
    // ASCII text has no special cases: each capital maps on its own.
    if (is_ascii(text)) {
        std::string out(text);
        for (char& c : out)
            ToLower::ascii_in_place(c);
        return out;
    }
    return map_text(text, ToLower{});
}

std::string upper(std::string_view text) {
    return map_text(text, ToUpper{});
}

} // namespace korvid::text
