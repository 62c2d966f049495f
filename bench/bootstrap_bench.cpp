// The bootstrap bridge against its baselines, each measured in the same run:
//   - 1,000 list_directory calls through run_bootstrap against the fake service, and a bare
//     Beast client exchanging the same messages with the same fake;
//   - grep_search with no match over 20,000 files, and `grep -rIinP` over the same tree;
//   - the last window of a 50 MB file through read_file_chunked, and `wc -l` on that file.
//
//   build/bench/korvid_bench --benchmark_filter=Bootstrap
//   bash bench/bootstrap_vs_baselines.sh build/bench/korvid_bench   (prints the ratios)

#include "fakeservice/fake_service.hpp"
#include "fakeservice/fake_socket.hpp"
#include "korvid/bootstrap/bootstrap_session.hpp"
#include "korvid/bootstrap/tool_executor/tool_executor.hpp"
#include "korvid/support/json/json.hpp"
#include "korvid/support/process.hpp"
#include "testkit/testkit.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>

#include "baseline.hpp"
#include <fstream>
#include <memory>

namespace {

namespace stdfs = std::filesystem;
using korvid::json::Json;
using korvid::testkit::TempDir;

constexpr int CALLS = 1000;

// ---- the session ---------------------------------------------------------------------------

struct Session {
    TempDir repo{"korvid-bootstrap-bench"};
    korvid::testkit::FakeService service;
    korvid::testkit::FakeSocket socket;

    // Prepares the files to list, the HTTP route and the socket's script. The 7 in the route must
    // match the project id that BM_BootstrapSession passes.
    Session() {
        for (int i = 0; i < 3; ++i)
            korvid::testkit::write_file(repo / fmt::format("src/file{:02}.c", i), "int x;\n");
        // The reply carries the fake socket's address, which leads the client from the HTTP
        // service to the scripted conversation.
        service.route("POST", "/api/agent/projects/7/bootstrap/session",
                      {.body = korvid::json::dump_compact(Json{{"ws_url", socket.url()}})});
        // The peer's side of one conversation: take the opening message, make CALLS tool calls,
        // announce completion. It ignores what the messages say, which is why the bare client can
        // send filler text.
        socket.script([](korvid::testkit::SocketPeer& peer) {
            (void)peer.receive();
            const std::string call = R"({"type":"tool_call","id":1,"name":"list_directory",)"
                                     R"("args":{"directory_path":"src"}})";
            // Waits for each answer before sending the next call, so an iteration costs 1,000 full
            // round trips and nothing is batched.
            for (int i = 0; i < CALLS; ++i) {
                peer.send(call);
                (void)peer.receive();
            }
            peer.send(R"({"type":"complete"})");
            // Goes on receiving until nothing more comes, leaving it to the client to end the
            // connection.
            while (peer.receive()) {
            }
        });
    }
};

// Both session benchmarks share this one object, so they talk to the same fake and the same
// script.
Session& session() {
    static Session shared;
    return shared;
}

// Times a whole run, from asking the service for the session to the end of the conversation. The
// bare client skips the HTTP request and connects straight to the socket's port.
void BM_BootstrapSession(benchmark::State& state) {
    auto& s = session();
    std::string sink;
    korvid::console::Console quiet(sink);
    korvid::bootstrap_session::RunOptions options;
    options.console = &quiet;
    for (auto _ : state) {
        // Emptied on each pass so that console text does not pile up over the iterations.
        sink.clear();
        auto result = korvid::bootstrap_session::run_bootstrap(
            7, "bench-key", s.service.base_url(), s.repo.path(), false, std::nullopt, options);
        if (!result.completed)
            state.SkipWithError("the session did not complete");
    }
}
BENCHMARK(BM_BootstrapSession)->Unit(benchmark::kMillisecond)->UseRealTime();
KORVID_BASELINE_AT_MOST(BM_BootstrapSession, BM_BootstrapBareBeastClient, 1.5);

// The same messages, answered with a ready text by a plain Beast client.
void BM_BootstrapBareBeastClient(benchmark::State& state) {
    namespace net = boost::asio;
    namespace bws = boost::beast::websocket;
    auto& s = session();
    // In the raw strings here and below, \n stays a backslash and an n, which is the escape JSON
    // needs inside a string.
    const std::string init = R"({"type": "bootstrap_init", "project_id": 7, "directory_tree": ")" +
                             std::string(400, 'x') + R"(", "token": ""})";
    // One text serves for all the calls because the script gives each of them the id 1.
    const std::string answer =
        R"({"type": "tool_result", "id": 1, "result": "Contents of 'src':\n)" +
        std::string(300, 'x') + R"("})";
    for (auto _ : state) {
        // The context, connection and handshake are made anew on each pass, as a fresh
        // run_bootstrap call has to open its own session too.
        net::io_context io;
        bws::stream<net::ip::tcp::socket> ws(io);
        net::ip::tcp::resolver resolver(io);
        net::connect(ws.next_layer(),
                     resolver.resolve("127.0.0.1", std::to_string(s.socket.port())));
        ws.handshake("127.0.0.1", "/bootstrap");
        ws.text(true);
        ws.write(net::buffer(init));
        // Answers every message until the one announcing completion, so a pass writes the opening
        // message and 1,000 answers. A plain substring test is enough because the scripted tool
        // call does not contain the quoted word.
        for (;;) {
            boost::beast::flat_buffer buffer;
            ws.read(buffer);
            const auto message = boost::beast::buffers_to_string(buffer.data());
            if (message.find("\"complete\"") != std::string::npos)
                break;
            ws.write(net::buffer(answer));
        }
        ws.close(bws::close_code::normal);
        boost::beast::flat_buffer rest;
        boost::system::error_code ec;
        // Reads with an error code instead of exceptions, since an error is the normal way out
        // once the connection is closed.
        while (!ec)
            ws.read(rest, ec);
    }
}
BENCHMARK(BM_BootstrapBareBeastClient)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- the search ----------------------------------------------------------------------------

