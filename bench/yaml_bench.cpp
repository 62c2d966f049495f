// The YAML reader and writer on a state-sized document (about 200 KB): the cache files a
// hook reads on its path are of this size. Each is set against libyaml doing the same with
// its own document tree: yaml_parser_load of the same text, yaml_emitter_dump of that tree.

#include "korvid/support/yaml/yaml.hpp"

#include <benchmark/benchmark.h>

#include "barework.hpp"
#include "baseline.hpp"

#include <string>

namespace {

using korvid::json::Json;

// Components with text, numbers, booleans, lists and nested mappings, some text long
// enough to be folded, some that must be quoted, and a timestamp.
Json state_document(std::size_t target_bytes) {
    Json document = {{"version", 3},
                     {"generated_at", "2026-01-02T03:04:05Z"},
                     {"project", {{"name", "korvid"}, {"id", "p-0193"}}},
                     {"components", Json::array()}};
    // The size is measured every 32 components: dumping is what measures it.
    for (int i = 0; i % 32 != 0 || korvid::yaml::dump(document).size() < target_bytes; ++i) {
        Json component = {
            {"name", "component-" + std::to_string(i)},
            {"description", "Handles the caf\u00e9 sync path for component " + std::to_string(i) +
                                ": retries uploads, keeps the log ordered and reports skipped "
                                "records without losing them, across restarts."},
            {"owner", i % 3 == 0 ? "yes" : "team-" + std::to_string(i % 7)},
            {"files",
             {"src/a/" + std::to_string(i) + ".cpp", "src/a/" + std::to_string(i) + ".hpp",
              "tests/a/" + std::to_string(i) + "_test.cpp"}},
            {"weight", 0.25 * i},
            {"stable", i % 2 == 0},
            {"updated", "2026-01-" + std::to_string(10 + i % 18)},
            {"links", {{"depends_on", {"component-" + std::to_string(i / 2)}}, {"count", i}}},
        };
        document["components"].push_back(std::move(component));
    }
    return document;
}

const std::string& state_text() {
    static const std::string text = korvid::yaml::dump(state_document(200 * 1024));
    return text;
}

void BM_YamlLoadState(benchmark::State& state) {
    const std::string& text = state_text();
    for (auto _ : state) {
        Json value = korvid::yaml::load(text);
        benchmark::DoNotOptimize(value);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_YamlLoadState)->Unit(benchmark::kMillisecond);
KORVID_BASELINE(BM_YamlLoadState, BM_YamlLoadState_Libyaml);

void BM_YamlLoadState_Libyaml(benchmark::State& state) {
    const std::string& text = state_text();
    for (auto _ : state)
        benchmark::DoNotOptimize(korvid_bench::bare::yaml_nodes(text));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_YamlLoadState_Libyaml)->Unit(benchmark::kMillisecond);

void BM_YamlDumpState(benchmark::State& state) {
    const Json value = korvid::yaml::load(state_text());
    for (auto _ : state) {
        std::string text = korvid::yaml::dump(value);
        benchmark::DoNotOptimize(text.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * state_text().size()));
}
BENCHMARK(BM_YamlDumpState)->Unit(benchmark::kMillisecond);
KORVID_BASELINE(BM_YamlDumpState, BM_YamlDumpState_Libyaml);

int append_output(void* out, unsigned char* buffer, size_t size) {
    static_cast<std::string*>(out)->append(reinterpret_cast<const char*>(buffer), size);
    return 1;
}

// The emitter consumes the tree it writes, so each round loads a fresh one untimed.
void BM_YamlDumpState_Libyaml(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        yaml_document_t document;
        if (!korvid_bench::bare::yaml_load(state_text(), document)) {
            state.SkipWithError("libyaml did not load the state");
            break;
        }
        std::string text;
        state.ResumeTiming();
        yaml_emitter_t emitter;
        yaml_emitter_initialize(&emitter);
        yaml_emitter_set_output(&emitter, append_output, &text);
        yaml_emitter_set_unicode(&emitter, 1);
        yaml_emitter_open(&emitter);
        yaml_emitter_dump(&emitter, &document); // deletes the document
        yaml_emitter_close(&emitter);
        yaml_emitter_delete(&emitter);
        benchmark::DoNotOptimize(text.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * state_text().size()));
}
BENCHMARK(BM_YamlDumpState_Libyaml)->Unit(benchmark::kMillisecond);

} // namespace
