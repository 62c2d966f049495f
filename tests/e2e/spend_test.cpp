// `korvid spend`: the real binary against the fake hosted service on loopback.

#include "hosted_workspace.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace korvid::testkit;
using Workspace = korvid::e2e::HostedWorkspace;

// The 42 has to match the project_id that SetUp writes: replies are registered under this path,
// and the first test also checks that the binary requested exactly it.
constexpr const char* STATS_PATH = "/api/agent/projects/42/attestations/stats";

// Each test gets a fresh fixture, so replies, recorded requests and config changes made in one
// test don't reach the next.
class Spend : public ::testing::Test {
  protected:
    void SetUp() override { ws.write_config("project_id: 42\n"); }
    // Sets what the service replies to the stats request. The loops below call it once per case on
    // the same path, so they rely on the latest reply being the one served.
    void answer(int status, std::string body) {
        ws.service.route("GET", STATS_PATH, {.status = status, .body = std::move(body)});
    }
    Workspace ws;
};

// The accepted range is 1 to 365 with both ends included. A value outside it, or one that isn't a
// number, must be turned down before any request goes out.
TEST_F(Spend, DaysBoundsDecideWhetherARequestIsMade) {
    struct Case {
        std::string days;
        bool accepted;
    };
    for (const Case& c : std::vector<Case>{
             {"0", false}, {"1", true}, {"365", true}, {"366", false}, {"seven", false}}) {
        SCOPED_TRACE(c.days);
        answer(200, "{}");
        // The request count is per case only because of this reset. Without it, the 365 case would
        // also count the request made for 1 and see two.
        ws.service.clear_requests();
        const auto run = ws.korvid({"spend", "show", "--days", c.days, "--json"});
        if (c.accepted) {
            EXPECT_EQ(run.exit_code, 0) << run.err;
            // This must hold before last_request() is read, so it is an ASSERT: a failure here
            // ends the whole test, remaining cases included.
            ASSERT_EQ(ws.service.request_count(), 1u);
            const auto request = ws.service.last_request();
            EXPECT_EQ(request.path, STATS_PATH);
            EXPECT_EQ(request.query, (Pairs{{"days", c.days}}));
        } else {
            // Bad arguments exit with 2, while the runtime failures tested further down exit with
            // 1.
            EXPECT_EQ(run.exit_code, 2) << run.out << run.err;
            EXPECT_EQ(ws.service.request_count(), 0u);
            EXPECT_EQ(run.out, "");
        }
    }
}

TEST_F(Spend, JsonWrapsThePayloadByteForByte) {
    // Keys stay in the order received, non-ASCII is escaped, no blanks between tokens.
    answer(200, R"({"zeta": 1, "days": 7, "label": "café 🙂", "alpha": [1.5, null, true]})");
    const auto run = ws.korvid({"spend", "show", "--days", "7", "--json"});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    // The payload is nested under "data" beside "v". The é becomes one escape, but the emoji is
    // U+1F642, above U+FFFF, so it takes the surrogate pair d83d de42.
    EXPECT_EQ(run.out, "{\"v\":1,\"data\":{\"zeta\":1,\"days\":7,\"label\":\"caf\\u00e9 "
                       "\\ud83d\\ude42\",\"alpha\":[1.5,null,true]}}\n");
    EXPECT_EQ(run.err, "");
}

TEST_F(Spend, JsonKeepsTheNumbersNoReaderHolds) {
    // As doubles, 1.5e400 would overflow to infinity and 1e-400 would drop to zero, and the
    // 31-digit count exceeds 64 bits, so their digits must pass through as text. NaN is not valid
    // JSON and comes out as a quoted string.
    answer(200, R"({"days": 7, "cost": 1.5e400, "tokens": 1000000000000000000000000000000,
                    "ratio": NaN, "tiny": 1e-400})");
    const auto run = ws.korvid({"spend", "show", "--days", "7", "--json"});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.out, "{\"v\":1,\"data\":{\"days\":7,\"cost\":1.5e400,"
                       "\"tokens\":1000000000000000000000000000000,\"ratio\":\"NaN\","
                       "\"tiny\":1e-400}}\n");
}

TEST_F(Spend, BareGroupIsShowWithItsDefaults) {
    answer(200, "{}");
    const auto bare = ws.korvid({"spend"}, {{"KORVID_API_KEY", korvid::e2e::KEY},
                                            {"KORVID_API_URL", ws.service.base_url()},
                                            {"NO_COLOR", "1"}});
    ASSERT_EQ(bare.exit_code, 0) << bare.err;
    // Read this before the second run, which would replace the last request with one that names 30
    // explicitly and so prove nothing about the default.
    EXPECT_EQ(ws.service.last_request().query, (Pairs{{"days", "30"}}));
    const auto explicit_run =
        ws.korvid({"spend", "show", "--days", "30"}, {{"KORVID_API_KEY", korvid::e2e::KEY},
                                                      {"KORVID_API_URL", ws.service.base_url()},
                                                      {"NO_COLOR", "1"}});
    EXPECT_EQ(bare.out, explicit_run.out);
    const auto lines = lines_of(bare.out);
    // An empty payload still prints a heading and a totals line, with absent counts shown as 0.
    ASSERT_EQ(lines.size(), 2u) << bare.out;
    EXPECT_NE(lines[0].find("30"), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find("0 sessions · 0 commits"), std::string::npos) << lines[1];
}

