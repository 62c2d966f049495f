#!/usr/bin/env bash
# Times the commit hook path on the event it sees most: `korvid attest add --from-hook --agent
# claude-code --user` fed a Bash tool event that is not a commit, against /bin/true fed the same
# input (target: at most 3x), and prints the ratio.
#   bash bench/attest_hook_startup.sh [path-to-korvid] [runs]
# Both commands start straight from the timing loop with the event file as standard input (no
# shell in between, whose own start-up would blur the comparison); runs alternate between
# the two so that a busy machine slows both alike, and medians are compared.
set -euo pipefail
korvid=$(realpath "${1:-build/korvid}")
runs=${2:-300}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cat >"$work/event.json" <<'JSON'
{"session_id":"3f0c2a4e-8d1b-4c7a-9e5f-0b6d7c8a9e10","transcript_path":"/home/dev/.claude/projects/-home-dev-project/3f0c2a4e-8d1b-4c7a-9e5f-0b6d7c8a9e10.jsonl","cwd":"/home/dev/project","hook_event_name":"PostToolUse","tool_name":"Bash","tool_input":{"command":"ls -la src && rg -n parser src | head -20","description":"List the sources"},"tool_response":{"stdout":"total 48\ndrwxr-xr-x 2 dev dev 4096 app.py\n","stderr":"","interrupted":false,"isImage":false}}
JSON
python3 - "$korvid" "$work/event.json" "$runs" <<'PY'
import statistics, subprocess, sys, time
korvid, event, runs = sys.argv[1], sys.argv[2], int(sys.argv[3])
commands = {"korvid": [korvid, "attest", "add", "--from-hook", "--agent", "claude-code", "--user"],
            "true": ["/bin/true"]}
times = {name: [] for name in commands}
def once(argv):
    with open(event, "rb") as stdin:
        start = time.perf_counter()
        done = subprocess.run(argv, stdin=stdin, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        elapsed = time.perf_counter() - start
    if done.returncode != 0 or done.stderr:
        sys.exit(f"{argv[0]} exited {done.returncode}: {done.stderr[:200]!r}")
    return elapsed
for _ in range(10):  # warm-up
    for argv in commands.values():
        once(argv)
for _ in range(runs):
    for name, argv in commands.items():
        times[name].append(once(argv))
k, t = statistics.median(times["korvid"]), statistics.median(times["true"])
print(f"hook path (not a commit): {k*1e3:.3f} ms, /bin/true: {t*1e3:.3f} ms (medians of {runs}), "
      f"ratio {k/t:.2f}x (target at most 3x)")
PY
