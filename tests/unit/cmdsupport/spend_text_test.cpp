/*
 * Checks the text lines that summarise a spend payload: a heading, a line of totals, rows by task
 * type, the most expensive session and the models without a price. Payloads run through
 * render_spend_summary and are compared line by line, because order, padding and rounding are all
 * part of the result. The first two lines appear for every payload here, even an empty one, while
 * the others depend on their data. Several tests feed missing, impossible or wrongly typed values,
 * which must fall back instead of throwing.
 */
#include "korvid/cmdsupport/spend_text.hpp"

#include "korvid/support/console/console.hpp"
#include "korvid/support/json/json.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using korvid::json::Json;
using korvid::spend_text::render_spend_summary;
using Lines = std::vector<std::string>;

Json parse(const char* text) {
    return Json::parse(text);
}

// A payload and the lines it renders.
struct SummaryCase {
    // Names the case in a failure message through SCOPED_TRACE, since the cases share one
    // assertion.
    const char* what;
    const char* payload;
    Lines expected;
};

TEST(SpendSummary, OrdersRowsByCostAndRoundsHalvesToEven) {
    // Longer than the 48 characters a label may have, so the expected line proves the cut.
    const std::string summary60(60, 's');
    Json stats = {
        {"days", 7},
        {"totals",
         {{"sessions", 12}, {"commits", 30}, {"estimated_cost_usd", 1234.5}, {"backfilled", 4}}},
        {"by_task_type",
         Json::array({
             {{"task_type", "chore"},
              {"estimated_cost_usd", nullptr},
              {"tokens", {{"input", 250000}}},
              {"commits", 2}},
             {{"task_type", "bugfix"}, {"estimated_cost_usd", 334.5}, {"commits", 8}},
             {{"task_type", "feature"}, {"estimated_cost_usd", 900}, {"commits", 20}},
         })},
        {"most_expensive_session",
         {{"estimated_cost_usd", 420},
          {"model", "opus-4"},
          {"commits", Json::array({{{"summary", summary60}, {"sha", "aaaa"}},
                                   {{"sha", "0123abcd"}},
                                   {{"summary", "third"}}})}}},
        {"pricing", {{"unpriced_models", Json::array({"local-a", "local-b"})}}},
    };
    // Rows sort by cost, highest first, and the unpriced chore goes last with its input tokens.
    // Shares are taken from the sum of the row costs: 900 + 334.5 = 1234.5, so feature has 72.9%,
    // shown as 73%, and bugfix 27.1%, shown as 27%. The task name is padded to 10 columns and the
    // amount is right-aligned in 8, which "250,000 in" overruns. Only the first two commits are
    // named; the second has no summary and shows its sha.
    EXPECT_EQ(
        render_spend_summary(stats),
        (Lines{
            "  [dim]spend · last 7 days[/dim]",
            "  12 sessions · 30 commits · est. $1,234 · 4 backfilled",
            "    feature        $900 (73%) · 20 commits",
            "    bugfix         $334 (27%) · 8 commits",
            "    chore      250,000 in · 2 commits",
            "  most expensive session: $420 · opus-4 · " + std::string(48, 's') + ", 0123abcd",
            "  [dim]token-only (no price table): local-a, local-b[/dim]",
        }));
}

