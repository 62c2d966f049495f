// The interactive `korvid setup` on a real pseudo-terminal (python3's pty module types the
// answers and presses Ctrl+C), against the fake hosted service.

#include "fakeservice/fake_service.hpp"
#include "locked_rewrite.hpp"
#include "pty_dialogue.hpp"
#include "testkit.hpp"

#include "korvid/platform/paths.hpp"
#include "korvid/support/json/json.hpp"
#include "korvid/support/process.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace {

using namespace korvid::testkit;
namespace paths = korvid::paths;
namespace stdfs = std::filesystem;
using korvid::json::Json;

struct Step {
    std::string expect;
    std::string send; // ignored when interrupt
    bool interrupt = false;
    double pause = 0; // seconds between seeing the text and answering
};

using Dialogue = PtyDialogue;

class Wizard : public ::testing::Test {
  protected:
    // Runs `korvid setup` in the repository on a terminal of its own, playing the steps.
    Dialogue run(const std::vector<Step>& steps, std::map<std::string, std::string> env = {}) {
        Json spec = Json::object();
        spec["argv"] = Json::array({korvid_binary().string(), "setup"});
        spec["cwd"] = repo_.root().string();
        env.merge(terminal_env(home_.path()));
        env.emplace("KORVID_SKIP_PLATFORM_SKILLS", "1");
        spec["env"] = Json(env);
        spec["timeout"] = 30;
        Json played = Json::array();
        for (const Step& step : steps) {
            Json one = {{"expect", step.expect}};
            if (step.pause > 0)
                one["sleep"] = step.pause;
            if (step.interrupt)
                one["interrupt"] = true;
            else
                one["send"] = step.send;
            played.push_back(one);
        }
        spec["steps"] = played;
        return play_on_terminal(spec);
    }

    // Hooks for the agents detected, no tool-server entry, a key against `service`.
    Dialogue hooks_without_mcp(const FakeService& service) {
        return run({{"Enable korvid commit hooks?", "\n"},
                    {"Which agents?", "\n"},
                    {"Enable korvid MCP server?", "n\n"}},
                   {{"KORVID_API_KEY", "kv-1"}, {"KORVID_API_URL", service.base_url()}});
    }

    // Every file under HOME and the repository (git's own directory aside) that holds `text`.
    std::vector<stdfs::path> files_holding(const std::string& text) const {
        std::vector<stdfs::path> found;
        for (const stdfs::path& top : {home_.path(), repo_.root()})
            for (auto it = stdfs::recursive_directory_iterator(top);
                 it != stdfs::recursive_directory_iterator(); ++it) {
                if (it->path().filename() == ".git") {
                    it.disable_recursion_pending();
                    continue;
                }
                if (it->is_regular_file() && read_file(it->path()).find(text) != std::string::npos)
                    found.push_back(it->path());
            }
        return found;
    }

    GitRepo repo_;
    TempDir home_{"korvid-home"};
};

// The pasted key is not echoed; a key the service refuses leaves nothing written.
TEST_F(Wizard, TypedKeyIsHiddenAndARejectedKeyWritesNothing) {
    FakeService service;
    service.route("GET", "/api/agent/projects", {.status = 401, .body = R"({"detail": "bad"})"});
    const std::string key = "kv-typed-7c1d";
    const Dialogue d = run({{"Sign in to korvid so your work syncs?", "\n"},
                            {"Enter your korvid API key", key + "\n"}},
                           {{"KORVID_API_URL", service.base_url()}});
    EXPECT_EQ(d.stopped_at, nullptr) << d.output;
    EXPECT_EQ(d.status, 1) << d.output;
    EXPECT_EQ(d.output.find(key), std::string::npos) << d.output;
    EXPECT_NE(d.output.find("API key verification failed"), std::string::npos) << d.output;
    EXPECT_EQ(d.echo, true);
    EXPECT_FALSE(stdfs::exists(home_ / ".korvid" / "config.yaml"));
    EXPECT_FALSE(stdfs::exists(repo_.root() / ".korvid"));
    EXPECT_TRUE(files_holding(key).empty());
}

