#!/usr/bin/env bash
# Times three `korvid state` commands on a 2 MB state (bench/state_doc_gen.py: 5,000 entries)
# against a baseline in the same run, and prints each ratio:
#   state diff of two committed states (a tenth changed) against python3 loading both with
#     yaml.CSafeLoader (target 1.5x);
#   state impact --json in a 20,000-file repository with 300 changes against the two git
#     commands it runs, back to back (target 1.5x);
#   state show -c architecture --json against a program that only loads the cache files with
#     support/yaml (target 1.2x).
#
#   bash bench/state_commands.sh [build-dir]
set -euo pipefail
build=$(realpath "${1:-build}")
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export GIT_CONFIG_GLOBAL=/dev/null HOME="$work/home"
mkdir -p "$HOME"
repo="$work/repo"
git init -q "$repo"
git -C "$repo" config user.email bench@example.com
git -C "$repo" config user.name bench
python3 "$here/state_doc_gen.py" "$repo/.korvidstate"
git -C "$repo" add .korvidstate && git -C "$repo" commit -qm old
python3 "$here/state_doc_gen.py" "$repo/.korvidstate" changed
git -C "$repo" commit -qam new
git -C "$repo" show HEAD~1:.korvidstate >"$work/old.yaml"
git -C "$repo" show HEAD:.korvidstate >"$work/new.yaml"

# 20,000 files in 200 directories, a map naming them, 300 of them changed.
python3 - "$repo" <<'PY'
import os, sys
root = sys.argv[1]
lines = []
for d in range(200):
    os.makedirs(f"{root}/src/d{d}", exist_ok=True)
    for f in range(100):
        open(f"{root}/src/d{d}/f{f}.py", "w").write(f"x = {f}\n")
    lines.append(f"architecture.element-{d}: [src/d{d}/]")
os.makedirs(f"{root}/.korvid/.platform", exist_ok=True)
open(f"{root}/.korvid/.platform/korvidmap.yaml", "w").write("\n".join(lines) + "\n")
open(f"{root}/.korvid/.platform/korvidrules.yaml", "w").write("checks: {}\n")
open(f"{root}/.gitignore", "w").write(".korvid/\n")
PY
git -C "$repo" add -A && git -C "$repo" commit -qm files
for n in $(seq 0 299); do echo "y = 1" >>"$repo/src/d$((n % 200))/f$((n / 2)).py"; done
cp "$repo/.korvidstate" "$repo/.korvid/.platform/korvidstate.yaml"

out="$work/hyperfine.json"
ratio() {
    python3 - "$out" "$1" "$2" <<'PY'
import json, sys
r = json.load(open(sys.argv[1]))["results"]
k, b = r[0]["mean"], r[1]["mean"]
print(f"{sys.argv[2]}: {k*1e3:.1f} ms, baseline {b*1e3:.1f} ms, ratio {k/b:.2f}x "
      f"(target {sys.argv[3]}x)")
PY
}
cd "$repo"
hyperfine --warmup 2 --runs 10 -N --export-json "$out" "$build/korvid state diff" \
    "python3 -c \"import yaml;[yaml.load(open(p),Loader=yaml.CSafeLoader) for p in ('$work/old.yaml','$work/new.yaml')]\"" \
    >/dev/null
ratio "state diff" 1.5
hyperfine --warmup 2 --runs 10 --export-json "$out" "$build/korvid state impact --json" \
    "git diff HEAD --name-only -z --no-color -- >/dev/null; git ls-files --others --exclude-standard -z >/dev/null" \
    >/dev/null
ratio "state impact --json" 1.5
hyperfine --warmup 2 --runs 10 -N --export-json "$out" \
    "$build/korvid state show -c architecture --json" \
    "$build/bench/state_cache_load $repo/.korvid/.platform" >/dev/null
ratio "state show -c architecture --json" 1.2
