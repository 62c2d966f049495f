#pragma once
// Names the row a benchmark row is compared against. korvid_bench prints, after its rows, each
// row's ratio against its baseline (real time over real time, both measured in the same run);
// a row that times both sides itself reports its own "ratio" counter instead.
//   KORVID_BASELINE(BM_CursorWalk20k, BM_CursorWalk20k_Sqlite3Tool);

#include <map>
#include <string>

namespace korvid_bench {

inline std::map<std::string, std::string>& baselines() {
    static std::map<std::string, std::string> table;
    return table;
}

inline bool name_baseline(const char* row, const char* baseline) {
    baselines()[row] = baseline;
    return true;
}

} // namespace korvid_bench

#define KORVID_BASELINE_CAT2(a, b) a##b
#define KORVID_BASELINE_CAT(a, b) KORVID_BASELINE_CAT2(a, b)
#define KORVID_BASELINE(row, baseline)                                                             \
    [[maybe_unused]] static const bool KORVID_BASELINE_CAT(korvid_baseline_, __LINE__) =           \
        korvid_bench::name_baseline(#row, #baseline)
