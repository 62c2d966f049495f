#!/usr/bin/env bash
# Times the Codex CLI telemetry walk of one generated rollout (300 MB by default) against
# `grep -c '"token_count"'` over the same file in the same run, the two run in turn and compared
# by their medians (target: at most 3x grep), and
# shows that the walk's memory stays flat in the file's size: its peak resident memory on the
# big rollout and on one a tenth of its size. It first checks that the walk's record of the big
# rollout equals the record a parse of every line gives.
#   bash bench/codex_walk_vs_grep.sh [build-dir] [rollout-bytes]
# Rollouts are generated once (fixed seed) under the build directory. Not part of the test suites.
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
bytes=${2:-314572800}
small=$((bytes / 10))

for tool in codex_rollout_gen codex_walk; do
    if [ ! -x "$build/bench/$tool" ]; then
        echo "codex_walk_vs_grep: $build/bench/$tool is missing; build first" >&2
        exit 1
    fi
done

rollout_home() {
    local home=$build/bench-data/codex-home-$1
    if [ ! -f "$home/.complete" ]; then
        rm -rf "$home"
        mkdir -p "$home"
        "$build/bench/codex_rollout_gen" "$home" "$1" >"$home.id"
        touch "$home/.complete"
    fi
    echo "$home"
}
big_home=$(rollout_home "$bytes")
small_home=$(rollout_home "$small")
session=$(cat "$big_home.id")
big_file=$(find "$big_home/sessions" -name 'rollout-*.jsonl' | head -n 1)

out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
CODEX_HOME=$big_home "$build/bench/codex_walk" --record "$session" >"$out/record.json"
CODEX_HOME=$big_home "$build/bench/codex_walk" --whole "$session" >"$out/whole.json"
if ! cmp -s "$out/record.json" "$out/whole.json"; then
    echo "codex_walk_vs_grep: the walk's record differs from a parse of every line" >&2
    exit 1
fi
echo "record equals a parse of every line ($(wc -c <"$out/record.json") bytes)"
CODEX_HOME=$big_home "$build/bench/codex_walk" "$session" >"$out/big.json"
CODEX_HOME=$small_home "$build/bench/codex_walk" "$session" >"$out/small.json"
grep -c '"token_count"' "$big_file" >"$out/grep.txt"

python3 - "$out" "$big_file" "$bytes" "$small" "$big_home" "$build/bench/codex_walk" "$session" <<'PY'
import json, os, statistics, subprocess, sys, time
out, big_file, big, small = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
home, walker, session = sys.argv[5], sys.argv[6], sys.argv[7]

def run(argv, env=None):
    """Wall and processor time of one run, its output read through a pipe."""
    start = time.perf_counter()
    child = subprocess.Popen(argv, env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    child.stdout.read()
    child.stdout.close()
    _, status, usage = os.wait4(child.pid, 0)
    child.returncode = os.waitstatus_to_exitcode(status)
    if child.returncode != 0:
        sys.exit(f"codex_walk_vs_grep: {argv[0]} failed")
    return time.perf_counter() - start, usage.ru_utime + usage.ru_stime

commands = {
    "walk": ([walker, session], dict(os.environ, CODEX_HOME=home)),
    "grep": (["grep", "-c", '"token_count"', big_file], None),
}
samples = {name: [] for name in commands}
for i in range(16):  # the first round warms the page cache and is not counted
    for name, (argv, env) in commands.items():
        sample = run(argv, env)
        if i > 0:
            samples[name].append(sample)
b = json.load(open(os.path.join(out, "big.json")))
s = json.load(open(os.path.join(out, "small.json")))
lines = int(open(os.path.join(out, "grep.txt")).read())
times = {name: statistics.median(w for w, _ in runs) for name, runs in samples.items()}
cpu = {name: statistics.median(c for _, c in runs) for name, runs in samples.items()}
size = os.path.getsize(big_file)
print(f"rollout {size / 1e6:.0f} MB, {lines:,} token_count lines; tokens {b['tokens']}")
ratio = times["walk"] / times["grep"]
print(f"walk {times['walk']:.3f} s, grep -c {times['grep']:.3f} s (medians of 15 runs each, in turn): "
      f"ratio {ratio:.2f}x (target at most 3x)")
print(f"processor time (user + system): walk {cpu['walk']:.3f} s on two threads, grep -c {cpu['grep']:.3f} s")
print(f"peak RSS: {b['peak_rss_kb'] / 1024:.1f} MiB at {big / 1e6:.0f} MB, "
      f"{s['peak_rss_kb'] / 1024:.1f} MiB at {small / 1e6:.0f} MB "
      f"(growth {(b['peak_rss_kb'] - s['peak_rss_kb']) / 1024:.1f} MiB for {(big - small) / 1e6:.0f} MB more)")
PY
