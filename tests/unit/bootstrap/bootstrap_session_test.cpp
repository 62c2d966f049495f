#include "fakeservice/fake_service.hpp"
#include "fakeservice/fake_socket.hpp"
#include "korvid/bootstrap/bootstrap_session.hpp"
#include "korvid/support/interrupt.hpp"
#include "korvid/support/websocket.hpp"
#include "scoped_env.hpp"
#include "testkit.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <thread>

extern char** environ;

namespace korvid::bootstrap_session {
namespace {

namespace stdfs = std::filesystem;
using json::Json;
using testkit::FakeService;
using testkit::FakeSocket;
using testkit::SocketPeer;
using namespace std::chrono_literals;

constexpr const char* SESSION_PATH = "/api/agent/projects/7/bootstrap/session";
constexpr const char* KEY = "sk-live-0123456789abcdef";

Json parsed(const std::optional<std::string>& message) {
    return message ? json::parse(*message).value_or(Json()) : Json();
}

void send(SocketPeer& peer, const Json& message) {
    peer.send(json::dump_compact(message));
}

// Reads until the client closes.
void drain(SocketPeer& peer) {
    while (peer.receive()) {
    }
}

class Bootstrap : public ::testing::Test {
  protected:
    void SetUp() override {
        root_ = stdfs::canonical(repo_.path());
        testkit::write_file(root_ / "README.md", "# demo\n");
        answer_session(Json{{"ws_url", socket_.url()}, {"token", "tok-1"}});
    }

    void answer_session(const Json& body, int status = 200) {
        service_.route("POST", SESSION_PATH, {.status = status, .body = json::dump_compact(body)});
    }

    BootstrapResult run(bool refresh = false, const std::optional<Json>& clone = std::nullopt,
                        double timeout = SESSION_TIMEOUT) {
        RunOptions options;
        options.console = &console_;
        options.session_timeout = timeout;
        return run_bootstrap(7, KEY, service_.base_url(), root_, refresh, clone, options);
    }

    // The printed lines after the connection was made.
    std::string after_connect() const {
        const std::string marker = "Connected. Bootstrap agent is analyzing your codebase...\n";
        const auto at = out_.find(marker);
        return at == std::string::npos ? "(never connected) " + out_
                                       : out_.substr(at + marker.size());
    }

    testkit::TempDir repo_{"korvid-bootstrap"};
    stdfs::path root_;
    FakeService service_;
    FakeSocket socket_;
    std::string out_;
    console::Console console_{out_};
};

TEST_F(Bootstrap, AnswersToolCallsUntilComplete) {
    socket_.script([](SocketPeer& peer) {
        (void)peer.receive(); // bootstrap_init
        send(peer, {{"type", "tool_call"},
                    {"id", 1},
                    {"name", "list_directory"},
                    {"args", Json::object()}});
        (void)peer.receive();
        send(peer,
             {{"type", "progress"}, {"phase", "scan"}, {"message", ""}, {"detail", "files [1/2]"}});
        send(
            peer,
            {{"type", "tool_call"}, {"name", "read_file"}, {"args", {{"file_path", "README.md"}}}});
        (void)peer.receive();
        send(peer, {{"type", "hello"}});
        send(peer,
             {{"type", "tool_call"}, {"id", "t3"}, {"name", "read_file"}, {"args", "README.md"}});
        (void)peer.receive();
        send(peer, {{"type", "complete"}, {"state_written", true}, {"rules_written", 1}});
        drain(peer);
    });
    const auto result = run();
    EXPECT_TRUE(result.completed);
    EXPECT_TRUE(result.persisted);
    ASSERT_TRUE(socket_.wait_sessions(1));
    EXPECT_EQ(out_.substr(0, out_.find("Connected")),
              "Creating bootstrap session...\nScanning directory tree...\n"
              "Connecting to analysis service...\n");
    EXPECT_EQ(after_connect(), "  list_directory()\n"
                               "  scan files [1/2]\n"
                               "  read_file(file_path=README.md)\n"
                               "  read_file(README.md)\n"
                               "\nBootstrap complete!\n"
                               "  .korvidstate written\n"
                               "  .korvidrules written\n");

    const auto received = socket_.received();
    ASSERT_EQ(received.size(), 4U);
    const std::string tree =
        root_.filename().string() + "/\\n|-- .korvid/\\n|   +-- .platform/\\n+-- README.md";
    EXPECT_EQ(received[0], R"({"type": "bootstrap_init", "project_id": 7, "directory_tree": ")" +
                               tree + R"(", "token": "tok-1"})");
    EXPECT_EQ(parsed(received[1]),
              (Json{{"type", "tool_result"},
                    {"id", 1},
                    {"result", "Contents of '.':\n  .korvid/\n  README.md (7 bytes)"}}));
    EXPECT_EQ(received[2], R"({"type": "tool_result", "id": "", "result": "# demo\n"})");
    EXPECT_EQ(parsed(received[3])["result"].get<std::string>(),
              "Tool 'read_file' failed: args must be an object, not \"README.md\"")
        << "a call the tools cannot take is answered, and the session goes on";

    // The key goes in the session request only.
    const auto request = service_.last_request();
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.path, SESSION_PATH);
    EXPECT_EQ(request.header("x-api-key"), KEY);
    EXPECT_EQ(request.body, "");
    for (const auto& message : received)
        EXPECT_EQ(message.find(KEY), std::string::npos);
    const auto handshakes = socket_.handshakes();
    for (const auto& [name, value] : handshakes.at(0).headers)
        EXPECT_EQ(value.find(KEY), std::string::npos) << name;
    EXPECT_EQ(socket_.close_frames(), std::vector<std::uint16_t>{1000});
}

