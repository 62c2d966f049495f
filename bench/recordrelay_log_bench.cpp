// The attestation log's hot paths against one `git rev-parse HEAD`, the cheapest git call a
// hook makes: the already-recorded lookup of a sha (every agent hook and commit asks it), the
// full classification (every upload and status), and marking a batch of 100 synced.
//
// Target: the lookup in a log of 10,000 lines costs at most one `git rev-parse HEAD`, so the
// capture of an already recorded HEAD stays within three of them.

#include "korvid/platform/gitrunner.hpp"
#include "korvid/services/recordrelay_log.hpp"
#include "korvid/support/fs.hpp"
#include "korvid/support/hash.hpp"

#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include "baseline.hpp"
#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace stdfs = std::filesystem;
namespace rr = korvid::recordrelay;
using korvid::json::Json;

constexpr int LINES = 10000;

// Commit ids as git makes them: spread over the whole hexadecimal range.
std::string sha(int n) {
    return korvid::hash::sha256_hex(std::to_string(n)).substr(0, 40);
}

Json line(int n) {
    Json e = Json::object();
    e["commit"] = sha(n);
    e["branch"] = "main";
    e["timestamp"] = "2024-05-01T10:00:00+02:00";
    e["agent"] = "claude-code";
    e["summary"] = fmt::format("change number {} of the bench log", n);
    e["synced"] = n % 3 == 0;
    e["agent_session_id"] = "0b6f5a8e-1d2c-4e5f-9a7b-3c4d5e6f7a8b";
    e["developer"] = Json{{"email", "dev@example.com"}, {"name", "Dev"}};
    e["telemetry"] = Json{{"input_tokens", 12345}, {"output_tokens", 678}, {"model", "m"}};
    return e;
}

struct Scratch {
    stdfs::path dir = korvid::fs::make_temp_dir("korvid-bench-rrlog");
    stdfs::path log = dir / ".korvid/.platform/log.jsonl";
    std::string text;
    Scratch() {
        for (int n = 0; n < LINES; ++n)
            text += korvid::json::dump_default(line(n)) + "\n";
        korvid::fs::atomic_write(log, text);
        (void)korvid::gitrunner::run(dir, {"init", "-q"});
        (void)korvid::gitrunner::run(dir, {"-c", "user.name=b", "-c", "user.email=b@b", "commit",
                                           "-q", "--allow-empty", "-m", "x"});
    }
    ~Scratch() {
        std::error_code ec;
        stdfs::remove_all(dir, ec);
    }
};

const Scratch& scratch() {
    static const Scratch s;
    return s;
}

void BM_GitRevParseHead(benchmark::State& state) {
    for (auto _ : state)
        benchmark::DoNotOptimize(korvid::gitrunner::run(scratch().dir, {"rev-parse", "HEAD"}));
}
BENCHMARK(BM_GitRevParseHead)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_AlreadyLoggedMiss10000(benchmark::State& state) {
    for (auto _ : state)
        benchmark::DoNotOptimize(
            rr::detail::commit_already_logged(scratch().log, std::string(40, 'f')));
}
BENCHMARK(BM_AlreadyLoggedMiss10000)->Unit(benchmark::kMillisecond);
KORVID_BASELINE(BM_AlreadyLoggedMiss10000, BM_GitRevParseHead);

void BM_AlreadyLoggedLastLine10000(benchmark::State& state) {
    for (auto _ : state)
        benchmark::DoNotOptimize(rr::detail::commit_already_logged(scratch().log, sha(LINES - 1)));
}
BENCHMARK(BM_AlreadyLoggedLastLine10000)->Unit(benchmark::kMillisecond);
KORVID_BASELINE(BM_AlreadyLoggedLastLine10000, BM_GitRevParseHead);

void BM_ReadAttestationLog10000(benchmark::State& state) {
    for (auto _ : state)
        benchmark::DoNotOptimize(rr::read_attestation_log(scratch().log));
}
BENCHMARK(BM_ReadAttestationLog10000)->Unit(benchmark::kMillisecond);
KORVID_BASELINE(BM_ReadAttestationLog10000, BM_GitRevParseHead);

// The count-only pass a status summary makes of the same log.
void BM_CountAttestationLog10000(benchmark::State& state) {
    for (auto _ : state)
        benchmark::DoNotOptimize(rr::count_attestation_log(scratch().log));
}
BENCHMARK(BM_CountAttestationLog10000)->Unit(benchmark::kMillisecond);
KORVID_BASELINE(BM_CountAttestationLog10000, BM_GitRevParseHead);

void BM_MarkSynced100Of10000(benchmark::State& state) {
    std::vector<Json> batch;
    for (int n = 1; n < 300; n += 3)
        batch.push_back(line(n));
    for (auto _ : state) {
        state.PauseTiming();
        korvid::fs::atomic_write(scratch().log, scratch().text);
        state.ResumeTiming();
        rr::detail::mark_synced(scratch().log, batch);
    }
}
BENCHMARK(BM_MarkSynced100Of10000)->Unit(benchmark::kMillisecond);
KORVID_BASELINE(BM_MarkSynced100Of10000, BM_GitRevParseHead);

} // namespace
