// The SQLite-store adapters against the sqlite3 command-line tool doing the same reading:
//   - a Devin walk of one session of 50,000 message rows (about 5,000 distinct messages)
//     against `sqlite3 -readonly` printing the same chat_message column in row_id order;
//   - a Devin commit-mention scan (500 sessions of 200 rows, a batch of 50 shas) against the
//     tool running the same statement;
//   - OpenCode session facts over 20,000 part rows against the tool selecting the same data.
// The tool's times include starting it; compare each pair's ratio.
//
//   build/bench/korvid_bench --benchmark_filter='Devin|OpenCode'

#include "korvid/agents/devin/devin.hpp"
#include "korvid/agents/opencode/opencode.hpp"
#include "korvid/support/process.hpp"
#include "testkit/sqlitekit.hpp"
#include "testkit/testkit.hpp"

#include <benchmark/benchmark.h>

#include "baseline.hpp"
#include <cstdlib>
#include <fmt/format.h>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace stdfs = std::filesystem;
using korvid::testkit::TempDir;

// Together with the next constant this makes 5,000 * 10 = 50,000 rows in the walk store.
constexpr int WALK_MESSAGES = 5000;
constexpr int WALK_RECORDINGS = 10; // each message stands in this many rows
constexpr int SCAN_SESSIONS = 500;
// Rows for each session, so the scan store holds 500 * 200 = 100,000 rows.
constexpr int SCAN_ROWS = 200;
constexpr int SCAN_SHAS = 50;
constexpr int PARTS = 20000;

// The databases all the rows below share, with the temporary directory that holds them. The paths
// start empty and are filled in by stores(); the directory is declared first, so it outlives the
// other members on destruction.
struct Stores {
    TempDir dir{"korvid-sqlite-bench"};
    stdfs::path repo;
    stdfs::path devin_walk;
    stdfs::path devin_scan;
    stdfs::path opencode;
    std::vector<std::string> shas;
};

// A made-up commit id of 7 + 33 = 40 hexadecimal digits. The first seven are abc and i in four
// digits, the same form the scan store's messages print, so a message can mention a sha by its
// short prefix: sha(10) starts with abc000a. The two must change together.
std::string sha(int i) {
    return fmt::format("{:07x}{:033x}", 0xabc0000u + static_cast<unsigned>(i), i * 7919u);
}