TEST(SpendSummary, MissingAndEmptyFieldsTakeTheirFallbacks) {
    // Zero and missing are different for a cost: 0 prints "$0", while null or an absent member
    // leaves the estimate out or shows tokens instead. When the row costs add up to zero there is
    // no share, which avoids dividing by zero. Rows of equal cost must stay in payload order, so
    // the sort has to be stable. The test for "nothing shipped" looks at the joined labels: one
    // empty label joins to nothing, but two join to ", ", which counts as text.
    const std::vector<SummaryCase> cases = {
        {"empty payload", "{}", {"  [dim]spend · last 30 days[/dim]", "  0 sessions · 0 commits"}},
        {"not an object at all",
         "[1, 2]",
         {"  [dim]spend · last 30 days[/dim]", "  0 sessions · 0 commits"}},
        {"zero total cost is shown, zero backfilled is not",
         R"({"totals": {"estimated_cost_usd": 0, "backfilled": 0}})",
         {"  [dim]spend · last 30 days[/dim]", "  0 sessions · 0 commits · est. $0"}},
        {"null total cost leaves the estimate out",
         R"({"totals": {"sessions": 1, "commits": 2, "estimated_cost_usd": null}})",
         {"  [dim]spend · last 30 days[/dim]", "  1 sessions · 2 commits"}},
        {"totals of the wrong type count as empty",
         R"({"totals": [1], "by_task_type": {"a": 1}})",
         {"  [dim]spend · last 30 days[/dim]", "  0 sessions · 0 commits"}},
        {"no share base: a zero cost shows $0, a missing one its input tokens",
         R"({"by_task_type": [{"task_type": "a", "estimated_cost_usd": 0, "commits": 1},
                              {"task_type": "b", "tokens": {}},
                              {"task_type": "c", "estimated_cost_usd": 0}]})",
         {"  [dim]spend · last 30 days[/dim]", "  0 sessions · 0 commits",
          "    a                $0 · 1 commits", "    b              0 in · 0 commits",
          "    c                $0 · 0 commits"}},
        {"equal costs keep the payload's order; rows that are not objects are left out",
         R"({"by_task_type": [{"task_type": "x", "estimated_cost_usd": 5}, 7,
                              {"task_type": "y", "estimated_cost_usd": 5},
                              {"estimated_cost_usd": 10}]})",
         {"  [dim]spend · last 30 days[/dim]", "  0 sessions · 0 commits",
          "    ?               $10 (50%) · 0 commits", "    x                $5 (25%) · 0 commits",
          "    y                $5 (25%) · 0 commits"}},
        {"empty session object gives no session line",
         R"({"most_expensive_session": {}})",
         {"  [dim]spend · last 30 days[/dim]", "  0 sessions · 0 commits"}},
        {"session with only an empty commits list",
         R"({"most_expensive_session": {"commits": []}})",
         {"  [dim]spend · last 30 days[/dim]", "  0 sessions · 0 commits",
          "  most expensive session: unpriced · ? · nothing shipped"}},
        {"one commit with no label ships nothing; two such commits ship \", \"",
         R"({"most_expensive_session": {"estimated_cost_usd": null, "commits": [{"summary": ""}]},
             "pricing": {"unpriced_models": []}})",
         {"  [dim]spend · last 30 days[/dim]", "  0 sessions · 0 commits",
          "  most expensive session: unpriced · ? · nothing shipped"}},
        {"two commits without labels",
         R"({"most_expensive_session": {"commits": [{}, {}]}})",
         {"  [dim]spend · last 30 days[/dim]", "  0 sessions · 0 commits",
          "  most expensive session: unpriced · ? · , "}},
        {"a long task type pushes the line right",
         R"({"by_task_type": [{"task_type":
           "infrastructure", "estimated_cost_usd": 123456789}]})",
         {"  [dim]spend · last 30 days[/dim]", "  0 sessions · 0 commits",
          "    infrastructure $123,456,789 (100%) · 0 commits"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(render_spend_summary(parse(c.payload)), c.expected);
    }
}

TEST(SpendSummary, MoneyRoundsTheExactValueHalfToEvenWithGrouping) {
    using korvid::spend_text::detail::money;
    // A half goes to the even neighbour: 1234.5 becomes 1234, but 1235.5 becomes 1236, and 999.5
    // becomes 1000 because 999 is odd. Grouping follows the rounding, so that last value gains its
    // comma. The minus sign stands after the dollar sign.
    const std::vector<std::pair<double, std::string>> cases = {
        {1234.5, "$1,234"},
        {334.5, "$334"},
        {1235.5, "$1,236"},
        {0.5, "$0"},
        {1.5, "$2"},
        {0, "$0"},
        {1234567, "$1,234,567"},
        {-1234, "$-1,234"},
        {999.5, "$1,000"},
        {2.675, "$3"},
        {100, "$100"},
        {1e15, "$1,000,000,000,000,000"},
        // A small refund rounds to zero, which is written without a sign.
        {-0.4, "$0"},
        {-0.5, "$0"},
        {-1.5, "$-2"},
    };
    for (const auto& [amount, text] : cases)
        EXPECT_EQ(money(amount), text) << amount;

    // The same holds for a share that rounds to zero.
    const auto lines = render_spend_summary(parse(
        R"({"totals": {"estimated_cost_usd": 0.2},
            "by_task_type": [{"task_type": "small", "estimated_cost_usd": 0.3},
                             {"task_type": "feature", "estimated_cost_usd": 1000}]})"));
    // The share base is the rows' sum, not the 0.2 in totals: 1000 of 1000.3 rounds to 100%, and
    // 0.3 of 1000.3 to 0%. The small row is priced, so it keeps its "$0" and its share and does
    // not switch to tokens.
    EXPECT_EQ(lines,
              (Lines{"  [dim]spend · last 30 days[/dim]", "  0 sessions · 0 commits · est. $0",
                     "    feature      $1,000 (100%) · 0 commits",
                     "    small            $0 (0%) · 0 commits"}));
}

