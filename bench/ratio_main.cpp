// korvid_bench's entry point: the usual console table, then one line a row with its ratio
// against each named baseline and the target when one is set (bench/baseline.hpp), its own
// "ratio" counter, or the mark of a baseline.
#include "baseline.hpp"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace {

// Rows are stored as each benchmark reports and compared only in Finalize, because a baseline can
// be registered, and so run, after the row that is measured against it.
class RatioReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& run : runs) {
            // Repetitions also report aggregates such as mean and stddev, which are not timings to
            // compare. Each repetition itself still becomes a row.
            if (run.run_type != Run::RT_Iteration)
                continue;
            Row row;
            // The library keeps the function name apart from suffixes such as "/iterations:3" or
            // "/real_time", so this key matches the name given to the baseline macros even when a
            // benchmark sets those options.
            row.function = run.run_name.function_name;
            row.args = run.run_name.args;
            row.name = row.args.empty() ? row.function : row.function + "/" + row.args;
            // In seconds: rows report in their own units.
            row.time = run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
            row.error = run.error_occurred ? run.error_message : std::string();
            row.failed = run.error_occurred;
            // Without the counter, own_ratio stays at -1, which Finalize reads as none.
            if (const auto it = run.counters.find("ratio"); it != run.counters.end())
                row.own_ratio = it->second.value;
            rows_.push_back(std::move(row));
        }
    }

    void Finalize() override {
        ConsoleReporter::Finalize();
        if (rows_.empty())
            return;
        const auto& table = korvid_bench::table();
        std::printf("\n%-48s %8s  %-8s %s\n", "row", "ratio", "target", "against");
        int missed = 0;
        for (const auto& row : rows_) {
            if (row.failed) {
                // A ratio of -1 prints as a dash and can never count as missed; a target of 0
                // leaves that column blank.
                print(row.name, -1, 0, "(failed: " + row.error + ")");
                continue;
            }
            // A row with its own ratio ends here, so baselines named for it in the table are not
            // consulted.
            if (row.own_ratio >= 0) {
                const auto target = table.own_at_most.find(row.function);
                const double at_most = target == table.own_at_most.end() ? 0 : target->second;
                missed +=
                    print(row.name, row.own_ratio, at_most, "(its own baseline, timed alongside)");
                continue;
            }
            const auto named = table.against.find(row.function);
            if (named == table.against.end()) {
                print(row.name, -1, 0,
                      is_baseline(row.function) ? "(a baseline)" : "(no baseline named)");
                continue;
            }
            for (const auto& comparison : named->second) {
                const Row* base = find(comparison.baseline, row.args);
                // The time check also keeps the division below from a zero divisor.
                if (base == nullptr || base->failed || base->time <= 0) {
                    print(row.name, -1, comparison.at_most,
                          comparison.baseline +
                              (base && base->failed ? " (failed)" : " (not run)"));
                    continue;
                }
                // A row at 3 ms against a baseline at 2 ms prints 1.50x. The name shown is that of
                // the row found, which may be the one without arguments.
                missed += print(row.name, row.time / base->time, comparison.at_most, base->name);
            }
        }
        // Misses change only the printed text: main returns 0 whatever the count.
        if (missed > 0)
            std::printf("%d ratio(s) over target\n", missed);
    }

  private:
    struct Row {
        std::string name;     // function/args, as the console table shows it
        std::string function; // the registered name that baselines are named by
        std::string args;
        double time = 0; // real seconds per iteration
        double own_ratio = -1;
        bool failed = false;
        std::string error;
    };

    // Prints one line; true when the ratio is over its target.
    static bool print(const std::string& name, double ratio, double at_most,
                      const std::string& against) {
        char target[32] = "";
        if (at_most > 0)
            std::snprintf(target, sizeof target, "<=%.2fx", at_most);
        // The unrounded ratio is compared, and strictly: 2.0 meets a target of 2.0, while 2.004
        // prints as 2.00x and is still marked MISSED.
        const bool over = ratio >= 0 && at_most > 0 && ratio > at_most;
        if (ratio < 0)
            std::printf("%-48s %8s  %-8s %s\n", name.c_str(), "-", target, against.c_str());
        else
            std::printf("%-48s %7.2fx  %-8s %s%s\n", name.c_str(), ratio, target, against.c_str(),
                        over ? "  MISSED" : "");
        return over;
    }

    // The baseline row with the same arguments, else the one by that name alone.
    const Row* find(const std::string& function, const std::string& args) const {
        // Kept as a fallback while the search goes on, since an exact match may come later. For
        // "/8", a baseline run only with "/16" gives null.
        const Row* plain = nullptr;
        for (const auto& row : rows_) {
            if (row.function != function)
                continue;
            if (row.args == args)
                return &row;
            if (row.args.empty() && plain == nullptr)
                plain = &row;
        }
        return plain;
    }

    static bool is_baseline(const std::string& function) {
        const auto& table = korvid_bench::table();
        if (table.reference.count(function) != 0)
            return true;
        // Baselines are the values of this map, not its keys, so finding one takes a full scan.
        for (const auto& [row, comparisons] : table.against)
            for (const auto& comparison : comparisons)
                if (comparison.baseline == function)
                    return true;
        return false;
    }

    std::vector<Row> rows_;
};

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    // Initialize has removed the flags it knows from argv, so anything left is a mistyped option
    // and stops the program before a benchmark runs.
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
