// The Gemini CLI and Cursor readers against the command-line tools doing the same reading:
//   - the Gemini CLI session id from a 50 MiB telemetry outfile of pretty-printed documents
//     where only the last complete one names the session, followed by a half-written 1 MiB
//     tail, against `jq -r '.attributes["session.id"] // empty'` on the same file (jq stops
//     at the damaged tail, so it is also timed on the file without it);
//   - a Cursor walk of a 20,000-row store.db against `sqlite3 -readonly` selecting the same
//     blobs.
// The tools' times include starting them; compare each pair's ratio.
//
//   build/bench/korvid_bench --benchmark_filter='Gemini|Cursor'

#include "korvid/agents/cursor/cursor.hpp"
#include "korvid/agents/gemini_cli/gemini_cli.hpp"
#include "korvid/support/process.hpp"
#include "testkit/sqlitekit.hpp"
#include "testkit/testkit.hpp"

#include <benchmark/benchmark.h>

#include "baseline.hpp"
#include <cstdlib>
#include <fmt/format.h>
#include <string>

namespace {

namespace stdfs = std::filesystem;
using korvid::testkit::TempDir;

// inputs() stops adding span documents once the text reaches this size: 50 MiB less 2 MiB is
// 50,331,648 bytes. With the closing document and the 1 MiB tail added, the file comes to a little
// over 49 MiB.
constexpr std::size_t OUTFILE_BYTES = 50ULL * 1024 * 1024 - 2 * 1024 * 1024;
constexpr std::size_t TAIL_BYTES = 1024 * 1024;
// Rows whose number divides by 4 hold no JSON, so 20,000 rows give 5,000 binary blobs and 15,000
// messages with one tool call each. BM_CursorWalk20k checks its result against that split.
constexpr int CURSOR_ROWS = 20000;

struct Inputs {
    TempDir dir{"korvid-agentstores-bench"};
    stdfs::path home;
    stdfs::path outfile;       // documents, the id in the last, then the damaged tail
    stdfs::path outfile_whole; // the same without the tail
    stdfs::path cursor_db;
};

// One filler document without a session id, so a reader has to get past all of them. Doubled
// braces are fmt escapes: the instructions value comes out holding {not a brace} and escaped
// quotes, which breaks a scan that counts braces without tracking strings. For i = 10 the trace id
// ends in 0a and the end time is 1797538496.
std::string span_document(std::size_t i) {
    return fmt::format(R"({{
  "traceId": "{:032x}",
  "name": "llm_call",
  "resource": {{
    "_rawAttributes": [
      ["host.name", "devbox"],
      ["service.name", "gemini-cli"]
    ]
  }},
  "attributes": {{
    "gen_ai.request.model": "gemini-flash",
    "gen_ai.system_instructions": "Answer briefly. {{not a brace}} \"quoted\" text"
  }},
  "events": [],
  "endTime": [{}, 226]
}}
)",
                       i, 1797538486 + i);
}

// Builds the files on the first call and hands out the same object afterwards. Each benchmark
// calls it ahead of its timed loop, so the building stays out of the measurements. It also points
// HOME at the temporary home for the whole process.
const Inputs& inputs() {
    static const auto built = [] {
        auto* s = new Inputs;
        s->home = s->dir.path() / "home";
        stdfs::create_directories(s->home / ".gemini");
        std::string text;
        // The extra 4096 bytes cover what the loops overshoot by and the closing document, so the
        // text grows without being reallocated.
        text.reserve(OUTFILE_BYTES + TAIL_BYTES + 4096);
        for (std::size_t i = 0; text.size() < OUTFILE_BYTES; ++i)
            text += span_document(i);
        // The id stands both in the raw attribute list and under attributes; the jq filter reads
        // the second.
        text += R"({
  "resource": {"_rawAttributes": [["session.id", "last-session"]]},
  "attributes": {"session.id": "last-session"}
}
)";
        s->outfile_whole = s->home / ".gemini" / "whole.log";
        // Written before the tail is appended below. Moving this after the append would put the
        // damage into both files.
        korvid::testkit::write_file(s->outfile_whole, text);
        // Opens two objects and an array that are never closed. Each line added after it holds a
        // small complete object, so balanced braces alone do not mark a complete document here.
        std::string tail = "{\n  \"attributes\": {\n    \"prompt\": [\n";
        while (tail.size() < TAIL_BYTES)
            tail += "      {\"text\": \"a part of a prompt still being written\"},\n";
        text += tail;
        s->outfile = s->home / ".gemini" / "telemetry.log";
        korvid::testkit::write_file(s->outfile, text);

        s->cursor_db = s->dir.path() / "store.db";
        // The recursive query counts from 1 to CURSOR_ROWS, which fmt puts in the single-brace
        // placeholder; the doubled braces become the JSON's own. The 400 in the printf repeats the
        // letter t 400 times, and the row number makes each toolCallId unique.
        korvid::testkit::build_sqlite(s->cursor_db, fmt::format(R"sql(
            CREATE TABLE blobs (id TEXT PRIMARY KEY, data BLOB);
            WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {})
            INSERT INTO blobs SELECT printf('%064x', i), CASE WHEN i % 4 = 0
                THEN X'0A20' || randomblob(64)
                ELSE CAST('{{"role":"assistant","content":[{{"type":"text","text":"' ||
                     printf('%.400c', 't') || '"}},{{"type":"tool-call","toolCallId":"c' || i ||
                     '","toolName":"Shell","args":{{"command":"ls -la"}}}}]}}' AS BLOB) END
            FROM n;
        )sql",
                                                                CURSOR_ROWS));
        ::setenv("HOME", s->home.c_str(), 1);
        return s;
    }();
    return *built;
}

