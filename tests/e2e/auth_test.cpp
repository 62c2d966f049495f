/*
 * Runs the real `auth login` command against a fake service and a temporary home, then checks the
 * exit code, both output streams, the config file and the requests received. The fixture sets up a
 * login that succeeds: a device code, one pending poll, the key, and an empty project list. Tests
 * replace single routes to turn this into a failure or an endless wait. The last test spawns the
 * process itself, since it has to signal the child while it is still waiting.
 */
#include "fakeservice/fake_service.hpp"
#include "korvid/support/json/json.hpp"
#include "korvid/support/yaml/yaml.hpp"
#include "testkit.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <thread>

// POSIX leaves this declaration to the program; the Ctrl-C test builds the child's environment
// from it.
extern char** environ;

namespace {

using namespace korvid::testkit;
using korvid::json::Json;
using namespace std::chrono_literals;
namespace stdfs = std::filesystem;

constexpr const char* KEY = "sk-fresh-0123456789abcdef";

CannedResponse answer(const Json& body, int status = 200) {
    return {.status = status, .body = korvid::json::dump_compact(body)};
}

struct AuthLogin : ::testing::Test {
    void SetUp() override {
        // A half-second interval keeps the pause after the pending poll short, well inside the 60
        // seconds before the code expires.
        service.route("POST", "/api/auth/device/init",
                      answer({{"device_code", "dev-1"},
                              {"user_code", "WDJB-MJHT"},
                              {"interval", 0.5},
                              {"expires_in", 60}}));
        // Answers come in order: the first poll gets a 400 that login has to take as "not yet",
        // the second gets the key.
        service.route_sequence("POST", "/api/auth/device/token",
                               {answer({{"error", "authorization_pending"}}, 400),
                                answer({{"api_key", KEY}, {"user_email", "dev@example.com"}})});
        service.route("GET", "/api/agent/projects", answer({{"projects", Json::array()}}));
    }
    // Adds the subcommand in front of the arguments and points the run at the fake service. The
    // address ends in "/" on purpose, so that the tests see whether login trims it, and the
    // browser path leads nowhere, so that no real browser opens.
    RunOutput login(std::vector<std::string> args, std::map<std::string, std::string> env = {},
                    std::optional<std::string> input = std::nullopt) {
        args.insert(args.begin(), {"auth", "login"});
        // `emplace` leaves a value the caller already put in `env` as it is.
        env.emplace("KORVID_API_URL", service.base_url() + "/");
        env.emplace("BROWSER", "/nonexistent/browser");
        return run_korvid({.args = args, .input = input, .env = env, .home = home.path()});
    }
    std::string config() const { return read_file(home / ".korvid/config.yaml"); }

    FakeService service;
    TempDir home{"korvid-home"};
};

TEST_F(AuthLogin, StoresTheKeyPrivatelyAndKeepsOtherSettings) {
    // An unrelated scalar and a list are stored first, in a file that others can read, so the test
    // shows both that they survive the rewrite and that the mode is tightened.
    write_file(home / ".korvid/config.yaml", "api_url_note: kept\nworkspaces:\n- /w\n");
    ::chmod((home / ".korvid/config.yaml").c_str(), 0644);
    // The child inherits the umask. With 0 it masks nothing, so the 0600 checked below has to come
    // from login itself. The old mask is restored before the first assertion that can leave the
    // test early.
    const mode_t before = ::umask(0);
    auto run = login({"--no-browser"}, {{"KORVID_LOG_LEVEL", "debug"}});
    ::umask(before);
    ASSERT_EQ(run.exit_code, 0) << run.err;
    const std::string url = service.base_url();
    EXPECT_EQ(run.out, "\n  If the browser doesn't open, visit " + url +
                           "/auth/device and enter the code:\n\n    WDJB-MJHT\n\n"
                           "  Waiting for approval...\n  ✓ Authenticated as dev@example.com\n"
                           "  ✓ API key saved to " +
                           (home / ".korvid/config.yaml").string() +
                           "\n  ✓ Authentication verified.\n\n  Run `korvid setup` to connect a "
                           "project.\n");
    EXPECT_EQ(run.out.find(KEY), std::string::npos);
    EXPECT_EQ(run.err.find(KEY), std::string::npos) << "not even in the debug log";
    const auto stored = korvid::yaml::load(config());
    EXPECT_EQ(stored["api_key"], KEY);
    EXPECT_EQ(stored["credential_scope"], "user");
    EXPECT_EQ(stored["api_url_note"], "kept");
    EXPECT_EQ(stored["workspaces"], Json::array({"/w"}));
    struct stat info {};
    ASSERT_EQ(::stat((home / ".korvid/config.yaml").c_str(), &info), 0);
    // The mask drops the file type bits and keeps the permissions.
    EXPECT_EQ(info.st_mode & 0777, 0600);
    // The trailing "/" of the base URL is gone from every request, the key check included.
    for (const auto& request : service.requests())
        EXPECT_EQ(request.path.rfind("//", 0), std::string::npos) << request.path;
    EXPECT_EQ(service.last_request().header("x-api-key"), KEY);
}

TEST_F(AuthLogin, AStoredKeyIsKeptWhenTheQuestionIsNotAnswered) {
    write_file(home / ".korvid/config.yaml", "api_key: sk-old-key-000000\n");
    auto declined = login({"--no-browser"});
    EXPECT_EQ(declined.exit_code, 0);
    // The expected sentence is exactly 30 characters long.
    EXPECT_EQ(declined.out.substr(0, 30), "You are already authenticated.");
    EXPECT_NE(declined.out.find("Cancelled. No changes made.\n"), std::string::npos);
    // The question comes before a device code is requested, so declining costs no request.
    EXPECT_EQ(service.request_count(), 0U);
    EXPECT_EQ(config(), "api_key: sk-old-key-000000\n");

    auto answered_no = login({"--no-browser"}, {}, "n\n");
    EXPECT_NE(answered_no.out.find("Cancelled. No changes made.\n"), std::string::npos);
    EXPECT_EQ(service.request_count(), 0U);

    // The two declined runs took nothing from the token sequence, so this one still gets the
    // pending answer first and then the key.
    auto answered_yes = login({"--no-browser"}, {}, "y\n");
    EXPECT_EQ(answered_yes.exit_code, 0) << answered_yes.err;
    EXPECT_EQ(korvid::yaml::load(config())["api_key"], KEY);
}

TEST_F(AuthLogin, FailuresEndWithTheMessageOnStderr) {
    // Takes the place of the token sequence from the fixture.
    service.route("POST", "/api/auth/device/token", answer({{"error", "expired_token"}}, 400));
    auto expired = login({"--no-browser", "--force"});
    EXPECT_EQ(expired.exit_code, 1);
    EXPECT_EQ(expired.err, "\n✗ The device code expired or was never approved.\n"
                           "  Run `korvid auth login` again to get a new code.\n");
    EXPECT_FALSE(stdfs::exists(home / ".korvid/config.yaml"));

    service.route("POST", "/api/auth/device/init", answer({{"error", "down"}}, 503));
    // `--force` isn't needed: the expired login stored no key, so there is no question to skip.
    auto refused = login({"--no-browser"});
    EXPECT_EQ(refused.exit_code, 1);
    // The service refuses before it hands out a code, so there are no instructions to print.
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(refused.err.rfind("✗ ", 0), 0U) << refused.err;

    auto plain = run_korvid({.args = {"auth", "login", "--no-browser"},
                             .env = {{"KORVID_API_URL", "http://example.com"}},
                             .home = home.path()});
    EXPECT_EQ(plain.exit_code, 1);
    EXPECT_EQ(plain.out, "");
}

TEST_F(AuthLogin, OpensTheBrowserOnTheAddressWithTheCode) {
    TempDir bin;
    write_file(bin / "xdg-open",
               "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"" + (bin / "args").string() + "\"\n");
    ::chmod((bin / "xdg-open").c_str(), 0755);
    const char* path = std::getenv("PATH");
    // Doesn't go through `login()`, which would set `BROWSER` to a missing program. The stub's
    // folder comes first in `PATH`, so it is found before an installed opener.
    auto run = run_korvid({.args = {"auth", "login"},
                           .env = {{"KORVID_API_URL", service.base_url()},
                                   {"PATH", bin.path().string() + ":" + (path ? path : "")}},
                           .home = home.path()});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.out.rfind("  Opening browser to " + service.base_url() + "/auth/device\n", 0), 0U)
        << run.out;
    // The printed address leaves the code out, while the browser gets it in the query.
    EXPECT_EQ(read_file(bin / "args"), service.base_url() + "/auth/device?code=WDJB-MJHT\n");