TEST_F(Bootstrap, EveryWayASessionEnds) {
    struct Case {
        const char* name;
        std::function<void(SocketPeer&)> script;
        bool completed;
        bool persisted;
        std::vector<std::string> failures;
        std::string lines; // printed after "Connected..."; a prefix when it ends in "..."
    };
    const std::string big(websocket::DEFAULT_MAX_MESSAGE_BYTES + 1, 'x');
    const Case cases[] = {
        {"not persisted",
         [](SocketPeer& p) {
             send(p, {{"type", "complete"},
                      {"persisted", false},
                      {"persist_failures", {"state", "rules [x]"}}});
         },
         true,
         false,
         {"state", "rules [x]"},
         "\nBootstrap complete!\n\nWarning: could not sync state, rules [x] to korvid servers. Run "
         "korvid state bootstrap --refresh to retry.\n"},
        {"not persisted, nothing named",
         [](SocketPeer& p) {
             send(p, {{"type", "complete"}, {"persisted", nullptr}});
         },
         true,
         false,
         {},
         "\nBootstrap complete!\n\nWarning: could not sync  to korvid servers. Run korvid state "
         "bootstrap --refresh to retry.\n"},
        {"not persisted, a failure that is not a text",
         [](SocketPeer& p) {
             send(p,
                  {{"type", "complete"}, {"persisted", false}, {"persist_failures", {"state", 1}}});
         },
         false,
         true,
         {},
         "\nBootstrap complete!\nWebSocket error: persist_failures item 1 is not a text "
         "(number)\n"},
        {"not persisted, a null failure",
         [](SocketPeer& p) {
             send(p, {{"type", "complete"},
                      {"persisted", 0},
                      {"persist_failures", Json::array({nullptr})}});
         },
         false,
         true,
         {},
         "\nBootstrap complete!\nWebSocket error: persist_failures item 0 is not a text "
         "(null)\n"},
        {"persisted: the failures are not read",
         [](SocketPeer& p) {
             send(p, {{"type", "complete"}, {"persist_failures", Json::array({Json{{"a", 1}}})}});
         },
         true,
         true,
         {},
         "\nBootstrap complete!\n"},
        {"timeout",
         [](SocketPeer& p) {
             send(p, {{"type", "timeout"}});
         },
         false,
         true,
         {},
         "\nSession timed out\n"},
        {"error",
         [](SocketPeer& p) {
             send(p, {{"type", "error"}, {"message", "[red]boom"}});
         },
         false,
         true,
         {},
         "\nBootstrap error: [red]boom\n"},
        {"clean close", [](SocketPeer& p) { p.close(); }, false, true, {}, ""},
        {"abrupt close", [](SocketPeer& p) { p.drop(); }, false, true, {}, "WebSocket error: ..."},
        {"oversize",
         [&big](SocketPeer& p) { p.send(big); },
         false,
         true,
         {},
         "WebSocket error: The WebSocket message exceeded the locally configured limit\n"},
        {"not JSON",
         [](SocketPeer& p) { p.send("nope"); },
         false,
         true,
         {},
         "WebSocket error: ..."},
        {"not an object",
         [](SocketPeer& p) { p.send("[1]"); },
         false,
         true,
         {},
         "WebSocket error: the service sent a message that is not a JSON object\n"},
    };
    std::size_t sessions = 0;
    for (const auto& c : cases) {
        out_.clear();
        socket_.script([&](SocketPeer& peer) {
            (void)peer.receive();
            c.script(peer);
            drain(peer);
        });
        const auto result = run();
        ASSERT_TRUE(socket_.wait_sessions(++sessions)) << c.name;
        EXPECT_EQ(result.completed, c.completed) << c.name;
        EXPECT_EQ(result.persisted, c.persisted) << c.name;
        EXPECT_EQ(result.persist_failures, c.failures) << c.name;
        if (c.lines.size() > 3 && c.lines.substr(c.lines.size() - 3) == "...") {
            EXPECT_EQ(after_connect().rfind(c.lines.substr(0, c.lines.size() - 3), 0), 0U)
                << c.name << ": " << after_connect();
        } else {
            EXPECT_EQ(after_connect(), c.lines) << c.name;
        }
    }
}

