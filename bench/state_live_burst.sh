#!/usr/bin/env bash
# The live impact view under a burst of 10,000 new files, against `inotifywait -m -r` watching
# the same burst in a tree of the same shape:
# - redraws: at most one per debounce interval (500 ms) plus one, from the burst to quiet;
# - every file of the burst listed in the last drawing;
# - CPU time of the view's watcher thread (reading events and recording files) against
#   inotifywait's (reading events and printing them), from /proc's schedstat (nanoseconds);
#   the whole process is shown too (its drawing included). Target ratio: at most 1.5x.
#
#   bash bench/state_live_burst.sh [build-dir]      (needs inotify-tools)
set -euo pipefail
build=$(realpath "${1:-build}")
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
cleanup() {
    if [ -n "${live:-}" ]; then kill -INT "$live" 2>/dev/null || true; fi
    if [ -n "${waiter:-}" ]; then kill "$waiter" 2>/dev/null || true; fi
    rm -rf "$work"
}
trap cleanup EXIT
command -v inotifywait >/dev/null || { echo "inotifywait is missing (inotify-tools)"; exit 1; }

# CPU nanoseconds of a process's threads: all of them, or all but the main one.
cpu_ns() {
    local pid=$1 which=$2 total=0 task
    for task in /proc/"$pid"/task/*; do
        [ "$which" = watcher ] && [ "${task##*/}" = "$pid" ] && continue
        total=$((total + $(cut -d' ' -f1 "$task/schedstat")))
    done
    echo "$total"
}

# Waits until the file stops growing for 1.5 s; prints when it last grew.
wait_quiet() {
    local file=$1 size=-1 still=0 grew
    grew=$(date +%s.%N)
    while [ "$still" -lt 15 ]; do
        local now
        now=$(stat -c %s "$file")
        if [ "$now" = "$size" ]; then
            still=$((still + 1))
        else
            still=0
            size=$now
            grew=$(date +%s.%N)
        fi
        sleep 0.1
    done
    echo "$grew"
}

burst() {
    python3 - "$1" <<'PY'
import os, sys
root = sys.argv[1]
for d in range(100):
    os.makedirs(os.path.join(root, "burst", f"d{d:02d}"), exist_ok=True)
    for f in range(100):
        with open(os.path.join(root, "burst", f"d{d:02d}", f"f{f:02d}.py"), "w") as out:
            out.write("x")
PY
}

# The view.
repo="$work/repo"
mkdir -p "$repo"
git -C "$repo" init -q
python3 "$here/state_cache_gen.py" "$repo/.korvid/.platform" >/dev/null
(cd "$repo" && exec "$build/korvid" state impact --live --debounce 500 </dev/null >"$work/live.out" 2>&1) &
live=$!
until grep -q "Press Ctrl+C" "$work/live.out" 2>/dev/null; do sleep 0.05; done
sleep 0.5
watcher_before=$(cpu_ns "$live" watcher)
all_before=$(cpu_ns "$live" all)
start=$(date +%s.%N)
burst "$repo"
end=$(wait_quiet "$work/live.out")
watcher_after=$(cpu_ns "$live" watcher)
all_after=$(cpu_ns "$live" all)
kill -INT "$live"
wait "$live" || true
live=

# inotifywait on a tree of the same shape.
tree="$work/tree"
mkdir -p "$tree/.korvid/.platform"
inotifywait -m -r "$tree" >"$work/inotify.out" 2>"$work/inotify.err" &
waiter=$!
until grep -q "Watches established" "$work/inotify.err" 2>/dev/null; do sleep 0.05; done
sleep 0.5
waiter_before=$(cpu_ns "$waiter" all)
burst "$tree"
wait_quiet "$work/inotify.out" >/dev/null
waiter_after=$(cpu_ns "$waiter" all)
kill "$waiter"
wait "$waiter" 2>/dev/null || true
waiter=

python3 - "$work/live.out" "$start" "$end" "$watcher_before" "$watcher_after" "$all_before" \
    "$all_after" "$waiter_before" "$waiter_after" <<'PY'
import sys
out, start, end = open(sys.argv[1], encoding="utf-8").read(), float(sys.argv[2]), float(sys.argv[3])
watcher = (int(sys.argv[5]) - int(sys.argv[4])) / 1e6
whole = (int(sys.argv[7]) - int(sys.argv[6])) / 1e6
waiter = (int(sys.argv[9]) - int(sys.argv[8])) / 1e6
draws = out.split("korvid state impact — live:")
last = draws[-1] if len(draws) > 1 else ""
missing = [f"burst/d{d:02d}/f{f:02d}.py" for d in range(100) for f in range(100)
           if f"burst/d{d:02d}/f{f:02d}.py" not in last]
allowed = int((end - start) / 0.5) + 1
print(f"redraws: {len(draws) - 1} in {end - start:.2f} s (at most {allowed}); "
      f"files missing from the last drawing: {len(missing)}")
print(f"watcher thread: {watcher:.1f} ms CPU, whole view: {whole:.1f} ms, "
      f"inotifywait: {waiter:.1f} ms; ratio {watcher / waiter:.2f}x (target 1.5x)")
PY
