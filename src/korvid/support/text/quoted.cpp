// The one quoted form of a value shown in messages.

#include "korvid/support/text/text.hpp"

#include <fmt/format.h>

namespace korvid::text {
namespace {

// Code points that do not print as they are in a quoted value: controls, format characters,
// surrogates, private use, noncharacters and separators other than the plain space. Other
// unassigned code points are not tracked: they print as they are.
struct CodeRange {
    char32_t first;
    char32_t last;
};
constexpr CodeRange NON_PRINTING[] = {
    {0x0000, 0x001f},   {0x007f, 0x00a0},   {0x00ad, 0x00ad},   {0x0600, 0x0605},
    {0x061c, 0x061c},   {0x06dd, 0x06dd},   {0x070f, 0x070f},   {0x0890, 0x0891},
    {0x08e2, 0x08e2},   {0x1680, 0x1680},   {0x180e, 0x180e},   {0x2000, 0x200f},
    {0x2028, 0x202f},   {0x205f, 0x206f},   {0x3000, 0x3000},   {0xd800, 0xf8ff},
    {0xfdd0, 0xfdef},   {0xfeff, 0xfeff},   {0xfff9, 0xfffb},   {0xfffe, 0xffff},
    {0x110bd, 0x110bd}, {0x110cd, 0x110cd}, {0x13430, 0x1343f}, {0x1bca0, 0x1bca3},
    {0x1d173, 0x1d17a}, {0xe0001, 0xe0001}, {0xe0020, 0xe007f}, {0xf0000, 0x10ffff},
};

bool prints_as_is(char32_t cp) noexcept {
    if (cp > 0x10ffff)
        return false;
    for (const auto& range : NON_PRINTING) {
        if (cp < range.first)
            return true;
        if (cp <= range.last)
            return false;
    }
    return true;
}

void append_escape(std::string& out, char32_t cp) {
    switch (cp) {
    case '\n':
        out += "\\n";
        return;
    case '\r':
        out += "\\r";
        return;
    case '\t':
        out += "\\t";
        return;
    default:
        break;
    }
    if (cp <= 0xff)
        out += fmt::format("\\x{:02x}", static_cast<unsigned>(cp));
    else if (cp <= 0xffff)
        out += fmt::format("\\u{:04x}", static_cast<unsigned>(cp));
    else
        out += fmt::format("\\U{:08x}", static_cast<unsigned>(cp));
}

} // namespace

std::string quoted(std::string_view value) {
    const bool has_single = value.find('\'') != std::string_view::npos;
    const bool has_double = value.find('"') != std::string_view::npos;
    const char quote = has_single && !has_double ? '"' : '\'';
    std::string out(1, quote);
    std::size_t pos = 0;
    while (pos < value.size()) {
        const std::size_t start = pos;
        const char32_t cp = next_code_point(value, pos);
        if (cp == 0xfffd && value.substr(start, pos - start) != "\xef\xbf\xbd") {
            // A byte that is not UTF-8 shows as its value.
            out += fmt::format("\\x{:02x}", static_cast<unsigned char>(value[start]));
            pos = start + 1;
        } else if (cp == U'\\' || cp == static_cast<char32_t>(quote)) {
            out += '\\';
            out += static_cast<char>(cp);
        } else if (prints_as_is(cp)) {
            out.append(value.substr(start, pos - start));
        } else {
            append_escape(out, cp);
        }
    }
    out += quote;
    return out;
}

} // namespace korvid::text