// A count, a sum of tokens or a cost that no count can be (not finite, negative, more whole
// dollars than 64 bits hold) is shown as a missing one is: counts by their fallback, a cost
// not at all, and no share is computed from it.
TEST(SpendSummary, NumbersNoCountCanBeAreMissing) {
    // The limits are those of a signed 64-bit count. 18446744073709551615 would fit only an
    // unsigned one and so reads as 0, while 9223372036854774784, the largest double below 2 to the
    // 63rd, is still shown. A float counts only when it is whole: 3.0 is 3, but 7.5 days falls
    // back to 30. In the last case just the 30 of "fix" enters the share base, giving 100%; the
    // three rows without a usable cost follow in payload order.
    const std::vector<SummaryCase> cases = {
        {"infinite counts and cost",
         R"({"days": 1e400, "totals": {"sessions": 1e400, "commits": 1e400,
             "estimated_cost_usd": 1e400, "backfilled": 1e400}})",
         {"  [dim]spend · last 30 days[/dim]", "  0 sessions · 0 commits"}},
        {"negative counts and cost",
         R"({"days": -7, "totals": {"sessions": -1, "commits": -9223372036854775809,
             "estimated_cost_usd": -0.2, "backfilled": -3}})",
         {"  [dim]spend · last 30 days[/dim]", "  0 sessions · 0 commits"}},
        {"fractions, tiny and huge floats, and whole numbers past 64 bits",
         R"({"days": 7.5, "totals": {"sessions": 1.5, "commits": 1.8446744073709552e19,
             "backfilled": 5e-324},
             "by_task_type": [{"task_type": "a", "commits": 0.1, "tokens": {"input": 1e308}},
                              {"task_type": "b", "commits": 18446744073709551615,
                               "tokens": {"input": 2.5}}]})",
         {"  [dim]spend · last 30 days[/dim]", "  0 sessions · 0 commits",
          "    a              0 in · 0 commits", "    b              0 in · 0 commits"}},
        {"texts and booleans are no counts; a whole float is one",
         R"({"days": "7", "totals": {"sessions": "many", "commits": true, "backfilled": 3.0},
             "by_task_type": [{"task_type": "a", "commits": 4.0, "tokens": {"input": 1.2e6}}]})",
         {"  [dim]spend · last 30 days[/dim]", "  0 sessions · 0 commits · 3 backfilled",
          "    a          1,200,000 in · 4 commits"}},
        {"a cost of more whole dollars than a count holds",
         R"({"totals": {"sessions": 2, "commits": 3, "estimated_cost_usd": 1e308},
             "most_expensive_session": {"estimated_cost_usd": 1e308, "model": "m"}})",
         {"  [dim]spend · last 30 days[/dim]", "  2 sessions · 3 commits",
          "  most expensive session: unpriced · m · nothing shipped"}},
        {"the largest cost a count holds is still shown",
         R"({"totals": {"estimated_cost_usd": 9223372036854774784}})",
         {"  [dim]spend · last 30 days[/dim]",
          "  0 sessions · 0 commits · est. $9,223,372,036,854,774,784"}},
        {"rows: an impossible cost shows the input tokens and takes no share",
         R"({"by_task_type": [
              {"task_type": "feature", "estimated_cost_usd": 1e400, "commits": 1e400},
              {"task_type": "fix", "estimated_cost_usd": 30, "commits": 2},
              {"task_type": "refund", "estimated_cost_usd": -5, "tokens": {"input": -90}},
              {"task_type": "big", "estimated_cost_usd": 1e308, "tokens": {"input": 1200}}]})",
         {"  [dim]spend · last 30 days[/dim]", "  0 sessions · 0 commits",
          "    fix             $30 (100%) · 2 commits", "    feature        0 in · 0 commits",
          "    refund         0 in · 0 commits", "    big        1,200 in · 0 commits"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // This table contains 1e400, which is beyond the range of a double, so it is read with
        // parse_or_throw and not with the parse helper the other tests use.
        EXPECT_EQ(render_spend_summary(korvid::json::parse_or_throw(c.payload)), c.expected);
    }
}

