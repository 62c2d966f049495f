#!/usr/bin/env bash
# Times `korvid state context -f <path>` on a typical cache (bench/state_cache_gen.py: 2,000
# mapped paths, 500 elements, 100 rules, a 200 KB state) against a program that only reads
# and parses the same three files with support/yaml, and prints the ratio (target: at most
# 1.5x).
#
#   bash bench/state_context.sh [build-dir]
set -euo pipefail
build=$(realpath "${1:-build}")
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
git -C "$work" init -q
cache="$work/.korvid/.platform"
file=$(python3 "$here/state_cache_gen.py" "$cache")
out="$work/hyperfine.json"
(cd "$work" && hyperfine --warmup 5 --runs 100 -N --export-json "$out" \
    "$build/korvid state context -f $file" "$build/bench/state_cache_load $cache" >/dev/null)
python3 - "$out" <<'PY'
import json, sys
r = json.load(open(sys.argv[1]))["results"]
k, b = r[0]["mean"], r[1]["mean"]
print(f"korvid state context: {k*1e3:.2f} ms, loading the three files: {b*1e3:.2f} ms, "
      f"ratio {k/b:.2f}x (target 1.5x)")
PY
