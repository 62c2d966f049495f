// Hook-time utilities: gate matching and phase folding run on every agent tool call, the
// sidecar lock around every ledger, log and attention append.

#include "korvid/utils/phases.hpp"
#include "korvid/utils/sidecarlatch.hpp"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

void BM_CommandMatchesGate(benchmark::State& state) {
    const std::string command =
        "cd /work/repo && npm run lint -- --fix && GIT_AUTHOR_NAME=bot git commit -m 'wip'";
    for (auto _ : state)
        benchmark::DoNotOptimize(korvid::phases::command_matches_gate(command, "pre-commit"));
}
BENCHMARK(BM_CommandMatchesGate);

void BM_FoldPhase(benchmark::State& state) {
    for (auto _ : state)
        benchmark::DoNotOptimize(korvid::phases::fold_phase(" Pre-Commit "));
}
BENCHMARK(BM_FoldPhase);

void BM_SidecarLatchUncontended(benchmark::State& state) {
    std::string dir = (std::filesystem::temp_directory_path() / "korvid-bench-XXXXXX").string();
    if (!::mkdtemp(dir.data())) {
        state.SkipWithError("no temp dir");
        return;
    }
    const auto data = std::filesystem::path(dir) / "log.jsonl";
    for (auto _ : state)
        benchmark::DoNotOptimize(
            korvid::sidecarlatch::locked(data, [](bool held) { return held; }));
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_SidecarLatchUncontended);

} // namespace
