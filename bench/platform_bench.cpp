// The platform helpers every hook runs: finding the repository root from a deep directory,
// reading the repository configuration, and judging paths against ignore patterns. Each is
// set against the bare way of doing the same: a stat loop up to the `.git`, reading the file
// and loading it with libyaml, and `git check-ignore` over the same paths.

#include "korvid/platform/ignore_match/ignore_match.hpp"
#include "korvid/platform/local_config.hpp"
#include "korvid/platform/paths.hpp"
#include "korvid/platform/repo/repo.hpp"
#include "korvid/support/fs/fs.hpp"
#include "korvid/support/process.hpp"

#include <benchmark/benchmark.h>

#include "barework.hpp"
#include "baseline.hpp"
#include <algorithm>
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
        korvid::local_config::save_local_config(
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
KORVID_BASELINE(BM_FindRepoRootFromDeepDirectory, BM_FindRepoRootFromDeepDirectory_StatLoop);

// stat of "<dir>/.git" from the start folder up, cutting the last component off a buffer.
void BM_FindRepoRootFromDeepDirectory_StatLoop(benchmark::State& state) {
    const std::string start = (tree() / "src/a/b/c/d/e/f").string();
    for (auto _ : state) {
        std::string dir = start;
        struct stat st {};
        while (::stat((dir + "/.git").c_str(), &st) != 0 && dir.size() > 1)
            dir.resize(dir.rfind('/') == 0 ? 1 : dir.rfind('/'));
        benchmark::DoNotOptimize(dir);
    }
}
BENCHMARK(BM_FindRepoRootFromDeepDirectory_StatLoop);

void BM_LoadLocalConfig(benchmark::State& state) {
    for (auto _ : state)
        benchmark::DoNotOptimize(korvid::local_config::load_local_config(tree()));
}
BENCHMARK(BM_LoadLocalConfig);
KORVID_BASELINE(BM_LoadLocalConfig, BM_LoadLocalConfig_ReadAndLibyamlLoad);

void BM_LoadLocalConfig_ReadAndLibyamlLoad(benchmark::State& state) {
    const std::string file = korvid::paths::config_yaml(tree()).string();
    for (auto _ : state)
        benchmark::DoNotOptimize(
            korvid_bench::bare::yaml_nodes(korvid_bench::bare::read_whole(file.c_str())));
}
BENCHMARK(BM_LoadLocalConfig_ReadAndLibyamlLoad);

const std::vector<std::string> IGNORE_PATTERNS = {
    "node_modules/",      "*.log",     "!keep.log",   "/build", "**/cache/**", "dist/*.js",
    ".korvid/.platform/", "*.py[cod]", "docs/**/*.md"};

const std::vector<std::string>& ignore_paths() {
    static const std::vector<std::string> paths = [] {
        std::vector<std::string> out;
        for (int i = 0; i < 1000; ++i)
            out.push_back("src/module" + std::to_string(i % 37) + "/sub/file" + std::to_string(i) +
                          (i % 5 == 0 ? ".log" : ".cpp"));
        return out;
    }();
    return paths;
}

void BM_IgnoreMatcherOverPaths(benchmark::State& state) {
    const korvid::ignore_match::Matcher matcher(IGNORE_PATTERNS);
    const auto& paths = ignore_paths();
    for (auto _ : state) {
        for (const auto& path : paths)
            benchmark::DoNotOptimize(matcher.is_ignored(path));
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(paths.size()));
}
BENCHMARK(BM_IgnoreMatcherOverPaths);
KORVID_BASELINE(BM_IgnoreMatcherOverPaths, BM_IgnoreMatcherOverPaths_GitCheckIgnore);

// `git check-ignore --no-index --stdin` in a repository whose .gitignore holds `patterns`,
// fed `paths`, one run per iteration.
void git_check_ignore(benchmark::State& state, const std::vector<std::string>& patterns,
                      const std::vector<std::string>& paths) {
    static const Scratch scratch;
    const stdfs::path repo = scratch.dir / ("repo" + std::to_string(patterns.size()));
    (void)korvid::process::run({"git", "init", "-q", repo.string()});
    std::string ignore;
    for (const auto& pattern : patterns)
        ignore += pattern + "\n";
    korvid::fs::atomic_write(repo / ".gitignore", ignore);
    korvid::process::RunOptions options;
    options.cwd = repo;
    options.input.emplace();
    for (const auto& path : paths)
        *options.input += path + "\n";
    std::size_t ignored = 0;
    for (auto _ : state) {
        const auto result =
            korvid::process::run({"git", "check-ignore", "--no-index", "--stdin"}, options);
        if (!result.started)
            state.SkipWithError("git is not installed");
        ignored = static_cast<std::size_t>(std::count(result.out.begin(), result.out.end(), '\n'));
    }
    state.counters["ignored"] = static_cast<double>(ignored);
}

void BM_IgnoreMatcherOverPaths_GitCheckIgnore(benchmark::State& state) {
    git_check_ignore(state, IGNORE_PATTERNS, ignore_paths());
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(ignore_paths().size()));
}
BENCHMARK(BM_IgnoreMatcherOverPaths_GitCheckIgnore)->Unit(benchmark::kMillisecond)->UseRealTime();

std::string deep_path() {
    std::string path;
    for (int i = 0; i < 30; ++i)
        path += "a/";
    return path + "c";
}

// Repeated "**/" against a deep path: the case whose backtracking is exponential in git
// (about 45 s for this one), so its baseline is git judging the same path against the plain
// form of the same pattern, "**/b".
void BM_IgnoreMatcherRepeatedDoubleStars(benchmark::State& state) {
    std::string pattern;
    for (int i = 0; i < 10; ++i)
        pattern += "**/";
    const korvid::ignore_match::Matcher matcher({pattern + "b"});
    const std::string path = deep_path();
    for (auto _ : state)
        benchmark::DoNotOptimize(matcher.is_ignored(path));
}
BENCHMARK(BM_IgnoreMatcherRepeatedDoubleStars)->Unit(benchmark::kMillisecond);
KORVID_BASELINE(BM_IgnoreMatcherRepeatedDoubleStars,
                BM_IgnoreMatcherRepeatedDoubleStars_GitPlainForm);

void BM_IgnoreMatcherRepeatedDoubleStars_GitPlainForm(benchmark::State& state) {
    git_check_ignore(state, {"**/b"}, {deep_path()});
}
BENCHMARK(BM_IgnoreMatcherRepeatedDoubleStars_GitPlainForm)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

} // namespace
