// Terminal cells of code points: East Asian wide and emoji characters take two cells,
// combining marks and zero-width characters none.

#include "korvid/support/console/text.hpp"

#include <algorithm>
#include <array>

namespace korvid::console::detail {
namespace {

// Measures text in terminal cells, one code point at a time. cell_width walks a UTF-8 string:
// next_char decodes a code point and moves the position on, and char_width looks it up in two
// range tables. Nothing is kept between calls, and malformed input is measured as replacement
// characters instead of failing.
struct Range {
    char32_t first;
    char32_t last;
};

// Must stay sorted and free of overlaps, as in() does a binary search on it.
constexpr std::array<Range, 16> ZERO_WIDTH{{
    {0x0300, 0x036F},
    {0x0483, 0x0489},
    {0x0591, 0x05BD},
    {0x0610, 0x061A},
    {0x064B, 0x065F},
    {0x1AB0, 0x1AFF},
    {0x1DC0, 0x1DFF},
    {0x200B, 0x200F},
    {0x202A, 0x202E},
    {0x2060, 0x2064},
    {0x20D0, 0x20FF},
    {0xFE00, 0xFE0F},
    {0xFE20, 0xFE2F},
    {0xFEFF, 0xFEFF},
    {0xE0000, 0xE007F},
    {0xE0100, 0xE01EF},
}};

// Sorted and disjoint for the same reason. A range here that also lies in ZERO_WIDTH would count
// as zero, since char_width asks that table first.
constexpr std::array<Range, 57> WIDE{{
    {0x1100, 0x115F},   {0x231A, 0x231B},   {0x2329, 0x232A},   {0x23E9, 0x23EC},
    {0x23F0, 0x23F0},   {0x23F3, 0x23F3},   {0x25FD, 0x25FE},   {0x2614, 0x2615},
    {0x2648, 0x2653},   {0x267F, 0x267F},   {0x2693, 0x2693},   {0x26A1, 0x26A1},
    {0x26AA, 0x26AB},   {0x26BD, 0x26BE},   {0x26C4, 0x26C5},   {0x26CE, 0x26CE},
    {0x26D4, 0x26D4},   {0x26EA, 0x26EA},   {0x26F2, 0x26F3},   {0x26F5, 0x26F5},
    {0x26FA, 0x26FA},   {0x26FD, 0x26FD},   {0x2705, 0x2705},   {0x270A, 0x270B},
    {0x2728, 0x2728},   {0x274C, 0x274C},   {0x274E, 0x274E},   {0x2753, 0x2755},
    {0x2757, 0x2757},   {0x2795, 0x2797},   {0x27B0, 0x27B0},   {0x27BF, 0x27BF},
    {0x2B1B, 0x2B1C},   {0x2B50, 0x2B50},   {0x2B55, 0x2B55},   {0x2E80, 0x303E},
    {0x3041, 0x33FF},   {0x3400, 0x4DBF},   {0x4E00, 0x9FFF},   {0xA000, 0xA4CF},
    {0xA960, 0xA97F},   {0xAC00, 0xD7A3},   {0xF900, 0xFAFF},   {0xFE10, 0xFE19},
    {0xFE30, 0xFE6F},   {0xFF00, 0xFF60},   {0xFFE0, 0xFFE6},   {0x1F004, 0x1F004},
    {0x1F0CF, 0x1F0CF}, {0x1F18E, 0x1F18E}, {0x1F191, 0x1F19A}, {0x1F200, 0x1F251},
    {0x1F300, 0x1F64F}, {0x1F680, 0x1F6FF}, {0x1F900, 0x1F9FF}, {0x1FA70, 0x1FAFF},
    {0x20000, 0x3FFFD},
}};

template <std::size_t N> bool in(const std::array<Range, N>& table, char32_t cp) {
    // Finds the first range that starts after cp, so only the one before it can hold cp. For
    // 0x2615 in WIDE that is {0x2614, 0x2615}, a hit; 0x2616 lands on the same range and fails the
    // test on `last`.
    auto it = std::upper_bound(table.begin(), table.end(), cp,
                               [](char32_t c, const Range& r) { return c < r.first; });
    return it != table.begin() && cp <= std::prev(it)->last;
}

} // namespace

int char_width(char32_t cp) noexcept {
    if (cp < 0x20 || (cp >= 0x7F && cp < 0xA0))
        return 0;
    // A shortcut for Latin text: neither table has an entry below 0x300.
    if (cp < 0x300)
        return 1;
    if (in(ZERO_WIDTH, cp))
        return 0;
    return in(WIDE, cp) ? 2 : 1;
}

// The caller must pass pos < s.size(). Each path advances pos by at least one byte, so a loop over
// the string ends.
char32_t next_char(std::string_view s, std::size_t& pos) noexcept {
    const auto b0 = static_cast<unsigned char>(s[pos]);
    if (b0 < 0x80) {
        ++pos;
        return b0;
    }
    int len = 0;
    char32_t cp = 0;
    if ((b0 & 0xE0) == 0xC0) {
        len = 2;
        cp = b0 & 0x1F;
    } else if ((b0 & 0xF0) == 0xE0) {
        len = 3;
        cp = b0 & 0x0F;
    } else if ((b0 & 0xF8) == 0xF0) {
        len = 4;
        cp = b0 & 0x07;
    } else {
        ++pos;
        return 0xFFFD;
    }
    // A sequence cut off by the end of the string costs one byte only; the bytes left are then
    // decoded on their own.
    if (pos + len > s.size()) {
        ++pos;
        return 0xFFFD;
    }
    for (int k = 1; k < len; ++k) {
        const auto b = static_cast<unsigned char>(s[pos + k]);
        if ((b & 0xC0) != 0x80) {
            ++pos;
            return 0xFFFD;
        }
        // Each continuation byte adds six bits: for C3 A9, 0x03 becomes (0x03 << 6) | 0x29 = 0xE9.
        cp = (cp << 6) | (b & 0x3F);
    }
    // Smallest code point allowed for each length, indexed by len. It rejects overlong forms such
    // as C0 80, which would decode to 0 from two bytes.
    constexpr char32_t MIN[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < MIN[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        ++pos;
        return 0xFFFD;
    }
    pos += len;
    return cp;
}

} // namespace korvid::console::detail

namespace korvid::console {

int cell_width(std::string_view text) noexcept {
    int width = 0;
    std::size_t pos = 0;
    while (pos < text.size())
        width += detail::char_width(detail::next_char(text, pos));
    return width;
}

} // namespace korvid::console
