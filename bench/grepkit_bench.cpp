// The text search over a generated tree of 20,000 files, against `grep -rnP` on the same tree,
// and the chunked reader paging through a 50 MB file (each page streams the whole file, so
// the time per page stays flat wherever the page lies) against reading the file whole with
// read(2) and cutting the same 100 lines out with memchr.
//
//   build/bench/korvid_bench --benchmark_filter='Grep|Chunked'
//   bench/grep_vs_grep.sh build/bench/korvid_bench   (prints the ratio)

#include "korvid/support/process.hpp"
#include "korvid/tools/grep_kit.hpp"
#include "korvid/tools/read_kit/read_kit.hpp"
#include "testkit/testkit.hpp"

#include <benchmark/benchmark.h>

#include "baseline.hpp"
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <fmt/format.h>
#include <fstream>
#include <limits>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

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
        auto result = korvid::grep_kit::grep(pattern, tree.path(), ".", ALL);
        found = result.data.size();
        benchmark::DoNotOptimize(found);
    }
    state.counters["lines"] = static_cast<double>(found);
    state.SetLabel(pattern);
}
BENCHMARK(BM_GrepkitTree)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
KORVID_BASELINE_AT_MOST(BM_GrepkitTree, BM_SystemGrepTree, 1.5);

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
BENCHMARK(BM_SystemGrepTree)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->UseRealTime();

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

// The first line (from 1) of the page of 100 lines at the given percentage of the file.
std::int64_t page_start(std::int64_t percent) {
    if (percent == 100)
        return static_cast<std::int64_t>(BIG_FILE_LINES) - 99;
    return 1 + static_cast<std::int64_t>(BIG_FILE_LINES) * percent / 100;
}

// The pages timed: at the start, a quarter, half and three quarters in, and at the end.
void page_positions(benchmark::internal::Benchmark* bench) {
    for (const int percent : {0, 25, 50, 75, 100})
        bench->Arg(percent);
}

void BM_ChunkedPage(benchmark::State& state) {
    const auto& dir = big_file_dir();
    const std::int64_t start = page_start(state.range(0));
    for (auto _ : state) {
        auto page = korvid::read_kit::read_file_chunked("big.log", dir.path(), start, 100);
        if (!page.success)
            state.SkipWithError("page failed");
        benchmark::DoNotOptimize(page);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(stdfs::file_size(dir.path() / "big.log")));
}
BENCHMARK(BM_ChunkedPage)->Apply(page_positions)->Unit(benchmark::kMillisecond);
KORVID_BASELINE(BM_ChunkedPage, BM_ChunkedPage_BareRead);

// The file streamed through one reused 1 MiB buffer with read(2), newlines found with memchr,
// the page's bytes copied out.
void BM_ChunkedPage_BareRead(benchmark::State& state) {
    const std::string file = (big_file_dir().path() / "big.log").string();
    const std::int64_t start = page_start(state.range(0));
    std::vector<char> buffer(1 << 20);
    for (auto _ : state) {
        const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        std::int64_t line = 1; // the line the next byte belongs to
        std::string page;
        for (ssize_t got; (got = ::read(fd, buffer.data(), buffer.size())) > 0;) {
            const char* at = buffer.data();
            const char* const end = at + got;
            while (at < end) {
                const void* found = std::memchr(at, '\n', static_cast<std::size_t>(end - at));
                const char* stop = found ? static_cast<const char*>(found) + 1 : end;
                if (line >= start && line < start + 100)
                    page.append(at, stop);
                line += found ? 1 : 0;
                at = stop;
            }
        }
        ::close(fd);
        benchmark::DoNotOptimize(page);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(stdfs::file_size(file)));
}
BENCHMARK(BM_ChunkedPage_BareRead)->Apply(page_positions)->Unit(benchmark::kMillisecond);

} // namespace
