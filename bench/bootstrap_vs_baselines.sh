#!/usr/bin/env bash
# Times the bootstrap bridge against baselines measured in the same run and prints the ratios:
# a session of 1,000 list_directory calls against a bare Beast client exchanging the same
# messages with the same fake service (target: at most 1.5x); grep_search with no match over
# 20,000 files against `grep -rIinP` (at most 2x); the last window of a 50 MB file against
# `wc -l` (at most 3x).
set -euo pipefail
bench=${1:-build/bench/korvid_bench}
out=$(mktemp)
trap 'rm -f "$out"' EXIT
"$bench" --benchmark_filter='BM_Bootstrap' --benchmark_repetitions=3 \
    --benchmark_report_aggregates_only=true --benchmark_format=json >"$out"
python3 - "$out" <<'PY'
import json, sys
rows = {b["run_name"]: b for b in json.load(open(sys.argv[1]))["benchmarks"]
        if b.get("aggregate_name") == "median"}
ms = lambda name: rows[name]["real_time"]
for label, ours, base, target in [
        ("session, 1,000 list_directory calls vs a bare Beast client",
         "BM_BootstrapSession", "BM_BootstrapBareBeastClient", 1.5),
        ("grep_search, no match in 20,000 files vs grep -rIinP",
         "BM_BootstrapGrepNoMatch", "BM_BootstrapSystemGrep", 2.0),
        ("last window of a 50 MB file vs wc -l",
         "BM_BootstrapLastWindow", "BM_BootstrapWcLines", 3.0)]:
    ratio = ms(ours) / ms(base)
    print(f"{label}: {ms(ours):.1f} ms vs {ms(base):.1f} ms, ratio {ratio:.2f}x "
          f"(target {target}x)")
PY
