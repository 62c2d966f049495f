#!/usr/bin/env bash
# Times `korvid --version` against /bin/true and prints the ratio.
set -euo pipefail
korvid=${1:-build/korvid}
out=$(mktemp)
hyperfine --warmup 5 --runs 200 -N --export-json "$out" "$korvid --version" "/bin/true" >/dev/null
python3 - "$out" <<'PY'
import json, sys
r = json.load(open(sys.argv[1]))["results"]
k, t = r[0]["mean"], r[1]["mean"]
print(f"korvid --version: {k*1e3:.3f} ms, /bin/true: {t*1e3:.3f} ms, ratio {k/t:.2f}x")
PY
rm -f "$out"