TEST(SpendSummary, ShippedLabelsAreCutAtFortyEightCodePoints) {
    const std::string exact(48, 'e');
    // The label takes 47 + 2 + 3 = 52 bytes. The cut must count code points: the 48th is the whole
    // é, whereas a cut after 48 bytes would leave half of it and break the UTF-8.
    const std::string wide = std::string(47, 'w') + "é€"; // 49 code points, more bytes
    Json stats = {
        {"most_expensive_session",
         {{"model", "m"}, {"commits", Json::array({{{"summary", exact}}, {{"summary", wide}}})}}}};
    auto lines = render_spend_summary(stats);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[2], "  most expensive session: unpriced · m · " + exact + ", " +
                            std::string(47, 'w') + "é");
}

// The lines are mark-up: a name from the service must print as written, not style the line
// or close the [dim] of the unpriced line early.
TEST(SpendSummary, TextFromTheServiceIsNeverMarkup) {
    Json stats = {
        {"by_task_type", Json::array({{{"task_type", "[red]x"}, {"estimated_cost_usd", 1}}})},
        {"most_expensive_session",
         {{"model", "[bold]m"}, {"commits", Json::array({{{"summary", "fix [/dim] tag"}}})}}},
        {"pricing", {{"unpriced_models", Json::array({"a[/dim]b"})}}},
    };
    const auto lines = render_spend_summary(stats);
    ASSERT_EQ(lines.size(), 5u);
    std::vector<std::string> seen;
    // Stripping the mark-up gives what a reader sees. An escaped bracket comes back as plain text,
    // but one that had been taken for a tag would be gone.
    for (const auto& line : lines)
        seen.push_back(korvid::console::strip_markup(line));
    // The padding counts printed characters: "[red]x" has six and gets four spaces to fill the 10
    // columns. Counting the escape as well would shift the amount left.
    EXPECT_EQ(seen[2], "    [red]x           $1 (100%) · 0 commits");
    EXPECT_EQ(seen[3], "  most expensive session: unpriced · [bold]m · fix [/dim] tag");
    EXPECT_EQ(seen[4], "  token-only (no price table): a[/dim]b");
}

TEST(SpendSummary, ValuesOfAnotherTypeNeverThrow) {
    // Each payload is valid JSON with a member of another type than the renderer expects, such as
    // text for a number, an array for an object or an object for a list.
    const char* payloads[] = {
        R"({"days": null, "totals": {"sessions": "many", "estimated_cost_usd": "12"}})",
        R"({"by_task_type": [{"task_type": null, "estimated_cost_usd": "3", "tokens": [1]}]})",
        R"({"by_task_type": [{"tokens": {"input": 1234.5}}]})",
        R"({"most_expensive_session": {"model": 5, "commits": "abc"}})",
        R"({"most_expensive_session": {"commits": [5, null, {"summary": 7}]}})",
        R"({"most_expensive_session": [1], "pricing": {"unpriced_models": {"a": 1}}})",
        R"({"pricing": [1, 2]})",
    };
    for (const char* payload : payloads) {
        SCOPED_TRACE(payload);
        Lines lines;
        EXPECT_NO_THROW(lines = render_spend_summary(parse(payload)));
        // The heading and the totals line must survive whatever the other members hold.
        EXPECT_GE(lines.size(), 2u);
    }
    // 1234.5 tokens are not a whole count, so the row shows 0 instead of a rounded number, and the
    // missing task type shows "?".
    EXPECT_EQ(
        render_spend_summary(parse(R"({"by_task_type": [{"tokens": {"input": 1234.5}}]})")).back(),
        "    ?              0 in · 0 commits");
}

} // namespace
