// The session summary runs at every agent session start. Its heaviest read is the state
// document (about 200 KB here): the element count, set against libyaml's bare scan of the
// same text (the least any count from the YAML reader's events can cost). The whole summary
// is set against the bare reading of what it reads: the state and rules files scanned by
// libyaml, the configuration, the log's lines counted, the specs folder listed and two
// files' times.

#include "korvid/services/project_sync/summary.hpp"
#include "korvid/support/fs/fs.hpp"
#include "korvid/support/yaml/yaml.hpp"

#include <benchmark/benchmark.h>
#include <dirent.h>

#include "barework.hpp"
#include "baseline.hpp"
#include <algorithm>
#include <filesystem>
#include <string>

namespace {

using korvid::json::Json;

// Elements with descriptions, file lists, nested relations and decisions beside them.
const std::string& state_text() {
    static const std::string text = [] {
        Json elements = Json::object();
        Json decisions = Json::array();
        for (int i = 0; korvid::yaml::dump(elements).size() < 190 * 1024; ++i) {
            const std::string n = std::to_string(i);
            elements["element-" + n] = {
                {"kind", i % 3 == 0 ? "service" : "module"},
                {"description", "Keeps the upload log ordered for element " + n +
                                    " and reports skipped records without losing them."},
                {"files", {"src/e/" + n + ".cpp", "src/e/" + n + ".hpp"}},
                {"relations", {{"depends_on", {"element-" + std::to_string(i / 2)}}}},
            };
            if (i % 10 == 0)
                decisions.push_back({{"id", "ADR-" + n}, {"status", "accepted"}});
        }
        const Json document = {
            {"version", 3}, {"architecture", {{"elements", elements}}}, {"decisions", decisions}};
        return korvid::yaml::dump(document);
    }();
    return text;
}

void BM_StateElementsCount(benchmark::State& state) {
    const std::string& text = state_text();
    for (auto _ : state)
        benchmark::DoNotOptimize(korvid::project_sync::detail::count_state_elements(text));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_StateElementsCount)->Unit(benchmark::kMillisecond);
KORVID_BASELINE(BM_StateElementsCount, BM_StateEventsOnly);

// libyaml's events alone, nothing built from them.
void BM_StateEventsOnly(benchmark::State& state) {
    const std::string& text = state_text();
    for (auto _ : state)
        benchmark::DoNotOptimize(korvid_bench::bare::yaml_events(text));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_StateEventsOnly)->Unit(benchmark::kMillisecond);

// A platform directory with that state, a rules file, a configuration, a few specs and a
// log of 200 lines, removed when the program ends.
struct PlatformDir {
    std::filesystem::path dir = korvid::fs::make_temp_dir("korvid-summary-bench");
    PlatformDir();
    ~PlatformDir() {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
};

// The cache files of a platform directory, without its log.
void write_cache_files(const std::filesystem::path& dir) {
    korvid::fs::atomic_write(dir / "korvidstate.yaml", state_text());
    korvid::fs::atomic_write(dir / "korvidrules.yaml", "principles:\n  p1: {}\n  p2: {}\n");
    korvid::fs::atomic_write(dir / "config.yaml", "cache:\n  last_synced: '2026-01-01T00:00:00Z'\n"
                                                  "  fetch_status:\n    korvidrules: 304\n");
    for (const char* name : {"billing.md", "auth.md", "search.yaml"})
        korvid::fs::atomic_write(dir / "specs" / name, "# spec\n");
}

PlatformDir::PlatformDir() {
    write_cache_files(dir);
    std::string log;
    for (int i = 0; i < 200; ++i)
        log += R"({"commit":")" + std::string(40, "0123456789abcdef"[i % 16]) +
               R"(","event":"attestation_recorded","synced":)" + (i % 4 ? "true" : "false") + "}\n";
    korvid::fs::atomic_write(dir / "log.jsonl", log);
}

const std::filesystem::path& platform_dir() {
    static const PlatformDir made;
    return made.dir;
}

void BM_SessionSummary(benchmark::State& state) {
    const auto& dir = platform_dir();
    for (auto _ : state)
        benchmark::DoNotOptimize(
            korvid::project_sync::generate_session_summary(dir, Json(7), std::string("codex-cli")));
}
BENCHMARK(BM_SessionSummary)->Unit(benchmark::kMillisecond);
KORVID_BASELINE(BM_SessionSummary, BM_SessionSummary_BareReads);

