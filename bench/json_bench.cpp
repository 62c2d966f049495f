// The JSON writer and reader on the shapes korvid handles most: one attestation-sized
// record written compact, and a JSON-lines store read line by line; each against
// nlohmann's own writer and parser doing the same (compact, ASCII-escaped text; the same
// insertion-ordered value).

#include "korvid/support/json/json.hpp"

#include <benchmark/benchmark.h>

#include "baseline.hpp"

#include <string>
#include <string_view>

namespace {

using korvid::json::Json;

// About 1 KB once written: strings with some non-ASCII text, numbers, floats, a list and
// a nested object, as a commit record carries.
Json typical_record(int seq) {
    Json record = Json::object();
    record["v"] = 1;
    record["event"] = "commit_attested";
    record["commit_sha"] = "9f2c4e1b7a3d5f8e0c6b2a4d9e1f3c5b7a9d0e2f";
    record["seq"] = seq;
    record["agent"] = "claude-code";
    record["model"] = "model-large-2026-01";
    record["session_id"] = "0b1e6a52-7c1d-4f0e-9a3b-5d2c8e4f6a10";
    record["summary"] = "Refactor the caf\u00e9 sync path: retry uploads, keep the log ordered, "
                        "and report \"skipped\" records without losing them.";
    record["task_type"] = "refactor";
    // A braced list whose elements are all pairs led by a string becomes an object; the list of
    // plain strings given to "files" becomes an array.
    record["tokens"] = {{"input", 182734},      {"output", 9281}, {"cache_read", 1203948},
                        {"cache_write", 22010}, {"cost", 1.0625}, {"complete", true}};
    record["files"] = {"src/korvid/services/recordrelay.cpp", "src/korvid/services/recordrelay.hpp",
                       "tests/unit/services/recordrelay_test.cpp", "docs/sync.md"};
    record["rules"] = Json::array();
    for (int i = 0; i < 4; ++i)
        record["rules"].push_back({{"slug", "rule-" + std::to_string(i)},
                                   {"checked", i % 2 == 0},
                                   {"severity", i == 3 ? "error" : "warning"}});
    record["created_at"] = "2026-01-02T03:04:05Z";
    // Needs 16 digits to read back as the same double, while the cost of 1.0625 is exact in binary
    // and short.
    record["ratio"] = 0.3333333333333333;
    record["synced"] = nullptr;
    return record;
}

void BM_DumpCompactRecord(benchmark::State& state) {
    // Built before the loop, so the timing covers writing alone.
    const Json record = typical_record(1);
    // Summed over all iterations, so the total goes to SetBytesProcessed without multiplying by
    // the iteration count.
    std::size_t bytes = 0;
    for (auto _ : state) {
        const std::string text = korvid::json::dump_compact(record);
        bytes += text.size();
        benchmark::DoNotOptimize(text.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_DumpCompactRecord);
KORVID_BASELINE(BM_DumpCompactRecord, BM_DumpCompactRecord_Nlohmann);

void BM_DumpCompactRecord_Nlohmann(benchmark::State& state) {
    const Json record = typical_record(1);
    std::size_t bytes = 0;
    for (auto _ : state) {
        // An indent of -1 puts everything on one line, which leaves the ' ' unused; true turns on
        // the ASCII escapes.
        const std::string text = record.dump(-1, ' ', true);
        bytes += text.size();
        benchmark::DoNotOptimize(text.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_DumpCompactRecord_Nlohmann);

const std::string& json_lines_1mb() {
    // Built on the first call and then shared, so both parsing rows read the same bytes.
    static const std::string buffer = [] {
        std::string out;
        // The size is tested before each append, so the text ends with the whole record that
        // reaches 1,048,576 bytes, not with a cut one.
        for (int seq = 0; out.size() < (1u << 20); ++seq)
            out += korvid::json::dump_compact(typical_record(seq)) + "\n";
        return out;
    }();
    return buffer;
}

// Parses every line of the megabyte with `parse_line`, counting the lines that parse.
template <typename ParseLine> void parse_json_lines(benchmark::State& state, ParseLine parse_line) {
    // Fetched ahead of the loop, which keeps the first call's building out of the timing.
    const std::string& buffer = json_lines_1mb();
    for (auto _ : state) {
        std::size_t records = 0;
        std::string_view rest(buffer);
        while (!rest.empty()) {
            const std::size_t end = rest.find('\n');
            records += parse_line(rest.substr(0, end)) ? 1 : 0;
            // Steps past the newline too: with "ab\ncd\n", end is 2, "ab" is parsed and three
            // characters go, leaving "cd\n". Without a final newline the rest is the last line,
            // and removing all of it ends the loop.
            rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
        }
        benchmark::DoNotOptimize(records);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(buffer.size()));
}

void BM_ParseJsonLines1MB(benchmark::State& state) {
    parse_json_lines(state,
                     [](std::string_view line) { return korvid::json::parse(line).has_value(); });
}
BENCHMARK(BM_ParseJsonLines1MB)->Unit(benchmark::kMillisecond);
KORVID_BASELINE(BM_ParseJsonLines1MB, BM_ParseJsonLines1MB_Nlohmann);

void BM_ParseJsonLines1MB_Nlohmann(benchmark::State& state) {
    parse_json_lines(state, [](std::string_view line) {
        // With no callback and exceptions off, a malformed line yields a discarded value instead
        // of throwing, so it merely goes uncounted.
        return !Json::parse(line, nullptr, false).is_discarded();
    });
}
BENCHMARK(BM_ParseJsonLines1MB_Nlohmann)->Unit(benchmark::kMillisecond);

} // namespace