const TempDir& search_tree() {
    static const auto tree = [] {
        auto dir = std::make_unique<TempDir>("korvid-bootstrap-grep");
        for (int d = 0; d < 200; ++d) {
            const auto sub = dir->path() / fmt::format("pkg{:03}/mod", d);
            stdfs::create_directories(sub);
            for (int f = 0; f < 100; ++f) {
                std::ofstream out(sub / fmt::format("file{:03}.rs", f));
                for (int line = 0; line < 40; ++line)
                    out << fmt::format("    let item_{} = values[{}].map(|x| x * {}) + offset;\n",
                                       line, d, f);
            }
        }
        return dir;
    }();
    return *tree;
}

// The text sought occurs in no generated file, so the search cannot stop early. Fetching the tree
// for the constructor keeps its creation out of the timing.
void BM_BootstrapGrepNoMatch(benchmark::State& state) {
    korvid::tool_executor::BootstrapToolExecutor executor(search_tree().path());
    for (auto _ : state) {
        auto answer = executor.grep_search(Json("no such text here"), Json("*"), Json(100));
        // rfind with position 0 is a prefix test: it looks at the start of the answer only.
        if (answer.rfind("No matches", 0) != 0)
            state.SkipWithError("unexpected answer");
    }
}
BENCHMARK(BM_BootstrapGrepNoMatch)->Unit(benchmark::kMillisecond);
KORVID_BASELINE_AT_MOST(BM_BootstrapGrepNoMatch, BM_BootstrapSystemGrep, 2.0);

// grep exits with status 1 when it finds nothing, which is the expected outcome here, so the
// result is not examined.
void BM_BootstrapSystemGrep(benchmark::State& state) {
    const auto root = search_tree().path().string();
    korvid::process::RunOptions options;
    options.timeout_seconds = 60;
    for (auto _ : state)
        (void)korvid::process::run({"grep", "-rIinP", "no such text here", root}, options);
}
BENCHMARK(BM_BootstrapSystemGrep)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- the last window of a large file ------------------------------------------------------

const TempDir& large_file() {
    // The stream is a local of the lambda, so it is flushed and closed before any caller sees the
    // directory.
    static const auto dir = [] {
        auto made = std::make_unique<TempDir>("korvid-bootstrap-window");
        std::ofstream out(made->path() / "big.log");
        // Just under the chunked reader's limit of 50,000,000 bytes.
        std::size_t written = 0;
        for (int line = 0;; ++line) {
            const auto text = fmt::format("{:08} INFO request handled in {} ms path=/api/v1/{}\n",
                                          line, line % 997, line % 31);
            // Checked before writing, so the file never passes the limit and its last line is
            // complete.
            if (written + text.size() > 50'000'000)
                break;
            out << text;
            written += text.size();
        }
        return made;
    }();
    return *dir;
}

// Finds out the line count first, outside the timed loop, by asking for a start line far beyond
// the end. The benchmark thus depends on the wording of that error message.
void BM_BootstrapLastWindow(benchmark::State& state) {
    korvid::tool_executor::BootstrapToolExecutor executor(large_file().path());
    // "Error: start_line N is beyond file length (TOTAL lines)" names the line count.
    const auto probe = executor.read_file_chunked(Json("big.log"), Json(1LL << 60), Json(100));
    // Takes the number after the last parenthesis; stoll stops at the space behind it. Text with
    // no number there makes stoll throw.
    const long long total = std::stoll(probe.substr(probe.rfind('(') + 1));
    for (auto _ : state) {
        // With 900,000 lines this would ask for 100 lines from 899,901 on, which ends exactly at
        // the last line.
        auto answer = executor.read_file_chunked(Json("big.log"), Json(total - 99), Json(100));
        if (answer.find("Lines: " + std::to_string(total - 99)) == std::string::npos)
            state.SkipWithError("unexpected answer");
        benchmark::DoNotOptimize(answer);
    }
}
BENCHMARK(BM_BootstrapLastWindow)->Unit(benchmark::kMillisecond);
KORVID_BASELINE_AT_MOST(BM_BootstrapLastWindow, BM_BootstrapWcLines, 3.0);

// Counting newlines makes wc go through the whole file, which gives a plain full read to compare
// with.
void BM_BootstrapWcLines(benchmark::State& state) {
    const auto file = (large_file().path() / "big.log").string();
    for (auto _ : state)
        (void)korvid::process::run({"wc", "-l", file});
}
BENCHMARK(BM_BootstrapWcLines)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
