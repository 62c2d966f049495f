// `korvid state bootstrap` against the fake service's session route and WebSocket endpoint:
// every outcome checked byte for byte on the state file set (a set an earlier sync wrote
// included), the run record, and SIGINT sent to the real binary in the middle of a session.

#include "fakeservice/fake_service.hpp"
#include "fakeservice/fake_socket.hpp"
#include "testkit.hpp"

#include "korvid/platform/paths.hpp"
#include "korvid/support/json/json.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace korvid::testkit;
namespace paths = korvid::paths;
namespace stdfs = std::filesystem;
using korvid::json::Json;

// file_set() walks this array, so the expected sets below must carry exactly these three keys; a
// missing or extra key would make the whole-map comparisons fail.
const char* FILES[] = {"korvidstate.yaml", "korvidmap.yaml", "korvidrules.yaml"};
using FileSet = std::map<std::string, std::optional<std::string>>;

void send(SocketPeer& peer, const Json& message) {
    peer.send(korvid::json::dump_compact(message));
}

// Discards messages until receive() yields nothing. A script calls it last so that it does not
// return, and end its side, while korvid may still be answering or closing.
void drain(SocketPeer& peer) {
    while (peer.receive()) {
    }
}

// GoogleTest builds a new fixture for each test, so the repository, home, service and socket are
// not shared between tests. A run goes from the config's project id to the service's session
// route, takes the WebSocket URL from the reply, and then talks to whatever script the test gave
// the socket. The script plays the agent: it asks for file writes through tool_call messages and
// ends the session.
class StateBootstrap : public ::testing::Test {
  protected:
    GitRepo repo;
    TempDir home{"korvid-home"};
    FakeService service;
    FakeSocket socket;

    void SetUp() override {
        // The id has to match the 7 in the route below, or the session request would find no such
        // route. FailedRunsPutTheSetBackExactly also compares the config with this exact text.
        write_file(paths::config_yaml(repo.root()), "project_id: 7\n");
        service.route(
            "POST", "/api/agent/projects/7/bootstrap/session",
            {.body = korvid::json::dump_compact(Json{{"ws_url", socket.url()}, {"token", "t"}})});
    }
    [[nodiscard]] stdfs::path cache_dir() const { return paths::platform_dir(repo.root()); }
    // Takes a snapshot of the set from disk. An absent file becomes nullopt and an empty file an
    // empty string, so comparing two snapshots tells "deleted" from "emptied".
    [[nodiscard]] FileSet file_set() const {
        FileSet set;
        for (const char* name : FILES) {
            // The error_code overload does not throw; a path whose status cannot be found counts
            // as absent.
            std::error_code ec;
            set[name] = stdfs::exists(cache_dir() / name, ec)
                            ? std::optional<std::string>(read_file(cache_dir() / name))
                            : std::nullopt;
        }
        return set;
    }
    // Makes the disk match the set, deleting files as well as writing them. Removing a file that
    // is not there is no error for std::filesystem, so put(NOTHING) also works on an empty cache.
    void put(const FileSet& set) const {
        for (const auto& [name, content] : set)
            if (content)
                write_file(cache_dir() / name, *content);
            else
                stdfs::remove(cache_dir() / name);
    }
    [[nodiscard]] std::map<std::string, std::string> env() const {
        return {{"KORVID_API_KEY", "k-test"}, {"KORVID_API_URL", service.base_url()}};
    }
    // Appends the extra arguments after the subcommand, so {"--refresh"} runs `state bootstrap
    // --refresh`. The run works in the repository with the fake service's URL and a fake home.
    [[nodiscard]] RunOutput bootstrap(std::vector<std::string> extra = {}) const {
        std::vector<std::string> args{"state", "bootstrap"};
        args.insert(args.end(), extra.begin(), extra.end());
        return run_korvid({.args = args, .cwd = repo.root(), .env = env(), .home = home.path()});
    }
    // A session that writes the whole set, then ends with `last` (absent: the agent goes
    // silent and the connection drops).
    void agent_writes_then(std::optional<Json> last) {
        // The ending is captured by value because the script runs during a later session, when
        // this function's parameter is gone.
        socket.script([last](SocketPeer& peer) {
            (void)peer.receive();
            // Each call waits for one message back before the next is sent, so all three writes
            // have been answered by the time the session ends. The content names its tool:
            // korvidstate.yaml ends up as "new: write_state\n", which later tests look for.
            for (const char* tool : {"write_state", "write_map", "write_rules"}) {
                send(peer, {{"type", "tool_call"},
                            {"id", tool},
                            {"name", tool},
                            {"args", {{"content", std::string("new: ") + tool + "\n"}}}});
                (void)peer.receive();
            }
            if (!last) {
                // No closing message is sent here, so korvid sees a lost connection instead of an
                // answer it could interpret.
                peer.drop();
                return;
            }
            send(peer, *last);
            drain(peer);
        });
    }
};

