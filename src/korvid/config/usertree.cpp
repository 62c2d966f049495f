// The personal tree's layout, its key and slug contracts, and slug derivation.

#include "korvid/config/usertree.hpp"

#include "korvid/config/legacyhome.hpp"
#include "korvid/support/text.hpp"

#include <fmt/format.h>

namespace korvid::usertree {
namespace {

// Tests plain ASCII ranges, not the locale-dependent ctype calls, so the answer is the same under
// every locale.
bool is_lower_alnum(char c) noexcept {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// The whole value is 1 to 40 of [a-z0-9-], plus "_" when allowed.
bool meets_contract(std::string_view value, bool allow_underscore) noexcept {
    // The limit counts bytes, which equals characters for any value that passes, since each
    // accepted character is one byte.
    if (value.empty() || value.size() > 40)
        return false;
    for (const char c : value) {
        if (!is_lower_alnum(c) && c != '-' && !(allow_underscore && c == '_'))
            return false;
    }
    return true;
}

// Trim, lower-case, runs of anything but [a-z0-9-] to one "-", "-" trimmed from both ends.
// Working on bytes is exact here: every byte of a non-ASCII character lies outside the set.
std::string slug_base(std::string_view name) {
    // Lower-casing has to come before the filter: without it a capital would count as a character
    // outside the set, and "Draft" would end up as "raft".
    const std::string lowered = text::lower(text::strip(name));
    std::string out;
    bool in_run = false;
    for (const char c : lowered) {
        // A hyphen from the input is copied and ends the current run, so only other characters
        // collapse. "Hello,  World!" gives "hello-world", but "a - b" gives "a---b": one hyphen
        // for each space and the original between them.
        if (is_lower_alnum(c) || c == '-') {
            out += c;
            in_run = false;
        } else if (!in_run) {
            out += '-';
            in_run = true;
        }
    }
    return std::string(text::strip_chars(out, "-"));
}

// Code points that do not print as they are in a quoted value: controls, format characters,
// surrogates, private use, noncharacters and separators other than the plain space. Other
// unassigned code points are not tracked: they print as they are.
struct CodeRange {
    // Both ends are inclusive; a single code point has the same value twice.
    char32_t first;
    char32_t last;
};
// Keep the ranges ascending and disjoint: prints_as_is stops at the first range that starts above
// the code point, so an entry out of order could be skipped.
constexpr CodeRange NON_PRINTING[] = {
    {0x0000, 0x001f},   {0x007f, 0x00a0},   {0x00ad, 0x00ad},   {0x0600, 0x0605},
    {0x061c, 0x061c},   {0x06dd, 0x06dd},   {0x070f, 0x070f},   {0x0890, 0x0891},
    {0x08e2, 0x08e2},   {0x1680, 0x1680},   {0x180e, 0x180e},   {0x2000, 0x200f},
    {0x2028, 0x202f},   {0x205f, 0x206f},   {0x3000, 0x3000},   {0xd800, 0xf8ff},
    {0xfdd0, 0xfdef},   {0xfeff, 0xfeff},   {0xfff9, 0xfffb},   {0xfffe, 0xffff},
    {0x110bd, 0x110bd}, {0x110cd, 0x110cd}, {0x13430, 0x1343f}, {0x1bca0, 0x1bca3},
    {0x1d173, 0x1d17a}, {0xe0001, 0xe0001}, {0xe0020, 0xe007f}, {0xf0000, 0x10ffff},
};

// Walks the sorted table until the answer is settled. A space, 0x20, lies past the first range and
// below 0x7f where the second starts, so it returns true there.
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

// Passes the rejected value through detail::quoted, so control characters in it reach the message
// as visible escapes.
[[noreturn]] void refuse(std::string_view head, std::string_view value, std::string_view tail) {
    throw PersonalContextError(fmt::format("{}{}{}", head, detail::quoted(value), tail));
}

} // namespace

// The match is exact, including case; an unknown type gives nullopt and leaves the reaction to the
// caller.
std::optional<std::string_view> section_for_rule_type(std::string_view rule_type) {
    for (const auto& [type, section] : RULE_TYPE_TO_SECTION) {
        if (type == rule_type)
            return section;
    }
    return std::nullopt;
}

// The reverse scan of the same table. Should two types ever share a section, the earlier entry
// wins.
std::optional<std::string_view> rule_type_for_section(std::string_view section) {
    for (const auto& [type, name] : RULE_TYPE_TO_SECTION) {
        if (name == section)
            return type;
    }
    return std::nullopt;
}

// Resolved again on each call, and the path functions below all go through it, so this layer keeps
// no cached location.
stdfs::path user_dir() {
    return legacyhome::resolve_user_dir();
}
stdfs::path rules_file() {
    return user_dir() / "rules.yaml";
}
stdfs::path memory_dir() {
    return user_dir() / "memory";
}
stdfs::path skills_dir() {
    return user_dir() / "skills";
}
stdfs::path docs_dir() {
    return user_dir() / "docs";
}
stdfs::path meta_file() {
    return user_dir() / ".meta.yaml";
}

// Returns the key unchanged or throws; nothing is normalized. The returned copy lets a caller
// validate and build in one expression, as memory_path does.
std::string validate_memory_key(std::string_view key) {
    if (!detail::is_memory_key(key))
        refuse("invalid memory key ", key,
               ": use lowercase letters, digits, hyphen or underscore (1-40 chars)");
    return std::string(key);
}

std::string validate_skill_slug(std::string_view slug) {
    if (!detail::is_skill_slug(slug))
        refuse("invalid skill slug ", slug,
               ": use lowercase letters, digits or hyphen (1-40 chars)");
    return std::string(slug);
}

// Shares the skill slug check, so an underscore is refused here although a memory key may hold
// one.
std::string validate_doc_slug(std::string_view slug) {
    if (!detail::is_skill_slug(slug))
        refuse("invalid doc slug ", slug, ": use lowercase letters, digits or hyphen (1-40 chars)");
    return std::string(slug);
}

// A name with nothing usable, such as "!!!", reduces to a lone hyphen, is trimmed to empty and
// becomes "rule".
std::string slugify_rule_name(std::string_view name) {
    std::string slug = slug_base(name);
    return slug.empty() ? "rule" : slug;
}

std::string slugify_skill_name(std::string_view name) {
    std::string slug = slug_base(name);
    if (slug.empty())
        slug = "skill";
    // The base is ASCII by now, so bytes are characters.
    return std::string(text::strip_chars(std::string_view(slug).substr(0, 40), "-"));
}

namespace detail {

// The key is validated before it is joined. An accepted key holds no dot or slash, so the file
// name stays a single component directly inside the memory folder.
stdfs::path memory_path(std::string_view key) {
    const stdfs::path dir = memory_dir();
    return dir / (validate_memory_key(key) + ".md");
}

stdfs::path archived_memory_path(std::string_view key) {
    const stdfs::path dir = memory_dir();
    return dir / ".archive" / (validate_memory_key(key) + ".md");
}

bool is_memory_key(std::string_view value) noexcept {
    return meets_contract(value, true);
}
bool is_skill_slug(std::string_view value) noexcept {
    return meets_contract(value, false);
}

std::string quoted(std::string_view value) {
    const bool has_single = value.find('\'') != std::string_view::npos;
    const bool has_double = value.find('"') != std::string_view::npos;
    // Double quotes are chosen only when they avoid escaping: it's becomes "it's", while a value
    // holding both kinds is put in single quotes with its single quotes escaped.
    const char quote = has_single && !has_double ? '"' : '\'';
    std::string out(1, quote);
    std::size_t pos = 0;
    while (pos < value.size()) {
        const std::size_t start = pos;
        const char32_t cp = text::next_code_point(value, pos);
        // A genuine U+FFFD in the input also decodes to 0xfffd, so the source bytes tell it apart
        // from a decoding failure. After a failure the scan resumes one byte later, so each
        // following byte gets its own chance to start a character.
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

} // namespace detail
} // namespace korvid::usertree
