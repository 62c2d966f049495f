#!/usr/bin/env bash
# Times `korvid project show --json`, the cockpit's offline poll, in a linked repository
# against `korvid --version`, both in one hyperfine run, and prints the ratio. Target: at
# most 2x.
set -euo pipefail
korvid=${1:-build/korvid}
korvid=$(cd "$(dirname "$korvid")" && pwd)/$(basename "$korvid")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/home" "$work/repo/.korvid/.platform"
export HOME="$work/home"
unset KORVID_API_KEY KORVID_API_URL
cd "$work/repo"
git init -q
printf 'project_id: 42\nproject_name: bench\napi_url: https://api.korvid.dev\n' \
    > .korvid/.platform/config.yaml

out=$(mktemp)
hyperfine --warmup 10 --runs 300 -N --export-json "$out" \
    "$korvid project show --json" "$korvid --version" >/dev/null
python3 - "$out" <<'PY'
import json, sys
r = json.load(open(sys.argv[1]))["results"]
s, v = r[0]["mean"], r[1]["mean"]
print(f"project show --json: {s*1e3:.3f} ms, --version: {v*1e3:.3f} ms, ratio {s/v:.2f}x (target <= 2x)")
PY
rm -f "$out"
