// korvid_bench's entry point: the usual console table, then one line a row with its ratio
// against its named baseline (bench/baseline.hpp) or its own "ratio" counter.
#include "baseline.hpp"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace {

class RatioReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& run : runs) {
            if (run.run_type != Run::RT_Iteration || run.error_occurred)
                continue;
            Row row{run.run_name.function_name, run.GetAdjustedRealTime(), -1};
            if (const auto it = run.counters.find("ratio"); it != run.counters.end())
                row.own_ratio = it->second.value;
            rows_.push_back(std::move(row));
        }
    }

    void Finalize() override {
        ConsoleReporter::Finalize();
        if (rows_.empty())
            return;
        std::printf("\n%-45s %8s  %s\n", "row", "ratio", "against");
        for (const auto& row : rows_) {
            if (row.own_ratio >= 0) {
                std::printf("%-45s %7.2fx  %s\n", row.name.c_str(), row.own_ratio,
                            "(its own baseline, timed alongside)");
                continue;
            }
            const auto named = korvid_bench::baselines().find(row.name);
            if (named == korvid_bench::baselines().end()) {
                if (!is_baseline(row.name))
                    std::printf("%-45s %8s  %s\n", row.name.c_str(), "-", "(no baseline named)");
                continue;
            }
            const Row* base = find(named->second);
            if (base == nullptr || base->time <= 0) {
                std::printf("%-45s %8s  %s (not run)\n", row.name.c_str(), "-",
                            named->second.c_str());
                continue;
            }
            std::printf("%-45s %7.2fx  %s\n", row.name.c_str(), row.time / base->time,
                        named->second.c_str());
        }
    }

  private:
    struct Row {
        std::string name;
        double time;
        double own_ratio;
    };
    const Row* find(const std::string& name) const {
        for (const auto& row : rows_)
            if (row.name == name)
                return &row;
        return nullptr;
    }
    static bool is_baseline(const std::string& name) {
        for (const auto& [row, baseline] : korvid_bench::baselines())
            if (baseline == name)
                return true;
        return false;
    }
    std::vector<Row> rows_;
};

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
