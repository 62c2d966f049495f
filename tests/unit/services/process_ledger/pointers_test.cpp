/*
 * Exercises the pointer files that tie an agent session to a ledger slug. An agent and a session
 * id, taken from arguments or environment variables, give a key; the key names a file that holds
 * the slug; and slug resolution reads that file before it falls back to other sources or mints a
 * new name. The fixture supplies a temporary repository and clears the session variables, because
 * one left over from the surrounding shell would change the keys. Expiry goes by the file's
 * modification time, which the tests shift instead of waiting.
 */
#include "korvid/agents/registry.hpp"
#include "korvid/platform/paths.hpp"
#include "korvid/services/process_ledger/process_ledger.hpp"
#include "korvid/support/process.hpp"
#include "korvid/support/time.hpp"
#include "scoped_env.hpp"
#include "testkit.hpp"

#include <gtest/gtest.h>

namespace mc = korvid::process_ledger;
namespace paths = korvid::paths;
using korvid::json::Json;
using korvid::testkit::read_file;
using korvid::testkit::TempDir;
using korvid::testkit::write_file;

namespace {

// No session variable of the test runner's own may reach the identity.
struct Pointers : ::testing::Test {
    TempDir dir{"korvid-pointers"};
    korvid::testkit::ScopedEnv env;
    void SetUp() override {
        for (const char* name : {"KORVID_AGENT", "KORVID_LOOP_SESSION_ID", "KORVID_SESSION_ID"})
            env.unset(name);
        // The variable names come from the adapters themselves, so a newly registered agent is
        // covered without a change here.
        for (const auto* adapter : korvid::registry::iter_adapters())
            for (const auto& name : adapter->session_id_env_vars())
                env.unset(name);
    }
    std::filesystem::path pointer(std::string_view key) const {
        return paths::ledger_pointer(dir.path(), key);
    }
    // Sets the pointer's modification time to the given number of seconds ago through touch; a
    // negative number puts it in the future. The pointer must already exist, since touch would
    // otherwise create an empty file.
    void age(std::string_view key, double seconds) const {
        const double now = korvid::time::to_epoch_seconds(korvid::time::now());
        const auto r = korvid::process::run(
            {"touch", "-d", "@" + std::to_string(static_cast<long long>(now - seconds)),
             pointer(key).string()});
        ASSERT_EQ(r.exit_code, 0) << r.err;
    }
    // Goes through read_pointer, so calling it on an expired pointer also deletes the file.
    std::optional<std::string> slug_of(std::string_view key) const {
        const auto p = mc::detail::read_pointer(dir.path(), key);
        return p ? std::optional<std::string>((*p)["slug"].get<std::string>()) : std::nullopt;
    }
};

using Opt = std::optional<std::string>;

} // namespace

TEST_F(Pointers, IdentityAndKeyTable) {
    struct Case {
        std::map<std::string, std::string> env;
        Opt agent;
        Opt session;
        std::string key;
    };
    // A key needs both an agent and a session; with either one missing it is "default", and an
    // empty variable counts as missing. The agent argument beats KORVID_AGENT, and claude is
    // widened to claude-code. The loop session beats the session argument, which in turn needs no
    // KORVID_SESSION_ID. Dots, slashes, spaces and invalid bytes become dashes, while multi-byte
    // letters and digits stay. The long session shows the length limit: 12 characters of prefix
    // plus 116 make 128.
    const std::vector<Case> cases = {
        {{{"KORVID_AGENT", "codex-cli"}}, {}, {}, "default"},
        {{{"KORVID_AGENT", "codex-cli"}}, "claude", "s1", "claude-code-s1"},
        {{{"KORVID_LOOP_SESSION_ID", "loop-7"}}, "claude-code", "s1", "claude-code-loop-7"},
        {{}, {}, "s1", "default"},
        {{{"KORVID_SESSION_ID", ""}, {"KORVID_AGENT", "claude-code"}}, {}, {}, "default"},
        {{{"KORVID_SESSION_ID", "env-s"}}, "claude-code", {}, "claude-code-env-s"},
        {{}, "claude-code", "a1.b2/c3", "claude-code-a1-b2-c3"},
        {{},
         "claude-code",
         "\xC3\xA9t\xC3\xA9_\xD9\xA3 x",
         "claude-code-\xC3\xA9t\xC3\xA9_\xD9\xA3-x"},
        {{}, "claude-code", "bad\xff", "claude-code-bad-"},
        {{}, "claude-code", std::string(200, 's'), "claude-code-" + std::string(116, 's')},
    };
    for (const auto& c : cases) {
        // Declared inside the loop so that the variables of one row are gone before the next row
        // is tried.
        korvid::testkit::ScopedEnv scoped;
        for (const auto& [name, value] : c.env)
            scoped.set(name, value);
        EXPECT_EQ(mc::resolve_pointer_key(c.session, c.agent), c.key) << c.key;
    }
}