TEST_F(Bootstrap, TheTimeLimitEndsTheLoopWithACloseFrame) {
    socket_.script(drain);
    const auto result = run(false, std::nullopt, 0.3);
    EXPECT_FALSE(result.completed);
    EXPECT_EQ(after_connect(), "Bootstrap timed out after 0.3 seconds.\n");
    ASSERT_TRUE(socket_.wait_sessions(1));
    EXPECT_EQ(socket_.close_frames(), std::vector<std::uint16_t>{1000});
}

TEST_F(Bootstrap, SessionRequestFailures) {
    struct Case {
        Json body;
        int status;
        std::string line;
    };
    const Case cases[] = {
        {Json{{"error", "forbidden"}}, 403,
         "Failed to create session: 403 {\"error\":\"forbidden\"}\n"},
        {Json{{"token", "t"}}, 200, "Server did not return a WebSocket URL.\n"},
        {Json{{"ws_url", ""}}, 201, "Server did not return a WebSocket URL.\n"},
        {Json{{"ws_url", nullptr}}, 200, "Server did not return a WebSocket URL.\n"},
        {Json::array({1}), 200,
         "Failed to create session: the session answer is not a JSON object\n"},
    };
    for (const auto& c : cases) {
        out_.clear();
        answer_session(c.body, c.status);
        EXPECT_FALSE(run().completed);
        EXPECT_EQ(out_, "Creating bootstrap session...\n" + c.line);
    }
    service_.route("POST", SESSION_PATH, {.body = "not json"});
    out_.clear();
    EXPECT_FALSE(run().completed);
    EXPECT_EQ(out_.rfind("Creating bootstrap session...\nFailed to create session: ", 0), 0U)
        << out_;
    EXPECT_EQ(socket_.sessions(), 0U) << "nothing connected";

    out_.clear();
    RunOptions options;
    options.console = &console_;
    EXPECT_FALSE(run_bootstrap(7, KEY,
                               "http://127.0.0.1:" + std::to_string(FakeService::closed_port()),
                               root_, false, std::nullopt, options));
    EXPECT_EQ(out_.rfind("Creating bootstrap session...\nFailed to create session: ", 0), 0U)
        << out_;
}

TEST_F(Bootstrap, OnlyEncryptedConnectionsLeaveThisMachine) {
    answer_session(Json{{"ws_url", "ws://192.0.2.1:9/x"}});
    EXPECT_FALSE(run().completed);
    EXPECT_EQ(after_connect(), "(never connected) " + out_);
    EXPECT_NE(out_.find("WebSocket error: refusing plain ws:// to 192.0.2.1"), std::string::npos)
        << out_;

    const auto cert = testkit::make_self_signed();
    FakeSocket secure(FakeSocket::Tls{cert.cert_pem, cert.key_pem});
    secure.script([](SocketPeer& peer) {
        (void)peer.receive();
        send(peer, {{"type", "complete"}});
        drain(peer);
    });
    answer_session(Json{{"ws_url", secure.url()}, {"token", "t"}});
    out_.clear();
    EXPECT_FALSE(run().completed);
    EXPECT_NE(out_.find("WebSocket error: certificate verify failed"), std::string::npos) << out_;

    testkit::TempDir trust;
    testkit::write_file(trust / "ca.pem", cert.cert_pem);
    testkit::ScopedEnv env;
    env.set("SSL_CERT_FILE", (trust / "ca.pem").string());
    EXPECT_TRUE(run().completed);
}

