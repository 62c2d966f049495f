// Personal rules: rules.yaml, sections of rule entries keyed by slug, the same shape as the
// repository's rules cache.

#include "korvid/personal/personal_tree/personal_tree.hpp"

#include "korvid/support/fs/fs.hpp"
#include "korvid/support/json/member.hpp"
#include "korvid/support/text/text.hpp"
#include "korvid/support/yaml/yaml.hpp"
#include "korvid/utils/sidecar_lock.hpp"

#include <fmt/format.h>

namespace korvid::personal_tree {
namespace {

std::string rule_types_list() {
    std::string out;
    for (const auto& [type, section] : RULE_TYPE_TO_SECTION) {
        if (!out.empty())
            out += ", ";
        out += type;
    }
    return out;
}

// The document an add starts from. A file that exists but cannot be read, decoded, parsed or
// is not a mapping is refused rather than overwritten: the user's rules must not be lost.
Json document_for_add(const stdfs::path& path) {
    if (!stdfs::exists(path))
        return Json::object();
    const auto text = fs::read_text(path, fs::InvalidUtf8::Refuse);
    if (!text)
        throw PersonalContextError("personal rules.yaml cannot be read as UTF-8 text — fix it "
                                   "before adding rules");
    Json document;
    try {
        document = yaml::load(*text);
    } catch (const std::exception& error) {
        throw PersonalContextError(
            fmt::format("personal rules.yaml is not valid YAML — fix it before adding rules: {}",
                        error.what()));
    }
    if (document.is_null())
        return Json::object();
    if (!document.is_object())
        throw PersonalContextError("personal rules.yaml does not hold a mapping of sections — fix "
                                   "it before adding rules");
    return document;
}

Json build_entry(const RuleInput& rule) {
    Json entry = Json::object();
    entry["title"] = rule.name;
    entry["description"] = rule.description;
    entry["status"] = rule.status;
    entry["updated_at"] = detail::now_iso();
    if (text::non_empty(rule.rationale))
        entry["rationale"] = *rule.rationale;
    if (text::non_empty(rule.command_pattern))
        entry["command_pattern"] = *rule.command_pattern;
    if (text::non_empty(rule.enforcement))
        entry["enforcement"] = *rule.enforcement;
    if (rule.applies_at && !rule.applies_at->empty())
        entry["applies_at"] = *rule.applies_at;
    return entry;
}

// Adds the entry to the document in place and returns the slug.
std::string add_to_document(Json& document, std::string_view section, const RuleInput& rule) {
    Json& entries = document[std::string(section)]; // appended when missing
    if (entries.is_null())
        entries = Json::object(); // a bare section name holds nothing to lose
    if (!entries.is_object())
        throw PersonalContextError(fmt::format(
            "personal rules.yaml section '{}' is not a mapping — fix it before adding rules",
            section));
    std::string slug = slugify_rule_name(rule.name);
    if (entries.contains(slug) && !rule.force)
        throw PersonalContextError(fmt::format(
            "a {} rule '{}' already exists — use --force to overwrite", rule.rule_type, slug));
    entries[slug] = build_entry(rule); // replaced in place, or appended
    return slug;
}

Json flat_record(const std::string& slug, std::string_view rule_type, const Json& entry) {
    Json applies = json::member_or(entry, "applies_at", nullptr);
    if (json::is_falsy(applies))
        applies = Json::array();
    Json record = Json::object();
    record["slug"] = slug;
    record["ruleType"] = std::string(rule_type);
    record["name"] = json::member_or(entry, "title", slug);
    record["description"] = json::member_or(entry, "description", "");
    record["status"] = json::member_or(entry, "status", "active");
    record["rationale"] = json::member_or(entry, "rationale", nullptr);
    record["source"] = "personal";
    record["commandPattern"] = json::member_or(entry, "command_pattern", nullptr);
    record["enforcement"] = json::member_or(entry, "enforcement", nullptr);
    record["appliesAt"] = std::move(applies);
    return record;
}

} // namespace

Json load_personal_rules() {
    const stdfs::path path = rules_file();
    if (!stdfs::exists(path))
        return Json::object();
    const auto text = fs::read_text(path, fs::InvalidUtf8::Refuse);
    if (!text)
        return Json::object();
    Json document = yaml::load_or_null(*text);
    return document.is_object() ? document : Json::object();
}

Json personal_rules_as_list() {
    Json records = Json::array();
    const Json sections = load_personal_rules();
    for (const auto& [section, entries] : sections.items()) {
        if (!entries.is_object())
            continue;
        const auto type = rule_type_for_section(section);
        const std::string_view rule_type = type ? *type : std::string_view(section);
        for (const auto& [slug, entry] : entries.items())
            records.push_back(flat_record(slug, rule_type, entry));
    }
    return records;
}

std::string add_personal_rule(const RuleInput& rule) {
    const auto section = section_for_rule_type(rule.rule_type);
    if (!section)
        throw PersonalContextError(fmt::format("unknown rule type {}: one of {}",
                                               text::quoted(rule.rule_type), rule_types_list()));
    const stdfs::path path = rules_file();
    // The lock's sidecar lives beside rules.yaml, so the tree must exist first.
    detail::make_private_dirs(path.parent_path());
    // Read, change and rewrite under the file's lock so that concurrent adds all survive.
    // The lock fails open: on a time-out the add still happens rather than being refused.
    return sidecar_lock::locked(path, [&](bool) {
        Json document = document_for_add(path);
        std::string slug = add_to_document(document, *section, rule);
        detail::atomic_write(path, yaml::dump(document));
        return slug;
    });
}

} // namespace korvid::personal_tree
