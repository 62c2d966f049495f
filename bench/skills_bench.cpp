// The skills cache read that `korvid skills show` does in a linked repository: 500 cached
// skill files of about 2 KB, each with its front matter. Target: at most 3 times reading the
// same files' bytes in a loop. Each iteration times both; the ratio is a counter.
//
//   build/bench/korvid_bench --benchmark_filter=SkillsCache

#include "korvid/commands/skills.hpp"
#include "korvid/support/fs.hpp"

#include <benchmark/benchmark.h>

#include "baseline.hpp"

#include <chrono>

#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace stdfs = std::filesystem;

struct Cache {
    stdfs::path dir = korvid::fs::make_temp_dir("korvid-bench-skills");
    std::vector<stdfs::path> files;
    Cache() {
        const stdfs::path skills = dir / "skills";
        stdfs::create_directories(skills);
        for (int i = 0; i < 500; ++i) {
            const std::string slug = "skill-" + std::to_string(i);
            std::string text = "---\nname: Skill " + std::to_string(i) +
                               "\ndescription: What the skill is for, in one line.\n"
                               "category: workflow\nscope: project\npersonas:\n- reviewer\n"
                               "- feature-developer\n---\n\n# Skill " +
                               std::to_string(i) + "\n\n";
            while (text.size() < 2048)
                text += "Follow the steps in order and check each result before going on.\n";
            const stdfs::path file = skills / (slug + ".md");
            korvid::fs::atomic_write(file, text);
            files.push_back(file);
        }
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
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        auto records = korvid::skills::detail::read_skills_from_cache(c.dir);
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
    }
    state.counters["cache_ms"] = cache_ms / static_cast<double>(state.iterations());
    state.counters["bytes_ms"] = bytes_ms / static_cast<double>(state.iterations());
    state.counters["ratio"] = bytes_ms > 0 ? cache_ms / bytes_ms : 0;
}
BENCHMARK(BM_SkillsCache500_VsReadingTheBytes)->Unit(benchmark::kMillisecond);
KORVID_OWN_RATIO_AT_MOST(BM_SkillsCache500_VsReadingTheBytes, 3.0);

} // namespace
