#!/usr/bin/env bash
# `korvid log -v` rendering a 2,000-change, 300-run document from the fake service, against
# `korvid log --json` of the same document in the same run (target: at most 1.5x).
# Usage: bash bench/log_render.sh [BUILD_DIR]
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
korvid=$build/korvid
service=$build/tests/korvid_fakeservice
work=$(mktemp -d)
trap 'kill "$pid" 2>/dev/null || true; rm -rf "$work"' EXIT

python3 - "$work/routes.json" <<'PY'
import json, random, sys
random.seed(7)
types = ["element", "connection", "capability", "data_flow", "rule", "surface_entry"]
shas = ["%040x" % random.getrandbits(160) for _ in range(300)]
changes = []
for i in range(2000):
    sha = shas[i * 300 // 2000]
    name = json.dumps({"name": "element-%d" % i, "description": "Serves part %d of the shop" % i})
    changes.append({"commit_sha": sha, "created_at": "2026-12-%02dT10:00:00Z" % (1 + i % 17),
                    "source": random.choice(["live", "attestation", "pr"]),
                    "primitive_type": random.choice(types), "elemkey": name if i % 3 else "cap-%d" % i,
                    "change_type": random.choice(["created", "modified", "deleted", "implemented"])})
runs = []
for sha in shas:
    findings = [{"category": random.choice(["rules", "security", "quality", "drift"]),
                 "severity": random.choice(["error", "warning", "info"]),
                 "title": "Finding on %s" % sha[:7],
                 "evidence": {"file": "src/mod_%d.py" % random.randrange(100), "line": random.randrange(1, 500)},
                 "suggestion": "Move the call behind the service layer"} for _ in range(4)]
    runs.append({"commit_sha": sha, "created_at": "2026-12-01T09:00:00Z", "source": "attestation",
                 "attestation": {"agent": "claude-code", "agent_provider": "anthropic",
                                 "agent_model": "m", "git_author_email": "dev@example.com"},
                 "findings_summary": {"rules": {"error": 1, "warning": 2}}, "findings": findings})
doc = {"changes": changes, "runs": runs, "truncated": False,
       "window": {"since": "2026-12-01T00:00:00Z", "until": "2026-12-18T00:00:00Z"},
       "filters": {"primitive_types": ["element"]}}
json.dump([{"method": "GET", "path": "/api/agent/projects/12/changes", "body": doc}], open(sys.argv[1], "w"))
PY

"$service" "$work/routes.json" > "$work/service.out" &
pid=$!
for _ in $(seq 50); do [ -s "$work/service.out" ] && break; sleep 0.1; done
url=$(head -1 "$work/service.out")
export KORVID_API_URL=$url KORVID_API_KEY=bench-key HOME=$work
cd "$work"
hyperfine -N --warmup 3 --runs 30 --export-json "$work/times.json" \
  "$korvid log -v --project-id 12 --limit 2000" "$korvid log --json --project-id 12 --limit 2000" > /dev/null
python3 - "$work/times.json" <<'PY'
import json, sys
r = json.load(open(sys.argv[1]))["results"]
render, raw = (x["median"] for x in r)
print("korvid log -v  %.1f ms" % (render * 1000))
print("korvid log --json  %.1f ms" % (raw * 1000))
print("ratio %.2fx (target <= 1.5x)" % (render / raw))
PY
