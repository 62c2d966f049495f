#!/usr/bin/env bash
# Times `korvid status` in a repository whose attestation log holds 20,000 lines against the
# same repository with a one-line log, both in one hyperfine run, and prints the ratio.
# Target: at most 2x.
set -euo pipefail
korvid=${1:-build/korvid}
korvid=$(cd "$(dirname "$korvid")" && pwd)/$(basename "$korvid")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/home/.korvid"
export HOME="$work/home" KORVID_API_KEY=k-bench-0123456789abcdefghijkl
unset KORVID_API_URL KORVID_TELEMETRY
for repo in big small; do
    mkdir -p "$work/$repo/.korvid/.platform" "$work/$repo/scripts"
    (cd "$work/$repo" && git init -q &&
        git -c user.name=Bench -c user.email=bench@example.com commit -q --allow-empty -m init)
    printf 'project_id: 42\n' > "$work/$repo/.korvid/.platform/config.yaml"
    touch "$work/$repo/scripts/korvid-attestation-check.sh" \
        "$work/$repo/scripts/korvid-post-commit-upload.sh"
done
printf 'projects:\n  %s: 42\n  %s: 42\n' "$work/big" "$work/small" > "$work/home/.korvid/config.yaml"

python3 - "$work" <<'PY'
import json, sys
work = sys.argv[1]
def line(i):
    return json.dumps({"commit": f"{i:040x}", "branch": "main",
                       "timestamp": "2026-01-01T00:00:00+00:00", "agent": "claude-code",
                       "summary": f"change {i}", "synced": i % 10 != 0,
                       "telemetry": {"session_id": f"s-{i // 10}", "model": "claude-opus-4-6",
                                     "tokens": {"input": 1200 + i, "output": 300},
                                     "tool_usage": {"Read": 5, "Edit": 4, "Bash": 3}}})
with open(f"{work}/big/.korvid/.platform/log.jsonl", "w") as f:
    for i in range(20000):
        f.write(line(i) + "\n")
with open(f"{work}/small/.korvid/.platform/log.jsonl", "w") as f:
    f.write(line(0) + "\n")
PY

out=$(mktemp)
hyperfine --warmup 3 --runs 40 -N --export-json "$out" \
    "env -C $work/big $korvid status" "env -C $work/small $korvid status" >/dev/null
python3 - "$out" <<'PY'
import json, sys
r = json.load(open(sys.argv[1]))["results"]
b, s = r[0]["mean"], r[1]["mean"]
print(f"status, 20,000-line log: {b*1e3:.2f} ms, one-line log: {s*1e3:.2f} ms, ratio {b/s:.2f}x (target <= 2x)")
PY
rm -f "$out"
