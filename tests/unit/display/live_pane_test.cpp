/*
 * Checks the live pane at two levels: small text helpers called directly, and the whole view as a
 * child process prints it. The helper tests compare returned strings, some still carrying markup
 * tags such as [dim]. The view tests pass a JSON record through render, which captures what the
 * child wrote, and compare it with exact text or search it for fragments. The pipe and terminal
 * tests of the full view share one record, so a change to that record also changes the golden
 * text.
 */
#include "korvid/display/live_pane.hpp"

#include "korvid/display/output.hpp"

#include "testkit/child_output.hpp"
#include "testkit/testkit.hpp"

#include <gtest/gtest.h>

#include <climits>

namespace korvid::live_pane {
namespace {

using testkit::ChildSetup;
using testkit::run_in_child;
using testkit::Sink;

testkit::ChildOutput render(Sink out, const Json& record) {
    // The console is made and installed inside the child, before the view is drawn, so that
    // drawing goes to the child's output and leaves the console of the test process alone.
    return run_in_child(ChildSetup{out, Sink::Pipe, 60}, [&] {
        (void)output::exchange_console(output::make_console());
        render_livepane(record);
    });
}

TEST(LivepaneHelpers, ShareRoundsHalvesToEvenAndNeverClamps) {
    struct Case {
        double value, total;
        std::string expected;
    };
    // A tie goes to the even neighbour: 1/8 is 12.5 and gives 12, while 3/8 is 37.5 and gives 38.
    // Shares above 100 are kept, so 250 of 200 reads 125%. A zero total yields a dash instead of a
    // division. In the last two rows 9.2e18 times 100 is far beyond a 64-bit integer.
    for (const auto& c : std::vector<Case>{{1, 8, "12%"},
                                           {3, 8, "38%"},
                                           {5, 8, "62%"},
                                           {2, 3, "67%"},
                                           {0, 10, "0%"},
                                           {250, 200, "125%"},
                                           {5, 0, "—"},
                                           {0, 0, "—"},
                                           // Past the 64-bit range: held at its ends.
                                           {9.2e18, 1, "9223372036854775807%"},
                                           {-9.2e18, 1, "-9223372036854775808%"}})
        EXPECT_EQ(detail::share(c.value, c.total), c.expected) << c.value << "/" << c.total;
}

TEST(LivepaneHelpers, ClipTakesTheFirstLineAtEveryLineEnd) {
    struct Case {
        std::string text;
        std::size_t limit;
        std::string expected;
    };
    // The limit counts characters, not bytes: five two-byte letters cut at 4 keep four whole
    // letters. The ellipsis comes on top of the limit and only when something was cut, so "abc" at
    // 3 stays bare. Outer blanks go, inner ones stay, and a blank first line gives an empty result
    // instead of falling through to the next. The \x1c literal is split because a following b
    // would be read as another hex digit.
    const std::vector<Case> cases = {
        {"abcdef", 3, "abc…"},
        {"abc", 3, "abc"},
        {"  first line\nsecond", 40, "first line"},
        {"a\r\nb", 40, "a"},
        {"a\rb", 40, "a"},
        {"a\vb", 40, "a"},
        {"a\fb", 40, "a"},
        {"a\x1c"
         "b",
         40, "a"},
        {"a\u0085b", 40, "a"},
        {"a\u2028b", 40, "a"},
        {"a\u2029b", 40, "a"},
        {"in  side", 40, "in  side"},
        {"   \n ", 40, ""},
        {"", 40, ""},
        {"ééééé", 4, "éééé…"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(detail::clip(c.text, c.limit), c.expected) << c.text;
}

TEST(LivepaneHelpers, ThousandsSeparators) {
    // LLONG_MIN has no positive counterpart in long long, so grouping that simply negates the
    // number first would overflow on the last row.
    for (const auto& [n, s] :
         std::vector<std::pair<long long, std::string>>{{0, "0"},
                                                        {999, "999"},
                                                        {1000, "1,000"},
                                                        {123456, "123,456"},
                                                        {1234567, "1,234,567"},
                                                        {-1234, "-1,234"},
                                                        {LLONG_MAX, "9,223,372,036,854,775,807"},
                                                        {LLONG_MIN, "-9,223,372,036,854,775,808"}})
        EXPECT_EQ(detail::thousands(n), s);
}

TEST(LivepaneHelpers, MilestoneLinesKeepTheLatestTwelveAndFormatEvidence) {
    Json ms = Json::array();
    // The remainder keeps the day at two characters, so the dates fall back at i = 10 and are not
    // in ascending order. The latest twelve are therefore the last twelve by position.
    for (int i = 1; i <= 13; ++i)
        ms.push_back({{"ts", "2024-05-0" + std::to_string(i % 10) + "T10:1" +
                                 std::to_string(i % 10) + ":00Z"},
                      {"kind", "tests-run"}});
    // The final entry has no timestamp, which prints as a question mark, and a command of 45
    // characters plus a second line, which is cut to 40 and an ellipsis.
    ms[12] = {{"kind", "bypassed-control"},
              {"evidence", {{"cmd", std::string(45, 'x') + "\nrest"}, {"exit", 0}}}};
    ms[11] = {{"ts", "short-ts"}, {"kind", "tests-run"}, {"evidence", Json::array()}};
    const auto lines = detail::milestone_lines(ms);
    ASSERT_EQ(lines.size(), 12u);
    // Entry 0 of the thirteen is dropped, so the first line comes from i = 2. The kind is padded
    // to 14 columns, hence the five trailing spaces even without evidence; a longer kind is
    // printed whole.
    EXPECT_EQ(lines[0], "  [dim]05-02 10:12[/dim]  tests-run     ");
    EXPECT_EQ(lines[10], "  [dim]short-ts[/dim]  tests-run     ");
    EXPECT_EQ(lines[11], "  [dim]?[/dim]  bypassed-control [dim]cmd=" + std::string(40, 'x') +
                             "… · exit=0[/dim]");
    EXPECT_EQ(detail::format_evidence(Json::object()), "");
    EXPECT_EQ(detail::format_evidence(nullptr), "");
}

TEST(LivepaneView, UnavailableRecordsPrintOneLine) {
    struct Case {
        Json record;
        std::string line;
    };
    // A known reason becomes a sentence, an unknown one is shown as it stands with its brackets,
    // and a missing one reads "unknown".
    const std::vector<Case> cases = {
        {{{"available", false}, {"reason", "no-agent"}},
         "No coding agent detected — run this from inside an agent session."},
        {{{"available", false}, {"agent", "codex-cli"}, {"reason", "store-missing"}},
         "Session view is not available for codex-cli: no session store for this workspace"},
        {{{"available", false}, {"agent", "claude-code"}, {"reason", "odd-[code]"}},
         "Session view is not available for claude-code: odd-[code]"},
        {{{"available", false}, {"agent", "claude-code"}},
         "Session view is not available for claude-code: unknown"},
    };
    for (const auto& c : cases) {
        auto out = render(Sink::Terminal, c.record);
        // Comparing the whole output also proves that no header rule or colour codes appear here,
        // even at a terminal.
        EXPECT_EQ(out.out, c.line + "\n");
    }
}

Json full_record() {
    // The gaps are deliberate: a count of 0 must still show as (0), a row without a confidence
    // leaves its cell blank, and a missing tool name or change prints a question mark. Six written
    // files exceed the five that are listed.
    Json facts = {
        {"context_window", {{"used", 123456}, {"window", 200000}}},
        {"prefixmix",
         {{"rows",
           {{{"label", "Skill menu"}, {"tokens", 300}, {"count", 0}},
            {{"label", "System [x]"}, {"tokens", 100}, {"confidence", "exact"}}}}}},
        {"trace", {{{"tool", "A"}, {"count", 3}}, {{"tool", "B"}, {"count", 5}}, {{"count", 3}}}},
        {"written_files",
         {{{"change", "added"}, {"path", "a.py"}},
          {{"path", "b.py"}},
          {{"change", "modified"}, {"path", "c.py"}},
          {{"change", "modified"}, {"path", "d.py"}},
          {{"change", "modified"}, {"path", "e.py"}},
          {{"change", "deleted"}, {"path", "f.py"}}}},
        {"steps", {{{"text", "Edited [3] files"}}}},
    };
    // Nine commits overflow the eight shown. The five-character sha prints whole while the
    // 40-character ones shrink to seven, and a null slug leaves no text behind.
    Json shipped = Json::array();
    for (int i = 0; i < 9; ++i)
        shipped.push_back({{"sha", i == 0 ? std::string("abc12") : std::string(40, 'a' + i)},
                           {"slug", i == 0 ? Json("pay") : Json()},
                           {"summary", "Commit " + std::to_string(i)},
                           {"timestamp", ""}});
    // Seven elements are one more than the six listed; the (2) after each is its number of files.
    Json elements = Json::object();
    for (int i = 1; i <= 7; ++i)
        elements["el" + std::to_string(i)] = Json::array({"x.py", "y.py"});
    return {{"available", true},
            {"agent", "claude-code"},
            {"session_id", "s-1"},
            {"session_source", "bound"},
            {"facts", facts},
            {"process",
             {{"slug", "pay"},
              {"milestones", {{{"ts", "2024-05-01T10:00:00Z"}, {"kind", "tests-run"}}}}}},
            {"shipped", shipped},
            {"impact",
             {{"affected_elements", elements},
              {"applicable_rules", {{"r1", {}}, {"r2", {}}, {"r3", {}}}},
              {"unmapped_files", Json::array()},
              {"has_map", true},
              {"staged_files", {"x.py"}},
              {"staged_diff_hash", "h"}}}};
}

// Tools are sorted by calls, with ties in record order, so A stays ahead of the unnamed tool.
// Shares are rounded one by one: 5, 3 and 3 of 11 give 45, 27 and 27, which add up to 99. The last
// line ends in padding spaces, so an editor that strips trailing blanks would break the
// comparison.
const std::string GOLDEN_BODY = R"(claude-code · s-1 (bound)

Context  123,456 / 200,000 used (62%)
┏━━━━━━━━━━━━━━━━┳━━━━━━━━┳━━━━━━━┳━━━━━━━━━━━━┓
┃ Category       ┃ Tokens ┃ Share ┃ Confidence ┃
┡━━━━━━━━━━━━━━━━╇━━━━━━━━╇━━━━━━━╇━━━━━━━━━━━━┩
│ Skill menu (0) │    300 │   75% │            │
│ System [x]     │    100 │   25% │ exact      │
│ static prefix  │    400 │       │            │
└────────────────┴────────┴───────┴────────────┘

Tools
┏━━━━━━┳━━━━━━━┳━━━━━━━┓
┃ Tool ┃ Calls ┃ Share ┃
┡━━━━━━╇━━━━━━━╇━━━━━━━┩
│ B    │     5 │   45% │
│ A    │     3 │   27% │
│ ?    │     3 │   27% │
└──────┴───────┴───────┘

Files written (via file tools — shell edits are not counted)
  added  a.py
  ?  b.py
  modified  c.py
  modified  d.py
  modified  e.py
  … and 1 more

Shipped 9 commits
  abc12 pay  Commit 0
  bbbbbbb  Commit 1
  ccccccc  Commit 2
  ddddddd  Commit 3
  eeeeeee  Commit 4
  fffffff  Commit 5
  ggggggg  Commit 6
  hhhhhhh  Commit 7
  … and 1 more

Staged impact 1 file
  element el1 (2)
  element el2 (2)
  element el3 (2)
  element el4 (2)
  element el5 (2)
  element el6 (2)
  … and 1 more elements
  rules in play: 3

Process
  Edited [3] files
  change: pay
  05-01 10:00  tests-run     
)";

TEST(LivepaneView, WholeViewThroughAPipe) {
    auto out = render(Sink::Pipe, full_record());
    EXPECT_EQ(out.out, GOLDEN_BODY);
}

TEST(LivepaneView, AtATerminalTheHeaderRuleAndStyledTablesComeFirst) {
    auto out = render(Sink::Terminal, full_record());
    EXPECT_NE(out.out.find("✧ korvid session show"), std::string::npos) << out.out;
    // The escape is bold cyan and must sit directly before the heading text; the piped golden text
    // has no such codes.
    EXPECT_NE(out.out.find("\x1b[1;36mCategory"), std::string::npos) << out.out;
    EXPECT_LT(out.out.find("session show"), out.out.find("claude-code"));
}

TEST(LivepaneView, EmptyAvailableRecordShowsContextAlone) {
    // With a window but no used count there is no percentage to work out, so occupancy reads as
    // unknown. Sections whose data is absent are left out along with their headings.
    auto out = render(Sink::Pipe, {{"available", true},
                                   {"agent", "codex-cli"},
                                   {"session_id", "x"},
                                   {"session_source", "detected"},
                                   {"facts", {{"context_window", {{"window", 200000}}}}}});
    EXPECT_EQ(out.out, "codex-cli · x (detected)\n\nContext  occupancy unknown\n  no static-prefix "
                       "anchor for codex-cli — breakdown unavailable\n");
}

} // namespace
} // namespace korvid::live_pane
