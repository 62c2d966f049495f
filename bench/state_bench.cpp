// The architecture-state data functions against their baselines, each ratio printed as a
// counter:
// - StateRulesIndex: build_file_to_rules over a typical cache (bench/state_cache_gen.py:
//   2,000 mapped paths, 500 elements, 100 rules with two patterns each) against python3
//   running the same pattern tests (fnmatch.fnmatchcase and `in`) over the same paths, timed
//   inside python (its start excluded). Target ratio: at most 0.25.
// - StateDelta: compute_delta of two documents of 5,000 entries, ten of which hold a
//   list of 2,000 items, about one entry in twenty changed (fields, list items, entries added
//   and removed), against one deep copy of both documents. Target ratio: at most 3.
//
//   build/bench/korvid_bench --benchmark_filter=State

#include "korvid/services/state_index/state_index.hpp"
#include "korvid/support/json/json.hpp"
#include "korvid/support/process.hpp"
#include "korvid/utils/state_compare.hpp"
#include "testkit/testkit.hpp"

#include <benchmark/benchmark.h>

#include "baseline.hpp"

#include <chrono>
#include <fmt/format.h>
#include <memory>
#include <string>

namespace {

namespace stdfs = std::filesystem;
using korvid::json::Json;

double ms_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
        .count();
}

struct RulesInput {
    korvid::testkit::TempDir dir{"korvid-state-bench"};
    Json rules;
    korvid::state_index::FileToElements index;
    double python_ms = -1;
};

const RulesInput& rules_input() {
    static const auto built = [] {
        auto in = std::make_unique<RulesInput>();
        const auto generator = stdfs::path(KORVID_SOURCE_DIR) / "bench/state_cache_gen.py";
        const auto gen = korvid::process::run({"python3", generator.string(), in->dir.path()});
        if (!gen.ok())
            return in;
        in->rules = korvid::state_index::load_yaml_safe(in->dir / "korvidrules.yaml").value();
        in->index = korvid::state_index::build_file_to_elements(
            korvid::state_index::load_yaml_safe(in->dir / "korvidmap.yaml").value());
        const char* script = R"(
import json, sys, time
from fnmatch import fnmatchcase
data = json.load(open(sys.argv[1]))
best = None
for _ in range(5):
    start = time.perf_counter()
    reached = {}
    for p in data["patterns"]:
        for f in data["paths"]:
            if fnmatchcase(f, p) or p in f:
                reached.setdefault(f, []).append(p)
    took = time.perf_counter() - start
    best = took if best is None else min(best, took)
print(best * 1000)
)";
        korvid::testkit::write_file(in->dir / "oracle.py", script);
        const auto python = korvid::process::run(
            {"python3", (in->dir / "oracle.py").string(), (in->dir / "rules.json").string()});
        if (python.ok())
            in->python_ms = std::stod(python.out);
        return in;
    }();
    return *built;
}

void BM_StateRulesIndex_VsPythonFnmatch(benchmark::State& state) {
    const auto& in = rules_input();
    if (in.python_ms < 0) {
        state.SkipWithError("python3 could not generate or time the cache");
        return;
    }
    double ours_ms = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        auto index = korvid::state_index::build_file_to_rules(in.rules, in.index);
        ours_ms += ms_since(start);
        benchmark::DoNotOptimize(index.size());
    }
    const auto n = static_cast<double>(state.iterations());
    state.counters["ours_ms"] = ours_ms / n;
    state.counters["python_ms"] = in.python_ms;
    state.counters["ratio"] = ours_ms / n / in.python_ms;
}
BENCHMARK(BM_StateRulesIndex_VsPythonFnmatch)->Unit(benchmark::kMillisecond)->Iterations(20);
KORVID_OWN_RATIO_AT_MOST(BM_StateRulesIndex_VsPythonFnmatch, 0.25);

struct DeltaInput {
    Json old_doc;
    Json new_doc;
};

// Entry `i` of a document; `changed` entries differ from their old form in a field, a list
// item or a fact.
Json entry(int i, bool changed) {
    Json e = Json::object();
    e["type"] = "component";
    e["description"] = fmt::format("Component {} handles requests of kind {}", i, i % 17);
    e["owner"] = changed ? "team-b" : "team-a";
    e["facts"] = Json::array({fmt::format("fact one of {}", i), fmt::format("fact two of {}", i),
                              changed ? "a new fact" : "an old fact"});
    e["relationships"] = Json{{"calls", Json::array({fmt::format("c-{}", i + 1)})}};
    if (i % 500 == 0) {
        Json items = Json::array();
        for (int k = 0; k < 2000; ++k)
            items.push_back(fmt::format("item-{}-{}", i, changed && k % 10 == 0 ? k + 5000 : k));
        e["items"] = std::move(items);
    }
    return e;
}

const DeltaInput& delta_input() {
    static const DeltaInput built = [] {
        DeltaInput in;
        Json old_section = Json::object(), new_section = Json::object();
        for (int i = 0; i < 5000; ++i) {
            const std::string key = fmt::format("element-{:04d}", i);
            if (i % 97 != 1)
                old_section[key] = entry(i, false);
            if (i % 101 != 2)
                new_section[key] = entry(i, i % 20 == 0);
        }
        in.old_doc = Json{{"metadata", {{"version", 1}}}, {"architecture", old_section}};
        in.new_doc = Json{{"metadata", {{"version", 2}}}, {"architecture", new_section}};
        return in;
    }();
    return built;
}

void BM_StateDelta_VsDeepCopy(benchmark::State& state) {
    const auto& in = delta_input();
    double delta_ms = 0;
    double copy_ms = 0;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        const Json delta = korvid::state_compare::compute_delta(in.old_doc, in.new_doc);
        delta_ms += ms_since(start);
        benchmark::DoNotOptimize(delta.size());
        start = std::chrono::steady_clock::now();
        const Json old_copy = in.old_doc;
        const Json new_copy = in.new_doc;
        copy_ms += ms_since(start);
        benchmark::DoNotOptimize(old_copy.size() + new_copy.size());
    }
    const auto n = static_cast<double>(state.iterations());
    state.counters["delta_ms"] = delta_ms / n;
    state.counters["copy_ms"] = copy_ms / n;
    state.counters["ratio"] = delta_ms / copy_ms;
}
BENCHMARK(BM_StateDelta_VsDeepCopy)->Unit(benchmark::kMillisecond)->Iterations(10);
KORVID_OWN_RATIO_AT_MOST(BM_StateDelta_VsDeepCopy, 3.0);

} // namespace