// Ctrl+C at a question, or while the key is typed unseen: status 130, echo back on.
TEST_F(Wizard, CtrlCAtAPromptEndsWith130AndRestoresTheTerminal) {
    for (const std::vector<Step>& steps :
         {std::vector<Step>{{"Sign in to korvid so your work syncs?", "", true}},
          std::vector<Step>{{"Sign in to korvid so your work syncs?", "y\n"},
                            {"Enter your korvid API key", "", true}}}) {
        const Dialogue d = run(steps);
        EXPECT_EQ(d.stopped_at, nullptr) << d.output;
        EXPECT_EQ(d.status, 130) << d.output;
        EXPECT_EQ(d.echo, true) << d.output;
        EXPECT_FALSE(stdfs::exists(repo_.root() / ".korvid"));
    }
}

// The key comes from where every other command finds it: a blank KORVID_API_KEY is no key,
// so the stored one is used and named as such.
TEST_F(Wizard, ABlankEnvironmentKeyGivesWayToTheStoredOne) {
    FakeService service;
    service.route("GET", "/api/agent/projects",
                  {.body = R"({"projects": [{"id": 7, "title": "Shop"}]})"});
    write_file(home_ / ".korvid" / "config.yaml", "api_key: kv-stored-51\n");
    const Dialogue d =
        run({{"Enable korvid commit hooks?", "n\n"}, {"Enable korvid MCP server?", "n\n"}},
            {{"KORVID_API_KEY", "  "}, {"KORVID_API_URL", service.base_url()}});
    EXPECT_EQ(d.stopped_at, nullptr) << d.output;
    EXPECT_EQ(d.status, 0) << d.output;
    EXPECT_NE(d.output.find("API key · from config"), std::string::npos) << d.output;
    EXPECT_EQ(d.output.find("from KORVID_API_KEY"), std::string::npos) << d.output;
    ASSERT_GT(service.request_count(), 0u);
    for (const RecordedRequest& request : service.requests())
        EXPECT_EQ(request.header("x-api-key"), "kv-stored-51") << request.target;
}

