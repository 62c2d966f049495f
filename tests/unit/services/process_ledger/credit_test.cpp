/*
 * Pins down when a recorded milestone counts as evidence and what the ledger answers when it does
 * not. One test feeds exit values straight to the exit check, another asks is_credited and
 * why_uncredited about the same milestones so that verdict and reason must agree, and the last
 * runs the filters that take whole lists. The inputs are JSON values built in memory, so nothing
 * here depends on a ledger on disk or on test order.
 */
#include "korvid/services/process_ledger/process_ledger.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace mc = korvid::process_ledger;
using korvid::json::Json;

namespace {

Json tests_run(Json exit, std::string provenance = "self") {
    Json m = {{"kind", "tests-run"}, {"provenance", provenance}};
    m["evidence"] = Json{{"exit", exit}};
    return m;
}

} // namespace

TEST(Crediting, ExitValuesReadAsPassedOrFailed) {
    struct Case {
        Json exit;
        bool passed;
    };
    const double inf = std::numeric_limits<double>::infinity();
    // Fractions behave as if cut towards zero: 0.5 and -0.9 pass, -1.5 counts as -1 and fails.
    // Text is judged as an integer, with outer spaces, a sign and digit underscores allowed; text
    // that is no integer, such as "1.0", passes. Thirty-two sevens must fail although they
    // overflow 64 bits, while one more digit is too long to be read as a number.
    const std::vector<Case> cases = {
        {nullptr, true},
        {false, true},
        {true, false},
        {0, true},
        {1, false},
        {-1, false},
        {"0", true},
        {" +0 ", true},
        {"1", false},
        {"-1", false},
        {"1_0", false},
        {"1.0", true},
        {"failed", true},
        {"", true},
        {std::string(33, '7'), true},
        {std::string(32, '7'), false},
        {0.5, true},
        {-0.9, true},
        {1.0, false},
        {-1.5, false},
        {inf, true},
        {std::numeric_limits<double>::quiet_NaN(), true},
        {Json::array({1}), true},
        {Json{{"code", 1}}, true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(mc::detail::exit_says_passed(tests_run(c.exit)), c.passed) << c.exit.dump();
    EXPECT_TRUE(mc::detail::exit_says_passed(Json{{"kind", "tests-run"}}));
    EXPECT_TRUE(mc::detail::exit_says_passed(Json{{"evidence", "passed"}}));
}

TEST(Crediting, ReasonsMatchTheRefusals) {
    const std::string hook = "it was auto-marked by a hook that guessed from the command text, "
                             "which korvid no longer treats as evidence";
    const std::string bar = "it did not meet the evidence bar";
    struct Case {
        Json milestone;
        std::string reason; // "" when credited
    };
    // Harness provenance is refused even with exit 0. The message shows the exit in Python style:
    // True, 1.0, and text without its quotes.
    const std::vector<Case> cases = {
        {{{"kind", "spec-approved"}, {"provenance", "self"}}, ""},
        {{{"kind", "bypassed-control"}}, ""},
        {tests_run(0, "harness"), hook},
        {{{"kind", "tests-run"}, {"provenance", "self"}}, ""},
        {tests_run(1), "it reported a failing exit (1)"},
        {tests_run("0", "platform"), ""},
        {tests_run("-1", "platform"), "it reported a failing exit (-1)"},
        {tests_run(true), "it reported a failing exit (True)"},
        {tests_run(false), ""},
        {tests_run(1.0), "it reported a failing exit (1.0)"},
        {tests_run(2, "nobody"), "it reported a failing exit (2)"},
        {{{"kind", "tests-run"}, {"evidence", "passed"}}, ""},
        {{{"provenance", "self"}}, bar},
        {{{"kind", ""}}, bar},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(mc::is_credited(c.milestone), c.reason.empty()) << c.milestone.dump();
        EXPECT_EQ(mc::why_uncredited(c.milestone), c.reason) << c.milestone.dump();
    }
    EXPECT_FALSE(mc::is_credited(Json("tests-run")));
    EXPECT_FALSE(mc::is_credited(Json::array()));
}

TEST(Crediting, UncreditedAndCreditedKinds) {
    const Json hook = tests_run(0, "harness");
    const Json hand = tests_run(0);
    const Json review = {{"kind", "review-round"}};
    // The plain string has no kind to look up, so the filters must pass over it rather than throw.
    const std::vector<Json> ms = {hook, hand, review, Json("junk")};
    EXPECT_EQ(mc::uncredited(ms, "tests-run"), std::vector<Json>{hook});
    EXPECT_TRUE(mc::uncredited(ms, "sealed").empty());
    EXPECT_EQ(mc::credited_kinds({hook, review, Json(3)}), std::set<std::string>{"review-round"});
    EXPECT_TRUE(mc::credited_kinds({}).empty());
    EXPECT_EQ(mc::evidence_of(Json{{"evidence", Json::array({1})}}), Json::object());
}
