// The command-line reader over 4 MB lines: function definitions and calls (one name defined
// again and again, or a new name each time), each call's body read again where it is called,
// against a line of plain commits of the same size. Every row reads the line and tells what
// its commands make in a repository (`commit_call`), as the catch-up does for each call.

#include "korvid/agents/git_calls/git_calls.hpp"

#include "baseline.hpp"

#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

namespace {

namespace git_calls = korvid::git_calls;

constexpr std::size_t FOUR_MB = std::size_t{4} << 20;

// `unit(i)` repeated up to 4 MB.
template <typename Unit> std::string line_of(Unit unit) {
    std::string line;
    line.reserve(FOUR_MB + 64);
    for (std::size_t i = 0; line.size() < FOUR_MB; ++i)
        line += unit(i);
    return line;
}

void read_line(benchmark::State& state, const std::string& line) {
    const std::string here = std::filesystem::temp_directory_path().string();
    const git_calls::Here where{.cwd = here, .root = here, .pull_rebases = {}};
    std::size_t runs = 0;
    for (auto _ : state) {
        const auto read = git_calls::git_runs(line);
        runs = read.size();
        benchmark::DoNotOptimize(git_calls::commit_call(read, where));
    }
    state.counters["runs"] = static_cast<double>(runs);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * line.size()));
}

void BM_GitRunsPlainCommits4MB(benchmark::State& state) {
    static const std::string line = line_of([](std::size_t) { return "git commit -m x; "; });
    read_line(state, line);
}
BENCHMARK(BM_GitRunsPlainCommits4MB)->Unit(benchmark::kMillisecond);

void BM_GitRunsOneFunctionDefinedAgain4MB(benchmark::State& state) {
    static const std::string line =
        line_of([](std::size_t) { return "f() { git commit -m x; }; f; "; });
    read_line(state, line);
}
BENCHMARK(BM_GitRunsOneFunctionDefinedAgain4MB)->Unit(benchmark::kMillisecond);
KORVID_BASELINE_AT_MOST(BM_GitRunsOneFunctionDefinedAgain4MB, BM_GitRunsPlainCommits4MB, 3.0);

void BM_GitRunsManyFunctions4MB(benchmark::State& state) {
    static const std::string line = line_of([](std::size_t i) {
        const std::string name = "f" + std::to_string(i);
        return name + "() { git commit -m x; }; " + name + "; ";
    });
    read_line(state, line);
}
BENCHMARK(BM_GitRunsManyFunctions4MB)->Unit(benchmark::kMillisecond);
KORVID_BASELINE_AT_MOST(BM_GitRunsManyFunctions4MB, BM_GitRunsPlainCommits4MB, 3.0);

} // namespace