const FileSet SYNCED = {{"korvidstate.yaml", "metadata: {v: 1}\narchitecture: {}\n"},
                        {"korvidmap.yaml", "architecture.a: [a.py]\n"},
                        {"korvidrules.yaml", "checks: {}\n"}};
// A nullopt entry is a demand, not a gap: put() deletes that file, and a later comparison fails if
// a run leaves one behind.
const FileSet MAP_ONLY = {{"korvidstate.yaml", std::nullopt},
                          {"korvidmap.yaml", "architecture.a: [a.py]\n"},
                          {"korvidrules.yaml", std::nullopt}};
const FileSet NOTHING = {{"korvidstate.yaml", std::nullopt},
                         {"korvidmap.yaml", std::nullopt},
                         {"korvidrules.yaml", std::nullopt}};

// Each session overwrites the whole set before it fails, so an unchanged snapshot proves a real
// rollback. For MAP_ONLY that means the old map is written back and the new state and rules files
// are deleted.
TEST_F(StateBootstrap, FailedRunsPutTheSetBackExactly) {
    struct Case {
        const char* name;
        FileSet before;
        bool refresh;
        std::optional<Json> last;
        std::string line;
    };
    // The expected line depends on what was there before: "Previous state has been restored." goes
    // with a set that held at least one file, while the two NOTHING cases get the advice to check
    // the errors.
    const std::vector<Case> cases = {
        {"an earlier sync's map and no state", MAP_ONLY, false, Json{{"type", "error"}},
         "Bootstrap failed. Previous state has been restored."},
        {"refresh of a whole set", SYNCED, true, Json{{"type", "error"}},
         "Bootstrap failed. Previous state has been restored."},
        {"refresh with nothing there", NOTHING, true, std::nullopt,
         "Bootstrap failed. Check the errors above and try again."},
        {"first run, time-out message", NOTHING, false, Json{{"type", "timeout"}},
         "Bootstrap failed. Check the errors above and try again."},
        // The session fails on a sync failure that is not named by a text.
        {"refresh, a sync failure that is not a text", SYNCED, true,
         Json{{"type", "complete"},
              {"persisted", false},
              {"persist_failures", Json::array({Json{{"f", 1}}})}},
         "WebSocket error: persist_failures item 0 is not a text (object)"},
    };
    for (const auto& c : cases) {
        // Resets the disk for every case, so that one case's leftovers cannot decide the next.
        put(c.before);
        agent_writes_then(c.last);
        const auto out = bootstrap(c.refresh ? std::vector<std::string>{"--refresh"}
                                             : std::vector<std::string>{});
        EXPECT_EQ(out.exit_code, 1) << c.name << out.out << out.err;
        EXPECT_NE(out.out.find(c.line), std::string::npos) << c.name << out.out;
        EXPECT_EQ(file_set(), c.before) << c.name;
        // A failed run leaves no record: the config still holds only the project id, with no
        // method or serial added.
        EXPECT_EQ(read_file(paths::config_yaml(repo.root())), "project_id: 7\n") << c.name;
    }
}

