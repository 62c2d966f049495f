#!/usr/bin/env bash
# Times the Claude Code telemetry walk over a generated 1 GB store against ccusage reading the
# same store (target: at least 30x faster), on the machine's threads and on one. All must
# report the same input, output, cache-read and cache-creation sums, or the run fails.
#   bash bench/ccusage_vs_walk.sh [build-dir] [store-bytes]
# The store is generated once (fixed seed) and kept under the build directory; ccusage is
# installed there with npm. Not part of the test suites.
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
bytes=${2:-1073741824}

if ! command -v npm >/dev/null 2>&1; then
    echo "ccusage_vs_walk: npm is not installed; install Node.js and npm to run this benchmark" >&2
    exit 1
fi
if ! command -v hyperfine >/dev/null 2>&1; then
    echo "ccusage_vs_walk: hyperfine is not installed (scripts/install-deps installs it)" >&2
    exit 1
fi
for tool in claude_store_gen claude_walk; do
    if [ ! -x "$build/bench/$tool" ]; then
        echo "ccusage_vs_walk: $build/bench/$tool is missing; build first" >&2
        exit 1
    fi
done

store=$build/bench-data/claude-store-$bytes
if [ ! -f "$store/.complete" ]; then
    rm -rf "$store"
    "$build/bench/claude_store_gen" "$store" "$bytes"
    touch "$store/.complete"
fi

ccdir=$build/ccusage
ccusage=$ccdir/node_modules/.bin/ccusage
if [ ! -x "$ccusage" ]; then
    npm install --prefix "$ccdir" --no-audit --no-fund --loglevel=error ccusage@18.0.11
fi

out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
CLAUDE_CONFIG_DIR=$store/.claude HOME=$store "$ccusage" session --json --offline >"$out/theirs.json"
HOME=$store "$build/bench/claude_walk" >"$out/ours.json"
HOME=$store "$build/bench/claude_walk" 1 >"$out/ours1.json"

hyperfine --warmup 1 --runs 5 --export-json "$out/times.json" \
    -n ccusage "CLAUDE_CONFIG_DIR='$store/.claude' HOME='$store' '$ccusage' session --json --offline" \
    -n korvid "HOME='$store' '$build/bench/claude_walk'" \
    -n korvid-1-thread "HOME='$store' '$build/bench/claude_walk' 1"

python3 - "$out" <<'PY'
import json, sys, os
out = sys.argv[1]
ours = json.load(open(os.path.join(out, "ours.json")))
ours1 = json.load(open(os.path.join(out, "ours1.json")))
if ours1 != ours:
    print("MISMATCH: the walk on one thread and on many disagree:", ours1, ours)
    sys.exit(1)
theirs = json.load(open(os.path.join(out, "theirs.json")))
totals = theirs.get("totals") or {}
if not totals:
    for s in theirs.get("sessions", []):
        for k in ("inputTokens", "outputTokens", "cacheReadTokens", "cacheCreationTokens"):
            totals[k] = totals.get(k, 0) + s.get(k, 0)
pairs = [("input", "inputTokens"), ("output", "outputTokens"),
         ("cache_read", "cacheReadTokens"), ("cache_creation", "cacheCreationTokens")]
bad = [(a, ours[a], totals.get(b)) for a, b in pairs if ours[a] != totals.get(b)]
for a, b in pairs:
    print(f"{a:>15}: korvid {ours[a]:>15,}  ccusage {totals.get(b, 0):>15,}")
if bad:
    print("MISMATCH: the two tools disagree on", ", ".join(a for a, _, _ in bad))
    sys.exit(1)
times = {r["command"]: r["mean"] for r in json.load(open(os.path.join(out, "times.json")))["results"]}
ratio = times["ccusage"] / times["korvid"]
print(f"ccusage {times['ccusage']:.2f} s, korvid {times['korvid']:.3f} s: korvid is {ratio:.1f}x faster (target 30x)")
one = times["korvid-1-thread"]
print(f"korvid on one thread {one:.3f} s: the pool is {one / times['korvid']:.1f}x faster")
PY
