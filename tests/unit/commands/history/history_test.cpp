// The change-history timeline: labels, dates, plurals, filters, the findings block, the gate
// and the commit grouping, printed through a captured console.

#include "captured_console.hpp"
#include "korvid/commands/history/history.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

using korvid::history::Json;
namespace detail = korvid::history::detail;

// The console is created before render so that it catches the output, and the text is read while
// it still exists. The fixed 7 and `shop` explain the `PROJECT  shop  #7` headers in the
// expectations; passing a map of projects gives the `SYSTEM   #7` header instead. A default Scope
// is the compact view.
std::string rendered(const Json& doc, detail::Scope scope = {},
                     std::optional<std::map<long long, std::string>> map = std::nullopt) {
    korvid::testkit::CapturedConsole out;
    detail::render(doc, 7, std::string("shop"), scope, map);
    return out.text();
}

std::string change_line(const Json& change) {
    korvid::testkit::CapturedConsole out;
    detail::print_change_line(change);
    return out.text();
}

} // namespace

TEST(HistoryLabels, PreferDecodedThenPatternThenNameThenId) {
    struct Case {
        const char* name;
        Json change;
        std::string label, description;
    };
    const std::string full = R"({"name": "web-api", "description": "Serves the shop"})";
    // Ends inside the description, without the closing quote and brace, so it cannot be parsed and
    // the name has to be found by pattern.
    const std::string cut = R"({"name": "web-api", "description": "Serves the sh)";
    // A name inside JSON text beats a plain primitive_name, which beats the plain elemkey, and a
    // primitive_name of `unknown` is passed over. When both fields hold JSON, the longer text is
    // tried first: 13 characters in elemkey lose to 22 in primitive_name, so the label is `bb`,
    // and elemkey wins a tie. An empty name found by pattern is kept as an empty label and does
    // not fall through to `<unknown>`.
    const std::vector<Case> cases = {
        {"plain id", {{"elemkey", "cap-project-002"}}, "cap-project-002", ""},
        {"plain name beats plain id",
         {{"elemkey", "cap-project-002"}, {"primitive_name", "web-api"}},
         "web-api",
         ""},
        {"name unknown falls back to id",
         {{"elemkey", "cap-project-002"}, {"primitive_name", "unknown"}},
         "cap-project-002",
         ""},
        {"whole JSON text", {{"elemkey", full}}, "web-api", "Serves the shop"},
        {"cut-off JSON: name by pattern, no description", {{"elemkey", cut}}, "web-api", ""},
        {"brace text without a name, then the plain name",
         {{"elemkey", "{\"kind\": \"x"}, {"primitive_name", "orders"}},
         "orders",
         ""},
        {"JSON without name or elemkey is shown whole",
         {{"elemkey", R"({"kind": "x"})"}},
         R"({"kind": "x"})",
         ""},
        {"mapping without name: its printed form",
         {{"primitive_name", {{"kind", "x"}, {"n", 1}}}},
         "{'kind': 'x', 'n': 1}",
         ""},
        {"longer JSON text first",
         {{"elemkey", R"({"name": "a"})"}, {"primitive_name", R"({"name": "bb", "x": 1})"}},
         "bb",
         ""},
        {"equal lengths: elemkey first",
         {{"elemkey", R"({"name": "a1"})"}, {"primitive_name", R"({"name": "b2"})"}},
         "a1",
         ""},
        {"leading blank is no JSON", {{"elemkey", " {\"name\": \"x\"}"}}, " {\"name\": \"x\"}", ""},
        {"trailing text after the object: pattern decides",
         {{"elemkey", R"({"name": "n1"} tail)"}},
         "n1",
         ""},
        {"empty quoted name", {{"elemkey", R"({"name": "", "x)"}}, "", ""},
        {"nothing at all", Json::object(), "<unknown>", ""},
    };
    for (const auto& c : cases) {
        // The description is checked along with the label because it comes solely from JSON that
        // parses whole: the cut-off text yields `web-api` but an empty description.
        auto [label, description] = detail::extract_label(c.change);
        EXPECT_EQ(label, c.label) << c.name;
        EXPECT_EQ(description, c.description) << c.name;
    }
}

TEST(HistoryLabels, ChangeLinePadsTheLabelAndKeepsTheTypeCase) {
    // The label is padded to 45 columns and one blank separates it from the type: `web` is 3
    // characters, hence 42 blanks. The sign is chosen without regard to case, so `Created` gets a
    // plus, while the word itself is printed as received.
    EXPECT_EQ(change_line(
                  {{"change_type", "Created"}, {"primitive_type", "element"}, {"elemkey", "web"}}),
              "  + [element] web" + std::string(42, ' ') + " Created\n");
    // A label past the 45 columns is neither cut nor padded, and the separating blank keeps it
    // apart from the type.
    const std::string long_label(50, 'x');
    EXPECT_EQ(change_line({{"change_type", "renamed"}, {"elemkey", long_label}}),
              "  * " + long_label + " renamed\n");
    // With no change_type the type column is empty, which leaves the separating blank at the end
    // of the line.
    EXPECT_EQ(change_line(Json::object()), "  * <unknown>" + std::string(36, ' ') + " \n");
    // Service text never becomes mark-up: a stray closing tag prints as it stands.
    EXPECT_EQ(change_line({{"change_type", "modified"},
                           {"elemkey", R"({"name": "a[/dim]b", "description": "d[red]e"})"}}),
              "  ~ a[/dim]b" + std::string(37, ' ') + " modified  d[red]e\n");
}

TEST(HistoryText, OutsideTextKeepsToOneLineWithoutControls) {
    // Tab, line feed and carriage return each become a blank so that words stay apart, while ESC
    // and DEL vanish without a trace. The printable rest of the colour sequence, `[31m`, stays as
    // ordinary text.
    EXPECT_EQ(detail::one_line("a\tb\nc\rd\x1b[31me\x7f"), "a b c d[31me");
    // C1 controls (CSI is U+009B) go too; other non-ASCII letters stay.
    EXPECT_EQ(detail::one_line("x\xC2\x9B"
                               "31my \xC2\xA0\xC3\xA9"),
              "x31my \xC2\xA0\xC3\xA9");
    // The backslash makes the console print the bracket as text instead of reading `[red]` as a
    // style.
    EXPECT_EQ(detail::clean("[red]x"), "\\[red]x");
}

TEST(HistoryText, DatesPluralsAndFilters) {
    struct DateCase {
        Json iso;
        std::string shown;
    };
    // The day is taken as written, without conversion to another time zone: 23:30 at -05:00 is
    // already 1 February in UTC but shows 31 January. Text that is no valid date falls back to its
    // first ten characters, so `31/01/2025 09:00` loses its time and the nine letters of
    // `yesterday` stay whole. Null and empty text both show a dash.
    const std::vector<DateCase> dates = {
        {nullptr, "—"},
        {"", "—"},
        {"2025-01-31T09:15:02Z", "2025-01-31"},
        {"2025-01-31T23:30:00-05:00", "2025-01-31"},
        {"2025-01-31 09:15:02.123", "2025-01-31"},
        {"2025-01-31T09:15:02.1234", "2025-01-31"}, // four fraction digits: not parsed
        {"2025-02-30", "2025-02-30"},               // no such day: first ten characters
        {"yesterday", "yesterday"},
        {"2025-01-31ZZ", "2025-01-31"},
        {"31/01/2025 09:00", "31/01/2025"},
    };
    for (const auto& d : dates)
        EXPECT_EQ(detail::fmt_date(d.iso), d.shown) << d.iso.dump();

    // Underscores turn into blanks and the ending goes on the last word, with `entry` becoming
    // `entries`. Zero takes the plural, like any count here other than 1.
    EXPECT_EQ(detail::plural("data_flow", 1), "data flow");
    EXPECT_EQ(detail::plural("data_flow", 2), "data flows");
    EXPECT_EQ(detail::plural("rule", 0), "rules");
    EXPECT_EQ(detail::plural("tech_stack_entry", 3), "tech stack entries");

    // The parts come out in a fixed order, type first and severity last, whatever order the
    // filters were given in. Lists are joined by commas without blanks.
    EXPECT_EQ(detail::format_filters({{"severity", "error"},
                                      {"categories", {"rules", "security"}},
                                      {"commit_sha", "abc"},
                                      {"sources", {"live"}},
                                      {"elemkey", "e"},
                                      {"primitive_types", {"element", "rule"}}}),
              "type=element,rule · element=e · source=live · commit=abc · "
              "category=rules,security · severity=error");
    // Empty text and an empty list both drop out, label included, so no stray separator is left.
    EXPECT_EQ(detail::format_filters({{"severity", ""}, {"categories", Json::array()}}), "");
}

TEST(HistoryGate, SummaryKeysExactFindingSeveritiesLowerCased) {
    struct Case {
        const char* name;
        Json runs;
        std::string threshold;
        bool blocks;
    };
    // Carries the same warning twice, as a summary count and as a finding, so the pair of cases
    // built on it shows the effect of the threshold alone.
    const Json warnings = {{{"findings_summary", {{"security", {{"warning", 2}}}}},
                            {"findings", {{{"severity", "warning"}}}}}};
    // Either source can block: a summary count above zero at or above the threshold, or a single
    // finding of such a severity. Case is treated differently in each: `Error` with count 3 in a
    // summary is ignored, while a finding's `Error` counts. The threshold is matched as written,
    // so `WARNING` is unknown, acts as error and lets a warning pass.
    const std::vector<Case> cases = {
        {"no runs", Json::array(), "warning", false},
        {"warnings under error", warnings, "error", false},
        {"warnings under warning", warnings, "warning", true},
        {"zero error count", {{{"findings_summary", {{"rules", {{"error", 0}}}}}}}, "error", false},
        {"one error count", {{{"findings_summary", {{"rules", {{"error", 1}}}}}}}, "error", true},
        {"summary key in capitals is ignored",
         {{{"findings_summary", {{"rules", {{"Error", 3}}}}}}},
         "error",
         false},
        {"finding severity in capitals counts",
         {{{"findings", {{{"severity", "Error"}}}}}},
         "error",
         true},
        {"summary value not a mapping, findings still read",
         {{{"findings_summary", {{"rules", {1, 2}}}}, {"findings", {{{"severity", "error"}}}}}},
         "error",
         true},
        {"unknown severity never blocks",
         {{{"findings", {{{"severity", "critical"}}, Json::object()}}}},
         "warning",
         false},
        {"unknown threshold acts as error",
         {{{"findings", {{{"severity", "warning"}}}}}},
         "WARNING",
         false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(detail::has_blocking_finding({{"runs", c.runs}}, c.threshold), c.blocks)
            << c.name;
}

TEST(HistoryFindings, CategoriesInOrderSeveritiesRankedUnknownLast) {
    // Sorting and signs read severity differently. `ERROR` in capitals ranks as unknown and falls
    // behind the info finding, yet still gets the error sign. The input starts with `quality` to
    // show that categories do not follow the order of arrival, and the finding without a category
    // lands under `unknown` at the end.
    Json run = {{"findings",
                 {{{"category", "quality"}, {"severity", "info"}, {"title", "q"}},
                  {{"category", "rules"}, {"severity", "ERROR"}, {"title", "caps"}},
                  {{"category", "rules"}, {"severity", "info"}, {"rule_name", "r-info"}},
                  {{"category", "rules"},
                   {"severity", "error"},
                   {"title", "boom"},
                   {"evidence", {{"file", "a.py"}, {"path", "b.py"}, {"line", 42}}},
                   {"suggestion", "fix it"}},
                  {{"severity", "warning"}, {"evidence", {{"line", 3}}}},
                  {{"category", "drift"},
                   {"severity", "critical"},
                   {"evidence", {{"path", "p"}, {"line", 0}}}}}},
                {"findings_truncated", true}};
    korvid::testkit::CapturedConsole out;
    detail::print_findings_block(run);
    EXPECT_EQ(out.text(), "    rules\n"
                          "      ✗ boom  a.py:42\n"
                          "        → fix it\n"
                          "      · r-info\n"
                          "      ✗ caps\n"
                          "    quality\n"
                          "      · q\n"
                          "    drift\n"
                          "      · (untitled finding)  p\n"
                          "    unknown\n"
                          "      ! (untitled finding)\n"
                          "    (finding list truncated by server — re-query with tighter "
                          "filters to see more)\n");
}

TEST(HistoryTimeline, EmptyDocumentsAndCompactRuleHiding) {
    // With no changes and null runs the hint is the whole output; not even the project header is
    // printed.
    EXPECT_EQ(rendered({{"changes", Json::array()}, {"runs", nullptr}}),
              "No semantic changes in window. Try `--since 30d`.\n");
    Json rules_only = {{"changes", {{{"primitive_type", "rule"}, {"commit_sha", "a"}}}}};
    // The compact view hides rule changes, so this document is not empty but has nothing to show:
    // the header appears, followed by a hint that names the options revealing the rest.
    EXPECT_EQ(rendered(rules_only),
              "\nPROJECT  shop  #7\n\nNo system state changes in window (only rule checks). Try "
              "--findings or --changes to see all.\n");
    // With runs, each run becomes a group of its own; the footer counts the hidden changes.
    rules_only["runs"] = {{{"commit_sha", "abcdef1234"}, {"created_at", "2025-03-01T00:00:00Z"}},
                          {{"source", "pr"}}};
    // The second run has neither commit nor date, so dashes fill both columns, and its source `pr`
    // reads `pr review`. Neither group has a line of counts, as the one change is hidden.
    EXPECT_EQ(rendered(rules_only),
              "\nPROJECT  shop  #7\n\n"
              "2025-03-01  abcdef1  —\n"
              "—  —  pr review\n"
              "\n(showing 1 of 1 changes)\n"
              "  Use --findings, --changes, --attestations, or --verbose for richer output.\n");
}

TEST(HistoryTimeline, GroupsNeighboursOnlyAndCountsByFrequency) {
    // Builds a change with just the fields that grouping and counting look at; the source is
    // fixed, so it cannot be what separates two groups.
    auto change = [](const char* sha, const char* type, const char* day) {
        return Json{{"commit_sha", sha},
                    {"primitive_type", type},
                    {"created_at", day},
                    {"source", "attestation"}};
    };
    // Six changes of aaaaaaa1, one of bbbbbbb2, then aaaaaaa1 again: the last one opens a third
    // group instead of joining the first. There is one run, for aaaaaaa1, and the value 5 under
    // `rules` in its summary is not a mapping, so it adds nothing to the counts.
    Json doc = {
        {"changes",
         {change("aaaaaaa1", "connection", "2025-03-01T10:00:00Z"),
          change("aaaaaaa1", "rule", "2025-03-01T10:00:00Z"),
          change("aaaaaaa1", "element", "2025-03-01T11:00:00Z"),
          change("aaaaaaa1", "element", "2025-03-01T11:00:00Z"),
          change("aaaaaaa1", "connection", "2025-03-01T12:00:00Z"),
          change("aaaaaaa1", "capability", "2025-03-01T12:00:00Z"),
          change("bbbbbbb2", "element", "2025-03-01T12:00:00Z"),
          change("aaaaaaa1", "element", "2025-03-02T12:00:00Z")}},
        {"runs",
         {{{"commit_sha", "aaaaaaa1"},
           {"attestation", {{"agent", "claude-code"}, {"git_author_email", "d@x.io"}}},
           {"findings_summary", {{"security", {{"error", 2}, {"warning", 1}}}, {"rules", 5}}}}}},
        {"truncated", true},
        {"window", {{"since", "2025-02-22T00:00:00Z"}, {"until", "2025-03-02T00:00:00Z"}}}};
    // Counts run from frequent to rare, and equal counts keep the order of first appearance:
    // connection and element both have 2, and connection came first. The run's agent and address
    // appear on both aaaaaaa groups, matched by commit, and are absent from bbbbbbb. The footer's
    // 8 includes the hidden rule change. Findings show a dash although the run has counts, because
    // this view leaves them out.
    EXPECT_EQ(rendered(doc),
              "\nPROJECT  shop  #7\nWINDOW   2025-02-22 → 2025-03-02\n\n"
              "2025-03-01  aaaaaaa  agent commit attestation  claude-code  (d@x.io)\n"
              "    2 connections  2 elements  1 capability    findings: —\n"
              "2025-03-01  bbbbbbb  agent commit attestation\n"
              "    1 element    findings: —\n"
              "2025-03-02  aaaaaaa  agent commit attestation  claude-code  (d@x.io)\n"
              "    1 element    findings: —\n"
              "\n(showing first 8 — more results exist; use --limit to see more)\n"
              "  Use --findings, --changes, --attestations, or --verbose for richer output.\n");
    // Detailed: the rule change is counted, the counter and the attestation line appear.
    std::string detailed = rendered(doc, {true, false, true});
    // The rule change now appears, ahead of capability, because both have 1 and the rule came
    // earlier in the document.
    EXPECT_NE(detailed.find("    2 connections  2 elements  1 rule  1 capability    findings: "
                            "2E 1W\n"),
              std::string::npos)
        << detailed;
    // The heading gives up agent and address here, since the line checked next carries them.
    EXPECT_NE(detailed.find("2025-03-01  aaaaaaa  agent commit attestation\n"), std::string::npos);
    // The two dashes fill places for which this attestation has no value.
    EXPECT_NE(detailed.find("    attestation: d@x.io · claude-code (—/—)\n"), std::string::npos);
}

TEST(HistoryTimeline, FindingCountsBeyondTheRangeNeverWrap) {
    // A count no 64-bit integer holds counts nothing; counts that each fit but sum past the
    // range show the largest count.
    struct Case {
        const char* name;
        Json summary;
        const char* counter;
    };
    // Counts are added per severity across the categories. In the sum case the errors are the
    // largest signed 64-bit value plus 1 and the warnings the same value plus 2; plain addition
    // would overflow, and the expected text stops at the largest value. A severity that ends at
    // zero is left out, and when both do, a dash is shown. The literal -9223372036854775809.0
    // rounds to -2^63 as a double, so it is its sign that makes it count nothing.
    const Case cases[] = {
        {"a float count past the range",
         {{"security", {{"error", 2e111}, {"warning", 1}}}},
         "findings: 1W\n"},
        {"an unsigned count past the range",
         {{"security", {{"error", 18446744073709551615ULL}, {"warning", 1}}}},
         "findings: 1W\n"},
        {"a sum past the range",
         {{"security", {{"error", 9223372036854775807LL}}},
          {"rules", {{"error", 1}, {"warning", 9223372036854775807LL}}},
          {"quality", {{"warning", 2}}}},
         "findings: 9223372036854775807E 9223372036854775807W\n"},
        // Below zero no count lies: such a count counts nothing, as a missing one.
        {"counts below the range",
         {{"security", {{"error", -9223372036854775809.0}, {"warning", -9223372036854775807LL}}},
          {"rules", {{"warning", 2}}}},
         "findings: 2W\n"},
        {"a negative count beside a positive one",
         {{"security", {{"error", -5}}}, {"rules", {{"error", 3}}}},
         "findings: 3E\n"},
        {"only negative and infinite counts",
         {{"security", {{"error", -1}, {"warning", std::numeric_limits<double>::infinity()}}}},
         "findings: —\n"},
    };
    for (const auto& c : cases) {
        const Json doc = {
            {"changes",
             {{{"commit_sha", "aaaaaaa1"},
               {"primitive_type", "element"},
               {"created_at", "2025-03-01T10:00:00Z"}}}},
            {"runs", {{{"commit_sha", "aaaaaaa1"}, {"findings_summary", c.summary}}}}};
        // The detailed scope is needed, because the compact one prints a dash whatever the summary
        // holds.
        const std::string text = rendered(doc, {true, false, true});
        // Each expected text runs from `findings: ` to the line break, so an extra count before or
        // after the right one fails the check too.
        EXPECT_NE(text.find(c.counter), std::string::npos) << c.name << "\n" << text;
    }
}

TEST(HistoryText, IntegersAsAPersonWritesThem) {
    const std::optional<long long> none;
    // Numbers and texts follow different rules: the number 7.9 is cut to 7, but the text `7.9` is
    // refused. Blanks around a text are ignored and true counts as 1. Whatever lies outside the
    // signed 64-bit range gives no value instead of a wrapped one, whether it arrives as an
    // integer, a float or a text.
    const std::pair<Json, std::optional<long long>> cases[] = {
        {Json(7), 7},
        {Json(7.9), 7},
        {Json(true), 1},
        {Json(" -3 "), -3},
        {Json(9223372036854775807LL), 9223372036854775807LL},
        {Json(18446744073709551615ULL), none},
        {Json(2e111), none},
        {Json(-2e111), none},
        {Json("99999999999999999999"), none},
        {Json("7.9"), none},
        {Json(nullptr), none},
    };
    for (const auto& [raw, expected] : cases)
        EXPECT_EQ(detail::as_integer(raw), expected) << raw.dump();
}

TEST(HistoryTimeline, SystemHeaderNamesProjectsAndSurfaces) {
    // Both changes share commit c1 and differ in project_id, which is enough to put them in
    // separate groups. Project 3 is in the document but not in the map passed below, and the
    // output leaves it out.
    Json doc = {{"changes",
                 {{{"commit_sha", "c1"}, {"project_id", 1}, {"source", "live"}},
                  {{"commit_sha", "c1"}, {"project_id", 2}, {"source", "live"}}}},
                {"projects",
                 {{{"project_id", 1},
                   {"title", "api"},
                   {"surface_area", {{"a", 1}, {"b", 1}, {"c", 1}, {"d", 1}}}},
                  {{"project_id", 2}, {"surface_area", Json::object()}},
                  {{"project_id", 3}, {"title", "web"}}}}};
    // An empty name in the map shows as `#2` in the header and drops the name column from that
    // project's group. Of the four surface keys three are listed and the rest counted as `(+1
    // more)`. The changes have no primitive_type, so each is counted as `unknown`.
    EXPECT_EQ(rendered(doc, {}, std::map<long long, std::string>{{1, "api"}, {2, ""}}),
              "\nSYSTEM   #7  (2 projects)\n"
              "  api  a  b  c  (+1 more)\n"
              "  #2  no surface recorded\n"
              "\n\n"
              "—  c1  api  live\n"
              "    1 unknown    findings: —\n"
              "—  c1  live\n"
              "    1 unknown    findings: —\n"
              "\n(showing 2 of 2 changes)\n"
              "  Use --findings, --changes, --attestations, or --verbose for richer output.\n");
}

// A change that is not a mapping has none of a change's fields: it is shown as a change whose
// every field is absent, and the rest of the timeline is unaffected.
TEST(HistoryTimeline, AChangeThatIsNotAMappingHasNoFields) {
    // What a change without fields prints: dashes for date, commit and source, then one primitive
    // of unknown type.
    const std::string absent = "—  —  —\n    1 unknown    findings: —\n";
    const std::string hint =
        "  Use --findings, --changes, --attestations, or --verbose for richer output.\n";
    // The list holds one element, if an odd one, so this is not the empty timeline: the header and
    // footer are printed and the element is counted.
    EXPECT_EQ(rendered({{"changes", {""}}}),
              "\nPROJECT  shop  #7\n\n" + absent + "\n(showing 1 of 1 changes)\n" + hint);
    // The 7 and the mapping after it make two groups, because an absent commit does not equal
    // `abcdef12`.
    EXPECT_EQ(rendered({{"changes", {7, {{"commit_sha", "abcdef12"}}}}}),
              "\nPROJECT  shop  #7\n\n" + absent +
                  "—  abcdef1  —\n    1 unknown    findings: —\n\n(showing 2 of 2 changes)\n" +
                  hint);
    EXPECT_EQ(change_line(Json::array({"x"})), "  * <unknown>" + std::string(36, ' ') + " \n");
}

// Every value of a full answer replaced, one at a time, by a value of each kind: whatever the
// service puts anywhere, the timeline in every scope and the gate read it without an error.
TEST(HistoryTimeline, AValueOfAnyKindAnywhereIsReadWithoutAnError) {
    const Json run = {{"commit_sha", "aaaaaaa1"},
                      {"created_at", "2025-03-01T10:00:00Z"},
                      {"source", "attestation"},
                      {"attestation",
                       {{"agent", "claude-code"},
                        {"agent_provider", "anthropic"},
                        {"agent_model", "m"},
                        {"git_author_email", "d@x.io"}}},
                      {"findings_summary", {{"security", {{"error", 2}, {"warning", "1"}}}}},
                      {"findings",
                       {{{"category", "rules"},
                         {"severity", "error"},
                         {"title", "t"},
                         {"rule_name", "r"},
                         {"evidence", {{"file", "a.py"}, {"path", "b.py"}, {"line", 4}}},
                         {"suggestion", "s"}}}},
                      {"findings_truncated", true}};
    const Json change = {{"commit_sha", "aaaaaaa1"},
                         {"project_id", 1},
                         {"created_at", "2025-03-01T10:00:00Z"},
                         {"source", "pr"},
                         {"primitive_type", "element"},
                         {"primitive_name", "{\"name\": \"n\"}"},
                         {"elemkey", {{"name", "e"}, {"description", "d"}}},
                         {"change_type", "added"},
                         {"attestation", {{"agent", "a"}, {"git_author_email", "e@x.io"}}}};
    // Filled in as fully as the timeline reads it, since a field left out here would have no place
    // in the walk below and would not be replaced.
    const Json document = {
        {"changes", {change, change}},
        {"runs", {run}},
        {"truncated", true},
        {"window", {{"since", "2025-02-22"}, {"until", "2025-03-02T00:00:00+01:00"}}},
        {"filters",
         {{"primitive_types", {"element"}},
          {"elemkey", "e"},
          {"sources", {"pr"}},
          {"commit_sha", "a"},
          {"categories", {"rules"}},
          {"severity", "error"}}},
        {"projects", {{{"project_id", 1}, {"title", "api"}, {"surface_area", {{"k", 1}}}}}},
        {"resolved_system", {{"id", 3}, {"name", "s"}}}};
    // Covers both the empty and the filled form of text, list and mapping, along with numbers,
    // booleans and null. `[red]x` looks like console mark-up, and the list holding 7 and null has
    // elements of a kind that no reader of names or findings expects.
    const Json kinds[] = {"",         "[red]x",     0,
                          7,          -1.5,         true,
                          false,      nullptr,      Json::array(),
                          {""},       {7, nullptr}, Json::object(),
                          {{"k", ""}}};
    std::vector<Json::json_pointer> places;
    // A std::function and not a plain lambda, because the body calls itself by name to descend.
    std::function<void(const Json&, const Json::json_pointer&)> walk =
        [&](const Json& node, const Json::json_pointer& at) {
            // The place is noted before its children are visited, so whole lists and mappings get
            // replaced as well as single values. The first place is the empty pointer, which
            // stands for the document itself.
            places.push_back(at);
            if (node.is_object())
                for (const auto& [key, value] : node.items())
                    walk(value, at / key);
            else if (node.is_array())
                for (std::size_t i = 0; i < node.size(); ++i)
                    walk(node[i], at / i);
        };
    walk(document, Json::json_pointer());
    const std::map<long long, std::string> projects{{1, "api"}};
    for (const auto& place : places)
        for (const Json& kind : kinds) {
            // Each variant starts from a new copy, so exactly one place differs from the full
            // answer and the path noted beforehand still exists in it.
            Json variant = document;
            variant[place] = kind;
            const std::string where = place.to_string() + " = " + kind.dump();
            // Every variant is rendered four times, with the scope flags all off and all on, and
            // with and without the map of projects, as the views read different fields. Just the
            // absence of an exception is checked, not the text.
            for (const detail::Scope scope : {detail::Scope{}, detail::Scope{true, true, true}}) {
                EXPECT_NO_THROW((void)rendered(variant, scope)) << where;
                EXPECT_NO_THROW((void)rendered(variant, scope, projects)) << where;
            }
            EXPECT_NO_THROW((void)detail::has_blocking_finding(variant, "info")) << where;
        }
}

TEST(HistoryOptions, SystemValueFromTheWordsAsWritten) {
    using V = std::vector<std::string>;
    // The arguments are the words as typed, whether the option was given, and the value that was
    // parsed. Without the option there is no system at all, which differs from an empty one.
    EXPECT_EQ(detail::system_argument(V{"log"}, false, ""), std::nullopt);
    EXPECT_EQ(detail::system_argument(V{"log", "--system"}, true, ""), "auto");
    // The word after `--system` is another option, so it is not taken as the value and the answer
    // is `auto`.
    EXPECT_EQ(detail::system_argument(V{"log", "--system", "--json"}, true, ""), "auto");
    EXPECT_EQ(detail::system_argument(V{"log", "--system", "7"}, true, "7"), "7");
    // The value stays text, so the leading zeros of `0042` survive.
    EXPECT_EQ(detail::system_argument(V{"log", "--system=0042"}, true, "0042"), "0042");
    // The parsed value is empty both here and for a bare `--system`, so the words have to decide:
    // an empty value that was typed stays empty, while a bare option means `auto`.
    EXPECT_EQ(detail::system_argument(V{"log", "--system", ""}, true, ""), "");
    EXPECT_EQ(detail::system_argument(V{"log", "--system="}, true, ""), "");
}