// The three runs build on each other: the first creates the state, the second is stopped by it,
// and the third replaces it. Their order matters for the serial and handshake counts.
TEST_F(StateBootstrap, CompletedRunsAreRecordedAndCounted) {
    agent_writes_then(Json{{"type", "complete"}});
    const auto first = bootstrap();
    EXPECT_EQ(first.exit_code, 0) << first.out << first.err;
    EXPECT_NE(first.out.find("State saved locally and synced to korvid servers.\n"),
              std::string::npos)
        << first.out;
    EXPECT_EQ(*file_set()["korvidstate.yaml"], "new: write_state\n");
    const std::string config = read_file(paths::config_yaml(repo.root()));
    EXPECT_NE(config.find("method: websocket"), std::string::npos) << config;
    EXPECT_NE(config.find("serial: 1"), std::string::npos) << config;

    // The service counts a session once its own side of the closing handshake is over, which
    // can come after korvid, answered and done, has already exited.
    ASSERT_TRUE(socket.wait_sessions(1));
    // 1000 is the WebSocket status for a normal closure. Comparing with a one-element list also
    // proves that exactly one session was closed.
    EXPECT_EQ(socket.close_frames(), std::vector<std::uint16_t>{1000});

    // A state exists: without --refresh nothing runs. An opening handshake is recorded before
    // it is answered, so a connection korvid made would already show.
    const auto refused = bootstrap();
    // Finding an existing state is not a failure, so the exit code is 0 and the output has to show
    // that nothing ran.
    EXPECT_EQ(refused.exit_code, 0);
    EXPECT_NE(refused.out.find("Current state:\n"), std::string::npos) << refused.out;
    // The category is the top-level key of the state the first run wrote, "new: write_state\n".
    EXPECT_NE(refused.out.find("  Categories: new\n"), std::string::npos) << refused.out;
    EXPECT_EQ(socket.handshakes().size(), 1U);

    // The service did not store everything: no "synced" line, the files named.
    agent_writes_then(Json{
        {"type", "complete"}, {"persisted", false}, {"persist_failures", {"rules", "[red]map"}}});
    // Without --refresh this run would stop at the existing state, as the one before did. Missing
    // storage on the service's side still counts as a completed run, hence exit code 0.
    const auto second = bootstrap({"--refresh"});
    EXPECT_EQ(second.exit_code, 0) << second.out << second.err;
    EXPECT_EQ(second.out.find("synced to korvid servers"), std::string::npos) << second.out;
    // The bracketed name has to be printed as it was received, not taken for colour markup and
    // dropped.
    EXPECT_NE(second.out.find("State saved locally; korvid servers did not store rules, [red]map."),
              std::string::npos)
        << second.out;
    // The serial goes from 1 to 2 over three runs, which shows that the refused run was not
    // recorded.
    EXPECT_NE(read_file(paths::config_yaml(repo.root())).find("serial: 2"), std::string::npos);
}

// The program opens libssl itself on the first secure connection: a session over wss:// runs
// to its end through the real binary, and an untrusted certificate fails it cleanly.
TEST_F(StateBootstrap, ASessionOverTlsRunsThroughTheProgramsOwnLibssl) {
    // A self-signed certificate is its own issuer, so the same PEM serves as the server's
    // certificate and, written to ca.pem, as the authority the client trusts.
    const auto cert = make_self_signed();
    TempDir certs;
    write_file(certs / "ca.pem", cert.cert_pem);
    FakeSocket secure(FakeSocket::Tls{cert.cert_pem, cert.key_pem});
    // This uses the same method and path as the route in SetUp, but hands out the TLS socket's
    // URL; the rest of the test relies on this reply being used.
    service.route(
        "POST", "/api/agent/projects/7/bootstrap/session",
        {.body = korvid::json::dump_compact(Json{{"ws_url", secure.url()}, {"token", "t"}})});
    secure.script([](SocketPeer& peer) {
        (void)peer.receive();
        send(peer, {{"type", "tool_call"},
                    {"id", 1},
                    {"name", "write_state"},
                    {"args", {{"content", "over: tls\n"}}}});
        (void)peer.receive();
        send(peer, {{"type", "complete"}});
        drain(peer);
    });
    auto trusted_env = env();
    // OpenSSL takes its default trust file from this variable, so only the environment differs
    // between the trusted and the untrusted run.
    trusted_env["SSL_CERT_FILE"] = (certs / "ca.pem").string();
    const auto trusted = run_korvid({.args = {"state", "bootstrap"},
                                     .cwd = repo.root(),
                                     .env = trusted_env,
                                     .home = home.path()});
    EXPECT_EQ(trusted.exit_code, 0) << trusted.out << trusted.err;
    EXPECT_EQ(*file_set()["korvidstate.yaml"], "over: tls\n");

    auto untrusted_env = env();
    // Both variables point at paths that do not exist, which leaves OpenSSL's default lookup
    // without any authority, the machine's own store included.
    untrusted_env["SSL_CERT_FILE"] = (certs / "none.pem").string();
    untrusted_env["SSL_CERT_DIR"] = (certs / "none").string();
    // The trusted run left a state behind, so --refresh is needed to reach the TLS handshake at
    // all; without it the run would end with 0.
    const auto untrusted = run_korvid({.args = {"state", "bootstrap", "--refresh"},
                                       .cwd = repo.root(),
                                       .env = untrusted_env,
                                       .home = home.path()});
    EXPECT_EQ(untrusted.exit_code, 1) << untrusted.out << untrusted.err;
    EXPECT_NE(untrusted.out.find("certificate verify failed"), std::string::npos) << untrusted.out;
    // The state of the trusted run survives the failed refresh.
    EXPECT_EQ(*file_set()["korvidstate.yaml"], "over: tls\n");
}

