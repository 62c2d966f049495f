#!/usr/bin/env bash
# Times `korvid rules check` with 20 constraints of every check kind, in a repository of 20,000
# files with a 2 MB staged diff, against the two git runs it makes (the staged diff and the
# staged names) made by a shell script, both in one hyperfine run. Prints the ratio.
# Target: at most 2x.
set -euo pipefail
korvid=${1:-build/korvid}
korvid=$(cd "$(dirname "$korvid")" && pwd)/$(basename "$korvid")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/home" "$work/repo"
export HOME="$work/home" GIT_CONFIG_NOSYSTEM=1 GIT_CONFIG_GLOBAL=/dev/null
unset KORVID_API_KEY KORVID_API_URL KORVID_DEBUG
cd "$work/repo"
git init -q
git config user.name Bench
git config user.email bench@example.com

python3 - <<'PY'
import os
# 20,000 files in 200 folders.
for d in range(200):
    os.makedirs(f"src/mod{d:03d}", exist_ok=True)
    for f in range(100):
        with open(f"src/mod{d:03d}/file{f:03d}.py", "w") as out:
            out.write(f"def handler_{d}_{f}(request):\n    return request.value + {f}\n")
PY
git add -A
git commit -q -m base
python3 - <<'PY'
import os, random
random.seed(3)
# About 2 MB of staged diff: 400 changed files with 5 KB of new lines each.
line = "    result = compute(request, option='value', retries=3)  # steady line\n"
for i in range(400):
    d, f = divmod(i * 47 % 20000, 100)
    with open(f"src/mod{d:03d}/file{f:03d}.py", "a") as out:
        out.write(line * 70)
os.makedirs(".korvid/.platform", exist_ok=True)
kinds = [
    "{check_type: diff_must_not_contain, patterns: [TODO, FIXME, 'console\\\\.log'], severity: error}",
    "{check_type: diff_must_not_contain, patterns: ['password\\\\s*=', 'api_key'], "
    "file_patterns: ['src/**/*.py'], severity: error}",
    "{check_type: diff_must_contain, patterns: [result], severity: warning}",
    "{check_type: max_file_lines, max_lines: 400, file_patterns: ['*.py'], severity: warning}",
    "{check_type: paths_must_exist, paths: [src, 'src/mod000|src/mod001'], severity: error}",
    "{check_type: sibling_file_required, source_pattern: 'src/mod00*/*.py', "
    "sibling_pattern: '{name}.py', severity: warning}",
    "{check_type: file_must_exist_when, trigger: ['src/mod199/*'], required: [src], "
    "severity: warning}",
]
with open(".korvid/.platform/korvidrules.yaml", "w") as f:
    f.write("principles:\n  small-diffs: {title: Keep diffs small}\nconstraints:\n")
    for i in range(20):
        f.write(f"  constraint-{i}:\n    description: Constraint number {i}\n"
                f"    condition: {kinds[i % len(kinds)]}\n")
PY
git add src
echo "staged diff: $(git diff --staged --no-color | wc -c) bytes, files: $(git ls-files | wc -l)"
set +e
"$korvid" rules check | head -30
set -e

out=$(mktemp)
hyperfine -N --warmup 3 --runs 30 -i --export-json "$out" \
    "$korvid rules check" \
    "sh -c 'git diff --staged --no-color >/dev/null; git diff --staged --name-only >/dev/null'" \
    >/dev/null
python3 - "$out" <<'PY'
import json, sys
r = json.load(open(sys.argv[1]))["results"]
c, g = r[0]["mean"], r[1]["mean"]
print(f"korvid rules check: {c*1e3:.1f} ms, the two git runs: {g*1e3:.1f} ms, "
      f"ratio {c/g:.2f}x (target <= 2x)")
PY
rm -f "$out"
