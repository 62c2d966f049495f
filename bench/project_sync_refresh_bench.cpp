// The context refresh against the loopback fake service with every route answering after
// 100 ms (a context that lists its systems, so the system context needs no request), against
// the same ten requests made one after another through api. The refresh's critical path
// is six of the ten (the context, the four declarative artifacts inside their one task, the
// memories), so the "ratio" counter (refresh time over sequential time) should stay at or
// below 0.7.

#include "fakeservice/fake_service.hpp"
#include "korvid/protocol/api/api.hpp"
#include "korvid/services/project_sync/refresh.hpp"
#include "korvid/support/fs/fs.hpp"

#include <benchmark/benchmark.h>

#include "baseline.hpp"

#include <chrono>
#include <filesystem>
#include <string>

namespace {

using Clock = std::chrono::steady_clock;
namespace wc = korvid::api;
using korvid::json::Json;

constexpr auto DELAY = std::chrono::milliseconds(100);
const std::string KEY = "bench-key-0123456789";

void serve(korvid::testkit::FakeService& service) {
    const auto route = [&](const std::string& path, std::string body) {
        service.route("GET", path, {.body = std::move(body), .delay = DELAY});
    };
    const std::string agent = "/api/agent/projects/7", state = "/api/state/7";
    route(agent + "/context/full",
          R"({"architecture":[],"systems":[{"id":3,"name":"Core","context":"c"}]})");
    for (const char* artifact : {"declarative", "map", "rules", "diagram"})
        route(state + "/" + artifact, "name: " + std::string(artifact) + "\n");
    route(state + "/specs",
          R"({"specs":[{"domain":"billing","content":"# B"}],"canonical_docs":[]})");
    route(agent + "/govern/rules/resolved",
          R"({"rules":[{"ruleType":"constraint","name":"c1","checkCondition":"x"}]})");
    route(agent + "/skills", "[]");
    route(agent + "/custom-docs", R"({"system":[],"project":[]})");
    route(agent + "/memories", R"({"memories":[{"key":"k","content":"m"}]})");
}

double sequential(const std::string& url) {
    const auto start = Clock::now();
    const Json context = wc::fetch_context(7, KEY, url);
    for (const char* name : {"korvidstate", "korvidmap", "korvidrules", "korviddiagram"})
        benchmark::DoNotOptimize(wc::fetch_declarative_state_detailed(
            7, KEY, url, {.artifact_names = std::vector<std::string>{name}}));
    benchmark::DoNotOptimize(wc::fetch_all_specs(KEY, url, 7));
    benchmark::DoNotOptimize(wc::fetch_guardrails(7, KEY, url));
    benchmark::DoNotOptimize(wc::fetch_skills(7, KEY, url));
    benchmark::DoNotOptimize(wc::fetch_custom_docs(7, KEY, url));
    benchmark::DoNotOptimize(wc::fetch_memories(7, KEY, url));
    benchmark::DoNotOptimize(context);
    return std::chrono::duration<double>(Clock::now() - start).count();
}

double refresh(const std::string& url) {
    const auto repo = korvid::fs::make_temp_dir("korvid-refresh-bench");
    const auto start = Clock::now();
    const auto result = korvid::project_sync::refresh_context_cache_detailed(
        KEY, url, repo, 7, {.mutate_workspace = false});
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::error_code ignored;
    std::filesystem::remove_all(repo, ignored);
    if (!result)
        throw std::runtime_error("the refresh failed at " + result.stage.value_or("?"));
    return seconds;
}

void BM_RefreshVsSequentialRequests(benchmark::State& state) {
    korvid::testkit::FakeService service;
    serve(service);
    const std::string url = service.base_url();
    double refresh_total = 0, sequential_total = 0;
    for (auto _ : state) {
        sequential_total += sequential(url);
        refresh_total += refresh(url);
    }
    const double runs = static_cast<double>(state.iterations());
    state.counters["refresh_ms"] = refresh_total / runs * 1e3;
    state.counters["sequential_ms"] = sequential_total / runs * 1e3;
    state.counters["ratio"] = refresh_total / sequential_total;
}
BENCHMARK(BM_RefreshVsSequentialRequests)->Unit(benchmark::kMillisecond)->Iterations(3);
KORVID_OWN_RATIO_AT_MOST(BM_RefreshVsSequentialRequests, 0.7);

} // namespace
