// The shapes a rule takes: the public record, the flattened sections, the display sections and
// the flat hook-time rules.

#include "korvid/commands/rules/rules.hpp"

#include "korvid/cmdsupport/rules_text.hpp"

#include "korvid/support/yaml/yaml.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvid::rules::detail {
namespace {

using rules_text::flatten_rule_sections;
using rules_text::public_rule;

// Takes a raw rule through public_rule and back to JSON. The defaults matter to the expectations:
// a scopeId of 42 in a result means the caller's id was used, not one from the rule.
Json written(const Json& raw, std::string_view scope = "project", const Json& scope_id = 42) {
    return public_rule(raw, scope, scope_id).dump();
}

// No key is left out for lack of input: texts become empty, lists become empty lists, and the
// optional values become null. The id is composed of scope, type and slug, so an empty slug leaves
// it ending in a colon.
TEST(RulesPublicRule, EmptyMapGetsEveryDefault) {
    EXPECT_EQ(json::dump_compact(written(Json::object())),
              R"({"id":"project:check:","owningScope":"project","scopeId":42,"status":"active",)"
              R"("metadata":{"slug":""},"ruleType":"check","name":"","description":"",)"
              R"("rationale":null,"commandPattern":null,"enforcement":null,"appliesAt":[],)"
              R"("applicableFilePatterns":[],"checkType":null})");
}

// Each case checks one output key, so the other fields of its record are free to take their
// defaults.
TEST(RulesPublicRule, ReadsBothSpellingsCamelCaseFirst) {
    struct Case {
        const char* what;
        Json raw;
        const char* key;
        Json expected;
    };
    // An empty camelCase value counts as missing for ruleType, commandPattern and appliesAt, and
    // the other spelling is tried. For scopeId presence counts instead: a stored null stays null
    // and does not become 42. A rule owned by team gets null as well, because 42 is the id of the
    // project scope it was read under.
    const std::vector<Case> cases = {
        {"empty ruleType falls back to type",
         {{"ruleType", ""}, {"type", "adr"}},
         "ruleType",
         "adr"},
        {"a number as text", {{"ruleType", 7}}, "ruleType", "7"},
        {"name falls back to slug", {{"slug", "no-orm"}}, "name", "no-orm"},
        {"owningScope before source",
         {{"owningScope", "team"}, {"source", "personal"}},
         "owningScope",
         "team"},
        {"source when no owningScope", {{"source", "personal"}}, "owningScope", "personal"},
        {"a stored null scope id stays null", {{"scopeId", nullptr}}, "scopeId", nullptr},
        {"another owner without scope id gets none", {{"owningScope", "team"}}, "scopeId", nullptr},
        {"empty commandPattern yields command_pattern unchanged",
         {{"commandPattern", ""}, {"command_pattern", ""}},
         "commandPattern",
         ""},
        {"empty commandPattern and no command_pattern",
         {{"commandPattern", ""}},
         "commandPattern",
         nullptr},
        {"applies_at when appliesAt is empty",
         {{"appliesAt", Json::array()}, {"applies_at", {"pre_commit"}}},
         "appliesAt",
         {"pre_commit"}},
        {"a single phase text is a list of one",
         {{"applies_at", "explore"}},
         "appliesAt",
         {"explore"}},
        {"applicable_files",
         {{"applicable_files", {"src/*.py"}}},
         "applicableFilePatterns",
         {"src/*.py"}},
        {"check_type", {{"check_type", "max_file_lines"}}, "checkType", "max_file_lines"},
        {"an id is kept", {{"id", 17}}, "id", "17"},
        {"an id from scope, type and slug",
         {{"owningScope", "project"}, {"type", "adr"}, {"slug", "local-first-architecture"}},
         "id",
         "project:adr:local-first-architecture"},
        {"metadata holds only the slug",
         {{"metadata", {{"x", 1}}}, {"slug", "s"}},
         "metadata",
         {{"slug", "s"}}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(written(c.raw)[c.key], c.expected) << c.what;
}

// Keys already folded into a declared field (applies_at, command_pattern, type) do not come back
// as extras. The slug and source do, although they also feed name, metadata and owningScope.
// Extras keep the order they had in the input.
TEST(RulesPublicRule, OtherKeysRideAlongAfterTheDeclaredFields) {
    const Json raw = {{"title", "T"},           {"slug", "s"},         {"applies_at", {"x"}},
                      {"command_pattern", "p"}, {"severity", "error"}, {"type", "adr"},
                      {"source", "project"}};
    const Json out = written(raw);
    // Collected in iteration order, so the comparison checks the sequence as well as the set of
    // keys.
    std::vector<std::string> keys;
    for (const auto& [key, value] : out.items())
        keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "owningScope", "scopeId", "status", "metadata",
                                              "ruleType", "name", "description", "rationale",
                                              "commandPattern", "enforcement", "appliesAt",
                                              "applicableFilePatterns", "checkType", "title",
                                              "slug", "severity", "source"}));
}