TEST_F(Pointers, AgentsOwnVariableAnswersWhenNothingElseDoes) {
    const auto* claude = korvid::registry::get_adapter_by_name("claude-code");
    ASSERT_NE(claude, nullptr);
    const auto vars = claude->session_id_env_vars();
    if (vars.empty())
        GTEST_SKIP() << "the adapter declares no session variable";
    env.set(vars.front(), "  abc  ");
    const auto identity = mc::session_identity("claude-code");
    ASSERT_TRUE(identity);
    // The spaces around the value are trimmed before it is used as the session id.
    EXPECT_EQ(identity->session_id, "abc");
    // Without an agent the agent's own variables are never read.
    EXPECT_FALSE(mc::session_identity(std::nullopt, std::nullopt));
}

TEST_F(Pointers, ReadingWithExpiryAndTolerance) {
    EXPECT_FALSE(mc::detail::read_pointer(dir.path(), "default")); // no directory at all
    mc::detail::write_pointer(dir.path(), "default", "feat-a", std::nullopt);
    EXPECT_EQ(slug_of("default"), "feat-a");
    // The two ages lie 10 seconds on either side of 21600 seconds, or six hours, which leaves room
    // for a slow run. The expired case has to come last, because reading an expired pointer
    // removes its file.
    age("default", 21590);
    EXPECT_EQ(slug_of("default"), "feat-a");
    age("default", -7200); // in the future: valid
    EXPECT_EQ(slug_of("default"), "feat-a");
    age("default", 21610);
    EXPECT_FALSE(slug_of("default"));
    EXPECT_FALSE(std::filesystem::exists(pointer("default")));

    // Content that gives no usable slug reads as no pointer, but unlike an expired pointer the
    // file is left in place.
    for (const std::string text : {"- a\n", "slug: [\n", "slug: ''\n", "other: 1\n", "\xff"}) {
        write_file(pointer("k"), text);
        EXPECT_FALSE(mc::detail::read_pointer(dir.path(), "k")) << text;
        EXPECT_TRUE(std::filesystem::exists(pointer("k")));
    }
    write_file(pointer("k"), "slug: feat-b\nextra: [1]\n");
    EXPECT_EQ(mc::detail::read_pointer(dir.path(), "k"),
              (Json{{"slug", "feat-b"}, {"extra", Json::array({1})}}));
}

TEST_F(Pointers, WrittenFileReadsBackThroughPythonYaml) {
    mc::detail::write_pointer(dir.path(), "claude-code-s1", "feat-a", std::nullopt);
    const std::string text = read_file(pointer("claude-code-s1"));
    // The quotes matter: a bare timestamp would be loaded by YAML as a date object instead of a
    // string.
    EXPECT_EQ(text.find("created_at: '"), 0u) << text;
    EXPECT_NE(text.find("\nsession_id: null\nslug: feat-a\n"), std::string::npos) << text;
    // The checks on the text above have already run by now, so a machine without the Python module
    // skips just the round trip.
    if (korvid::process::run({"python3", "-c", "import yaml"}).exit_code != 0)
        GTEST_SKIP() << "python3 with yaml is not available";
    const auto out =
        korvid::process::run({"python3", "-c",
                              "import sys, yaml; d = yaml.safe_load(open(sys.argv[1])); "
                              "print(type(d['created_at']).__name__, d['session_id'], d['slug'])",
                              pointer("claude-code-s1").string()});
    EXPECT_EQ(out.out, "str None feat-a\n") << out.err;
}

TEST_F(Pointers, ClearingRemovesOnlyPointersBoundToTheSlug) {
    mc::detail::write_pointer(dir.path(), "fresh", "x", "s");
    mc::detail::write_pointer(dir.path(), "old", "x", std::nullopt);
    // Past the expiry age, yet it must still be removed along with the fresh pointers.
    age("old", 30000);
    mc::detail::write_pointer(dir.path(), "default", "x", std::nullopt);
    mc::detail::write_pointer(dir.path(), "other", "y", std::nullopt);
    // A file that cannot be parsed and a directory in a pointer's place are bound to no slug;
    // clearing has to step over them without failing.
    write_file(pointer("broken"), "slug: [\n");
    std::filesystem::create_directories(pointer("adir"));
    mc::clear_pointers_for_slug(dir.path(), "x");
    for (const char* gone : {"fresh", "old", "default"})
        EXPECT_FALSE(std::filesystem::exists(pointer(gone))) << gone;
    for (const char* kept : {"other", "broken", "adir"})
        EXPECT_TRUE(std::filesystem::exists(pointer(kept))) << kept;
    TempDir empty;
    // A repository that has no ledger directory yet must not cause an error.
    mc::clear_pointers_for_slug(empty.path(), "x");
}

