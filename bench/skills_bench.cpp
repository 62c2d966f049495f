// The skills cache read that `korvid skills show` does in a linked repository: 500 cached
// skill files of about 2 KB, each with its front matter. Target: at most 3 times reading the
// same files' bytes in a loop. Each iteration times both; the ratio is a counter.
//
// The read is mostly processor work (libyaml's parse of each header, the records built) and
// the baseline mostly system calls, so the ratio moves with how cheap system calls are on
// the machine: an idle one reads the bytes faster and gives a higher ratio. Each iteration
// therefore also times libyaml alone over the same headers: "floor" is the ratio that a
// reader doing nothing but read the files and parse their headers with libyaml would have
// on this machine, the least any such read can reach.
//
//   build/bench/korvid_bench --benchmark_filter=SkillsCache

#include "korvid/commands/skills/skills.hpp"
#include "korvid/support/fs/fs.hpp"

#include <benchmark/benchmark.h>

#include "barework.hpp"
#include "baseline.hpp"
#include "settle.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace stdfs = std::filesystem;

struct Cache {
    stdfs::path dir = korvid::fs::make_temp_dir("korvid-bench-skills");
    std::vector<stdfs::path> files;   // in the order the cache read takes them: by name
    std::vector<std::string> headers; // each file's front matter, for the libyaml floor
    Cache() {
        const stdfs::path skills = dir / "skills";
        stdfs::create_directories(skills);
        // Created in the order the file names sort in, which is the order they are read.
        std::vector<std::string> numbers;
        for (int i = 0; i < 500; ++i)
            numbers.push_back(std::to_string(i));
        std::sort(numbers.begin(), numbers.end());
        for (const std::string& number : numbers) {
            std::string text = "---\nname: Skill " + number +
                               "\ndescription: What the skill is for, in one line.\n"
                               "category: workflow\nscope: project\npersonas:\n- reviewer\n"
                               "- feature-developer\n---\n\n# Skill " +
                               number + "\n\n";
            while (text.size() < 2048)
                text += "Follow the steps in order and check each result before going on.\n";
            const stdfs::path file = skills / ("skill-" + number + ".md");
            korvid::fs::atomic_write(file, text);
            files.push_back(file);
            headers.push_back(text.substr(4, text.find("\n---\n") - 3));
        }
        korvid_bench::settle(files);
        (void)korvid::skills::detail::read_skills_from_cache(dir, dir);
    }
    ~Cache() {
        std::error_code ec;
        stdfs::remove_all(dir, ec);
    }
};

Cache& cache() {
    static Cache instance;
    return instance;
}

double ms_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
        .count();
}

// Each iteration times both sides; the counters hold their times and the ratio cache / bytes.
void BM_SkillsCache500_VsReadingTheBytes(benchmark::State& state) {
    auto& c = cache();
    double cache_ms = 0;
    double bytes_ms = 0;
    double libyaml_ms = 0;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        auto records = korvid::skills::detail::read_skills_from_cache(c.dir, c.dir);
        cache_ms += ms_since(start);
        if (!records || records->size() != c.files.size()) {
            state.SkipWithError("the cache did not read back whole");
            return;
        }
        benchmark::DoNotOptimize(records);
        start = std::chrono::steady_clock::now();
        for (const auto& file : c.files)
            benchmark::DoNotOptimize(korvid::fs::read_file(file));
        bytes_ms += ms_since(start);
        start = std::chrono::steady_clock::now();
        for (const auto& header : c.headers)
            benchmark::DoNotOptimize(korvid_bench::bare::yaml_events(header));
        libyaml_ms += ms_since(start);
    }
    state.counters["cache_ms"] = cache_ms / static_cast<double>(state.iterations());
    state.counters["bytes_ms"] = bytes_ms / static_cast<double>(state.iterations());
    state.counters["libyaml_ms"] = libyaml_ms / static_cast<double>(state.iterations());
    state.counters["ratio"] = bytes_ms > 0 ? cache_ms / bytes_ms : 0;
    state.counters["floor"] = bytes_ms > 0 ? (bytes_ms + libyaml_ms) / bytes_ms : 0;
}
BENCHMARK(BM_SkillsCache500_VsReadingTheBytes)->Unit(benchmark::kMillisecond);
KORVID_OWN_RATIO_AT_MOST(BM_SkillsCache500_VsReadingTheBytes, 3.0);

} // namespace