// Builds all three databases on the first call, whichever row makes it, and returns the same
// object afterwards. Each benchmark calls it before its loop, which keeps the building out of the
// timings.
const Stores& stores() {
    static const auto built = [] {
        auto s = std::make_unique<Stores>();
        s->repo = s->dir.path() / "repo";
        stdfs::create_directories(s->repo);
        const std::string repo = s->repo.string();

        s->devin_walk = s->dir.path() / "walk" / "sessions.db";
        stdfs::create_directories(s->devin_walk.parent_path());
        // The schema text is joined on after formatting, so braces in it need no escaping. The
        // recursive query counts i from 0 to 49,999. Each message id stands in ten rows, while (i
        // % 5000) / 2 gives 2,500 request ids, r0 to r2499, so several rows share a request. The
        // printf with a precision of 400 repeats the character, which gives each message a body of
        // 400 bytes.
        korvid::testkit::build_sqlite(s->devin_walk,
                                      korvid::testkit::fixture_text("devin/schema.sql") +
                                          fmt::format(R"sql(
            INSERT INTO sessions VALUES ('walk', '{0}', 1, 'claude-sonnet-4-6');
            INSERT INTO message_nodes (session_id, chat_message, created_at)
            WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < {1} - 1)
            SELECT 'walk', json_object(
                'message_id', 'm' || ((i / {2} + (i % {2}) * ({1} / {2})) % {3}),
                'role', 'assistant',
                'content', printf('%.400c', 'x'),
                'metadata', json_object('request_id', 'r' || ((i % {3}) / 2),
                  'metrics', json_object('input_tokens', 10, 'cache_read_tokens', 900,
                                         'cache_creation_tokens', 5, 'output_tokens', 20)),
                'tool_calls', json_array(json_object('id', 'c' || (i % {3}), 'name', 'exec',
                  'arguments', json_object('command', 'pytest -q tests/test_' || (i % 50) || '.py')))),
              i FROM n;
        )sql",
                                                      repo, WALK_MESSAGES * WALK_RECORDINGS,
                                                      WALK_RECORDINGS, WALK_MESSAGES));

        for (int i = 0; i < SCAN_SHAS; ++i)
            s->shas.push_back(sha(i));
        s->devin_scan = s->dir.path() / "scan" / "sessions.db";
        stdfs::create_directories(s->devin_scan.parent_path());
        // Row i belongs to session i % 500, so a session's rows are spread through the table. One
        // row in 997 mentions a commit, 101 of the 100,000, and these reach all 50 shas because
        // 997 and 50 share no factor. Row 997, for example, falls in session s497 and prints
        // abc002f, since 997 % 50 is 47. The other rows are filler of 300 characters. Doubled
        // braces come out of fmt as the single braces of the JSON.
        korvid::testkit::build_sqlite(s->devin_scan,
                                      korvid::testkit::fixture_text("devin/schema.sql") +
                                          fmt::format(R"sql(
            INSERT INTO sessions WITH RECURSIVE n(i) AS
              (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < {1} - 1)
            SELECT 's' || i, '{0}', i, 'm' FROM n;
            INSERT INTO message_nodes (session_id, chat_message, created_at)
            WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < {1} * {2} - 1)
            SELECT 's' || (i % {1}),
                   CASE WHEN i % 997 = 0 THEN '{{"content":"[main abc' || printf('%04x', i % {3})
                        || '] done git commit"}}'
                        ELSE '{{"content":"' || printf('%.300c', 'y') || '"}}' END, i
            FROM n;
        )sql",
                                                      repo, SCAN_SESSIONS, SCAN_ROWS, SCAN_SHAS));

        // The OpenCode adapter is handed no database path, so its store goes under a home
        // directory of its own, which becomes the process's HOME in the last step. That setting
        // stays in force for whatever runs later in this process.
        const stdfs::path home = s->dir.path() / "home";
        s->opencode = home / ".local" / "share" / "opencode" / "opencode.db";
        stdfs::create_directories(s->opencode.parent_path());
        std::string sql = korvid::testkit::fixture_text("opencode/current.sql");
        for (std::string_view from : {"@REPO@", "@HOME@"}) {
            // Each search starts again from the front of the text, so the loop ends only because
            // the inserted paths do not contain the marker they replace.
            for (auto at = sql.find(from); at != std::string::npos; at = sql.find(from))
                sql.replace(at, from.size(), from == "@REPO@" ? repo : home.string());
        }
        // Adds 20,000 parts to session ses_new, 5,000 of each kind by i % 4: a read with 600
        // characters of output, a bash call with exit code 0, an edit, and plain text. File names
        // repeat through i % 300, so the reads and the edits name 75 distinct files each.
        korvid::testkit::build_sqlite(s->opencode, sql + fmt::format(R"sql(
            INSERT INTO part WITH RECURSIVE n(i) AS
              (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < {0} - 1)
            SELECT 'b' || i, 'm', 'ses_new', i, i,
              CASE i % 4
                WHEN 0 THEN '{{"type":"tool","tool":"read","callID":"c","state":{{"status":"completed","input":{{"filePath":"/r/src/f' || (i % 300) || '.py"}},"output":"' || printf('%.600c', 'o') || '"}}}}'
                WHEN 1 THEN '{{"type":"tool","tool":"bash","callID":"c","state":{{"status":"completed","input":{{"command":"pytest -q"}},"metadata":{{"exit":0}}}}}}'
                WHEN 2 THEN '{{"type":"tool","tool":"edit","callID":"c","state":{{"status":"completed","input":{{"filePath":"/r/src/f' || (i % 300) || '.py"}}}}}}'
                ELSE '{{"type":"text","text":"' || printf('%.500c', 't') || '"}}' END
            FROM n;
        )sql",
                                                                     PARTS));
        ::setenv("HOME", home.c_str(), 1);
        return s;
    }();
    return *built;
}

// Runs one statement through a new sqlite3 process in each iteration and fails the row if a run
// does not succeed.
void sqlite3_cli(benchmark::State& state, const stdfs::path& db, const std::string& sql) {
    korvid::process::RunOptions options;
    options.timeout_seconds = 120;
    // A limit of 1 GiB leaves room for the largest output: the walk's message bodies alone come to
    // 50,000 * 400 bytes, or 20 MB.
    options.max_output = std::size_t{1} << 30;
    for (auto _ : state) {
        auto result = korvid::process::run({"sqlite3", "-readonly", db.string(), sql}, options);
        if (!result.ok()) {
            state.SkipWithError("the sqlite3 tool is not available");
            return;
        }
        benchmark::DoNotOptimize(result.out.size());
    }
}