TEST_F(Bootstrap, RefreshSendsTheCurrentStateAndCloneContextAfterIt) {
    socket_.script([](SocketPeer& peer) {
        (void)peer.receive();
        send(peer, {{"type", "complete"}});
        drain(peer);
    });
    const auto state = root_ / ".korvid/.platform/korvidstate.yaml";
    auto init_of = [&](std::size_t n) { return parsed(socket_.received().at(n)); };
    struct Case {
        std::optional<std::string> content; // absent: no state file
        bool refresh;
        std::optional<Json> clone;
        std::string printed; // the line before "Creating", if any
        std::optional<std::string> existing;
        bool clone_sent;
    };
    const Case cases[] = {
        {std::nullopt, true, std::nullopt, "", std::nullopt, false},
        {"a: 1\r\nb: 2\n", false, Json::object(), "", std::nullopt, false},
        {"a: 1\r\nb: 2\n", true, Json{{"from", 3}}, "Loaded existing state for refresh...\n",
         "a: 1\nb: 2\n", true},
        {"", true, std::nullopt, "Loaded existing state for refresh...\n", std::nullopt, false},
        {"bad \xff", true, Json::object(),
         "Could not read existing state, bootstrapping from scratch\n", std::nullopt, false},
    };
    std::size_t n = 0;
    for (const auto& c : cases) {
        stdfs::remove(state);
        if (c.content)
            testkit::write_file(state, *c.content);
        out_.clear();
        EXPECT_TRUE(run(c.refresh, c.clone).completed);
        ASSERT_TRUE(socket_.wait_sessions(n + 1));
        EXPECT_EQ(out_.substr(0, out_.find("Creating")), c.printed);
        const Json init = init_of(n++);
        EXPECT_EQ(init.contains("existing_state"), c.existing.has_value());
        if (c.existing) {
            EXPECT_EQ(init["existing_state"], *c.existing);
        }
        EXPECT_EQ(init.contains("clone_context"), c.clone_sent);
        if (c.clone_sent) {
            EXPECT_EQ(init["clone_context"], *c.clone);
            EXPECT_EQ(std::prev(init.end()).key(), "clone_context");
        }
    }
}

TEST(BootstrapSession, SummarizesArguments) {
    const std::string sixty(60, 'a');
    const std::string sixty_one(61, 'b');
    EXPECT_EQ(detail::summarize_args(Json::object()), "");
    EXPECT_EQ(detail::summarize_args(Json{{"x", sixty}}), "x=" + sixty);
    EXPECT_EQ(detail::summarize_args(Json{{"x", sixty_one}}), "x=" + std::string(57, 'b') + "...");
    EXPECT_EQ(
        detail::summarize_args(Json{{"p", "src"}, {"n", 3}, {"flag", true}, {"none", nullptr}}),
        "p=src, n=3, flag=True, none=None");
    EXPECT_EQ(detail::summarize_args(Json{{"u", testkit::repeat("é", 61)}}),
              "u=" + testkit::repeat("é", 57) + "...")
        << "lengths count characters";
}

TEST_F(Bootstrap, SigintClosesTheSessionAndEndsWith130) {
    std::atomic<bool> started{false};
    socket_.script([&](SocketPeer& peer) {
        (void)peer.receive();
        started = true;
        drain(peer);
    });
    const std::string url = service_.base_url();
    const std::string root = root_.string();
    const char* argv[] = {KORVID_BOOTSTRAPPROBE, url.c_str(), root.c_str(), nullptr};
    pid_t pid = -1;
    ASSERT_EQ(::posix_spawn(&pid, argv[0], nullptr, nullptr, const_cast<char**>(argv), environ), 0);
    for (int i = 0; i < 2000 && !started; ++i)
        std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(started);
    ::kill(pid, SIGINT);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << "the process was killed instead of closing the session";
    EXPECT_EQ(WEXITSTATUS(status), 130);
    ASSERT_TRUE(socket_.wait_sessions(1));
    EXPECT_EQ(socket_.close_frames(), std::vector<std::uint16_t>{1000});
}

} // namespace
} // namespace korvid::bootstrap_session
