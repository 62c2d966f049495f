/*
 * Turns free text into a memory key by lower-casing it, replacing other characters with hyphens,
 * then trimming and cutting the result.
 */
#include "korvid/utils/memory_key.hpp"

#include "korvid/support/text/text.hpp"

namespace korvid::memory_key {
namespace {

bool is_key_char(char c) noexcept {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

} // namespace

std::string slugify_memory_key(std::string_view input) {
    const std::string lowered = text::lower(text::strip(input));
    std::string slug;
    bool in_run = false;
    // Bytewise is exact: every byte of a non-ASCII character falls outside the key set.
    for (const char c : lowered) {
        if (is_key_char(c)) {
            slug += c;
            // A hyphen already in the text ends the run, so "a - b" becomes "a---b".
            in_run = false;
        } else if (!in_run) {
            slug += '-';
            in_run = true;
        }
    }
    std::string key(text::strip_chars(slug, "-_"));
    if (key.empty())
        key = "memory";
    // The cut can end on a separator, hence the second trim.
    key = std::string(text::strip_chars(std::string_view(key).substr(0, 40), "-_"));
    return key.empty() ? "memory" : key;
}

} // namespace korvid::memory_key