// Conversion to text is not general: a ruleType of 7 becomes "7" in the cases above, but a
// rationale of 5 is refused. A list is refused as a scope id.
TEST(RulesPublicRule, RefusesAValueOfTheWrongKind) {
    EXPECT_THROW((void)public_rule({{"rationale", 5}}, "project", nullptr),
                 cockpit::ValidationError);
    EXPECT_THROW((void)public_rule({{"scopeId", {1, 2}}}, "project", nullptr),
                 cockpit::ValidationError);
}

// The document puts its sections in a different order from the expected result, so the order must
// come from the section table. The empty constraints section and the unknown one add nothing.
TEST(RulesFlatten, SectionsInTableOrderWithProvenance) {
    const Json doc = yaml::load("checks:\n  c1:\n    description: C\n"
                                "principles:\n  no-orm: Use raw SQL\n"
                                "invariants:\n  c1:\n    description: Again\n"
                                "guardrails:\n  g:\n    source: team\n"
                                "adrs:\n  a:\n    ruleType: principle\n    owningScope: system\n"
                                "constraints: {}\n"
                                "unknown:\n  x: {}\n");
    // The section gives a default type that an entry can override: the entry under adrs calls
    // itself a principle and gets the id system:principle:a, yet keeps the place of its section.
    // Entries under guardrails become constraints, and those under invariants become checks.
    const auto items = flatten_rule_sections(doc, "project", 9);
    std::vector<std::string> ids;
    for (const auto& item : items)
        ids.push_back(item["id"].get<std::string>());
    // A slug under both checks and invariants gives two records with the same id.
    EXPECT_EQ(ids, (std::vector<std::string>{"project:principle:no-orm", "system:principle:a",
                                             "project:check:c1", "project:check:c1",
                                             "team:constraint:g"}));
    // A bare text entry is read as the description, and its key in the section serves as both slug
    // and name.
    EXPECT_EQ(items[0]["description"], "Use raw SQL");
    EXPECT_EQ(items[0]["name"], "no-orm");
    // The entry's own source is the default scope: it gets the default scope id.
    EXPECT_EQ(items[4]["scopeId"], 9);
    // An owningScope other than the default scope, without scopeId: none.
    EXPECT_EQ(items[1]["scopeId"], nullptr);
}

