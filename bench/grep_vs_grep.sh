#!/usr/bin/env bash
# Times the text search over a generated tree of 20,000 files against `grep -rnP` on the same
# tree (target: at most 1.5x), and the chunked reader paging through a 50 MB file (target:
# the same time per page wherever the page lies).
set -euo pipefail
bench=${1:-build/bench/korvid_bench}
out=$(mktemp)
trap 'rm -f "$out"' EXIT
"$bench" --benchmark_filter='BM_(GrepkitTree|SystemGrepTree|ChunkedPage)' \
    --benchmark_repetitions=3 --benchmark_report_aggregates_only=true \
    --benchmark_format=json >"$out"
python3 - "$out" <<'PY'
import json, sys
rows = {b["run_name"]: b for b in json.load(open(sys.argv[1]))["benchmarks"]
        if b.get("aggregate_name") == "median"}
ms = lambda name: rows[name]["real_time"]
for arg in range(3):
    ours, theirs = ms(f"BM_GrepkitTree/{arg}"), ms(f"BM_SystemGrepTree/{arg}")
    label = rows[f"BM_GrepkitTree/{arg}"].get("label", "")
    print(f"grep {label!r}: korvid {ours:.1f} ms, grep -rnP {theirs:.1f} ms, "
          f"ratio {ours / theirs:.2f}x")
pages = [ms(f"BM_ChunkedPage/{p}") for p in (0, 25, 50, 75, 100)]
print("chunked page at 0/25/50/75/100%: " + ", ".join(f"{t:.1f} ms" for t in pages) +
      f" (spread {max(pages) / min(pages):.2f}x)")
PY
