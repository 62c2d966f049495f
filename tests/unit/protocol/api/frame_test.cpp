/*
 * Exercises the parts of the API layer that need no server: time budgets, path checks and
 * encoding, ids read from JSON, query parameters, header merging and the rule on where a key may
 * travel. Budgets and the supplemental-header provider are ambient state, not arguments, so
 * whatever a test sets must be gone when it ends. A budget goes with its scope, while the provider
 * has to be cleared by a call. The expected values are mostly exact texts, so a change of wording
 * or parameter order fails here.
 */
#include "korvid/protocol/api/api.hpp"
#include "korvid/support/time.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <type_traits>

namespace korvid::api {
namespace {

TEST(NetworkBudget, NoBudgetGivesTheInteractiveTimeout) {
    // Also fails if an earlier test in the process left a budget active.
    EXPECT_FALSE(detail::current_budget());
    EXPECT_DOUBLE_EQ(detail::timeout(), API_TIMEOUT);
}

TEST(NetworkBudget, TimeoutIsWhatRemainsWithAFloor) {
    NetworkBudget budget(2.0);
    auto pair = detail::current_budget();
    ASSERT_TRUE(pair);
    // The deadline is the clock reading at construction plus 2.0 seconds, so this recovers the
    // start. The checks below can then pass in chosen times without sleeping: at entered + 0.5
    // there are 1.5 seconds left.
    const double entered = pair->deadline - 2.0;
    EXPECT_DOUBLE_EQ(pair->per_request, 2.0);
    EXPECT_NEAR(detail::timeout_at(entered + 0.5), 1.5, 1e-9);
    // Here the remainder is 2.0 - 2.5 = -0.5, and the floor is returned in its place.
    EXPECT_DOUBLE_EQ(detail::timeout_at(entered + 2.5), detail::BUDGET_FLOOR);
    EXPECT_DOUBLE_EQ(detail::timeout_at(entered - 5.0), 2.0); // never above the budget
    // This one reads the real clock, so only an upper bound can be asserted.
    EXPECT_LE(detail::timeout(), 2.0);
}

// What a wait that is not network time (a lock) may take: none of it once it is spent, and
// no bound without a budget.
TEST(NetworkBudget, RemainingBudgetBoundsOtherWaits) {
    EXPECT_FALSE(remaining_budget());
    {
        NetworkBudget budget(2.0);
        ASSERT_TRUE(remaining_budget());
        EXPECT_LE(*remaining_budget(), 2.0);
        EXPECT_GT(*remaining_budget(), 0.0);
    }
    for (double seconds : {0.0, -3.0}) {
        NetworkBudget spent(seconds);
        // For the same spent budgets detail::timeout gives the floor, but this gives exactly 0.0,
        // even for -3.0. An empty optional would not compare equal to 0.0, so the line also proves
        // that a value is present.
        EXPECT_EQ(remaining_budget(), 0.0);
    }
    EXPECT_FALSE(remaining_budget());
}

TEST(NetworkBudget, ZeroOrNegativeBudgetGivesTheFloor) {
    for (double seconds : {0.0, -3.0}) {
        NetworkBudget budget(seconds);
        EXPECT_DOUBLE_EQ(detail::timeout(), detail::BUDGET_FLOOR);
    }
}

TEST(NetworkBudget, NestedBudgetReplacesAndRestoresTheOuterDeadline) {
    NetworkBudget outer(2.0);
    // Copies the pair, so it keeps the outer values while the inner budget is active.
    const auto outer_pair = *detail::current_budget();
    {
        NetworkBudget inner(10.0);
        // The inner 10.0 replaces the outer 2.0; the smaller of the two does not win.
        EXPECT_DOUBLE_EQ(detail::current_budget()->per_request, 10.0);
        // Past the outer deadline the inner budget still grants time.
        EXPECT_GT(detail::timeout_at(outer_pair.deadline + 1.0), 5.0);
    }
    // Both fields must equal the saved ones: leaving the inner scope puts the old deadline back
    // and does not start a fresh 2.0 seconds.
    auto restored = *detail::current_budget();
    EXPECT_DOUBLE_EQ(restored.per_request, outer_pair.per_request);
    EXPECT_DOUBLE_EQ(restored.deadline, outer_pair.deadline);
}

// Unwinding destroys the budget before the handler runs, so its destructor has to do the
// restoring.
TEST(NetworkBudget, AnErrorInsideRestoresTheAbsence) {
    try {
        NetworkBudget budget(1.0);
        throw std::runtime_error("inside");
    } catch (const std::runtime_error&) {
    }
    EXPECT_FALSE(detail::current_budget());
}

TEST(PathChecks, SafePathSegment) {
    EXPECT_EQ(detail::safe_path_segment("plain-word", "key"), "plain-word");
    // A leading dot is fine, but two dots in a row are refused wherever they stand, as in "a..b"
    // below.
    EXPECT_EQ(detail::safe_path_segment(".hidden", "key"), ".hidden");
    for (const char* bad : {"a..b", "a/b", "a\\b", "..", ".", ""}) {
        try {
            (void)detail::safe_path_segment(bad, "key");
            ADD_FAILURE() << "accepted " << bad;
        } catch (const ValueError& e) {
            // The second argument names the offending parameter at the start of the message.
            // Calling rfind with position 0 can match only at the start, so comparing with 0 is a
            // prefix test; these tests use it throughout.
            EXPECT_EQ(std::string(e.what()).rfind("key ", 0), 0u) << e.what();
        }
    }
    try {
        (void)detail::safe_path_segment("1/../2", "project_id");
    } catch (const ValueError& e) {
        EXPECT_STREQ(e.what(), "project_id contains invalid characters: '1/../2'");
    }
}

TEST(PathChecks, PathSegmentIsPercentEncoded) {
    // The percent sign is itself encoded, to %25, so callers pass raw text and not text that is
    // already encoded.
    EXPECT_EQ(detail::path_segment(Id("a b?c#d%"), "key"), "a%20b%3Fc%23d%25");
    EXPECT_EQ(detail::path_segment(Id(12), "project_id"), "12");
}

TEST(PathChecks, PathId) {
    EXPECT_EQ(detail::path_id(Id(12), "project"), "12");
    // The text is kept as given: "007" does not turn into 7.
    EXPECT_EQ(detail::path_id(Id("007"), "project"), "007");
    // Signs, trailing letters, empty text and non-ASCII bytes are refused, whether the id was
    // built from text or from a number.
    for (Id bad : {Id("12a"), Id("-5"), Id(-5), Id("1/../2"), Id(""), Id("\xd9\xa3")}) {
        EXPECT_THROW((void)detail::path_id(bad, "team"), ValueError) << bad.text();
    }
    try {
        (void)detail::path_id(Id("12a"), "team");
    } catch (const ValueError& e) {
        EXPECT_STREQ(e.what(), "Invalid team id: '12a'");
    }
    try {
        (void)detail::path_id(Id(-5), "team");
    } catch (const ValueError& e) {
        // An integer id is shown bare, while a text id is shown in quotes.
        EXPECT_STREQ(e.what(), "Invalid team id: -5");
    }
}

TEST(PathChecks, ScopePath) {
    EXPECT_EQ(detail::scope_path("project", Id(12), "rules"), "/projects/12/rules");
    // A team scope without an id drops the "/teams/<id>" prefix; the project scope without one
    // throws, as checked below.
    EXPECT_EQ(detail::scope_path("team", std::nullopt, "memories"), "/memories");
    EXPECT_EQ(detail::scope_path("system", Id("3"), "skills"), "/systems/3/skills");
    try {
        (void)detail::scope_path("personal", Id(1), "rules");
        ADD_FAILURE();
    } catch (const ValueError& e) {
        EXPECT_STREQ(e.what(), "Invalid hosted context scope: personal");
    }
    try {
        (void)detail::scope_path("project", std::nullopt, "rules");
        ADD_FAILURE();
    } catch (const ValueError& e) {
        EXPECT_STREQ(e.what(), "project scope requires an ID");
    }
}

TEST(Frame, IdsFromJsonKeepTheirDigits) {
    struct Case {
        Json value;
        const char* text;
        bool integer;
    };
    // The rows sit on the edges of the signed 64-bit range. The lowest value is written as a
    // subtraction because its digits alone do not fit a long long literal.
    const Case cases[] = {
        {Json(7), "7", true},
        {Json(-9223372036854775807LL - 1), "-9223372036854775808", true},
        {Json(9223372036854775807ULL), "9223372036854775807", true},
        // Past the signed range: its text, not an integer wrapped into another id.
        {Json(18446744073709551615ULL), "18446744073709551615", false},
        {Json("web"), "web", false},
        {Json(2.5), "2.5", false},
    };
    for (const auto& c : cases) {
        const Id id = id_from(c.value);
        EXPECT_EQ(id.text(), c.text) << c.value.dump();
        EXPECT_EQ(id.is_integer(), c.integer) << c.value.dump();
        EXPECT_EQ(id_of(c.value)->text(), c.text) << c.value.dump();
    }
    // Zero counts as no id, just like null, so the result must be tested before it is
    // dereferenced.
    EXPECT_FALSE(id_of(Json(0)));
    EXPECT_FALSE(id_of(Json(nullptr)));
}

TEST(Frame, DeclarativePath) {
    // The irregular name: the others below lose their "korvid" prefix, and an unrelated name comes
    // back unchanged.
    EXPECT_EQ(detail::declarative_path("korvidstate"), "declarative");
    EXPECT_EQ(detail::declarative_path("korvidmap"), "map");
    EXPECT_EQ(detail::declarative_path("korvidrules"), "rules");
    EXPECT_EQ(detail::declarative_path("korviddiagram"), "diagram");
    EXPECT_EQ(detail::declarative_path("custom"), "custom");
}

TEST(Frame, ChangeHistoryParams) {
    // The limit is sent even when no filter is set.
    EXPECT_EQ(detail::change_history_params({}), (Params{{"limit", "50"}}));
    ChangeHistoryFilters all{.since = "2026-01-01",
                             .primitive_type = {"rule", "skill"},
                             .element = "api",
                             .source = {"cli", "web"},
                             .commit = "abc",
                             .limit = 5};
    // Lists are joined with commas into one parameter, and primitive_type travels as "type".
    EXPECT_EQ(detail::change_history_params(all), (Params{{"limit", "5"},
                                                          {"since", "2026-01-01"},
                                                          {"type", "rule,skill"},
                                                          {"element", "api"},
                                                          {"source", "cli,web"},
                                                          {"commit", "abc"}}));
    // Empty strings and lists count as unset, so no parameter with an empty value is produced.
    ChangeHistoryFilters empties{.since = "", .primitive_type = {}, .element = "", .commit = ""};
    EXPECT_EQ(detail::change_history_params(empties), (Params{{"limit", "50"}}));
}

TEST(Frame, HeadersMergeInPlaceAndAppend) {
    EXPECT_EQ(make_api_headers("k"), (Headers{{"x-api-key", "k"},
                                              {"Content-Type", "application/json"},
                                              {"Accept", "application/json"}}));
    set_supplemental_headers([] { return Headers{{"x-api-key", "other"}, {"X-Session", "s"}}; });
    Headers extra{{"Accept", "text/plain"}};
    // A known name is overwritten where it stands, even x-api-key, and a new one goes to the end.
    // The extra headers are applied as well, which gives "text/plain" for Accept.
    EXPECT_EQ(detail::authenticated_headers("k", &extra),
              (Headers{{"x-api-key", "other"},
                       {"Content-Type", "application/json"},
                       {"Accept", "text/plain"},
                       {"X-Session", "s"}}));
    set_supplemental_headers([]() -> std::optional<Headers> { throw std::runtime_error("boom"); });
    EXPECT_EQ(detail::authenticated_headers("k", nullptr), make_api_headers("k"));
    // This test has no fixture to clear the provider, so without this call it would leak into
    // later tests.
    set_supplemental_headers(nullptr);
    EXPECT_FALSE(detail::get_supplemental_headers());
}

TEST(Frame, KeyTransportOnlyOverHttpsOrLoopback) {
    // The whole 127.x.x.x block counts as loopback, and letter case in scheme and host does not
    // matter.
    for (const char* ok : {"https://api.example.com", "http://127.0.0.1:8080", "http://127.3.4.5",
                           "http://localhost:3000", "http://[::1]:9000", "HTTP://LOCALHOST"})
        EXPECT_NO_THROW(detail::check_key_transport(ok)) << ok;
    for (const char* bad : {"http://api.example.com", "http://10.0.0.1", "http://128.0.0.1",
                            "http://localhost.example.com", "ftp://127.0.0.1"})
        EXPECT_THROW(detail::check_key_transport(bad), ValueError) << bad;
}

TEST(Frame, ErrorClassNames) {
    EXPECT_EQ(error_class_name(CrewgateError("m", 401, "key_rejected")), "CrewgateError");
    EXPECT_EQ(error_class_name(SystemAmbiguityError("m", Json::array())), "SystemAmbiguityError");
    static_assert(std::is_base_of_v<std::runtime_error, CrewgateError>);
    static_assert(std::is_base_of_v<std::runtime_error, SystemAmbiguityError>);
    // A handler for CrewgateError must not swallow an ambiguity error; code that wants both
    // catches std::runtime_error.
    static_assert(!std::is_base_of_v<CrewgateError, SystemAmbiguityError>);
}

} // namespace
} // namespace korvid::api
