#pragma once
// What each korvid_bench row is compared against. korvid_bench prints, after its rows, one
// line a row: its ratio against each named baseline (real time over real time, both measured
// in the same run) with the target when one is set, its own "ratio" counter for a row that
// times both sides itself, or that it is a baseline. A row registered with arguments is
// compared with the baseline row of the same arguments when there is one.
//
//   KORVID_BASELINE(BM_DevinWalk50k, BM_DevinWalk50k_Sqlite3Tool);            ratio only
//   KORVID_BASELINE_AT_MOST(BM_CursorWalk20k, BM_CursorWalk20k_Sqlite3Tool, 2.0);
//   KORVID_OWN_RATIO_AT_MOST(BM_ApiGetJsonVsBareCurl, 1.2);   its "ratio" counter
//   KORVID_BASELINE_ROW(BM_ReadTheSameFilesOnce);   a row kept as a reference, named by none
//
// A row named as another's baseline needs no mark of its own. A row whose work runs in a
// child process or behind a socket uses UseRealTime(), so that its count of iterations
// follows the time it takes and not the little CPU time the benchmark process spends.

#include <map>
#include <set>
#include <string>
#include <vector>

namespace korvid_bench {

struct Comparison {
    std::string baseline;
    double at_most = 0; // the target ratio; 0 when none is set
};

struct Table {
    std::map<std::string, std::vector<Comparison>> against; // row -> its baselines, in order
    std::map<std::string, double> own_at_most;              // rows timing their own baseline
    std::set<std::string> reference;                        // rows kept only as baselines
};

inline Table& table() {
    static Table instance;
    return instance;
}

inline bool name_baseline(const char* row, const char* baseline, double at_most = 0) {
    table().against[row].push_back({baseline, at_most});
    return true;
}

inline bool name_own_target(const char* row, double at_most) {
    table().own_at_most[row] = at_most;
    return true;
}

inline bool name_reference(const char* row) {
    table().reference.insert(row);
    return true;
}

} // namespace korvid_bench

#define KORVID_BASELINE_CAT2(a, b) a##b
#define KORVID_BASELINE_CAT(a, b) KORVID_BASELINE_CAT2(a, b)
#define KORVID_BASELINE_ENTRY(call)                                                                \
    [[maybe_unused]] static const bool KORVID_BASELINE_CAT(korvid_baseline_, __LINE__) = call
#define KORVID_BASELINE(row, baseline)                                                             \
    KORVID_BASELINE_ENTRY(korvid_bench::name_baseline(#row, #baseline))
#define KORVID_BASELINE_AT_MOST(row, baseline, at_most)                                            \
    KORVID_BASELINE_ENTRY(korvid_bench::name_baseline(#row, #baseline, at_most))
#define KORVID_OWN_RATIO_AT_MOST(row, at_most)                                                     \
    KORVID_BASELINE_ENTRY(korvid_bench::name_own_target(#row, at_most))
#define KORVID_BASELINE_ROW(row) KORVID_BASELINE_ENTRY(korvid_bench::name_reference(#row))
