/*
 * Checks how a requested context scope becomes a target. The first half feeds hand-built
 * TargetFacts to decide_context_target, which settles the scope or throws ValueError, so no
 * repository is needed there. The second half calls resolve_context_target, which finds the facts
 * itself from the working directory, the saved local config and the environment, and reports a
 * failure as TargetRefused. Those tests therefore prepare the repository, the current directory
 * and the key before the call they examine.
 */
#include "korvid/services/context_target.hpp"

#include "korvid/platform/local_config.hpp"
#include "korvid/platform/settings/settings.hpp"
#include "korvid/support/errors.hpp"
#include "unit/platform/platform_fixture.hpp"

#include <gtest/gtest.h>

namespace korvid::context_target {
namespace {

using platform_test::PlatformTest;
using platform_test::ScopedCwd;

const stdfs::path ROOT = "/work/repo";
const std::string KEY = "k";
const std::string URL = "https://api.example";

// One line of the decision table: six inputs, then the expected outcome. When failure is filled
// in, the other expected fields are not looked at.
struct Row {
    std::string requested;
    // Json rather than an optional integer, so that null means no project while id 0 is still a
    // project: the row with connected 0 settles on "project" with scope_id 0.
    Json connected;                     // C
    // Unset and empty mean the same to the decision; the rows with {} and "" under auto fail with
    // one text.
    std::optional<std::string> key;     // K
    std::optional<std::int64_t> team;   // T
    std::optional<std::int64_t> system; // S
    // Comes back as project_id(). Under auto it also separates a fallback (linked 7, nothing
    // connected) from a plain personal target (nothing linked).
    Json linked;                        // L
    // expected
    std::string scope;
    // Null for personal, and also for team when no team id was given.
    Json scope_id;
    // Whether the target may carry the key. The personal row supplies KEY and still expects none,
    // so a local target does not hold on to a credential.
    bool keyed;
    bool fell_back;
    // Empty for a row that must succeed; otherwise the exact text of the ValueError.
    std::string failure;
};

// Builds the refusal shared by the hosted scopes: cred("team") gives "scope 'team' requires a
// signed-in, user-scoped credential".
std::string cred(std::string_view scope) {
    return "scope '" + std::string(scope) + "' requires a signed-in, user-scoped credential";
}

TEST(ScopeText, EachScopeHasOneTextAndNoOtherTextNamesOne) {
    const std::vector<std::pair<Scope, std::string_view>> scopes{{Scope::automatic, "auto"},
                                                                 {Scope::personal, "personal"},
                                                                 {Scope::team, "team"},
                                                                 {Scope::project, "project"},
                                                                 {Scope::system, "system"}};
    // Fatal on purpose: the loop indexes SCOPES by the positions of this list, so unequal sizes
    // must stop the test first.
    ASSERT_EQ(scopes.size(), SCOPES.size());
    for (std::size_t i = 0; i < scopes.size(); ++i) {
        const auto& [scope, text] = scopes[i];
        EXPECT_EQ(scope_text(scope), text);
        EXPECT_EQ(SCOPES[i], text); // the options offer them in the enum's order
        EXPECT_EQ(scope_from_text(text), scope) << text;
    }
    // Near misses in case, spacing and number show that the text is neither trimmed nor
    // case-folded before matching.
    for (const std::string_view other : {"", "Auto", "automatic", "personal ", "teams", "org"})
        EXPECT_EQ(scope_from_text(other), std::nullopt) << other;
}

// A record's scope field names a scope only as the exact text: other kinds of value, a
// number included, name none.
TEST(ScopeText, RecordValueNamesScopeOnlyAsItsText) {
    EXPECT_EQ(scope_from_json(Json("team")), Scope::team);
    EXPECT_EQ(scope_from_json(Json("personal")), Scope::personal);
    for (const Json& other : {Json(), Json(""), Json("Team"), Json(2), Json(true),
                              Json::array({"team"}), Json{{"scope", "team"}}})
        EXPECT_EQ(scope_from_json(other), std::nullopt) << other.dump();
}

// With a project, a key and a system id present, all five requests can settle. The team id stays
// unset because team does not need one.
TEST(DecideContextTarget, SettledScopeMatchesItsText) {
    TargetFacts facts;
    facts.connected_project_id = 7;
    facts.api_key = KEY;
    facts.system_id = 3;
    for (const auto& [requested, settled] :
         std::vector<std::pair<std::string, Scope>>{{"auto", Scope::project},
                                                    {"personal", Scope::personal},
                                                    {"team", Scope::team},
                                                    {"project", Scope::project},
                                                    {"system", Scope::system}}) {
        const ContextTarget target = decide_context_target(requested, facts);
        // The request and the outcome are kept apart: for "auto" requested_kind() stays automatic
        // while kind() is project.
        EXPECT_EQ(target.requested_kind(), scope_from_text(requested)) << requested;
        EXPECT_EQ(target.kind(), settled) << requested;
        EXPECT_EQ(target.scope(), scope_text(settled)) << requested;
    }
}

// The rows fix the order of the checks. Auto takes a connected project and then insists on a key,
// so it fails instead of dropping to personal. Project asks for the connection before the key and
// system asks for its id before the key, which decides the message when both are missing.
TEST(DecideContextTarget, DecisionTable) {
    const std::vector<Row> rows = {
        {"auto", 7, KEY, {}, {}, 7, "project", 7, true, false, ""},
        {"auto", 0, KEY, {}, {}, 0, "project", 0, true, false, ""},
        {"auto", 7, {}, {}, {}, 7, "", nullptr, false, false, cred("project")},
        {"auto", 7, "", {}, {}, 7, "", nullptr, false, false, cred("project")},
        {"auto", nullptr, KEY, {}, {}, 7, "personal", nullptr, false, true, ""},
        {"auto", nullptr, {}, {}, {}, nullptr, "personal", nullptr, false, false, ""},
        {"personal", 7, KEY, 3, 4, 7, "personal", nullptr, false, false, ""},
        {"project",
         nullptr,
         KEY,
         {},
         {},
         7,
         "",
         nullptr,
         false,
         false,
         "scope 'project' requires a connected project"},
        {"project",
         nullptr,
         {},
         {},
         {},
         nullptr,
         "",
         nullptr,
         false,
         false,
         "scope 'project' requires a connected project"},
        {"project", 7, {}, {}, {}, 7, "", nullptr, false, false, cred("project")},
        {"project", 7, KEY, 3, {}, 7, "project", 7, true, false, ""},
        {"team", nullptr, {}, 3, {}, nullptr, "", nullptr, false, false, cred("team")},
        {"team", nullptr, KEY, 3, {}, nullptr, "team", 3, true, false, ""},
        {"team", nullptr, KEY, {}, {}, nullptr, "team", nullptr, true, false, ""},
        {"system",
         nullptr,
         {},
         {},
         {},
         nullptr,
         "",
         nullptr,
         false,
         false,
         "scope 'system' requires a system id"},
        {"system",
         nullptr,
         KEY,
         {},
         {},
         nullptr,
         "",
         nullptr,
         false,
         false,
         "scope 'system' requires a system id"},
        {"system", nullptr, {}, {}, 4, nullptr, "", nullptr, false, false, cred("system")},
        {"system", nullptr, KEY, {}, 4, nullptr, "system", 4, true, false, ""},
        {"Project",
         7,
         KEY,
         {},
         {},
         nullptr,
         "",
         nullptr,
         false,
         false,
         "unknown context scope: Project"},
    };
    for (const auto& r : rows) {
        // The values are positional. Team and system share a type, as do connected and linked, so
        // a swapped pair would still compile.
        const TargetFacts facts{ROOT, r.connected, r.key, URL, r.team, r.system, r.linked};
        if (!r.failure.empty()) {
            try {
                (void)decide_context_target(r.requested, facts);
                ADD_FAILURE() << r.requested << " did not fail";
            } catch (const ValueError& error) {
                EXPECT_EQ(std::string(error.what()), r.failure) << r.requested;
                // Option spellings such as --local belong to the resolver's own messages, so the
                // decision's texts must hold no "--".
                EXPECT_EQ(std::string(error.what()).find("--"), std::string::npos);
            }
            continue;
        }
        const ContextTarget target = decide_context_target(r.requested, facts);
        EXPECT_EQ(target.requested_scope(), r.requested);
        EXPECT_EQ(target.scope(), r.scope) << r.requested;
        EXPECT_EQ(target.scope_id(), r.scope_id) << r.requested;
        EXPECT_EQ(target.api_key(), r.keyed ? r.key : std::nullopt) << r.requested;
        EXPECT_EQ(target.fell_back_to_local(), r.fell_back) << r.requested;
        EXPECT_EQ(target.hosted(), r.scope != "personal");
        EXPECT_EQ(target.repo_root(), ROOT);
        EXPECT_EQ(target.api_url(), URL);
        // Taken from linked, not connected: the auto row with nothing connected and linked 7 has a
        // null scope_id but project_id 7.
        EXPECT_EQ(target.project_id(), r.linked);
    }
}

// gtest builds a new fixture for each test, so a config saved into repo_ by one test is not seen
// by another.
class ResolveContextTarget : public PlatformTest {
  protected:
    testkit::GitRepo repo_;
};

// Turns a refusal into its text so that it can be compared. Other exception types pass through and
// fail the test, and a call that returns normally yields a marker that matches no expected
// message.
std::string refusal(const std::function<void()>& call) {
    try {
        call();
    } catch (const TargetRefused& error) {
        return error.what();
    }
    return "(no refusal)";
}

// No repository is entered and no key is set, yet the answers concern the options. A hosted scope
// with --local is thus refused before its credential or id is considered.
TEST_F(ResolveContextTarget, OptionChecksComeFirst) {
    EXPECT_EQ(refusal([] { (void)resolve_context_target("global"); }),
              "unknown context scope: global");
    for (const char* hosted : {"team", "project", "system"})
        EXPECT_EQ(refusal([&] { (void)resolve_context_target(hosted, {.local = true}); }),
                  "--local cannot be combined with a hosted --scope");
}

// The messages are those of the decision table; what changes is the exception type, since
// refusal() catches TargetRefused alone.
TEST_F(ResolveContextTarget, DecisionFailuresBecomeRefusals) {
    ScopedCwd cwd(repo_.root());
    EXPECT_EQ(refusal([] { (void)resolve_context_target("system"); }),
              "scope 'system' requires a system id");
    EXPECT_EQ(refusal([] { (void)resolve_context_target("team"); }), cred("team"));
}

// A link without a key is not treated as a connected project. If 12 were passed on as connected,
// the keyless auto row of the table would apply and the call would fail instead of falling back.
TEST_F(ResolveContextTarget, AutoInALinkedRepositoryWithoutCredential) {
    local_config::save_local_config(repo_.root(), {{"project_id", 12}});
    ScopedCwd cwd(repo_.root());
    const ContextTarget target = resolve_context_target("auto");
    EXPECT_EQ(target.scope(), "personal");
    EXPECT_TRUE(target.fell_back_to_local());
    EXPECT_EQ(target.project_id(), 12);
    EXPECT_FALSE(target.hosted());
    EXPECT_EQ(target.repo_root(), repo_.root());

    // The environment is read again on the next call, so the same repository now settles on
    // project 12.
    env_.set("KORVID_API_KEY", "key");
    const ContextTarget connected = resolve_context_target("auto");
    EXPECT_EQ(connected.scope(), "project");
    EXPECT_EQ(connected.scope_id(), 12);
    EXPECT_EQ(connected.api_key(), "key");

    // The local option replaces the request itself: "auto" is recorded as "personal", so nothing
    // counts as a fallback, and the key still present in the environment is left out.
    const ContextTarget local = resolve_context_target("auto", {.local = true});
    EXPECT_EQ(local.requested_scope(), "personal");
    EXPECT_EQ(local.scope(), "personal");
    EXPECT_FALSE(local.fell_back_to_local());
    EXPECT_EQ(local.api_key(), std::nullopt);
}

// Without a repository there is no link to fall back from, so auto gives personal with the
// fallback flag off. A team target needs just the key, and the address is then the default one.
TEST_F(ResolveContextTarget, OutsideARepository) {
    testkit::TempDir plain("korvid-plain");
    ScopedCwd cwd(plain.path());
    const ContextTarget target = resolve_context_target("auto");
    EXPECT_EQ(target.scope(), "personal");
    EXPECT_EQ(target.repo_root(), std::nullopt);
    EXPECT_TRUE(target.project_id().is_null());
    EXPECT_FALSE(target.fell_back_to_local());
    env_.set("KORVID_API_KEY", "key");
    const ContextTarget team = resolve_context_target("team", {.team_id = 5});
    EXPECT_EQ(team.scope_id(), 5);
    EXPECT_EQ(team.api_url(), settings::DEFAULT_API_URL);
}

} // namespace
} // namespace korvid::context_target
