/*
 * Checks the rules for the fields of an attestation record, from single names up to the whole
 * record. The slug rule comes first, because reading the provenance list drops entries by it and
 * validation reports an error for an unsafe one. Validation is tested by changing one thing at a
 * time in a record known to pass, so a reported problem can be tied to that change. It sorts
 * findings into errors and warnings. The last test covers cutting YAML text down to the body of
 * one document.
 */
#include "korvid/platform/attest_fields.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace korvid::attest_fields {
namespace {

// A slug starts with a lower-case ASCII letter or a digit; hyphens and underscores may follow.
// Dots and both kinds of slash are refused, so a slug cannot step out of a folder when used as a
// file name.
TEST(ChangeSlug, AdmitsOnlySafeNames) {
    for (const auto* good :
         {"add-payments", "adhoc-20250131-12", "a", "9lives", "snake_case", "x-1_y"})
        EXPECT_TRUE(is_change_spec_slug(good)) << good;
    for (const auto* bad : {"", ".", "..", "../etc", "a/b", "a\\b", "Upper", "-lead", "_lead",
                            "has space", "trailing\n", "dot.name", "ü"})
        EXPECT_FALSE(is_change_spec_slug(bad)) << bad;
    // The length limit from both sides: 100 characters pass, 101 do not.
    EXPECT_TRUE(is_change_spec_slug(std::string(100, 'a')));
    EXPECT_FALSE(is_change_spec_slug(std::string(101, 'a')));
}

// The ledger matches at the start only; the pattern still judges the whole name.
TEST(ChangeSlug, StartAnchoredMatchJudgesTheWholeName) {
    EXPECT_TRUE(change_spec_slug_re().matches("add-x"));
    EXPECT_FALSE(change_spec_slug_re().matches("add-x/../../y"));
    EXPECT_FALSE(change_spec_slug_re().matches("add-x\n"));
}

TEST(ExtractSlugs, ReadsTheProvenanceList) {
    // Traced through: "add-x" is kept, " fix-y " is trimmed and kept, the second "add-x" is a
    // duplicate, "../evil" and "Bad" fail the slug rule, and 5 is not text. Two names remain, in
    // their original order.
    const json::Json record = {
        {"provenance",
         {{"type", "spec"},
          {"korvid_change_specs", {"add-x", " fix-y ", "add-x", "../evil", 5, "Bad"}}}}};
    EXPECT_EQ(extract_change_spec_slugs(record), (std::vector<std::string>{"add-x", "fix-y"}));
    // A single string is read as a list of one.
    EXPECT_EQ(extract_change_spec_slugs({{"provenance", {{"korvid_change_specs", "one"}}}}),
              std::vector<std::string>{"one"});
    // A provenance of the wrong shape, a missing one and a record that is no mapping all give an
    // empty list instead of an exception.
    EXPECT_TRUE(extract_change_spec_slugs({{"provenance", "spec"}}).empty());
    EXPECT_TRUE(extract_change_spec_slugs({{"summary", "x"}}).empty());
    EXPECT_TRUE(extract_change_spec_slugs(json::Json::array()).empty());
}

// The baseline for the mutation table, so it must give neither errors nor warnings. It is built
// anew on every call, which lets a caller change its copy freely. The extra braces around the
// element make "elements" a list holding one mapping, the elements[0] that some rows alter.
json::Json good_record() {
    return {
        {"staged_diff_hash", std::string(64, 'a')},
        {"timestamp", "2025-01-31T09:05:07Z"},
        {"agent_model", "claude-opus-4-6"},
        {"agent", "claude-code"},
        {"provenance", {{"type", "spec"}, {"ref", "PAY-1"}, {"korvid_change_specs", {"add-x"}}}},
        {"task_type", "feature"},
        {"rules", {{"checked", true}, {"applicable", {"no-secrets"}}}},
        {"changes",
         {{"architecture",
           {{"elements", {{{"name", "Billing"}, {"change", "added"}, {"description", "d"}}}}}}}},
        {"summary", "Add the billing element"},
    };
}

TEST(ValidateFields, ACompleteRecordPasses) {
    const auto check = validate_attestation_fields(good_record());
    // front() on an empty list would be undefined, but GoogleTest evaluates the streamed message
    // only when the expectation fails, which here means the list has an entry.
    EXPECT_TRUE(check.errors.empty()) << check.errors.front();
    EXPECT_TRUE(check.warnings.empty()) << check.warnings.front();
}

// One row of the table: how to spoil the good record and what the validator should then say.
// Matching by substring leaves the rest of the wording free to change.
struct Mutation {
    const char* what;
    std::function<void(json::Json&)> change;
    const char* error;   // substring of one error, or nullptr for none
    const char* warning; // substring of one warning, or nullptr for none
};

// An empty list gives false, so a row that expects a text fails when the validator reports
// nothing.
bool any_contains(const std::vector<std::string>& texts, const char* needle) {
    for (const auto& text : texts) {
        if (text.find(needle) != std::string::npos)
            return true;
    }
    return false;
}

TEST(ValidateFields, NamesEachProblem) {
    // The rows also fix which side a problem falls on. A wrong task_type is an error but a missing
    // one only a warning; a missing summary is an error, while an empty, overlong or multi-line
    // one is a warning.
    const std::vector<Mutation> table = {
        {"hash upper case", [](json::Json& r) { r["staged_diff_hash"] = std::string(64, 'A'); },
         "staged_diff_hash", nullptr},
        {"hash short", [](json::Json& r) { r["staged_diff_hash"] = "abc"; }, "staged_diff_hash",
         nullptr},
        {"no model", [](json::Json& r) { r["agent_model"] = " "; }, "agent_model", nullptr},
        {"agent not text", [](json::Json& r) { r["agent"] = 3; }, "agent must be text", nullptr},
        {"bad task type", [](json::Json& r) { r["task_type"] = "feat"; },
         "task_type must be one of", nullptr},
        {"no task type", [](json::Json& r) { r.erase("task_type"); }, nullptr, "task_type"},
        {"bad provenance type", [](json::Json& r) { r["provenance"]["type"] = "feature"; },
         "provenance.type must be one of", nullptr},
        {"provenance not a mapping", [](json::Json& r) { r["provenance"] = "spec"; },
         "provenance must be a mapping", nullptr},
        {"unsafe spec slug",
         [](json::Json& r) { r["provenance"]["korvid_change_specs"] = {"../../etc"}; },
         "korvid_change_specs", nullptr},
        {"rules unchecked", [](json::Json& r) { r["rules"]["checked"] = false; }, nullptr,
         "rules.checked is false"},
        {"rules checked not bool", [](json::Json& r) { r["rules"]["checked"] = "yes"; },
         "rules.checked", nullptr},
        {"applicable not list", [](json::Json& r) { r["rules"]["applicable"] = "x"; },
         "rules.applicable", nullptr},
        {"unknown primitive", [](json::Json& r) { r["changes"]["widgets"] = json::Json::object(); },
         "unknown primitive 'widgets'", nullptr},
        {"primitive not structured", [](json::Json& r) { r["changes"]["data_model"] = "x"; },
         "changes.data_model", nullptr},
        {"element without name",
         [](json::Json& r) { r["changes"]["architecture"]["elements"][0].erase("name"); },
         "elements[0].name", nullptr},
        {"element bad change",
         [](json::Json& r) { r["changes"]["architecture"]["elements"][0]["change"] = "renamed"; },
         "elements[0].change", nullptr},
        {"summary missing", [](json::Json& r) { r.erase("summary"); }, "summary must be text",
         nullptr},
        {"summary empty", [](json::Json& r) { r["summary"] = ""; }, nullptr, "summary is empty"},
        {"summary long", [](json::Json& r) { r["summary"] = std::string(301, 'x'); }, nullptr,
         "longer than"},
        {"summary multi-line", [](json::Json& r) { r["summary"] = "a\nb"; }, nullptr,
         "several lines"},
        {"timestamp odd", [](json::Json& r) { r["timestamp"] = "yesterday"; }, nullptr,
         "timestamp"},
    };
    for (const auto& row : table) {
        // A fresh record per row, otherwise the changes would pile up and a later row could pass
        // on an earlier row's problem.
        auto record = good_record();
        row.change(record);
        const auto check = validate_attestation_fields(record);
        if (row.error) {
            EXPECT_TRUE(any_contains(check.errors, row.error)) << row.what;
        } else {
            // A row without an error text demands no errors at all, which keeps a warning from
            // being raised to an error unnoticed.
            EXPECT_TRUE(check.errors.empty()) << row.what << ": " << check.errors.front();
        }
        // With no warning text, the row says nothing about warnings, so an error row may produce
        // some as well.
        if (row.warning) {
            EXPECT_TRUE(any_contains(check.warnings, row.warning)) << row.what;
        }
    }
}

TEST(ValidateFields, ARecordThatIsNoMappingIsOneError) {
    const auto check = validate_attestation_fields(json::Json::array());
    // Exactly one: the check stops at the wrong shape and does not go on to report every field as
    // missing.
    EXPECT_EQ(check.errors.size(), 1u);
}

TEST(StripDelimiters, LeavesOneDocument) {
    // Blank lines around the document go together with its markers, and "..." ends a document as
    // "---" does. A marker may have trailing spaces and either line ending, and the body keeps its
    // own \r\n. In the third row the indented ---x stays, because it is block text and not a
    // marker.
    const std::vector<std::pair<std::string, std::string>> table = {
        {"---\na: 1\n---\n", "a: 1\n"},
        {"---\r\na: 1\r\n---\r\n", "a: 1\r\n"},
        {"\n---\na: 1\nb: |\n  ---x\n...\n\n", "a: 1\nb: |\n  ---x\n"},
        {"a: 1\n", "a: 1\n"},
        {"---\n---\n", ""},
        {"", ""},
        {"--- \na: 1\n--- \n", "a: 1\n"},
    };
    for (const auto& [in, out] : table)
        EXPECT_EQ(strip_yaml_delimiters(in), out) << in;
}

} // namespace
} // namespace korvid::attest_fields