void BM_SessionSummary_BareReads(benchmark::State& state) {
    namespace bare = korvid_bench::bare;
    const std::string dir = platform_dir().string();
    for (auto _ : state) {
        std::size_t work = bare::yaml_events(bare::read_whole((dir + "/korvidstate.yaml").c_str()));
        work += bare::yaml_events(bare::read_whole((dir + "/korvidrules.yaml").c_str()));
        work += bare::read_whole((dir + "/config.yaml").c_str()).size();
        const std::string log = bare::read_whole((dir + "/log.jsonl").c_str());
        work += static_cast<std::size_t>(std::count(log.begin(), log.end(), '\n'));
        if (DIR* specs = ::opendir((dir + "/specs").c_str())) {
            while (::readdir(specs) != nullptr)
                ++work;
            ::closedir(specs);
        }
        struct stat st {};
        work += ::stat((dir + "/korvidstate.yaml").c_str(), &st) == 0 ? 1 : 0;
        work += ::stat((dir + "/korvidrules.yaml").c_str(), &st) == 0 ? 1 : 0;
        benchmark::DoNotOptimize(work);
    }
}
BENCHMARK(BM_SessionSummary_BareReads)->Unit(benchmark::kMillisecond);

} // namespace

namespace {

// A platform directory whose log holds about `megabytes` of lines as korvid writes them (the
// delivery mark among the first members, telemetry after it), one in a hundred pending; the
// session start after the log was counted once.
struct LoggedDir {
    std::filesystem::path dir = korvid::fs::make_temp_dir("korvid-summary-log-bench");
    explicit LoggedDir(std::size_t megabytes) {
        write_cache_files(dir);
        std::string log;
        log.reserve(megabytes << 20);
        for (std::size_t i = 0; log.size() < (megabytes << 20); ++i) {
            const std::string n = std::to_string(i);
            log += R"({"commit": ")" + std::string(40 - std::min<std::size_t>(n.size(), 40), '0') +
                   n +
                   R"(", "branch": "main", "timestamp": "2026-01-01 00:00:00+00:00", )"
                   R"("agent": "claude-code", "summary": "change )" +
                   n + R"(", "synced": )" + (i % 100 == 0 ? "false" : "true") +
                   R"(, "telemetry": {"session_id": "s-)" + n +
                   R"(", "model": "claude-opus-4-6", "tokens": {"input": 1200, "output": 300, )"
                   R"("cache_read": 9000, "cache_creation": 100}, "tool_calls": 12, )"
                   R"("complete": true, "tool_usage": {"Read": 5, "Edit": 4, "Bash": 3}}})"
                   "\n";
        }
        korvid::fs::atomic_write(dir / "log.jsonl", log);
        (void)korvid::project_sync::generate_session_summary(dir, Json(7),
                                                             std::string("codex-cli"));
    }
    ~LoggedDir() {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    LoggedDir(const LoggedDir&) = delete;
    LoggedDir& operator=(const LoggedDir&) = delete;
};

void run_summary(benchmark::State& state, const LoggedDir& made) {
    for (auto _ : state)
        benchmark::DoNotOptimize(korvid::project_sync::generate_session_summary(
            made.dir, Json(7), std::string("codex-cli")));
}

void BM_SessionSummaryLog4MB(benchmark::State& state) {
    static const LoggedDir made(4);
    run_summary(state, made);
}
BENCHMARK(BM_SessionSummaryLog4MB)->Unit(benchmark::kMillisecond);

// The pending lines are read on from the count kept beside the log, not counted line by line
// again: the summary costs what it does at a hundredth of the log.
void BM_SessionSummaryLog400MB(benchmark::State& state) {
    static const LoggedDir made(400);
    run_summary(state, made);
}
BENCHMARK(BM_SessionSummaryLog400MB)->Unit(benchmark::kMillisecond);
KORVID_BASELINE_AT_MOST(BM_SessionSummaryLog400MB, BM_SessionSummaryLog4MB, 1.5);

} // namespace