// Sections come out in the order their types first appear in the list, here checks, adrs,
// principles, and not in the table order that flatten_rule_sections follows.
TEST(RulesSections, RegroupsByTypeKeyedBySlugElseId) {
    // The first and last records collide on purpose: invariant and check share the checks section,
    // and both have the slug a. The adr has no slug, so its id x-1 becomes the key and its entry
    // holds no slug field.
    std::vector<cockpit::Model> items = {
        public_rule({{"slug", "a"}, {"ruleType", "invariant"}, {"title", "Own title"}}, "project",
                    1),
        public_rule({{"id", "x-1"}, {"ruleType", "adr"}}, "project", 1),
        public_rule({{"slug", "b"}, {"ruleType", "principle"}}, "project", 1),
        public_rule({{"slug", "a"}, {"ruleType", "check"}, {"description", "later"}}, "project", 1),
    };
    // For the shared slug the later record wins, with the title a and the description later. The
    // title of the first record is lost here, which is why it is regrouped alone further down.
    const Json sections = rules_sections(items);
    EXPECT_EQ(json::dump_compact(sections),
              R"({"checks":{"a":{"title":"a","description":"later","status":"active",)"
              R"("rationale":null,"commandPattern":null,"enforcement":null,"appliesAt":[],)"
              R"("applicableFilePatterns":[],"checkType":null,"slug":"a"}},)"
              R"("adrs":{"x-1":{"title":"","description":"","status":"active","rationale":null,)"
              R"("commandPattern":null,"enforcement":null,"appliesAt":[],)"
              R"("applicableFilePatterns":[],"checkType":null}},)"
              R"("principles":{"b":{"title":"b","description":"","status":"active",)"
              R"("rationale":null,"commandPattern":null,"enforcement":null,"appliesAt":[],)"
              R"("applicableFilePatterns":[],"checkType":null,"slug":"b"}}})");
    // An extra `title` replaces the name as the title.
    const Json own = rules_sections({items[0]});
    EXPECT_EQ(own["checks"]["a"]["title"], "Own title");
}

// Duplicates are settled before the status is looked at. The check dup is read first and is
// deprecated; it still claims its type and slug, so the invariant dup, also a check, stays out
// although it has no status against it. The adr dup has another type and is kept.
TEST(RulesCachedRules, ActiveRulesInSectionOrderOncePerTypeAndSlug) {
    const Json doc = yaml::load("invariants:\n  dup:\n    title: Hidden\n"
                                "checks:\n  dup:\n    status: Deprecated\n  live: plain text\n"
                                "principles:\n  p:\n    title: P\n    description: D\n"
                                "    applies_at: [explore]\n"
                                "adrs:\n  dup:\n    status: accepted\n"
                                "process: [not, a, map]\n"
                                "guardrails:\n  g:\n    status: null\n");
    // A status of accepted or null counts as active, and a deprecated one is recognised whatever
    // its case. The process section is a list and is skipped. The plain text of live does not
    // become a description here, unlike in flatten_rule_sections.
    EXPECT_EQ(json::dump_compact(flatten_cached_rules(doc)),
              R"([{"name":"P","rule_type":"principle","description":"D","applies_at":["explore"]},)"
              R"({"name":"dup","rule_type":"adr","description":"","applies_at":[]},)"
              R"({"name":"live","rule_type":"check","description":"","applies_at":[]},)"
              R"({"name":"g","rule_type":"constraint","description":"","applies_at":[]}])");
}

// A missing or empty type is labelled RULE, a null name prints as nothing, and a description that
// is a number prints as its text.
TEST(RulesPhaseContext, KindsNamesAndTheBudget) {
    const Json rules = Json::array({{{"rule_type", "process"}, {"name", "N"}, {"description", 5}},
                                    {{"name", "untyped"}},
                                    {{"rule_type", ""}, {"name", nullptr}}});
    // Each rule is a heading line and a description, with a blank line between rules. The untyped
    // rule has no description, so three newlines follow it: one ends its heading and two separate
    // it from the next rule.
    EXPECT_EQ(render_phase_context(rules, false),
              "korvid \u2014 rules that apply at this point:\n\n[PROCESS] N\n5\n\n[RULE] "
              "untyped\n\n\n[RULE] \n");
    // With no rules and the flag set, the introduction stands alone, without the heading line used
    // above.
    EXPECT_EQ(render_phase_context(Json::array(), true), std::string(SESSION_START_CONTEXT_INTRO));
    // Pins the exact length, so any rewording of the introduction that changes its size must
    // update this number too.
    EXPECT_EQ(SESSION_START_CONTEXT_INTRO.size(), 224u); // plain ASCII: bytes are code points
}

} // namespace
} // namespace korvid::rules::detail
