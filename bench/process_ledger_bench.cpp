// The process ledger's hot paths: one append (every milestone a hook marks) to an empty and
// to a long ledger, and the in-flight listing (every live-session view) against a plain
// `grep -l sealed` over the same files.
//
// Targets: an append to a ledger of 10,000 records costs at most twice an append to an empty
// one; in_flight_slugs over 50 ledgers of 1,000 records at most twice the grep. The append to
// an empty ledger is itself set against writing the same record line to a new file with
// open, write and close.

#include "korvid/platform/paths.hpp"
#include "korvid/services/process_ledger/process_ledger.hpp"
#include "korvid/support/fs/fs.hpp"
#include "korvid/support/process.hpp"

#include <benchmark/benchmark.h>

#include "barework.hpp"
#include "baseline.hpp"

#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace stdfs = std::filesystem;
namespace mc = korvid::process_ledger;
using korvid::json::Json;

struct Scratch {
    stdfs::path dir = korvid::fs::make_temp_dir("korvid-bench-ledger");
    ~Scratch() {
        std::error_code ec;
        stdfs::remove_all(dir, ec);
    }
};

Json milestone(int i) {
    return Json{{"kind", i % 2 ? "tests-run" : "review-clean"},
                {"evidence", {{"cmd", "make test"}, {"exit", 0}, {"n", i}}}};
}

void BM_AppendEmptyLedger(benchmark::State& state) {
    static const Scratch scratch;
    const stdfs::path ledger = korvid::paths::ledger_jsonl(scratch.dir, "empty");
    for (auto _ : state) {
        state.PauseTiming();
        stdfs::remove(ledger);
        state.ResumeTiming();
        benchmark::DoNotOptimize(
            mc::append(scratch.dir, "empty", "milestone", milestone(1), {.agent = "claude-code"}));
    }
}
BENCHMARK(BM_AppendEmptyLedger);
KORVID_BASELINE(BM_AppendEmptyLedger, BM_AppendEmptyLedger_BareWrite);

void BM_AppendEmptyLedger_BareWrite(benchmark::State& state) {
    static const Scratch scratch;
    static const std::string line = [] {
        mc::append(scratch.dir, "sample", "milestone", milestone(1), {.agent = "claude-code"});
        return korvid_bench::bare::read_whole(
            korvid::paths::ledger_jsonl(scratch.dir, "sample").c_str());
    }();
    const stdfs::path file = scratch.dir / "bare.jsonl";
    for (auto _ : state) {
        state.PauseTiming();
        stdfs::remove(file);
        state.ResumeTiming();
        const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
        benchmark::DoNotOptimize(::write(fd, line.data(), line.size()));
        ::close(fd);
    }
}
BENCHMARK(BM_AppendEmptyLedger_BareWrite);

void BM_AppendLedgerOf10000(benchmark::State& state) {
    static const Scratch scratch;
    static const bool built = [] {
        for (int i = 0; i < 10000; ++i)
            mc::append(scratch.dir, "long", "milestone", milestone(i), {.agent = "claude-code"});
        return true;
    }();
    benchmark::DoNotOptimize(built);
    for (auto _ : state)
        benchmark::DoNotOptimize(
            mc::append(scratch.dir, "long", "milestone", milestone(1), {.agent = "claude-code"}));
}
BENCHMARK(BM_AppendLedgerOf10000);
KORVID_BASELINE_AT_MOST(BM_AppendLedgerOf10000, BM_AppendEmptyLedger, 2.0);

// 50 ledgers of 1,000 records; every fifth one sealed at its end.
const stdfs::path& many_ledgers() {
    static const Scratch scratch;
    static const bool built = [] {
        for (int l = 0; l < 50; ++l) {
            const std::string slug = "change-" + std::to_string(l);
            for (int i = 0; i < 1000; ++i)
                mc::append(scratch.dir, slug, "milestone", milestone(i), {.agent = "claude-code"});
            if (l % 5 == 0)
                mc::append(scratch.dir, slug, "milestone", Json{{"kind", "sealed"}},
                           {.agent = "claude-code"});
        }
        return true;
    }();
    benchmark::DoNotOptimize(built);
    return scratch.dir;
}

void BM_InFlightSlugs50x1000(benchmark::State& state) {
    const auto& root = many_ledgers();
    for (auto _ : state)
        benchmark::DoNotOptimize(mc::in_flight_slugs(root));
}
BENCHMARK(BM_InFlightSlugs50x1000)->Unit(benchmark::kMillisecond);
KORVID_BASELINE_AT_MOST(BM_InFlightSlugs50x1000, BM_GrepSealed50x1000, 2.0);

void BM_GrepSealed50x1000(benchmark::State& state) {
    const auto& root = many_ledgers();
    std::vector<std::string> argv = {"grep", "-l", "sealed"};
    for (int l = 0; l < 50; ++l)
        argv.push_back(korvid::paths::ledger_jsonl(root, "change-" + std::to_string(l)).string());
    for (auto _ : state)
        benchmark::DoNotOptimize(korvid::process::run(argv));
}
BENCHMARK(BM_GrepSealed50x1000)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