// A count the service sends that no count can be (a fraction, a float past 64 bits, a tiny
// one) is shown as a missing one is; a whole one as its digits.
TEST_F(Spend, CountsAreWholeNumbersOrShownAsMissing) {
    const std::map<std::string, std::string> plain = {{"KORVID_API_KEY", korvid::e2e::KEY},
                                                      {"KORVID_API_URL", ws.service.base_url()},
                                                      {"NO_COLOR", "1"}};
    // The limit is the signed 64-bit maximum: 9223372036854775807 is printed in full, while
    // 18446744073709551615 is whole and fits an unsigned 64-bit integer yet shows as 0. A float
    // with no fraction counts as whole, so 3.0 prints as 3.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"({"sessions": 1.5, "commits": 1.8446744073709552e+19})", "0 sessions · 0 commits"},
        {R"({"sessions": 5e-324, "commits": 1e+308})", "0 sessions · 0 commits"},
        {R"({"sessions": 0.1, "commits": 18446744073709551615})", "0 sessions · 0 commits"},
        {R"({"sessions": 3.0, "commits": 9223372036854775807})",
         "3 sessions · 9223372036854775807 commits"},
    };
    for (const auto& [totals, shown] : cases) {
        SCOPED_TRACE(totals);
        answer(200, R"({"days": 30, "totals": )" + totals + "}");
        const auto run = ws.korvid({"spend", "show"}, plain);
        ASSERT_EQ(run.exit_code, 0) << run.err;
        const auto lines = lines_of(run.out);
        ASSERT_EQ(lines.size(), 2u) << run.out;
        EXPECT_EQ(lines[1], "  " + shown);
    }
}

TEST_F(Spend, FailuresEndWithOneErrorLineAndNothingOnStdout) {
    struct Case {
        const char* name;
        int status;
        std::string body;
        // Picks the environment for the run, with or without a key.
        bool keyed;
        // Compared as a prefix, so a case can leave out the detail that follows, such as what the
        // parser reports for a bad body.
        std::string message;
    };
    const std::vector<Case> cases = {
        {"no key", 200, "{}", false, "Error: Not signed in — run korvid auth login\n"},
        {"not json", 200, "not json", true,
         "Error: Invalid JSON response fetching attestation stats: "},
        {"refused", 401, R"({"detail": "no"})", true, "Error: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        answer(c.status, c.body);
        ws.service.clear_requests();
        const auto run =
            ws.korvid({"spend", "show", "--json"}, c.keyed ? ws.keyed() : ws.keyless());
        EXPECT_EQ(run.exit_code, 1);
        EXPECT_EQ(run.out, "");
        EXPECT_TRUE(run.err.starts_with(c.message)) << run.err;
        // A prefix match alone would let extra lines through, so the line count is checked
        // separately.
        EXPECT_EQ(lines_of(run.err).size(), 1u) << run.err;
        // The missing key must be noticed before the service is contacted, even though a good
        // reply is waiting there.
        if (!c.keyed) {
            EXPECT_EQ(ws.service.request_count(), 0u);
        }
    }
    const auto closed = ws.korvid({"spend", "show"}, ws.closed());
    EXPECT_EQ(closed.exit_code, 1);
    EXPECT_TRUE(closed.err.starts_with("Error: Network error fetching attestation stats: "))
        << closed.err;
    // The key never appears in what is shown.
    EXPECT_EQ(closed.err.find(korvid::e2e::KEY), std::string::npos);
}

// What the service answers beyond any count (an infinity, a negative, a cost of 309 digits)
// is shown as a missing value; the JSON form still carries the payload as received.
TEST_F(Spend, NumbersNoCountCanBeAreShownAsMissing) {
    struct Case {
        const char* name;
        std::string body;
        std::vector<std::string> lines;
    };
    // In the second case 1e308 is treated as no cost at all, so the 12 of "fix" makes up 100% of
    // the known cost, and that row is listed first although it was sent second. A row with no
    // usable cost shows its input tokens instead, and a negative token count such as -90 reads as
    // 0.
    const std::vector<Case> cases = {
        {"infinities",
         R"({"totals": {"sessions": 1e400, "commits": 1e400, "estimated_cost_usd": 1e400},
             "by_task_type": [{"task_type": "feature", "estimated_cost_usd": 1e400}]})",
         {"  spend · last 30 days", "  0 sessions · 0 commits",
          "    feature        0 in · 0 commits"}},
        {"a cost of 309 digits",
         R"({"totals": {"sessions": 4, "commits": 5, "estimated_cost_usd": 1e308},
             "by_task_type": [{"task_type": "feature", "estimated_cost_usd": 1e308},
                              {"task_type": "fix", "estimated_cost_usd": 12}]})",
         {"  spend · last 30 days", "  4 sessions · 5 commits",
          "    fix             $12 (100%) · 0 commits", "    feature        0 in · 0 commits"}},
        {"negatives",
         R"({"totals": {"sessions": -2, "commits": -9223372036854775809,
                        "estimated_cost_usd": -3},
             "by_task_type": [{"task_type": "fix", "estimated_cost_usd": -3,
                               "tokens": {"input": -90}}]})",
         {"  spend · last 30 days", "  0 sessions · 0 commits",
          "    fix            0 in · 0 commits"}},
    };
    // A separate copy of the keyed environment, with colour turned off so that lines can be
    // compared exactly.
    auto plain = ws.keyed();
    plain["NO_COLOR"] = "1";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        answer(200, c.body);
        const auto run = ws.korvid({"spend", "show"}, plain);
        ASSERT_EQ(run.exit_code, 0) << run.err;
        EXPECT_EQ(lines_of(run.out), c.lines) << run.out;
    }
}

TEST_F(Spend, WithoutALinkedProjectNothingIsFetched) {
    // Replaces the config from SetUp with one that has no project_id, so there is no project to
    // build the stats path from.
    ws.write_config("team_id: 3\n");
    const auto run = ws.korvid({"spend", "show"});
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(ws.service.request_count(), 0u);
}

} // namespace
