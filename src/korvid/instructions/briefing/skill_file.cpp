// The text of one skill file in each flavour, with headers every YAML reader reads back as
// the values they were given.

#include "korvid/instructions/briefing/briefing.hpp"

#include "korvid/personal/personal_tree/personal_tree.hpp"
#include "korvid/support/hash.hpp"
#include "korvid/support/json/member.hpp"
#include "korvid/support/text/text.hpp"
#include "korvid/support/yaml/yaml.hpp"

#include <fmt/format.h>

namespace korvid::briefing {
namespace {

// A value as the header shows it: text as is, nothing for null, anything else as JSON.
bool is_set(const Json* value) noexcept {
    // Missing, null and the empty string count as unset; false, 0 and an empty object count as
    // set.
    return value != nullptr && !value->is_null() &&
           !(value->is_string() && value->get_ref<const std::string&>().empty());
}

// The first set value among the candidates, or null.
Json first_set(std::initializer_list<const Json*> candidates) {
    // The order of the candidates is their priority: an empty "source" gives way to a filled
    // "scope".
    for (const Json* value : candidates) {
        if (is_set(value))
            return *value;
    }
    return nullptr;
}

// Missing content or content of another type is treated as empty text, which leaves a file with a
// header and no body.
std::string content_of(const Json& skill) {
    const Json* content = json::find_member(skill, "content");
    return content != nullptr && content->is_string() ? content->get_ref<const std::string&>()
                                                      : std::string();
}

// Code points a YAML double-quoted scalar may hold as they are on one line.
bool plain_in_double_quotes(char32_t cp) noexcept {
    if (cp == U'"' || cp == U'\\')
        return false;
    if (cp == U'\t' || (cp >= 0x20 && cp <= 0x7e))
        return true;
    // Surrogates and the controls 0x80 to 0x9f lie outside these ranges. The byte order mark and
    // the two Unicode line separators lie inside and are taken out by name.
    return ((cp >= 0xa0 && cp <= 0xd7ff) || (cp >= 0xe000 && cp <= 0xfffd) ||
            (cp >= 0x10000 && cp <= 0x10ffff)) &&
           cp != 0xfeff && cp != 0x2028 && cp != 0x2029;
}

void append_escape(std::string& out, char32_t cp) {
    switch (cp) {
    case 0:
        out += "\\0";
        return;
    case U'\a':
        out += "\\a";
        return;
    case U'\b':
        out += "\\b";
        return;
    case U'\t':
        out += "\\t";
        return;
    case U'\n':
        out += "\\n";
        return;
    case U'\v':
        out += "\\v";
        return;
    case U'\f':
        out += "\\f";
        return;
    case U'\r':
        out += "\\r";
        return;
    case 0x1b:
        out += "\\e";
        return;
    case U'"':
        out += "\\\"";
        return;
    case U'\\':
        out += "\\\\";
        return;
    case 0x85:
        out += "\\N";
        return;
    case 0x2028:
        out += "\\L";
        return;
    case 0x2029:
        out += "\\P";
        return;
    default:
        break;
    }
    if (cp <= 0xff)
        out += fmt::format("\\x{:02X}", static_cast<unsigned>(cp));
    else if (cp <= 0xffff)
        out += fmt::format("\\u{:04X}", static_cast<unsigned>(cp));
    else
        out += fmt::format("\\U{:08X}", static_cast<unsigned>(cp));
}

// The header must come without a final newline. Stripping the body fixes the spacing at one blank
// line before it and one newline after, whatever the source had.
std::string finish(std::string header, std::string_view body) {
    header += "\n\n";
    header += text::strip(body);
    header += '\n';
    return header;
}

// A set provenance overwrites the author's own "scope"; the other keys stay. If the front matter
// cannot be parsed, the metadata starts empty and the whole content becomes the body under a new
// header.
std::string build_with_own_header(const std::string& content, const Json& provenance,
                                  const std::string& hash) {
    FrontMatter parsed = parse_frontmatter(content);
    if (!provenance.is_null())
        parsed.metadata["scope"] = provenance;
    parsed.metadata["content_hash"] = hash;
    return personal_tree::emit_frontmatter(parsed.metadata, parsed.body);
}

std::string build_skill_md(const Json& skill) {
    const std::string content = content_of(skill);
    const Json provenance =
        first_set({json::find_member(skill, "source"), json::find_member(skill, "scope")});
    // The hash covers the content as stored in the record, before any header is added or changed,
    // so it does not match a hash of the written file.
    const std::string hash = skill_content_hash(content);
    if (text::starts_with(content, "---"))
        return build_with_own_header(content, provenance, hash);

    const std::string slug = extract_slug(skill);
    const Json& metadata = metadata_of(skill);
    const Json* name = json::find_member(metadata, "name");
    const Json* description = json::find_member(metadata, "description");
    std::string header = "---\n";
    // Only a missing or null name falls back to the slug; an empty name is kept, unlike in
    // build_rule_header.
    header += detail::yaml_line("name", name != nullptr && !name->is_null() ? *name : Json(slug));
    header += '\n';
    header += detail::yaml_double_quoted_line(
        "description", description != nullptr ? as_text(*description) : std::string());
    header += "\nsource: korvid\n";
    if (!provenance.is_null()) {
        header += detail::yaml_line("scope", provenance);
        header += '\n';
    }
    header += "content_hash: " + hash + "\n---";
    return finish(std::move(header), content);
}

// Values from the content's own front matter win over the record's metadata, and the slug is the
// last resort for the name. Only the parsed body is written, so the old header is not repeated
// below the new one.
std::string build_rule_header(const Json& skill, std::string_view fmt) {
    const FrontMatter parsed = parse_frontmatter(content_of(skill));
    const Json& metadata = metadata_of(skill);
    const std::string slug = extract_slug(skill);
    Json name = first_set(
        {json::find_member(parsed.metadata, "name"), json::find_member(metadata, "name")});
    if (name.is_null())
        name = slug;
    const std::string description =
        as_text(first_set({json::find_member(parsed.metadata, "description"),
                           json::find_member(metadata, "description")}));
    // Name "Lint" with description "Checks style" gives "korvid skill — Lint. Checks style".
    const std::string summary =
        fmt::format("korvid skill \u2014 {}. {}", as_text(name), description);
    std::string header;
    // Agent::Cursor's rule flavour, then Agent::Windsurf's.
    if (fmt == "cursor_mdc")
        header = "---\n" + detail::yaml_double_quoted_line("description", summary) +
                 "\nalwaysApply: false\n---";
    else if (fmt == "windsurf")
        header = "---\ntrigger: model_decision\n" +
                 detail::yaml_double_quoted_line("description", summary) + "\n---";
    else
        header = "---\n" + detail::yaml_line("name", name) + "\n" +
                 detail::yaml_double_quoted_line("description", description) + "\n---";
    return finish(std::move(header), parsed.body);
}

} // namespace

std::string skill_content_hash(std::string_view content) {
    // Keeps 12 of the 64 hex digits, which is 48 bits: enough to notice a changed text.
    return hash::sha256_hex(content).substr(0, 12);
}

// Any flavour other than "skill_md" goes to build_rule_header, where an unknown one gets a plain
// header of name and description.
std::string build_skill_file(const Json& skill, std::string_view fmt) {
    if (fmt == "skill_md")
        return build_skill_md(skill);
    return build_rule_header(skill, fmt);
}

namespace detail {

// The dumper decides whether the plain form is right: it is used only if the dump equals it plus
// one newline. Where the dumper quotes or reshapes the value, its output is kept.
std::string yaml_line(std::string_view key, const Json& value) {
    std::string exact = fmt::format("{}: {}", key, as_text(value));
    Json probe = Json::object();
    probe[std::string(key)] = value;
    std::string dumped = yaml::dump(probe);
    if (dumped.size() == exact.size() + 1 && dumped.compare(0, exact.size(), exact) == 0)
        return exact;
    // Callers add their own line ends, so the dumper's are removed.
    while (!dumped.empty() && dumped.back() == '\n')
        dumped.pop_back();
    return dumped;
}

std::string yaml_double_quoted_line(std::string_view key, std::string_view value) {
    std::string out = fmt::format("{}: \"", key);
    std::size_t pos = 0;
    while (pos < value.size()) {
        const std::size_t start = pos;
        // Decoding moves pos past the code point, so start to pos spans its original bytes, which
        // are copied unchanged when no escape is needed. The value a"b comes out as "a\"b".
        const char32_t cp = text::next_code_point(value, pos);
        if (plain_in_double_quotes(cp))
            out.append(value.substr(start, pos - start));
        else
            append_escape(out, cp);
    }
    out += '"';
    return out;
}

} // namespace detail
} // namespace korvid::briefing