void BM_DevinWalk50k(benchmark::State& state) {
    // stores() has to run first, as it sets the path. The two Devin rows point the same
    // environment variable at different databases, so each sets it on entry and neither relies on
    // the order they run in.
    const auto& s = stores();
    ::setenv(korvid::devin::SESSION_DB_ENV, s.devin_walk.c_str(), 1);
    for (auto _ : state) {
        auto walk = korvid::devin::detail::walk_session("walk");
        // An empty walk would be quick and meaningless, so it stops the row, with a message that
        // tells a missing session from one without requests.
        if (!walk || walk->request_metrics.empty()) {
            state.SkipWithError(walk ? "the walk found no requests" : "the walk found no session");
            return;
        }
        state.counters["requests"] = static_cast<double>(walk->request_metrics.size());
        benchmark::DoNotOptimize(walk);
    }
}
BENCHMARK(BM_DevinWalk50k)->Unit(benchmark::kMillisecond);
KORVID_BASELINE_AT_MOST(BM_DevinWalk50k, BM_DevinWalk50k_Sqlite3Tool, 3.0);

void BM_DevinWalk50k_Sqlite3Tool(benchmark::State& state) {
    sqlite3_cli(state, stores().devin_walk,
                "SELECT chat_message FROM message_nodes WHERE session_id = 'walk' ORDER BY row_id");
}
// The work happens in a child process, whose processor time the benchmark's own thread does not
// show, so the row is measured by wall clock.
BENCHMARK(BM_DevinWalk50k_Sqlite3Tool)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DevinMentionScan(benchmark::State& state) {
    const auto& s = stores();
    ::setenv(korvid::devin::SESSION_DB_ENV, s.devin_scan.c_str(), 1);
    // Created once, after the variable is set and outside the timing; the iterations share it.
    korvid::devin::DevinAdapter adapter;
    for (auto _ : state) {
        auto found = adapter.sessions_mentioning(s.repo, s.shas);
        state.counters["shas"] = static_cast<double>(found.size());
        benchmark::DoNotOptimize(found);
    }
}
BENCHMARK(BM_DevinMentionScan)->Unit(benchmark::kMillisecond);
KORVID_BASELINE_AT_MOST(BM_DevinMentionScan, BM_DevinMentionScan_Sqlite3Tool, 1.5);

void BM_DevinMentionScan_Sqlite3Tool(benchmark::State& state) {
    const auto& s = stores();
    // Names all 500 sessions, 's0' to 's499', with a comma before each but the first.
    std::string in;
    for (int i = 0; i < SCAN_SESSIONS; ++i)
        in += fmt::format("{}'s{}'", i ? "," : "", i);
    // One LIKE test for each sha on its first seven characters, from abc0000 to abc0031, joined by
    // OR. A row that mentions none of them fails all 50 tests, which is the case for nearly the
    // whole table.
    std::string like;
    for (int i = 0; i < SCAN_SHAS; ++i)
        like += fmt::format("{}chat_message LIKE '%{}%'", i ? " OR " : "", s.shas[i].substr(0, 7));
    sqlite3_cli(state, s.devin_scan,
                "SELECT session_id, chat_message FROM message_nodes WHERE session_id IN (" + in +
                    ") AND (" + like + ")");
}
BENCHMARK(BM_DevinMentionScan_Sqlite3Tool)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_OpenCodeFacts20k(benchmark::State& state) {
    const auto& s = stores();
    korvid::opencode::OpenCodeAdapter adapter;
    for (auto _ : state) {
        auto facts = adapter.get_session_facts(s.repo, std::string("ses_new"));
        // Without facts there is nothing to compare with the tool's time, so the row fails.
        if (!facts) {
            state.SkipWithError("no facts");
            return;
        }
        benchmark::DoNotOptimize(facts);
    }
}
BENCHMARK(BM_OpenCodeFacts20k)->Unit(benchmark::kMillisecond);
KORVID_BASELINE_AT_MOST(BM_OpenCodeFacts20k, BM_OpenCodeFacts20k_Sqlite3Tool, 3.0);

void BM_OpenCodeFacts20k_Sqlite3Tool(benchmark::State& state) {
    // Selects the JSON of the session's parts whatever their kind, text included, and leaves the
    // parsing out.
    sqlite3_cli(state, stores().opencode, "SELECT data FROM part WHERE session_id = 'ses_new'");
}
BENCHMARK(BM_OpenCodeFacts20k_Sqlite3Tool)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
