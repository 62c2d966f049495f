// Skill slugs, the one error for an unsafe one, and the split of a skill text's front matter.

#include "korvid/instructions/briefing/briefing.hpp"

#include "korvid/support/errors.hpp"
#include "korvid/support/fail_soft.hpp"
#include "korvid/support/json/member.hpp"
#include "korvid/support/log.hpp"
#include "korvid/support/regex.hpp"
#include "korvid/support/text/text.hpp"
#include "korvid/support/yaml/yaml.hpp"

#include <fmt/format.h>

namespace korvid::briefing {
namespace {

// Derives a skill's slug from its record and checks it before it can become part of a path, and
// splits a skill text into metadata and body. extract_slug picks the candidate and leaves the
// verdict to validate_slug, which throws UnsafeSlugError. parse_frontmatter instead falls back to
// the unchanged text when there is no readable header.
const regex::Regex& safe_slug() {
    static const regex::Regex pattern(SAFE_SLUG_RE);
    return pattern;
}

// A value shown in a message as its debug form: text quoted, anything else as JSON.
std::string debug_form(const Json& value) {
    return value.is_string() ? text::quoted(value.get_ref<const std::string&>()) : value.dump();
}

bool absent(const Json* value) noexcept {
    return value == nullptr || value->is_null();
}

} // namespace

std::string validate_slug(const Json& slug, std::string_view source) {
    if (!slug.is_string())
        throw UnsafeSlugError(fmt::format("{} slug is not a string: {}", source, slug.dump()));
    const auto& text = slug.get_ref<const std::string&>();
    // The whole text has to match; a valid beginning is not enough.
    if (!safe_slug().fullmatch(text))
        throw UnsafeSlugError(fmt::format("{} slug {} fails safe-slug pattern; rejected to "
                                          "prevent path traversal in sync write paths",
                                          source, debug_form(slug)));
    return text;
}

// Tries a "skill:" context type, then "slug", then the metadata's "name", and last "unknown". A
// null slug counts as missing.
std::string extract_slug(const Json& skill) {
    const Json* context_type = json::find_member(skill, "contextType");
    if (context_type != nullptr && context_type->is_string()) {
        const auto& value = context_type->get_ref<const std::string&>();
        // Skips the six characters of "skill:". The rest is checked as written, whereas a slug or
        // name is first adapted, so "My Skill" becomes "my-skill".
        if (text::starts_with(value, "skill:"))
            return validate_slug(value.substr(6));
    }
    const Json* candidate = json::find_member(skill, "slug");
    if (absent(candidate)) {
        const Json* metadata = json::find_member(skill, "metadata");
        candidate = metadata != nullptr ? json::find_member(*metadata, "name") : nullptr;
    }
    if (absent(candidate))
        return validate_slug("unknown");
    // Passed on so that validate_slug raises its error for a value that is not text.
    if (!candidate->is_string())
        return validate_slug(*candidate);
    return validate_slug(
        text::replace_all(text::lower(candidate->get_ref<const std::string&>()), " ", "-"));
}

FrontMatter parse_frontmatter(std::string_view content) {
    FrontMatter unchanged{Json::object(), std::string(content)};
    const auto split = yaml::split_frontmatter(content);
    if (!split)
        return unchanged;
    Json header;
    try {
        header = yaml::load(split->header);
    } catch (const std::exception&) {
        fail_soft::fell_back(logger(), "parse_frontmatter fell back");
        return unchanged;
    }
    // A header that is a list or a single value gives no metadata, yet it is still cut from the
    // body.
    if (!header.is_object())
        header = Json::object();
    return {std::move(header), std::string(text::strip(split->rest))};
}

std::string as_text(const Json& value) {
    if (value.is_string())
        return value.get_ref<const std::string&>();
    if (value.is_null())
        return {};
    return value.dump();
}

// The result refers into the record or to a shared empty object, so the record must outlive it.
const Json& metadata_of(const Json& record) noexcept {
    static const Json empty = Json::object();
    const Json* metadata = json::find_member(record, "metadata");
    return metadata != nullptr && metadata->is_object() ? *metadata : empty;
}

} // namespace korvid::briefing