TEST_F(StateBootstrap, ChecksBeforeTheSession) {
    // Only metadata: an empty category line; a list: no category line.
    write_file(cache_dir() / "korvidstate.yaml", "metadata: {}\n");
    // The space after the colon is part of the expected text: the line is printed even when no
    // category follows it.
    EXPECT_NE(bootstrap().out.find("  Categories: \n"), std::string::npos);
    write_file(cache_dir() / "korvidstate.yaml", "[a]\n");
    EXPECT_EQ(bootstrap().out.find("Categories"), std::string::npos);
    // No key: refused before the set is looked at.
    const auto no_key = run_korvid({.args = {"state", "bootstrap"},
                                    .cwd = repo.root(),
                                    .env = {{"KORVID_API_URL", service.base_url()}},
                                    .home = home.path()});
    // The "[a]" state file is still in place, and with a key that file ends the run early. Exit
    // code 1 here therefore shows that the key is checked first.
    EXPECT_EQ(no_key.exit_code, 1);
    EXPECT_NE(no_key.out.find("No API key configured."), std::string::npos) << no_key.out;
    // Covers all three runs above: none of them opened a connection.
    EXPECT_TRUE(socket.handshakes().empty());
}

TEST_F(StateBootstrap, AFileThatCannotBeReadStopsTheRunBeforeTheSession) {
    put(SYNCED);
    stdfs::remove(cache_dir() / "korvidmap.yaml");
    // A directory under the file's name fails to read whatever the permissions are, so the test
    // also holds for root, which ignores permission bits.
    stdfs::create_directory(cache_dir() / "korvidmap.yaml"); // exists, cannot be read as a file
    const auto out = bootstrap({"--refresh"});
    EXPECT_EQ(out.exit_code, 1) << out.out;
    EXPECT_NE(out.out.find("Cannot read "), std::string::npos) << out.out;
    // The old set must be readable before a session starts, since a failed session could not put
    // back bytes that were never read.
    EXPECT_TRUE(socket.handshakes().empty());
    EXPECT_EQ(*file_set()["korvidstate.yaml"], *SYNCED.at("korvidstate.yaml"));
}

// Runs once with only a map on disk and once as a refresh of a whole set, so the interrupt has to
// delete the new state file in one round and write the old one back in the other.
TEST_F(StateBootstrap, CtrlCRestoresTheSetAndEndsWith130) {
    for (const bool refresh : {false, true}) {
        put(refresh ? SYNCED : MAP_ONLY);
        const FileSet before = file_set();
        // The home directory lasts for both rounds, so each needs its own marker name. A marker
        // left from the first round would let the second signal go out before the session had
        // written anything.
        const stdfs::path ready = home.path() / (refresh ? "ready-refresh" : "ready");
        socket.script([ready](SocketPeer& peer) {
            (void)peer.receive();
            send(peer, {{"type", "tool_call"},
                        {"id", 1},
                        {"name", "write_state"},
                        {"args", {{"content", "partial: 1\n"}}}});
            (void)peer.receive();
            // The marker is created only after korvid has answered the write request, so the
            // signal arrives in mid-session. drain() then keeps the session open until korvid
            // leaves.
            write_file(ready, "");
            drain(peer);
        });
        std::vector<std::string> argv{korvid_binary().string(), "state", "bootstrap"};
        if (refresh)
            argv.emplace_back("--refresh");
        // Everything the helper needs travels as one JSON argument, so no path needs shell
        // quoting. GIT_CONFIG_GLOBAL set to /dev/null keeps the user's own git settings out of the
        // run.
        Json spec{{"argv", argv},
                  {"cwd", repo.root().string()},
                  {"ready", ready.string()},
                  {"env",
                   {{"HOME", home.path().string()},
                    {"KORVID_API_KEY", "k-test"},
                    {"KORVID_API_URL", service.base_url()},
                    {"GIT_CONFIG_GLOBAL", "/dev/null"}}}};
        // The signal has to be sent while korvid is running, so a small Python parent starts it,
        // polls for the marker for up to 30 seconds, and prints the exit code before the merged
        // output.
        const std::string result =
            must_run({"python3", "-c",
                      "import json,os,signal,subprocess,sys,time\n"
                      "s=json.loads(sys.argv[1]); env=dict(os.environ); env.update(s['env'])\n"
                      "p=subprocess.Popen(s['argv'],cwd=s['cwd'],env=env,stdout=subprocess.PIPE,"
                      "stderr=subprocess.STDOUT)\n"
                      "end=time.time()+30\n"
                      "while not os.path.exists(s['ready']) and time.time()<end: time.sleep(0.02)\n"
                      "p.send_signal(signal.SIGINT)\n"
                      "out=p.communicate(timeout=30)[0].decode()\n"
                      "print(p.returncode); print(out)\n",
                      korvid::json::dump_compact(spec)});
        // Python reports a process killed by SIGINT as -2, so a leading 130 means korvid handled
        // the signal and exited by itself.
        EXPECT_EQ(result.rfind("130\n", 0), 0u) << result;
        EXPECT_NE(result.find("Bootstrap cancelled."), std::string::npos) << result;
        EXPECT_NE(result.find("Restored previous state files."), std::string::npos) << result;
        EXPECT_EQ(file_set(), before) << refresh;
    }
}

