#!/usr/bin/env bash
# Times the hook and cockpit paths of the ledger and session commands, each against a baseline
# in the same hyperfine run, and prints the ratios:
#   1. `ledger mark spec-approved --from-hook --agent claude-code` (a new plan every run) on a
#      ledger of 10,000 records, against the same on a fresh ledger. Target: at most 1.5x.
#   2. `session list --json` over 50 in-flight ledgers of 1,000 records, against `sha256sum`
#      of the same files. Target: at most 3x.
#   3. `session status done` with a bound identity, against `/bin/true`. Target: at most 3x.
# (The shipped-commit scan against grep is BM_ShippedScan5000_VsGrep in korvid_bench.)
set -euo pipefail
korvid=${1:-build/korvid}
korvid=$(cd "$(dirname "$korvid")" && pwd)/$(basename "$korvid")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/home" "$work/big" "$work/many"
export HOME="$work/home"
unset KORVID_API_KEY KORVID_API_URL KORVID_SESSION_ID KORVID_AGENT CLAUDECODE
(cd "$work/big" && git init -q)
(cd "$work/many" && git init -q)

# Chained ledgers written the way the ledger services write them.
python3 - "$work" <<'PY'
import hashlib, json, os, sys
work = sys.argv[1]
def ledger(path, n):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    prev = "genesis"
    with open(path, "w") as f:
        for seq in range(1, n + 1):
            r = {"seq": seq, "ts": "2024-05-01T10:00:00Z", "session_id": "s", "agent": "claude-code",
                 "event": "milestone", "data": {"kind": "tests-run",
                 "evidence": {"cmd": "make test", "exit": 0}}, "provenance": "self", "prev_hash": prev}
            body = json.dumps(r, sort_keys=True, separators=(",", ":"), ensure_ascii=True)
            r["hash"] = prev = hashlib.sha256(body.encode()).hexdigest()
            f.write(json.dumps(r, separators=(",", ":")) + "\n")
ledger(os.path.join(work, "big/.korvid/.platform/ledgers/big.jsonl"), 10000)
for i in range(50):
    ledger(os.path.join(work, f"many/.korvid/.platform/ledgers/change-{i:02d}.jsonl"), 1000)
PY

# A new plan for every run: the payload is rewritten before each timing.
cat > "$work/payload.sh" <<SH
python3 -c 'import json,random; print(json.dumps({"session_id":"bench","tool_name":"ExitPlanMode","tool_input":{"plan":"plan %d" % random.getrandbits(64)}}))' > "$work/payload.json"
SH

out=$(mktemp)
cd "$work/big"
hyperfine -N --warmup 5 --runs 100 --prepare "sh $work/payload.sh" --export-json "$out.1" \
    "sh -c 'exec $korvid ledger mark spec-approved --from-hook --agent claude-code --slug big < $work/payload.json'" \
    "sh -c 'exec $korvid ledger mark spec-approved --from-hook --agent claude-code --slug fresh < $work/payload.json'" >/dev/null
cd "$work/many"
hyperfine -N --warmup 5 --runs 50 --export-json "$out.2" \
    "$korvid session list --json" \
    "sh -c 'exec sha256sum .korvid/.platform/ledgers/*.jsonl'" >/dev/null
hyperfine -N --warmup 10 --runs 200 --export-json "$out.3" \
    "env KORVID_SESSION_ID=bench KORVID_AGENT=claude-code $korvid session status done" \
    "env KORVID_SESSION_ID=bench KORVID_AGENT=claude-code /bin/true" >/dev/null

python3 - "$out" <<'PY'
import json, sys
base = sys.argv[1]
for n, name, target in [(1, "ledger mark --from-hook, 10,000 records vs fresh", 1.5),
                        (2, "session list --json, 50 x 1,000 records vs sha256sum", 3.0),
                        (3, "session status done (bound) vs /bin/true", 3.0)]:
    r = json.load(open(f"{base}.{n}"))["results"]
    ours, baseline = r[0]["mean"], r[1]["mean"]
    print(f"{name}: {ours*1000:.2f} ms vs {baseline*1000:.2f} ms, "
          f"ratio {ours/baseline:.2f} (target <= {target})")
PY