void BM_GeminiSessionId50MiB(benchmark::State& state) {
    const Inputs& s = inputs();
    ::setenv("GEMINI_TELEMETRY_OUTFILE", s.outfile.c_str(), 1);
    const korvid::gemini_cli::GeminiCliAdapter adapter;
    for (auto _ : state) {
        auto id = adapter.get_session_id(s.home);
        // SkipWithError stops further iterations but lets the current pass run to its end, so the
        // lines after it still execute with the wrong value.
        if (id != "last-session")
            state.SkipWithError("wrong session id");
        benchmark::DoNotOptimize(id);
    }
}
BENCHMARK(BM_GeminiSessionId50MiB)->Unit(benchmark::kMillisecond);
// The macro turns both names into strings, so the baseline function may be defined further down. A
// misspelt name would therefore still compile.
KORVID_BASELINE_AT_MOST(BM_GeminiSessionId50MiB, BM_GeminiSessionId50MiB_JqTool, 0.5);
KORVID_BASELINE(BM_GeminiSessionId50MiB, BM_GeminiSessionId50MiB_JqToolNoTail);

// Shared by both jq rows, which differ only in the file. Only the start of the process is checked,
// not how it ended, because jq is expected to fail on the damaged tail.
void jq_session_id(benchmark::State& state, const stdfs::path& file) {
    korvid::process::RunOptions options;
    options.timeout_seconds = 120;
    for (auto _ : state) {
        auto result = korvid::process::run(
            {"jq", "-r", R"(.attributes["session.id"] // empty)", file.string()}, options);
        if (!result.started)
            state.SkipWithError("jq is not installed");
        benchmark::DoNotOptimize(result.out);
    }
}

void BM_GeminiSessionId50MiB_JqTool(benchmark::State& state) {
    jq_session_id(state, inputs().outfile);
}
BENCHMARK(BM_GeminiSessionId50MiB_JqTool)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_GeminiSessionId50MiB_JqToolNoTail(benchmark::State& state) {
    jq_session_id(state, inputs().outfile_whole);
}
BENCHMARK(BM_GeminiSessionId50MiB_JqToolNoTail)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CursorWalk20k(benchmark::State& state) {
    const Inputs& s = inputs();
    for (auto _ : state) {
        auto walk = korvid::cursor::detail::walk_session(s.cursor_db);
        // The empty result is tested before it is dereferenced. 20,000 / 4 * 3 is 15,000, one call
        // for each row whose number does not divide by 4.
        if (!walk || walk->tool_call_count != CURSOR_ROWS / 4 * 3)
            state.SkipWithError("wrong walk");
        benchmark::DoNotOptimize(walk);
    }
}
BENCHMARK(BM_CursorWalk20k)->Unit(benchmark::kMillisecond);
KORVID_BASELINE_AT_MOST(BM_CursorWalk20k, BM_CursorWalk20k_Sqlite3Tool, 2.0);

void BM_CursorWalk20k_Sqlite3Tool(benchmark::State& state) {
    const Inputs& s = inputs();
    korvid::process::RunOptions options;
    options.timeout_seconds = 120;
    for (auto _ : state) {
        // With no WHERE clause the tool has to print all 20,000 rows, the binary ones included.
        auto result = korvid::process::run(
            {"sqlite3", "-readonly", s.cursor_db.string(), "SELECT id, data FROM blobs"}, options);
        if (!result.started)
            state.SkipWithError("sqlite3 is not installed");
        benchmark::DoNotOptimize(result.out);
    }
}
BENCHMARK(BM_CursorWalk20k_Sqlite3Tool)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
