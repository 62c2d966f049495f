// The cache writer on an unchanged cache, as every sync meets it: four 200 KB declarative
// artifacts, 50 specs and 10 canonical docs, all already on disk. Target: at most 1.5 times
// reading the same files once, and no cache file written. Every call also stamps the cache
// metadata with the second it runs in (the configuration file, replaced through a rename only
// when that changes its bytes, compared otherwise): that part is timed on its own, and the
// reading plus it is the floor the writer is shown against as well.

#include "korvid/platform/paths.hpp"
#include "korvid/services/context_cache/context_cache.hpp"
#include "korvid/support/fs/fs.hpp"

#include <benchmark/benchmark.h>

#include "baseline.hpp"
#include <filesystem>
#include <map>
#include <string>
#include <unistd.h>

namespace {

namespace stdfs = std::filesystem;
using korvid::json::Json;

struct Scratch {
    stdfs::path dir = korvid::fs::make_temp_dir("korvid-bench-stash");
    ~Scratch() {
        std::error_code ec;
        stdfs::remove_all(dir, ec);
    }
};

std::string artifact_text(const std::string& name) {
    std::string text = "# " + name + "\nitems:\n";
    for (int i = 0; text.size() < 200 * 1024; ++i)
        text += "  - id: element-" + std::to_string(i) + "\n    description: a line of prose\n";
    return text;
}

struct Cache {
    Scratch scratch;
    Json context = Json{{"architecture", {{"elements", {{{"name", "api"}}}}}}};
    korvid::context_cache::CacheContent content;
    std::vector<stdfs::path> files;
    Cache() {
        Json state = Json::object();
        for (const char* name : {"korvidstate", "korvidmap", "korvidrules", "korviddiagram"})
            state[name] = artifact_text(name);
        Json specs = Json::object();
        for (int i = 0; i < 50; ++i)
            specs["domain-" + std::to_string(i)] = std::string(4096, 's') + "\n";
        Json docs = Json::object();
        for (int i = 0; i < 10; ++i)
            docs["doc-" + std::to_string(i)] = std::string(8192, 'd') + "\n";
        content.declarative_state = state;
        content.specs = specs;
        content.canonical_docs = docs;
        korvid::context_cache::write_cache_files(scratch.dir, context, content);
        // Flushed before anything is timed (see guidance_bench.cpp).
        ::sync();
        const auto platform = korvid::paths::platform_dir(scratch.dir);
        for (const auto& [name, _] : state.items())
            files.push_back(platform / (name + ".yaml"));
        for (const auto& [name, _] : specs.items())
            files.push_back(korvid::paths::specs_dir(scratch.dir) / name / "spec.md");
        for (const auto& [name, _] : docs.items())
            files.push_back(korvid::paths::canonical_docs_dir(scratch.dir) / (name + ".md"));
        files.push_back(platform / "architecture.txt");
    }
};

Cache& cache() {
    static Cache instance;
    return instance;
}

// The cache files with their modification times.
std::map<stdfs::path, stdfs::file_time_type> file_times(const Cache& c) {
    std::map<stdfs::path, stdfs::file_time_type> times;
    for (const auto& file : c.files)
        times[file] = stdfs::last_write_time(file);
    return times;
}

void BM_WriteCacheFilesUnchanged(benchmark::State& state) {
    auto& c = cache();
    const auto before = file_times(c);
    for (auto _ : state)
        korvid::context_cache::write_cache_files(c.scratch.dir, c.context, c.content);
    if (file_times(c) != before)
        state.SkipWithError("a cache file was rewritten");
}
BENCHMARK(BM_WriteCacheFilesUnchanged)->Unit(benchmark::kMicrosecond);
KORVID_BASELINE_AT_MOST(BM_WriteCacheFilesUnchanged, BM_ReadTheSameFilesOnce, 1.5);
KORVID_BASELINE(BM_WriteCacheFilesUnchanged, BM_ReadTheSameFilesAndStampTheMetadata);

void read_the_files(const Cache& c) {
    for (const auto& file : c.files)
        benchmark::DoNotOptimize(korvid::fs::read_file(file));
}

void BM_ReadTheSameFilesOnce(benchmark::State& state) {
    auto& c = cache();
    for (auto _ : state)
        read_the_files(c);
}
BENCHMARK(BM_ReadTheSameFilesOnce)->Unit(benchmark::kMicrosecond);

// The part of every call that must write: the cache metadata, alone...
void BM_CacheMetadataOnly(benchmark::State& state) {
    auto& c = cache();
    for (auto _ : state)
        korvid::context_cache::write_cache_files(c.scratch.dir, Json::object());
}
BENCHMARK(BM_CacheMetadataOnly)->Unit(benchmark::kMicrosecond);
KORVID_BASELINE(BM_CacheMetadataOnly, BM_ReadTheSameFilesOnce);

// ...and after reading every cache file once: what an unchanged write cannot go below.
void BM_ReadTheSameFilesAndStampTheMetadata(benchmark::State& state) {
    auto& c = cache();
    for (auto _ : state) {
        read_the_files(c);
        korvid::context_cache::write_cache_files(c.scratch.dir, Json::object());
    }
}
BENCHMARK(BM_ReadTheSameFilesAndStampTheMetadata)->Unit(benchmark::kMicrosecond);

} // namespace
