/*
 * Checks the fields of an attestation record and prepares its text and slugs for other code.
 * validate_attestation_fields passes one FieldCheck through a series of check functions, which
 * append errors and warnings instead of stopping at the first problem, so one run reports on all
 * sections. The checks after the first test assume that the record is a mapping.
 * extract_change_spec_slugs reads the same provenance field as check_provenance but skips bad
 * entries silently, and strip_yaml_delimiters works on raw text, independent of the rest.
 */
#include "korvid/platform/attest_fields.hpp"

#include "korvid/support/text/text.hpp"

#include <algorithm>
#include <fmt/format.h>

namespace korvid::attest_fields {

namespace {

constexpr std::size_t MAX_SUMMARY_CODE_POINTS = 300;

// N is deduced, so word lists of different lengths share this one function. The match is exact and
// case-sensitive.
template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& words, std::string_view word) {
    return std::find(words.begin(), words.end(), word) != words.end();
}

template <std::size_t N> std::string listed(const std::array<std::string_view, N>& words) {
    return fmt::format("{}", fmt::join(words, ", "));
}

// A value as a message shows it: text in single quotes, anything else as compact JSON.
std::string shown(const json::Json& value) {
    if (value.is_string())
        return "'" + value.get<std::string>() + "'";
    return json::dump_compact(value, false);
}

// Upper-case digits fail, so a hash has a single accepted spelling.
bool is_sha256_hex(const json::Json& value) {
    if (!value.is_string())
        return false;
    const auto& text = value.get_ref<const std::string&>();
    return text.size() == 64 && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// False for a missing key, a value that is not text, and text of white space only. The type is
// tested before get, which would throw on a number or null.
bool non_empty_text(const json::Json& record, const char* key) {
    const auto it = record.find(key);
    return it != record.end() && it->is_string() && !text::strip(it->get<std::string>()).empty();
}

// Compiled once, on first use. It checks the shape and not the calendar: month 13 passes. Fraction
// and offset are optional, and "+01:00" and "+0100" are both accepted. \z refuses a trailing
// newline, which $ would let through.
const regex::Regex& timestamp_re() {
    static const regex::Regex pattern(
        R"(^\d{4}-\d{2}-\d{2}[T ]\d{2}:\d{2}:\d{2}(\.\d+)?(Z|[+-]\d{2}:?\d{2})?\z)");
    return pattern;
}

void check_identity(const json::Json& record, FieldCheck& check) {
    // contains must come first: operator[] on a const record must not be used with a missing key.
    if (!record.contains("staged_diff_hash") || !is_sha256_hex(record["staged_diff_hash"]))
        check.errors.emplace_back(
            "staged_diff_hash must be the 64-character lower-case hex SHA-256 of the staged diff");
    if (!non_empty_text(record, "agent_model"))
        check.errors.emplace_back("agent_model is required (e.g. claude-opus-4-6)");
    // These fields may be absent, but a key that is present with null is an error, since null is
    // not text.
    for (const char* key : {"agent", "agent_provider", "agent_id"}) {
        if (record.contains(key) && !record[key].is_string())
            check.errors.push_back(
                fmt::format("{} must be text, got: {}", key, shown(record[key])));
    }
    // A missing, non-text or misshapen timestamp gives the same warning and never an error.
    const auto ts = record.find("timestamp");
    if (ts == record.end() || !ts->is_string() || !timestamp_re().matches(ts->get<std::string>()))
        check.warnings.emplace_back(
            "timestamp is not an ISO 8601 time such as 2025-01-31T09:05:07Z");
}

void check_summary(const json::Json& record, FieldCheck& check) {
    const auto it = record.find("summary");
    if (it == record.end() || !it->is_string()) {
        check.errors.emplace_back("summary must be text");
        // Stops here because get_ref below needs a string.
        return;
    }
    const auto& summary = it->get_ref<const std::string&>();
    if (text::strip(summary).empty())
        check.warnings.emplace_back("summary is empty: say in one line what the commit changes");
    else if (summary.find('\n') != std::string::npos)
        check.warnings.emplace_back("summary spans several lines; keep it to one line");
    // Separate from the chain above, so a long summary over several lines gets two warnings.
    // Exactly 300 passes.
    if (text::length(summary) > MAX_SUMMARY_CODE_POINTS)
        check.warnings.push_back(
            fmt::format("summary is longer than {} characters", MAX_SUMMARY_CODE_POINTS));
}

// Leaving the field out is only a warning, while a present value outside the list, null included,
// is an error.
void check_task_type(const json::Json& record, FieldCheck& check) {
    const auto it = record.find("task_type");
    if (it == record.end()) {
        check.warnings.push_back(
            fmt::format("task_type is not set (one of {})", listed(VALID_TASK_TYPES)));
        return;
    }
    if (!it->is_string() || !one_of(VALID_TASK_TYPES, it->get<std::string>()))
        check.errors.push_back(fmt::format("task_type must be one of {}, got: {}",
                                           listed(VALID_TASK_TYPES), shown(*it)));
}

void check_provenance(const json::Json& record, FieldCheck& check) {
    const auto it = record.find("provenance");
    if (it == record.end())
        return;
    if (!it->is_object()) {
        check.errors.push_back(fmt::format("provenance must be a mapping, got: {}", shown(*it)));
        return;
    }
    // A bad type does not end the check, so the slugs below are still examined and reported in the
    // same run.
    const auto type = it->find("type");
    if (type == it->end() || !type->is_string() ||
        !one_of(VALID_PROVENANCE_TYPES, type->get<std::string>()))
        check.errors.push_back(fmt::format("provenance.type must be one of {}, got: {}",
                                           listed(VALID_PROVENANCE_TYPES),
                                           type == it->end() ? std::string("None") : shown(*type)));
    const auto specs = it->find("korvid_change_specs");
    if (specs == it->end())
        return;
    // A bare value is wrapped so that one loop serves both forms: "add-login" becomes
    // ["add-login"]. A null is wrapped as well and then reported as not being a slug.
    const json::Json list = specs->is_array() ? *specs : json::Json::array({*specs});
    for (const auto& slug : list) {
        // The text is tested as stored, without the trimming that extract_change_spec_slugs does.
        if (!slug.is_string() || !is_change_spec_slug(slug.get<std::string>()))
            check.errors.push_back(
                fmt::format("provenance.korvid_change_specs holds {}, which is not a change slug "
                            "(lower-case letters, digits, hyphens, underscores)",
                            shown(slug)));
    }
}

void check_rules(const json::Json& record, FieldCheck& check) {
    const auto it = record.find("rules");
    if (it == record.end())
        return;
    if (!it->is_object()) {
        check.warnings.emplace_back("rules should be a mapping with checked and applicable");
        return;
    }
    const auto checked = it->find("checked");
    // The type test guards the get<bool> in the next branch. An absent checked gives no message at
    // all.
    if (checked != it->end() && !checked->is_boolean())
        check.errors.push_back(
            fmt::format("rules.checked must be true or false, got: {}", shown(*checked)));
    else if (checked != it->end() && !checked->get<bool>())
        check.warnings.emplace_back(
            "rules.checked is false: the applicable rules were not checked");
    const auto applicable = it->find("applicable");
    if (applicable != it->end() && !applicable->is_array())
        check.errors.push_back(
            fmt::format("rules.applicable must be a list, got: {}", shown(*applicable)));
}

void check_elements(const json::Json& architecture, FieldCheck& check) {
    const auto elements = architecture.find("elements");
    if (elements == architecture.end())
        return;
    if (!elements->is_array()) {
        check.errors.emplace_back("changes.architecture.elements must be a list");
        return;
    }
    for (std::size_t i = 0; i < elements->size(); ++i) {
        const auto& element = (*elements)[i];
        // The index puts the position into the message: [{"name": "db"}] yields an error for
        // changes.architecture.elements[0].change. Name and change are tested independently, so
        // one element can give two errors.
        const auto where = fmt::format("changes.architecture.elements[{}]", i);
        if (!element.is_object()) {
            check.errors.push_back(where + " must be a mapping");
            continue;
        }
        if (!non_empty_text(element, "name"))
            check.errors.push_back(where + ".name is required");
        const auto change = element.find("change");
        if (change == element.end() || !change->is_string() ||
            !one_of(VALID_ELEMENT_CHANGES, change->get<std::string>()))
            check.errors.push_back(
                fmt::format("{}.change must be one of {}", where, listed(VALID_ELEMENT_CHANGES)));
    }
}

void check_changes(const json::Json& record, FieldCheck& check) {
    const auto it = record.find("changes");
    if (it == record.end())
        return;
    if (!it->is_object()) {
        check.errors.push_back(fmt::format("changes must be a mapping, got: {}", shown(*it)));
        return;
    }
    for (const auto& [name, value] : it->items()) {
        // The name is judged before the value, so an unknown primitive gets one error whatever it
        // holds. Only architecture given as a mapping is looked into further.
        if (!one_of(V2_PRIMITIVES, name)) {
            check.errors.push_back(
                fmt::format("changes names an unknown primitive '{}' (one of {})", name,
                            listed(V2_PRIMITIVES)));
        } else if (!value.is_object() && !value.is_array()) {
            check.errors.push_back(fmt::format("changes.{} must be a mapping or a list", name));
        } else if (name == "architecture" && value.is_object()) {
            check_elements(value, check);
        }
    }
}

// Only the right side is stripped, so an indented "---" counts as content. The "..." marker is
// accepted only when closing is true.
bool is_delimiter(std::string_view line, bool closing) {
    line = text::rstrip(line);
    return line == "---" || (closing && line == "...");
}

} // namespace

const regex::Regex& change_spec_slug_re() {
    static const regex::Regex pattern(CHANGE_SPEC_SLUG_RE);
    return pattern;
}

bool is_change_spec_slug(std::string_view text) {
    return change_spec_slug_re().matches(text);
}

// Returns the slugs in order of first appearance, trimmed and without duplicates. A record of the
// wrong shape gives an empty list, so it can be called on a record that has not been validated.
// With " add-x ", 7 and "add-x" in the list, the result is one "add-x".
std::vector<std::string> extract_change_spec_slugs(const json::Json& record) {
    std::vector<std::string> slugs;
    if (!record.is_object())
        return slugs;
    const auto provenance = record.find("provenance");
    if (provenance == record.end() || !provenance->is_object())
        return slugs;
    const auto specs = provenance->find("korvid_change_specs");
    if (specs == provenance->end())
        return slugs;
    const json::Json list = specs->is_array() ? *specs : json::Json::array({*specs});
    for (const auto& item : list) {
        if (!item.is_string())
            continue;
        std::string slug(text::strip(item.get<std::string>()));
        if (is_change_spec_slug(slug) && std::find(slugs.begin(), slugs.end(), slug) == slugs.end())
            slugs.push_back(std::move(slug));
    }
    return slugs;
}

FieldCheck validate_attestation_fields(const json::Json& record) {
    FieldCheck check;
    if (!record.is_object()) {
        check.errors.emplace_back("the attestation must be a mapping");
        // Returns at once because the checks below look up keys and need a mapping. Their order is
        // also the order of the messages.
        return check;
    }
    check_identity(record, check);
    check_summary(record, check);
    check_task_type(record, check);
    check_provenance(record, check);
    check_rules(record, check);
    check_changes(record, check);
    return check;
}

// Narrows the range [first, last) from both ends and joins what is left. For the lines "", "---",
// "a: 1", "..." first goes from 0 to 2 and last from 4 to 3, leaving "a: 1". At most one delimiter
// goes from each end, so a "---" further inside stays.
std::string strip_yaml_delimiters(std::string_view text) {
    auto lines = text::splitlines(text, true);
    std::size_t first = 0;
    std::size_t last = lines.size();
    while (first < last && text::strip(lines[first]).empty())
        ++first;
    if (first < last && is_delimiter(lines[first], false))
        ++first;
    // The last > first guard keeps the range valid when nothing follows the opening delimiter: a
    // text of just "---" gives an empty result.
    while (last > first && text::strip(lines[last - 1]).empty())
        --last;
    if (last > first && is_delimiter(lines[last - 1], true))
        --last;
    std::string result;
    for (std::size_t i = first; i < last; ++i)
        result.append(lines[i]);
    return result;
}

} // namespace korvid::attest_fields