    // The first run stored a key, so `--force` is needed to get past the question.
    auto unopened = login({"--force"});
    EXPECT_EQ(
        unopened.out.rfind("  Could not open browser automatically. Visit the URL below.\n", 0),
        0U);
}

TEST_F(AuthLogin, CtrlCInTheWaitCancelsAndWritesNothing) {
    service.route("POST", "/api/auth/device/token",
                  answer({{"error", "authorization_pending"}}, 400));
    // The 30-second interval gives the signal a long pause to land in.
    service.route("POST", "/api/auth/device/init",
                  answer({{"device_code", "d"}, {"user_code", "U"}, {"interval", 30}}));
    TempDir out;
    std::vector<std::string> env_text;
    // Leaves out the developer's own korvid settings and home directory. The "=" in the second
    // prefix keeps other variables whose names merely begin with HOME.
    for (char** e = environ; *e; ++e)
        if (std::string_view(*e).rfind("KORVID_", 0) != 0 &&
            std::string_view(*e).rfind("HOME=", 0) != 0)
            env_text.emplace_back(*e);
    env_text.push_back("HOME=" + home.path().string());
    env_text.push_back("KORVID_API_URL=" + service.base_url());
    // These pointers lead into the strings of `env_text`, which must not change from here until
    // the spawn.
    std::vector<char*> envp;
    for (auto& e : env_text)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::string out_path = (out / "stdout").string();
    posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT, 0600);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    const std::string binary = korvid_binary().string();
    const char* argv[] = {binary.c_str(), "auth", "login", "--no-browser", nullptr};
    pid_t pid = -1;
    // `posix_spawn` returns the error number itself, so 0 means the child was started.
    ASSERT_EQ(
        ::posix_spawn(&pid, argv[0], &actions, nullptr, const_cast<char**>(argv), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    // Waits up to 20 seconds (2000 times 10 ms) for two requests: the device code and the first
    // poll.
    for (int i = 0; i < 2000 && service.request_count() < 2; ++i)
        std::this_thread::sleep_for(10ms);
    ASSERT_EQ(service.request_count(), 2U) << "the first poll went out";
    std::this_thread::sleep_for(100ms); // inside the 30-second pause now
    ::kill(pid, SIGINT);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << "killed by the signal instead of ending the wait";
    // 130 is 128 plus 2, the number of SIGINT, as shells report an interrupted command.
    EXPECT_EQ(WEXITSTATUS(status), 130);
    const std::string printed = read_file(out / "stdout");
    // The expected ending is 12 characters long, both line ends included.
    EXPECT_EQ(printed.substr(printed.size() - 12), "\nCancelled.\n");
    EXPECT_FALSE(stdfs::exists(home / ".korvid/config.yaml"));
}

} // namespace
