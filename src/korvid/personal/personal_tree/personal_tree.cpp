// The personal tree's layout, its key and slug contracts, and slug derivation.

#include "korvid/personal/personal_tree/personal_tree.hpp"

#include "korvid/personal/legacy_home/legacy_home.hpp"
#include "korvid/support/text/text.hpp"

#include <fmt/format.h>

namespace korvid::personal_tree {
namespace {

// Decides which names may become keys and slugs, turns display names into slugs, and builds the
// tree's paths. The validators and slug_base share one character test, so derived slugs use the
// same alphabet that the validators accept. Each path starts from user_dir(), which asks
// legacy_home for the root again on every call. The memory path helpers resolve that root before
// they check the key, so a caller that wants a bad key refused first must validate it beforehand.
bool is_lower_alnum(char c) noexcept {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// The whole value is 1 to 40 of [a-z0-9-], plus "_" when allowed.
bool meets_contract(std::string_view value, bool allow_underscore) noexcept {
    // This loop and the MEMORY_KEY_RE and SKILL_SLUG_RE patterns state the same contract
    // separately, so a new limit or character has to be changed in both.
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
    // For example, " Use C++ & Rust! " is lowered to "use c++ & rust!", becomes "use-c-rust-" in
    // the loop and leaves as "use-c-rust".
    const std::string lowered = text::lower(text::strip(name));
    std::string out;
    bool in_run = false;
    for (const char c : lowered) {
        if (is_lower_alnum(c) || c == '-') {
            out += c;
            // A hyphen from the name itself is kept and ends the run, so "a - b" gives "a---b".
            in_run = false;
        } else if (!in_run) {
            out += '-';
            in_run = true;
        }
    }
    return std::string(text::strip_chars(out, "-"));
}

[[noreturn]] void refuse(std::string_view head, std::string_view value, std::string_view tail) {
    throw PersonalContextError(fmt::format("{}{}{}", head, text::quoted(value), tail));
}

} // namespace

std::optional<std::string_view> section_for_rule_type(std::string_view rule_type) {
    // The returned view points into the constant table's literals, so it stays valid for the whole
    // program.
    for (const auto& [type, section] : RULE_TYPE_TO_SECTION) {
        if (type == rule_type)
            return section;
    }
    return std::nullopt;
}

std::optional<std::string_view> rule_type_for_section(std::string_view section) {
    for (const auto& [type, name] : RULE_TYPE_TO_SECTION) {
        if (name == section)
            return type;
    }
    return std::nullopt;
}

stdfs::path user_dir() {
    return legacy_home::resolve_user_dir();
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
stdfs::path session_status_dir() {
    return user_dir() / "session-status";
}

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

std::string validate_doc_slug(std::string_view slug) {
    if (!detail::is_skill_slug(slug))
        refuse("invalid doc slug ", slug, ": use lowercase letters, digits or hyphen (1-40 chars)");
    return std::string(slug);
}

std::string slugify_rule_name(std::string_view name) {
    std::string slug = slug_base(name);
    // A name such as "!!!" shrinks to nothing, so all such names share the slug "rule" and collide
    // within a section.
    return slug.empty() ? "rule" : slug;
}

// The cut at 40 can end on a hyphen, hence the second strip: 39 letters, a hyphen and more text
// give the 39 letters. The result cannot become empty, because the base starts with a letter or
// digit.
std::string slugify_skill_name(std::string_view name) {
    std::string slug = slug_base(name);
    if (slug.empty())
        slug = "skill";
    // The base is ASCII by now, so bytes are characters.
    return std::string(text::strip_chars(std::string_view(slug).substr(0, 40), "-"));
}

namespace detail {

stdfs::path memory_path(std::string_view key) {
    const stdfs::path dir = memory_dir();
    return dir / (validate_memory_key(key) + ".md");
}

stdfs::path archived_memory_path(std::string_view key) {
    const stdfs::path dir = memory_dir();
    // The dot keeps this folder's name outside the key contract, so it cannot be taken for a
    // memory.
    return dir / ".archive" / (validate_memory_key(key) + ".md");
}

bool is_memory_key(std::string_view value) noexcept {
    return meets_contract(value, true);
}
bool is_skill_slug(std::string_view value) noexcept {
    return meets_contract(value, false);
}

} // namespace detail
} // namespace korvid::personal_tree
