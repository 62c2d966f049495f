// The text search over a generated tree of 20,000 files, against `grep -rnP` on the same tree,
// and the chunked reader paging through a 50 MB file (each page streams the whole file, so
// the time per page stays flat wherever the page lies).
//
//   build/bench/korvid_bench --benchmark_filter='Grep|Chunked'
//   bench/grep_vs_grep.sh build/bench/korvid_bench   (prints the ratio)

#include "korvid/support/process.hpp"
#include "korvid/tools/grepkit.hpp"
#include "korvid/tools/readkit.hpp"
#include "testkit/testkit.hpp"

#include <benchmark/benchmark.h>

#include "baseline.hpp"
#include <cstdint>
#include <fmt/format.h>
#include <fstream>
#include <limits>
#include <memory>
#include <string>

namespace {

namespace stdfs = std::filesystem;
using korvid::testkit::TempDir;

constexpr int TREE_DIRS = 200;
constexpr int FILES_PER_DIR = 100;
constexpr int LINES_PER_FILE = 40;
constexpr std::int64_t ALL = std::numeric_limits<std::int64_t>::max();

// Source-like files: most lines plain, one in twenty matching the searched patterns.
std::string file_text(int dir, int file) {
    std::string text;
    for (int line = 0; line < LINES_PER_FILE; ++line) {
        if ((dir * 7 + file * 3 + line) % 20 == 0)
            text += fmt::format("    result = compute_value_{}(input, flag={})  # TODO tune\n",
                                line, file);
        else
            text += fmt::format("    let item_{} = values[{}].map(|x| x * {}) + offset;\n", line,
                                dir, file);
    }
    return text;
}

const TempDir& search_tree() {
    static const auto tree = [] {
        auto dir = std::make_unique<TempDir>("korvid-grep-bench");
        for (int d = 0; d < TREE_DIRS; ++d) {
            stdfs::path sub = dir->path() / fmt::format("pkg{:03}/mod", d);
            stdfs::create_directories(sub);
            for (int f = 0; f < FILES_PER_DIR; ++f)
                std::ofstream(sub / fmt::format("file{:03}.rs", f)) << file_text(d, f);
        }
        return dir;
    }();
    return *tree;
}

const char* const PATTERNS[] = {"TODO tune", R"(compute_value_\d+\(input)", "no such text here"};

void BM_GrepkitTree(benchmark::State& state) {
    const auto& tree = search_tree();
    const char* pattern = PATTERNS[state.range(0)];
    std::size_t found = 0;
    for (auto _ : state) {
        auto result = korvid::grepkit::grep(pattern, tree.path(), ".", ALL);
        found = result.data.size();
        benchmark::DoNotOptimize(found);
    }
    state.counters["lines"] = static_cast<double>(found);
    state.SetLabel(pattern);
}
BENCHMARK(BM_GrepkitTree)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
KORVID_BASELINE(BM_GrepkitTree, BM_SystemGrepTree);

void BM_SystemGrepTree(benchmark::State& state) {
    const auto& tree = search_tree();
    const char* pattern = PATTERNS[state.range(0)];
    korvid::process::RunOptions options;
    options.cwd = tree.path();
    options.env_set["LC_ALL"] = "C.UTF-8";
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto result = korvid::process::run({"grep", "-rnP", pattern, "."}, options);
        bytes = result.out.size();
        benchmark::DoNotOptimize(bytes);
    }
    state.counters["bytes"] = static_cast<double>(bytes);
    state.SetLabel(pattern);
}
BENCHMARK(BM_SystemGrepTree)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

constexpr std::size_t BIG_FILE_LINES = 700'000; // about 50 MB

const TempDir& big_file_dir() {
    static const auto dir = [] {
        auto made = std::make_unique<TempDir>("korvid-chunk-bench");
        std::ofstream out(made->path() / "big.log");
        for (std::size_t i = 0; i < BIG_FILE_LINES; ++i)
            out << fmt::format("2026-01-02T03:04:05Z INFO request {} served in {} ms path=/api/"
                               "v1/items\n",
                               i, i % 997);
        return made;
    }();
    return *dir;
}

// One page of 100 lines at the given percentage of the file.
void BM_ChunkedPage(benchmark::State& state) {
    const auto& dir = big_file_dir();
    std::int64_t start = 1 + static_cast<std::int64_t>(BIG_FILE_LINES) * state.range(0) / 100;
    if (state.range(0) == 100)
        start = static_cast<std::int64_t>(BIG_FILE_LINES) - 99;
    for (auto _ : state) {
        auto page = korvid::readkit::read_file_chunked("big.log", dir.path(), start, 100);
        if (!page.success)
            state.SkipWithError("page failed");
        benchmark::DoNotOptimize(page);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(stdfs::file_size(dir.path() / "big.log")));
}
BENCHMARK(BM_ChunkedPage)
    ->Arg(0)
    ->Arg(25)
    ->Arg(50)
    ->Arg(75)
    ->Arg(100)
    ->Unit(benchmark::kMillisecond);

} // namespace