// A key from the environment is stored only in the private global configuration: never in the
// repository's files, its tool-server entry or its hooks.
TEST_F(Wizard, AnEnvironmentKeyLandsOnlyInThePrivateGlobalConfiguration) {
    FakeService service;
    service.route("GET", "/api/agent/projects",
                  {.body = R"({"projects": [{"id": 7, "title": "Shop"}]})"});
    const std::string marker = "kv-marker-0e9b41";
    const Dialogue d =
        run({{"Enable korvid commit hooks?", "n\n"}, {"Enable korvid MCP server?", "\n"}},
            {{"KORVID_API_KEY", marker}, {"KORVID_API_URL", service.base_url()}});
    EXPECT_EQ(d.stopped_at, nullptr) << d.output;
    EXPECT_EQ(d.status, 0) << d.output;
    for (const char* line :
         {"API key · from KORVID_API_KEY", "Project linked · Shop (7)", "Config written",
          "Hooks — run korvid setup hooks later", "MCP server configured", "Ready"})
        EXPECT_NE(d.output.find(line), std::string::npos) << line << "\n" << d.output;
    EXPECT_EQ(d.output.find(marker), std::string::npos);

    const stdfs::path global = home_ / ".korvid" / "config.yaml";
    EXPECT_EQ(files_holding(marker), std::vector<stdfs::path>{global});
    struct stat st {};
    ASSERT_EQ(::stat(global.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    const std::string local = read_file(paths::config_yaml(repo_.root()));
    EXPECT_NE(local.find("project_id: 7"), std::string::npos) << local;
    EXPECT_NE(local.find("api_key_env: KORVID_API_KEY"), std::string::npos) << local;
    EXPECT_NE(read_file(repo_.root() / ".mcp.json").find("\"mcp\""), std::string::npos);
}

// A pre-commit hook that is a compiled program is left as it was, and the wizard's hooks step
// says it failed instead of counting the hooks as installed.
TEST_F(Wizard, AHookThatIsAProgramStaysAndTheHooksStepFails) {
    FakeService service;
    service.route("GET", "/api/agent/projects",
                  {.body = R"({"projects": [{"id": 7, "title": "Shop"}]})"});
    const std::string program = read_file("/bin/true");
    const stdfs::path hook = repo_.root() / ".git" / "hooks" / "pre-commit";
    write_file(hook, program);
    ::chmod(hook.c_str(), 0755);
    const Dialogue d = hooks_without_mcp(service);
    EXPECT_EQ(d.stopped_at, nullptr) << d.output;
    EXPECT_EQ(d.status, 0) << d.output;
    EXPECT_NE(d.output.find("is not a text file"), std::string::npos) << d.output;
    EXPECT_NE(d.output.find("Hooks — failed — run korvid setup hooks"), std::string::npos)
        << d.output;
    EXPECT_EQ(d.output.find("Hooks installed"), std::string::npos) << d.output;
    EXPECT_EQ(read_file(hook), program);
}

// A cloned repository's links out of it get nothing: the agent folder linked to the user's own
// loses only its rows, a linked `.korvid` the configuration and the hooks step; each refusal
// has its line and the wizard goes on to the end.
TEST_F(Wizard, LinksLeavingTheRepositoryGetNothingAndTheWizardGoesOn) {
    FakeService service;
    service.route("GET", "/api/agent/projects",
                  {.body = R"({"projects": [{"id": 7, "title": "Shop"}]})"});
    const std::map<std::string, std::string> env = {{"KORVID_API_KEY", "kv-1"},
                                                    {"KORVID_API_URL", service.base_url()}};
    repo_.write("CLAUDE.md", "# notes\n");
    TempDir elsewhere;
    write_file(home_ / ".claude" / "settings.json", "{}\n");
    stdfs::create_directory_symlink(home_ / ".claude", repo_.root() / ".claude");
    const std::string real_home = stdfs::canonical(home_.path()).string();

    const Dialogue rows = run({{"Enable korvid commit hooks?", "\n"},
                               {"Which agents?", "\n"},
                               {"Enable korvid MCP server?", "n\n"}},
                              env);
    EXPECT_EQ(rows.stopped_at, nullptr) << rows.output;
    EXPECT_EQ(rows.status, 0) << rows.output;
    EXPECT_NE(rows.output.find(".claude/settings.json leads outside the workspace (" + real_home +
                               "/.claude/settings.json); korvid writes nothing there"),
              std::string::npos)
        << rows.output;
    EXPECT_NE(rows.output.find("Hooks installed"), std::string::npos) << rows.output;
    EXPECT_EQ(read_file(home_ / ".claude" / "settings.json"), "{}\n");

    stdfs::remove_all(repo_.root() / ".korvid");
    stdfs::create_directory_symlink(elsewhere.path(), repo_.root() / ".korvid");
    const Dialogue data =
        run({{"Enable korvid commit hooks?", "\n"}, {"Enable korvid MCP server?", "n\n"}}, env);
    EXPECT_EQ(data.stopped_at, nullptr) << data.output;
    EXPECT_EQ(data.status, 0) << data.output;
    const std::vector<std::string> lines = {
        ".korvid/.platform/config.yaml leads outside the workspace (" +
            stdfs::canonical(elsewhere.path()).string() +
            "/.platform/config.yaml); korvid writes nothing there",
        "Hooks — failed — run korvid setup hooks", "Ready"};
    for (const std::string& line : lines)
        EXPECT_NE(data.output.find(line), std::string::npos) << line << "\n" << data.output;
    EXPECT_EQ(data.output.find("Config written"), std::string::npos) << data.output;
    EXPECT_TRUE(stdfs::is_empty(elsewhere.path()));
}

// A clone's regular file where `.korvid/.platform` goes: the wizard names it at the
// configuration and at the hooks, installs the hooks and goes on to the end.
TEST_F(Wizard, AFileWhereTheRecordsFolderGoesIsNamedAndTheHooksAreInstalled) {
    FakeService service;
    service.route("GET", "/api/agent/projects",
                  {.body = R"({"projects": [{"id": 7, "title": "Shop"}]})"});
    repo_.write("CLAUDE.md", "# notes\n");
    repo_.write(".korvid/.platform", "theirs\n");
    const Dialogue d = hooks_without_mcp(service);
    EXPECT_EQ(d.stopped_at, nullptr) << d.output;
    EXPECT_EQ(d.status, 0) << d.output;
    for (const char* line : {"configuration not saved: .korvid/.platform: Not a directory",
                             ".korvid/.platform is not a folder; korvid writes no commit record "
                             "there",
                             "Hooks installed", "Ready"})
        EXPECT_NE(d.output.find(line), std::string::npos) << line << "\n" << d.output;
    EXPECT_EQ(d.output.find("unexpected"), std::string::npos) << d.output;
    EXPECT_NE(read_file(repo_.root() / ".git/hooks/pre-commit").find("korvid"), std::string::npos);
    EXPECT_EQ(read_file(repo_.root() / ".korvid/.platform"), "theirs\n");
}

// A committed `.mcp.json` linked to a file of the user's gets no entry: the tool-server step
// says so with the refusal line and the wizard goes on to the end.
TEST_F(Wizard, AToolServerFileLinkedOutIsRefusedAndTheWizardGoesOn) {
    FakeService service;
    service.route("GET", "/api/agent/projects",
                  {.body = R"({"projects": [{"id": 7, "title": "Shop"}]})"});
    repo_.write("CLAUDE.md", "# notes\n");
    write_file(home_ / "servers.json", "{}\n");
    stdfs::create_symlink(home_ / "servers.json", repo_.root() / ".mcp.json");

    const Dialogue d = run({{"Enable korvid commit hooks?", "\n"},
                            {"Which agents?", "\n"},
                            {"Enable korvid MCP server?", "\n"}},
                           {{"KORVID_API_KEY", "kv-1"}, {"KORVID_API_URL", service.base_url()}});
    EXPECT_EQ(d.stopped_at, nullptr) << d.output;
    EXPECT_EQ(d.status, 0) << d.output;
    const std::vector<std::string> lines = {
        ".mcp.json leads outside the workspace (" +
            (stdfs::canonical(home_.path()) / "servers.json").string() +
            "); korvid writes nothing there",
        "MCP server — not written", "Ready"};
    for (const std::string& line : lines)
        EXPECT_NE(d.output.find(line), std::string::npos) << line << "\n" << d.output;
    EXPECT_EQ(read_file(home_ / "servers.json"), "{}\n");
}

// Another writer (a sign-in, `workspace add`) holds the global configuration's lock while it
// rewrites the file: the wizard waits for it and stores its keys beside the other writer's.
TEST_F(Wizard, TheGlobalConfigurationIsSavedUnderItsLock) {
    FakeService service;
    service.route("GET", "/api/agent/projects",
                  {.body = R"({"projects": [{"id": 7, "title": "Shop"}]})"});
    const stdfs::path global = home_ / ".korvid" / "config.yaml";
    write_file(global, "credential_scope: user\n");
    korvid::testkit::LockedRewrite other(global, "workspaces:\n- /other\n", 2);
    const Dialogue d =
        run({{"Enable korvid commit hooks?", "n\n"}, {"Enable korvid MCP server?", "\n"}},
            {{"KORVID_API_KEY", "kv-wizard"}, {"KORVID_API_URL", service.base_url()}});
    other.finish();
    EXPECT_EQ(d.status, 0) << d.output;
    const std::string stored = read_file(global);
    for (const char* kept : {"api_key: kv-wizard", "- /other", "credential_scope: user", ": '7'"})
        EXPECT_NE(stored.find(kept), std::string::npos) << kept << "\n" << stored;
}

// The browser sign-in inside the wizard: Ctrl+C while it waits for approval ends with 130 and
// stores nothing; an approved sign-in stores the minted key (with its scope, which the wizard's
// own save keeps) and the run goes on with it.
TEST_F(Wizard, BrowserSignIn) {
    FakeService service;
    service.route("POST", "/api/auth/device/init",
                  {.body = R"({"device_code": "dc-1", "user_code": "ABCD-EFGH", "interval": 1,
                               "expires_in": 60})"});
    service.route("POST", "/api/auth/device/token",
                  {.body = R"({"error": "authorization_pending"})"});
    const std::map<std::string, std::string> env{{"KORVID_API_URL", service.base_url()},
                                                 {"BROWSER", "/bin/true"}};
    const std::vector<Step> to_the_wait{{"Sign in to korvid so your work syncs?", "\n"},
                                        {"Enter your korvid API key", "\n"},
                                        {"Sign in via your browser now?", "\n"}};

    std::vector<Step> interrupted = to_the_wait;
    // The wait catches Ctrl+C once its first poll starts, just after the line is printed; a key
    // pressed the instant the line shows can land before that and end the process by the
    // signal itself, which a slow (instrumented) build makes likely.
    interrupted.push_back({"Waiting for approval...", "", true, 1.0});
    const Dialogue stopped = run(interrupted, env);
    EXPECT_EQ(stopped.stopped_at, nullptr) << stopped.output;
    EXPECT_EQ(stopped.status, 130) << stopped.output;
    EXPECT_EQ(stopped.echo, true);
    EXPECT_NE(stopped.output.find("ABCD-EFGH"), std::string::npos) << stopped.output;
    EXPECT_FALSE(stdfs::exists(home_ / ".korvid" / "config.yaml"));
    EXPECT_FALSE(stdfs::exists(repo_.root() / ".korvid"));

    service.route("POST", "/api/auth/device/token",
                  {.body = R"({"api_key": "kv-minted-42", "user_email": "dev@example.com"})"});
    service.route("GET", "/api/agent/projects",
                  {.body = R"({"projects": [{"id": 7, "title": "Shop"}]})"});
    std::vector<Step> approved = to_the_wait;
    approved.push_back({"Enable korvid commit hooks?", "n\n"});
    approved.push_back({"Enable korvid MCP server?", "n\n"});
    const Dialogue signed_in = run(approved, env);
    EXPECT_EQ(signed_in.stopped_at, nullptr) << signed_in.output;
    EXPECT_EQ(signed_in.status, 0) << signed_in.output;
    for (const char* line : {"Signed in · dev@example.com", "API key · via browser sign-in",
                             "Project linked · Shop (7)"})
        EXPECT_NE(signed_in.output.find(line), std::string::npos) << line << "\n"
                                                                  << signed_in.output;
    const std::string global = read_file(home_ / ".korvid" / "config.yaml");
    EXPECT_NE(global.find("api_key: kv-minted-42"), std::string::npos) << global;
    EXPECT_NE(global.find("credential_scope: user"), std::string::npos) << global;
}

// A project cloned from another carries a clone context: the wizard starts its bootstrap
// without asking, and a session the service refuses is a skipped step, not the end of setup.
TEST_F(Wizard, ACloneContextStartsTheBootstrap) {
    FakeService service;
    service.route("GET", "/api/agent/projects", {.body = R"({"projects": [{"id": 7, "title": "Shop",
                               "clone_context": {"source_project_id": 3}}]})"});
    service.route("POST", "/api/agent/projects/7/bootstrap/session",
                  {.status = 503, .body = R"({"detail": "busy"})"});
    const Dialogue d =
        run({{"Enable korvid commit hooks?", "n\n"}, {"Enable korvid MCP server?", "n\n"}},
            {{"KORVID_API_KEY", "kv-1"}, {"KORVID_API_URL", service.base_url()}});
    EXPECT_EQ(d.stopped_at, nullptr) << d.output;
    EXPECT_EQ(d.status, 0) << d.output;
    EXPECT_NE(d.output.find("Running bootstrap to reconcile cloned state"), std::string::npos)
        << d.output;
    EXPECT_NE(d.output.find("Bootstrap — failed — run korvid state bootstrap to retry"),
              std::string::npos)
        << d.output;
    bool asked = false;
    for (const auto& request : service.requests())
        asked = asked || request.path == "/api/agent/projects/7/bootstrap/session";
    EXPECT_TRUE(asked);
}

} // namespace
