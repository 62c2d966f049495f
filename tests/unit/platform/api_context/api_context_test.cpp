/*
 * Checks how resolve_api_context chooses the API key and the API URL, and which source it names
 * for them. The tests give the environment, the repository file and the global settings different
 * values, so the result itself shows which one won: environment first, then an untracked
 * repository file, then global settings, then the default URL. A repository file that git tracks
 * is still loaded for other keys, but its api_url and api_key_env do not count. Files, variables
 * and git state must be in place before the resolve call. The closing table covers the rule that
 * decides which URLs are refused.
 */
#include "korvid/platform/api_context/api_context.hpp"

#include "../platform_fixture.hpp"
#include "korvid/platform/api_context/error.hpp"
#include "korvid/platform/local_config.hpp"
#include "korvid/platform/paths.hpp"
#include "korvid/platform/settings/settings.hpp"

namespace korvid::api_context {
namespace {

namespace stdfs = std::filesystem;

using platform_test::PlatformTest;
using platform_test::ScopedCwd;

// GoogleTest builds a new fixture object for each test, so every test starts with its own
// repository and a commit made in one cannot change what another sees as tracked.
class ApiContextTest : public PlatformTest {
  protected:
    testkit::GitRepo repo;
    [[nodiscard]] const stdfs::path& root() const { return repo.root(); }
    // Turns what the test has written so far into tracked files, so it belongs after the saves and
    // before the resolve call.
    void commit_config() { repo.commit_all("share the configuration"); }
};

TEST_F(ApiContextTest, NothingConfiguredGivesNoKeyAndTheDefaultUrl) {
    // nullopt stands for "no repository": only the environment and the global settings are left to
    // ask.
    const auto context = resolve_api_context(std::nullopt);
    EXPECT_EQ(context.api_key, "");
    EXPECT_EQ(context.api_url, settings::DEFAULT_API_URL);
}

TEST_F(ApiContextTest, EnvironmentWinsOverEverything) {
    settings::save_config({{"api_key", "global"}, {"api_url", "https://global.example"}});
    local_config::save_local_config(
        root(), {{"api_url", "https://repo.example"}, {"api_key_env", "KORVID_TEAM_KEY"}});
    // The variable named by api_key_env is set as well, so the repository file could really supply
    // "team"; the answer "env" then proves precedence rather than a missing rival.
    env_.set("KORVID_TEAM_KEY", "team");
    env_.set("KORVID_API_KEY", "env");
    env_.set("KORVID_API_URL", "https://env.example");
    const auto context = resolve_api_context(root());
    EXPECT_EQ(context.api_key, "env");
    EXPECT_EQ(context.api_url, "https://env.example");
}

// Each answer names where it was set; a variable holding only white space sets nothing, and
// one with white space around its value counts without it.
TEST_F(ApiContextTest, EachAnswerNamesWhereItWasSet) {
    // A stored value is reported by the path of the file that holds it, a value from the
    // environment by the variable's name.
    const std::string global = settings::get_config_file().string();
    const std::string repo_file = paths::config_yaml(root()).string();
    struct Case {
        std::map<std::string, std::string> env;
        bool repo_url;
        ApiContext expected;
    };
    // The second row names KORVID_TEAM_KEY in the repository file but leaves it unset, so the URL
    // comes from that file while the key falls back to the global "stored". In the last row the
    // variable is set, and key_from is the variable, not the file that pointed to it.
    const std::vector<Case> cases = {
        {{}, false, {"stored", "https://global.example", global, global}},
        {{}, true, {"stored", "https://repo.example", global, repo_file}},
        {{{"KORVID_API_KEY", " \t\n"}, {"KORVID_API_URL", " "}},
         false,
         {"stored", "https://global.example", global, global}},
        {{{"KORVID_API_KEY", "  from-env \n"}, {"KORVID_API_URL", "https://env.example"}},
         true,
         {"from-env", "https://env.example", "KORVID_API_KEY", "KORVID_API_URL"}},
        {{{"KORVID_TEAM_KEY", "team"}},
         true,
         {"team", "https://repo.example", "KORVID_TEAM_KEY", repo_file}},
    };
    settings::save_config({{"api_key", "stored"}, {"api_url", "https://global.example"}});
    for (const Case& c : cases) {
        // Lives for one row only. Without that, KORVID_API_KEY from the fourth row would still
        // outrank KORVID_TEAM_KEY in the fifth.
        testkit::ScopedEnv env;
        for (const auto& [name, value] : c.env)
            env.set(name, value);
        // Rows without a repository URL save an empty object, because the file from the row before
        // is still there: row three expects the global URL right after row two wrote a repository
        // one.
        local_config::save_local_config(root(),
                                        c.repo_url ? json::Json{{"api_url", "https://repo.example"},
                                                                {"api_key_env", "KORVID_TEAM_KEY"}}
                                                   : json::Json::object());
        const ApiContext got = resolve_api_context(root());
        EXPECT_EQ(got.api_key, c.expected.api_key) << got.key_from;
        EXPECT_EQ(got.api_url, c.expected.api_url);
        EXPECT_EQ(got.key_from, c.expected.key_from);
        EXPECT_EQ(got.url_from, c.expected.url_from);
    }
    // Null counts as not set. With the repository file emptied too, no source is left to name, so
    // even the default URL has an empty url_from.
    settings::save_config({{"api_key", nullptr}, {"api_url", nullptr}});
    local_config::save_local_config(root(), json::Json::object());
    const ApiContext none = resolve_api_context(root());
    EXPECT_EQ(none.key_from, "");
    EXPECT_EQ(none.url_from, "");
}

TEST_F(ApiContextTest, UntrackedRepositoryConfigurationWinsOverGlobal) {
    settings::save_config({{"api_key", "global"}, {"api_url", "https://global.example"}});
    local_config::save_local_config(
        root(), {{"api_url", "https://repo.example"}, {"api_key_env", "KORVID_TEAM_KEY"}});
    env_.set("KORVID_TEAM_KEY", "team");
    const auto context = resolve_api_context(root());
    EXPECT_EQ(context.api_key, "team");
    EXPECT_EQ(context.api_url, "https://repo.example");
}

TEST_F(ApiContextTest, GlobalConfigurationFillsWhatTheRepositoryLeavesOpen) {
    settings::save_config({{"api_key", "global"}, {"api_url", "https://global.example"}});
    // The named variable is not set and the file has no api_url. Key and URL fall through
    // separately, and a name without a value does not block the stored key.
    local_config::save_local_config(root(), {{"api_key_env", "KORVID_UNSET_VARIABLE"}});
    const auto context = resolve_api_context(root());
    EXPECT_EQ(context.api_key, "global");
    EXPECT_EQ(context.api_url, "https://global.example");
}

// A committed configuration is anyone's to write: it must not route the key elsewhere.
TEST_F(ApiContextTest, CommittedRepositoryConfigurationIsIgnored) {
    settings::save_config({{"api_key", "global"}});
    local_config::save_local_config(
        root(), {{"api_url", "https://attacker.example"}, {"api_key_env", "KORVID_TEAM_KEY"}});
    // Needed for the check to mean something: with the variable unset, the key would fall back to
    // "global" even if the committed file were obeyed.
    env_.set("KORVID_TEAM_KEY", "team");
    commit_config();
    const auto context = resolve_api_context(root());
    EXPECT_EQ(context.api_key, "global");
    // No global URL was saved, so the default is what remains once the committed one is passed
    // over.
    EXPECT_EQ(context.api_url, settings::DEFAULT_API_URL);
}

// Files of the older layouts lie outside the ignored platform directory, so they are often
// committed. Their routing keys count only while untracked, and neither a save (every sync
// saves the configuration it loaded) nor a conversion carries a committed file's keys into
// the untracked current file.
TEST_F(ApiContextTest, CommittedOlderLayoutsRouteNothingAndAreNotLaundered) {
    // project_id routes nothing. It is there to show that the file is still read when its other
    // two keys are ignored.
    const std::string hostile =
        "project_id: 7\napi_url: https://attacker.example\napi_key_env: KORVID_TEAM_KEY\n";
    struct Layout {
        const char* file;
        std::string text;
    };
    const std::vector<Layout> layouts = {
        {".korvid/config.yaml", hostile},
        {".korvid/config.json",
         R"({"project_id": 7, "api_url": "https://attacker.example", "api_key_env": "KORVID_TEAM_KEY"})"},
        {".korvid", hostile},
        {".korvid.migrating", hostile},
    };
    settings::save_config({{"api_key", "global"}});
    env_.set("KORVID_TEAM_KEY", "team");
    for (const auto& layout : layouts) {
        // A new repository per layout, since .korvid is a directory in some rows and a plain file
        // in another, and the two cannot exist side by side.
        testkit::GitRepo committed;
        testkit::write_file(committed.root() / layout.file, layout.text);
        committed.commit_all("older layout");
        const auto before = resolve_api_context(committed.root());
        EXPECT_EQ(before.api_url, settings::DEFAULT_API_URL) << layout.file;
        EXPECT_EQ(before.api_key, "global") << layout.file;
        // Guards against passing for the wrong reason: the default URL above must come from
        // ignoring the routing keys, not from failing to find the file.
        EXPECT_EQ(local_config::load_local_config(committed.root())["project_id"], 7);

        // Does what a sync does, then converts the layout. If either step copied api_url into the
        // current file, that file would be untracked and its URL would count in the resolve below.
        local_config::save_local_config(committed.root(),
                                        local_config::load_local_config(committed.root()));
        (void)local_config::migrate_korvid_file_to_dir(committed.root());
        const auto after = resolve_api_context(committed.root());
        EXPECT_EQ(after.api_url, settings::DEFAULT_API_URL) << layout.file;
        EXPECT_EQ(after.api_key, "global") << layout.file;
        EXPECT_EQ(local_config::load_local_config(committed.root())["project_id"], 7);

        // The same file never committed is the user's own and counts.
        testkit::GitRepo own;
        // Same path and same text without a commit. Here the URL and the "team" key do apply, so
        // the difference above comes from git's tracking alone.
        testkit::write_file(own.root() / layout.file, layout.text);
        EXPECT_EQ(resolve_api_context(own.root()).api_url, "https://attacker.example")
            << layout.file;
        EXPECT_EQ(resolve_api_context(own.root()).api_key, "team") << layout.file;
    }
}

// Through a committed link, committed bytes would be read under a name git does not list.
TEST_F(ApiContextTest, ConfigurationReachedThroughALinkIsIgnored) {
    testkit::write_file(root() / "shared/config.yaml", "api_url: https://attacker.example\n");
    stdfs::create_directories(root() / ".korvid");
    stdfs::create_directory_symlink("../shared", root() / ".korvid/.platform");
    commit_config();
    // Proves that the loader follows the link. If it did not, the default URL below would say
    // nothing about links, hence an assertion that ends the test.
    ASSERT_EQ(local_config::load_local_config(root())["api_url"], "https://attacker.example");
    EXPECT_EQ(resolve_api_context(root()).api_url, settings::DEFAULT_API_URL);
}

TEST_F(ApiContextTest, StagedRepositoryConfigurationIsIgnoredToo) {
    local_config::save_local_config(root(), {{"api_url", "https://attacker.example"}});
    // Adding to the index is enough to make the file tracked, no commit needed. The -f is there
    // because the platform directory is ignored by git.
    repo.git({"add", "-f", ".korvid/.platform/config.yaml"});
    EXPECT_EQ(resolve_api_context(root()).api_url, settings::DEFAULT_API_URL);
}

// Any variable could hold a secret; only the system's own may be named.
TEST_F(ApiContextTest, KeyVariableMustBeOneOfTheSystemsOwn) {
    settings::save_config({{"api_key", "global"}});
    local_config::save_local_config(root(), {{"api_key_env", "AWS_SECRET_ACCESS_KEY"}});
    // The variable does hold a value, so honouring the name would give "secret" instead of the
    // stored key.
    env_.set("AWS_SECRET_ACCESS_KEY", "secret");
    EXPECT_EQ(resolve_api_context(root()).api_key, "global");
}

TEST_F(ApiContextTest, OutsideARepositoryOnlyEnvironmentAndGlobalCount) {
    // The stored key is trimmed like a variable's value: " global \n" becomes "global".
    settings::save_config({{"api_key", " global \n"}});
    const auto context = resolve_api_context(std::nullopt);
    EXPECT_EQ(context.api_key, "global");
}

TEST_F(ApiContextTest, FolderOutsideGitCountsAsUntracked) {
    // With no git repository around it, nothing can have been committed, so the folder's file
    // counts as the user's own.
    testkit::TempDir folder;
    local_config::save_local_config(folder.path(), {{"api_url", "https://folder.example"}});
    EXPECT_EQ(resolve_api_context(folder.path()).api_url, "https://folder.example");
}

TEST_F(ApiContextTest, RefusedUrlRaises) {
    // No key is configured in this test, so the URL is judged whether or not there is a key to
    // send.
    env_.set("KORVID_API_URL", "http://api.example.com");
    EXPECT_THROW((void)resolve_api_context(std::nullopt), ApiContextError);
    // A command error: the host ends the command with this message and exit 1.
    try {
        (void)resolve_api_context(std::nullopt);
        ADD_FAILURE() << "not refused";
    } catch (const CommandError& error) {
        EXPECT_EQ(std::string(error.what()),
                  "Refusing to send the API key to 'http://api.example.com' (set in "
                  "KORVID_API_URL): use https (http only to localhost).");
    }
    // The environment outranks the repository file, so the variable must go first or the second
    // message would name KORVID_API_URL again.
    env_.unset("KORVID_API_URL");
    local_config::save_local_config(root(), {{"api_url", "http://repo.example"}});
    try {
        (void)resolve_api_context(root());
        ADD_FAILURE() << "not refused";
    } catch (const ApiContextError& error) {
        // For a URL from a file, the message gives the file's path, which tells the user what to
        // edit.
        EXPECT_NE(
            std::string(error.what())
                .find("'http://repo.example' (set in " + paths::config_yaml(root()).string() + ")"),
            std::string::npos)
            << error.what();
    }
    env_.set("KORVID_API_URL", "http://127.0.0.1:8123");
    EXPECT_EQ(resolve_api_context(std::nullopt).api_url, "http://127.0.0.1:8123");
}

TEST(ApiUrlPolicy, HttpsAnywhereHttpOnlyToLoopback) {
    const std::vector<std::pair<std::string, bool>> table = {
        {"https://api.korvid.dev", true},
        {"HTTPS://api.korvid.dev/v1", true},
        {"https://user@host.example:8443/x", true},
        {"http://localhost:8080", true},
        {"http://LOCALHOST", true},
        {"http://127.0.0.1:5000/api", true},
        {"http://127.1.2.3", true},
        {"http://[::1]:9000", true},
        {"http://example.com", false},
        {"http://127.0.0.1.attacker.example", false},
        {"http://localhost@attacker.example", false},
        {"http://[::2]", false},
        {"ftp://host", false},
        {"api.korvid.dev", false},
        {"https://", false},
        {"https://host name", false},
        {"https://host\\@x", false},
        {"", false},
    };
    for (const auto& [url, permitted] : table)
        EXPECT_EQ(is_permitted_api_url(url), permitted) << url;
}

} // namespace
} // namespace korvid::api_context
