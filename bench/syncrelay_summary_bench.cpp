// The session summary runs at every agent session start. Its heaviest read is the state
// document (about 200 KB here): the element count, set against libyaml's bare scan of the
// same text (the least any count from the YAML reader's events can cost).

#include "korvid/services/syncrelay_summary.hpp"
#include "korvid/support/fs.hpp"
#include "korvid/support/yaml.hpp"

#include <benchmark/benchmark.h>
#include <yaml.h>

#include <string>

namespace {

using korvid::json::Json;

// Elements with descriptions, file lists, nested relations and decisions beside them.
const std::string& state_text() {
    static const std::string text = [] {
        Json elements = Json::object();
        Json decisions = Json::array();
        for (int i = 0; korvid::yaml::dump(elements).size() < 190 * 1024; ++i) {
            const std::string n = std::to_string(i);
            elements["element-" + n] = {
                {"kind", i % 3 == 0 ? "service" : "module"},
                {"description", "Keeps the upload log ordered for element " + n +
                                    " and reports skipped records without losing them."},
                {"files", {"src/e/" + n + ".cpp", "src/e/" + n + ".hpp"}},
                {"relations", {{"depends_on", {"element-" + std::to_string(i / 2)}}}},
            };
            if (i % 10 == 0)
                decisions.push_back({{"id", "ADR-" + n}, {"status", "accepted"}});
        }
        const Json document = {
            {"version", 3}, {"architecture", {{"elements", elements}}}, {"decisions", decisions}};
        return korvid::yaml::dump(document);
    }();
    return text;
}

void BM_StateElementsCount(benchmark::State& state) {
    const std::string& text = state_text();
    for (auto _ : state)
        benchmark::DoNotOptimize(korvid::syncrelay::detail::count_state_elements(text));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_StateElementsCount)->Unit(benchmark::kMillisecond);

// libyaml's events alone, nothing built from them.
void BM_StateEventsOnly(benchmark::State& state) {
    const std::string& text = state_text();
    for (auto _ : state) {
        yaml_parser_t parser;
        yaml_parser_initialize(&parser);
        yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(text.data()),
                                     text.size());
        std::size_t events = 0;
        for (bool done = false; !done; ++events) {
            yaml_event_t event;
            if (yaml_parser_parse(&parser, &event) == 0)
                break;
            done = event.type == YAML_STREAM_END_EVENT;
            yaml_event_delete(&event);
        }
        yaml_parser_delete(&parser);
        benchmark::DoNotOptimize(events);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_StateEventsOnly)->Unit(benchmark::kMillisecond);

// The whole summary over a platform directory with that state, a rules file, a
// configuration, a few specs and a log of 200 lines.
void BM_SessionSummary(benchmark::State& state) {
    const auto dir = korvid::fs::make_temp_dir("korvid-summary-bench");
    korvid::fs::atomic_write(dir / "korvidstate.yaml", state_text());
    korvid::fs::atomic_write(dir / "korvidrules.yaml", "principles:\n  p1: {}\n  p2: {}\n");
    korvid::fs::atomic_write(dir / "config.yaml", "cache:\n  last_synced: '2026-01-01T00:00:00Z'\n"
                                                  "  fetch_status:\n    korvidrules: 304\n");
    for (const char* name : {"billing.md", "auth.md", "search.yaml"})
        korvid::fs::atomic_write(dir / "specs" / name, "# spec\n");
    std::string log;
    for (int i = 0; i < 200; ++i)
        log += R"({"commit":")" + std::string(40, "0123456789abcdef"[i % 16]) +
               R"(","event":"attestation_recorded","synced":)" + (i % 4 ? "true" : "false") + "}\n";
    korvid::fs::atomic_write(dir / "log.jsonl", log);
    for (auto _ : state)
        benchmark::DoNotOptimize(
            korvid::syncrelay::generate_session_summary(dir, Json(7), std::string("codex-cli")));
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_SessionSummary)->Unit(benchmark::kMillisecond);

} // namespace