// A state file a clone commits as a link out of the repository is no state: nothing is read
// through it (no categories shown, nothing sent as the existing state), its one line is said
// once, a failed run puts the link back as it was (never a regular file holding the outside
// bytes), and a completed one replaces it by the state korvid wrote.
TEST_F(StateBootstrap, AStateFileLinkedOutIsNeverReadThrough) {
    TempDir outside{"korvid-outside"};
    const stdfs::path theirs = outside.path() / "theirs.yaml";
    write_file(theirs, "secret_category: {}\n");
    const stdfs::path state = cache_dir() / "korvidstate.yaml";
    // The path is made canonical because the temporary directory may itself be reached through a
    // link, while the message shows the resolved target.
    const std::string line = ".korvid/.platform/korvidstate.yaml leads outside the workspace (" +
                             stdfs::canonical(theirs).string() + "); korvid writes nothing there\n";
    // The round without --refresh also shows that the link does not count as an existing state:
    // the run goes on to a session instead of printing the current one.
    for (const bool refresh : {false, true}) {
        SCOPED_TRACE(refresh ? "--refresh" : "first run");
        // remove() deletes the link itself and not its target, so theirs.yaml stays for the next
        // round.
        stdfs::remove(state);
        stdfs::create_symlink(theirs, state);
        // Holds korvid's opening message, where an existing state would be sent. The script and
        // the test share ownership, so the text can still be read after the session.
        auto first = std::make_shared<std::string>();
        socket.script([first](SocketPeer& peer) {
            *first = peer.receive().value_or("");
            send(peer, {{"type", "tool_call"},
                        {"id", 1},
                        {"name", "write_state"},
                        {"args", {{"content", "new: state\n"}}}});
            (void)peer.receive();
            send(peer, {{"type", "error"}});
            drain(peer);
        });
        const auto failed =
            bootstrap(refresh ? std::vector<std::string>{"--refresh"} : std::vector<std::string>{});
        EXPECT_EQ(failed.exit_code, 1) << failed.out << failed.err;
        EXPECT_EQ(failed.out.find("secret_category"), std::string::npos) << failed.out;
        EXPECT_EQ(first->find("secret_category"), std::string::npos) << *first;
        // Comparing the whole error stream, not searching it, is what proves the warning appears
        // exactly once.
        EXPECT_EQ(failed.err, line);
        EXPECT_TRUE(stdfs::is_symlink(state));
        EXPECT_EQ(stdfs::read_symlink(state), theirs);
        EXPECT_EQ(read_file(theirs), "secret_category: {}\n");
    }
    // The failed rounds left the link in place, so this run starts from it. Afterwards the path
    // must be a regular file and the outside file unchanged, which rules out a write through the
    // link.
    agent_writes_then(Json{{"type", "complete"}});
    const auto completed = bootstrap({"--refresh"});
    EXPECT_EQ(completed.exit_code, 0) << completed.out << completed.err;
    EXPECT_FALSE(stdfs::is_symlink(state));
    EXPECT_EQ(read_file(state), "new: write_state\n");
    EXPECT_EQ(read_file(theirs), "secret_category: {}\n");
}

} // namespace
