/*
 * Checks how a rules document is filtered, listed and shown in detail. Status decides which rules
 * are still active, a semantic collection keeps the sections that need judgment, and two
 * formatters produce console mark-up with the rule's own text escaped. The inputs are mostly small
 * YAML documents, so the tests also cover entries that are plain text, null or of the wrong type.
 */
#include "korvid/cmdsupport/rules_text.hpp"

#include "korvid/support/yaml/yaml.hpp"

#include <gtest/gtest.h>

namespace korvid::rules_text {
namespace {

using json::Json;

TEST(RulesText, InactiveStatusesInAnyCaseAndOnlyAsText) {
    for (const char* status : {"deprecated", "Superseded", "REJECTED"})
        EXPECT_TRUE(is_inactive_status(status)) << status;
    // An array holding "deprecated" is not a text, so it does not switch a rule off; neither does
    // null or true.
    for (const Json& status : {Json("active"), Json("accepted"), Json("proposed"), Json(nullptr),
                               Json(true), Json::array({"deprecated"})})
        EXPECT_FALSE(is_inactive_status(status)) << status.dump();
}

TEST(RulesText, SemanticRulesAreTheActiveJudgmentSections) {
    const Json rules = yaml::load("constraints:\n  c: {description: not judged}\n"
                                  "invariants:\n  inv: {title: Invariant}\n"
                                  "checks:\n  chk:\n    description: |\n      \n      First line\n"
                                  "      second line\n"
                                  "  gone: {title: Gone, status: Rejected}\n"
                                  "process:\n  p: {title: Not judged}\n"
                                  "adrs:\n  adr-1: {title: '', description: 'Use [SQL]'}\n"
                                  "  old-adr: {status: superseded}\n"
                                  "principles:\n  plain: Keep it simple\n  bare: null\n"
                                  "guardrails: [x]\n");
    // Sections come out in a fixed order, not the document's: principles, adrs, checks, then
    // invariants, which are also labelled "check". The text is the title, or the description's
    // first line with content when the title is missing or empty. So chk gives "First line", adr-1
    // gives "Use [SQL]", and a null entry keeps its id with an empty text.
    const std::vector<SemanticRule> expected = {
        {"plain", "principle", "Keep it simple"},
        {"bare", "principle", ""},
        {"adr-1", "adr", "Use [SQL]"},
        {"chk", "check", "First line"},
        {"inv", "check", "Invariant"},
    };
    EXPECT_EQ(collect_semantic_rules(rules), expected);
    EXPECT_TRUE(collect_semantic_rules(Json::array()).empty());
}

TEST(RulesText, ListingCountsEachSectionAndEscapesRuleText) {
    const Json rules = yaml::load("checks:\n  '[red]x':\n    title: '[bold]t'\n    status: draft\n"
                                  "principles:\n  p: {description: One}\n"
                                  "process: {}\nother:\n  o: {}\n");
    // Brackets from the document get a backslash so that they print instead of styling. The empty
    // process section gets no heading, and the unknown section "other" is left out.
    EXPECT_EQ(format_declarative_rules(rules),
              "[bold]Principles[/bold] [dim](1)[/dim]\n"
              "  [dim]•[/dim] p [dim]— One[/dim]\n"
              "\n"
              "[bold]Checks[/bold] [dim](1)[/dim]\n"
              "  [dim]•[/dim] \\[red]x [dim]— \\[bold]t[/dim] [dim](draft)[/dim]");
    for (const Json& empty : {Json(), Json::object(), Json::array({1}),
                              yaml::load("process: {}\nchecks: []\nother: {a: 1}\n")})
        EXPECT_EQ(format_declarative_rules(empty), "No rules defined.") << empty.dump();
}

TEST(RulesText, DetailReadsBothSpellingsAndEscapes) {
    const Json cache_entry = yaml::load("title: No ORM\ndescription: Use [b]raw[/b] SQL\n"
                                        "rationale: Speed\ncommand_pattern: orm\\.\n"
                                        "applies_at: [pre_commit, explore]\n");
    // The pattern's single backslash is doubled by the escaping.
    EXPECT_EQ(render_rule_detail("check", "no-orm", cache_entry),
              "[bold]No ORM[/bold]\n[dim]type[/dim] check [dim]· status[/dim] active\n\n"
              "Use \\[b]raw\\[/b] SQL\n\n"
              "[dim]Rationale:[/dim] Speed\n[dim]Command pattern:[/dim] orm\\\\.\n"
              "[dim]Applies at:[/dim] pre_commit, explore");
    // This entry uses the camel-case spelling. Its empty title falls back to the id "k", while the
    // empty description and list leave no line behind.
    const Json display_entry = {{"title", ""},
                                {"description", ""},
                                {"status", "proposed"},
                                {"appliesAt", Json::array()},
                                {"checkType", "max_file_lines"}};
    EXPECT_EQ(render_rule_detail("constraint", "k", display_entry),
              "[bold]k[/bold]\n[dim]type[/dim] constraint [dim]· status[/dim] proposed\n\n"
              "[dim]Check type:[/dim] max_file_lines");
    // An entry that is only text becomes the body, under its id and with the status "active".
    EXPECT_EQ(render_rule_detail("principle", "p", "Plain text rule"),
              "[bold]p[/bold]\n[dim]type[/dim] principle [dim]· status[/dim] active\n\n"
              "Plain text rule");
}

} // namespace
} // namespace korvid::rules_text
