// The platform helpers every hook runs: finding the repository root from a deep directory,
// reading the repository configuration, and judging paths against ignore patterns.

#include "korvid/platform/ignorematch.hpp"
#include "korvid/platform/localconfig.hpp"
#include "korvid/platform/repo.hpp"
#include "korvid/support/fs.hpp"

#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace stdfs = std::filesystem;

// A temporary folder removed when the benchmark program ends.
struct Scratch {
    stdfs::path dir = korvid::fs::make_temp_dir("korvid-bench-platform");
    ~Scratch() {
        std::error_code ec;
        stdfs::remove_all(dir, ec);
    }
};

// A repository-shaped tree (a `.git` with HEAD, a configuration, a deep folder), built once.
const stdfs::path& tree() {
    static const Scratch scratch;
    static const stdfs::path root = [] {
        const auto& dir = scratch.dir;
        stdfs::create_directories(dir / ".git");
        korvid::fs::atomic_write(dir / ".git" / "HEAD", "ref: refs/heads/main\n");
        korvid::localconfig::save_local_config(
            dir, {{"project_id", 42},
                  {"api_url", "https://api.korvid.dev"},
                  {"agents", {"claude-code", "codex-cli"}},
                  {"cache", {{"etags", {{"rules", "W/\"abc\""}, {"state", "W/\"def\""}}}}}});
        stdfs::create_directories(dir / "src/a/b/c/d/e/f");
        return dir;
    }();
    return root;
}

void BM_FindRepoRootFromDeepDirectory(benchmark::State& state) {
    const auto start = tree() / "src/a/b/c/d/e/f";
    for (auto _ : state)
        benchmark::DoNotOptimize(korvid::repo::find_repo_root(start));
}
BENCHMARK(BM_FindRepoRootFromDeepDirectory);

void BM_LoadLocalConfig(benchmark::State& state) {
    for (auto _ : state)
        benchmark::DoNotOptimize(korvid::localconfig::load_local_config(tree()));
}
BENCHMARK(BM_LoadLocalConfig);

void BM_IgnoreMatcherOverPaths(benchmark::State& state) {
    const korvid::ignorematch::Matcher matcher({"node_modules/", "*.log", "!keep.log", "/build",
                                                "**/cache/**", "dist/*.js", ".korvid/.platform/",
                                                "*.py[cod]", "docs/**/*.md"});
    std::vector<std::string> paths;
    for (int i = 0; i < 1000; ++i)
        paths.push_back("src/module" + std::to_string(i % 37) + "/sub/file" + std::to_string(i) +
                        (i % 5 == 0 ? ".log" : ".cpp"));
    for (auto _ : state) {
        for (const auto& path : paths)
            benchmark::DoNotOptimize(matcher.is_ignored(path));
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(paths.size()));
}
BENCHMARK(BM_IgnoreMatcherOverPaths);

// Repeated "**/" against a deep path: the case whose backtracking is exponential in git.
void BM_IgnoreMatcherRepeatedDoubleStars(benchmark::State& state) {
    std::string pattern;
    for (int i = 0; i < 10; ++i)
        pattern += "**/";
    std::string path;
    for (int i = 0; i < 30; ++i)
        path += "a/";
    const korvid::ignorematch::Matcher matcher({pattern + "b"});
    for (auto _ : state)
        benchmark::DoNotOptimize(matcher.is_ignored(path + "c"));
}
BENCHMARK(BM_IgnoreMatcherRepeatedDoubleStars)->Unit(benchmark::kMillisecond);

} // namespace
