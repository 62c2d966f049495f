#!/usr/bin/env bash
# Times `korvid sync --session-start` in a repository with a typical cache (a 500-element
# state of about 200 KB, 100 rules, 30 domain specs, a 2,000-line attestation log whose lines
# carry telemetry) against `korvid --version`, both in one hyperfine run, and prints the
# ratio. Target: at most 10x.
set -euo pipefail
korvid=${1:-build/korvid}
korvid=$(cd "$(dirname "$korvid")" && pwd)/$(basename "$korvid")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/home" "$work/repo"
export HOME="$work/home" KORVID_SKIP_PLATFORM_SKILLS=1
unset KORVID_API_KEY KORVID_API_URL KORVID_DEBUG
cd "$work/repo"
git init -q
git -c user.name=Bench -c user.email=bench@example.com commit -q --allow-empty -m init

python3 - <<'PY'
import json, os, random, time
random.seed(7)
platform = ".korvid/.platform"
os.makedirs(platform + "/specs", exist_ok=True)
now = int(time.time())
with open(platform + "/config.yaml", "w") as f:
    f.write(f"project_id: 42\nproject_name: bench\ninstalled_at: {now}\n"
            "cache:\n  fetch_status:\n    korvidrules: 200\n")
# The architecture state: 500 elements, about 400 bytes each.
with open(platform + "/korvidstate.yaml", "w") as f:
    f.write("architecture:\n  elements:\n")
    for i in range(500):
        f.write(f"    element-{i:03d}:\n"
                f"      type: {random.choice(['service', 'module', 'store', 'queue'])}\n"
                f"      description: {'Handles part of the request flow and its storage. ' * 4}\n"
                f"      paths:\n      - src/part{i}/\n      - src/part{i}/api/\n"
                f"      facts:\n      - owns the {i}th table\n      - talks to element-{(i + 1) % 500:03d}\n")
# 100 rules over the rule sections.
with open(platform + "/korvidrules.yaml", "w") as f:
    for section in ["principles", "adrs", "checks", "invariants", "constraints"]:
        f.write(f"{section}:\n")
        for i in range(20):
            f.write(f"  {section}-{i}:\n    description: Keep {section} number {i} in mind.\n")
# 30 domain specs, as the cache writer lays them out.
for i in range(30):
    os.makedirs(f"{platform}/specs/domain-{i}", exist_ok=True)
    with open(f"{platform}/specs/domain-{i}/spec.md", "w") as f:
        f.write(f"# Domain {i}\n\n" + "Requirement text. " * 200 + "\n")
# A 2,000-line log: records with telemetry, most of them uploaded.
with open(platform + "/log.jsonl", "w") as f:
    for i in range(2000):
        line = {"commit": f"{i:040x}", "branch": "main", "timestamp": "2026-01-01T00:00:00+00:00",
                "agent": "claude-code", "summary": f"change {i}", "synced": i < 1990,
                "telemetry": {"session_id": f"s-{i // 10}", "model": "claude-opus-4-6",
                              "tokens": {"input": 1200 + i, "output": 300, "cache_read": 9000,
                                         "cache_creation": 100},
                              "tool_calls": 12, "complete": True,
                              "tool_usage": {"Read": 5, "Edit": 4, "Bash": 3}}}
        f.write(json.dumps(line) + "\n")
PY

out=$(mktemp)
hyperfine --warmup 5 --runs 100 -N --export-json "$out" \
    "$korvid sync --session-start" "$korvid --version" >/dev/null
python3 - "$out" <<'PY'
import json, sys
r = json.load(open(sys.argv[1]))["results"]
s, v = r[0]["mean"], r[1]["mean"]
print(f"korvid sync --session-start: {s*1e3:.3f} ms, korvid --version: {v*1e3:.3f} ms, "
      f"ratio {s/v:.2f}x (target <= 10x)")
PY
rm -f "$out"
# Let the detached catch-up children finish before the repository goes away.
sleep 1