TEST_F(Pointers, ResolvingASlug) {
    const auto resolve = [&](mc::ResolveOptions o) { return mc::resolve_slug(dir.path(), o); };
    // Explicit wins, unchecked, and nothing is written.
    mc::detail::write_pointer(dir.path(), "default", "z", std::nullopt);
    mc::detail::write_pointer(dir.path(), "claude-code-s1", "mine", "s1");
    EXPECT_EQ(resolve({.explicit_slug = "Not A Slug"}), "Not A Slug");
    EXPECT_EQ(resolve({.session_id = "s1", .agent = "claude-code"}), "mine");
    // Session s2 has no pointer of its own and falls back to the default one. The slug found that
    // way is not written to a pointer for s2.
    EXPECT_EQ(resolve({.session_id = "s2", .agent = "claude-code"}), "z");
    EXPECT_FALSE(std::filesystem::exists(pointer("claude-code-s2")));
    EXPECT_EQ(resolve({}), "z");

    // The sole in-flight change, then minting.
    std::filesystem::remove(pointer("default"));
    std::filesystem::create_directories(paths::changes_dir(dir.path()) / "only");
    EXPECT_EQ(resolve({.session_id = "s2", .agent = "claude-code"}), "only");
    // Two open changes make the choice ambiguous, and with minting switched off there is no answer
    // left. The missing s2 pointer also shows that picking the sole change earlier bound nothing.
    std::filesystem::create_directories(paths::changes_dir(dir.path()) / "second");
    EXPECT_FALSE(resolve({.session_id = "s2", .agent = "claude-code", .allow_mint = false}));
    EXPECT_FALSE(std::filesystem::exists(pointer("claude-code-s2")));

    const std::string date = korvid::time::format_utc(korvid::time::now(), "%Y%m%d");
    env.set("KORVID_SESSION_ID", "env-s");
    const auto minted = resolve({.agent = "claude-code"});
    EXPECT_EQ(minted, "adhoc-" + date + "-1");
    const auto bound = mc::detail::read_pointer(dir.path(), "claude-code-env-s");
    ASSERT_TRUE(bound);
    EXPECT_TRUE((*bound)["session_id"].is_null()); // as the caller passed it
    env.unset("KORVID_SESSION_ID");
    // Without an agent the key is "default". The same number comes out again because a pointer
    // alone does not take a name; that needs a ledger or a change folder. This call also writes
    // the default pointer checked next.
    EXPECT_EQ(resolve({}), "adhoc-" + date + "-1");
    EXPECT_TRUE(slug_of("default"));
}

TEST_F(Pointers, SessionResolutionNeverGuesses) {
    mc::detail::write_pointer(dir.path(), "default", "z", std::nullopt);
    std::filesystem::create_directories(paths::changes_dir(dir.path()) / "only");
    // Both a default pointer and a single open change are present, and resolve_slug would use
    // them. The session variant must ignore both, with or without an identity.
    EXPECT_FALSE(mc::resolve_session_slug(dir.path()));
    EXPECT_FALSE(mc::resolve_session_slug(dir.path(), std::nullopt, "s1", "claude-code"));
    EXPECT_EQ(mc::resolve_session_slug(dir.path(), "given"), "given");
    // Without an agent there is no identity to bind, so nothing is minted either.
    EXPECT_FALSE(mc::bind_session_slug(dir.path(), "s1"));
    const auto first = mc::bind_session_slug(dir.path(), "s1", "claude-code");
    const auto second = mc::bind_session_slug(dir.path(), "s1", "claude-code");
    ASSERT_TRUE(first);
    EXPECT_EQ(first, second); // nothing appended in between: the same free name
    EXPECT_EQ(mc::resolve_session_slug(dir.path(), std::nullopt, "s1", "claude-code"), first);
    EXPECT_EQ(slug_of("default"), "z");
    env.set("KORVID_LOOP_SESSION_ID", "loop-7");
    const auto looped = mc::bind_session_slug(dir.path(), std::nullopt, "claude-code");
    // The stored session is the one taken from the environment, although the caller passed none.
    // resolve_slug differs here: it stores the argument as given, so null.
    EXPECT_EQ((*mc::detail::read_pointer(dir.path(), "claude-code-loop-7"))["session_id"],
              "loop-7");
    EXPECT_TRUE(looped);
}

TEST_F(Pointers, MintingSkipsTakenNames) {
    const std::string date = korvid::time::format_utc(korvid::time::now(), "%Y%m%d");
    const auto name = [&](int n) { return "adhoc-" + date + "-" + std::to_string(n); };
    // A sealed ledger still occupies its name, so the next free number is 2. A change folder
    // without a ledger takes a name as well.
    mc::mark_milestone(dir.path(), name(1), "sealed", {.agent = "claude-code"});
    EXPECT_EQ(mc::detail::mint_adhoc_slug(dir.path()), name(2));
    std::filesystem::create_directories(paths::changes_dir(dir.path()) / name(2));
    EXPECT_EQ(mc::detail::mint_adhoc_slug(dir.path()), name(3));
    for (int n = 3; n <= 9; ++n)
        mc::mark_milestone(dir.path(), name(n), "tests-run", {.agent = "claude-code"});
    // Going from 9 to 10 shows that the suffix is counted as a number and is not limited to one
    // digit.
    EXPECT_EQ(mc::detail::mint_adhoc_slug(dir.path()), name(10));
}
