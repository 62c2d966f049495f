#!/usr/bin/env bash
# Times the commit hook path on the event it sees most: `korvid attest add --from-hook --agent
# claude-code --user` fed a Bash tool event that is not a commit, against /bin/true fed the same
# input (target: at most 3x), and prints the ratio.
#   bash bench/attest_hook_startup.sh [path-to-korvid]
# hyperfine subtracts the shell's own start-up, which both commands pay to redirect the input.
set -euo pipefail
korvid=$(realpath "${1:-build/korvid}")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cat >"$work/event.json" <<'JSON'
{"session_id":"3f0c2a4e-8d1b-4c7a-9e5f-0b6d7c8a9e10","transcript_path":"/home/dev/.claude/projects/-home-dev-project/3f0c2a4e-8d1b-4c7a-9e5f-0b6d7c8a9e10.jsonl","cwd":"/home/dev/project","hook_event_name":"PostToolUse","tool_name":"Bash","tool_input":{"command":"ls -la src && rg -n parser src | head -20","description":"List the sources"},"tool_response":{"stdout":"total 48\ndrwxr-xr-x 2 dev dev 4096 app.py\n","stderr":"","interrupted":false,"isImage":false}}
JSON
cd "$work"
hyperfine --warmup 10 --runs 200 --export-json "$work/times.json" \
    -n korvid "'$korvid' attest add --from-hook --agent claude-code --user < event.json" \
    -n true "/bin/true < event.json" >/dev/null
python3 - "$work/times.json" <<'PY'
import json, sys
r = {x["command"]: x["mean"] for x in json.load(open(sys.argv[1]))["results"]}
k, t = r["korvid"], r["true"]
print(f"hook path (not a commit): {k*1e3:.3f} ms, /bin/true: {t*1e3:.3f} ms, ratio {k/t:.2f}x (target at most 3x)")
PY
