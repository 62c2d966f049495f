#!/usr/bin/env bash
# Times the agent's Notification hook, `korvid attention record --from-hook --agent
# claude-code` fed a payload that carries its session id, against `/bin/true` fed the same
# input, in one hyperfine run, and prints the ratio. Target: at most 3x.
set -euo pipefail
korvid=${1:-build/korvid}
korvid=$(cd "$(dirname "$korvid")" && pwd)/$(basename "$korvid")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/home" "$work/repo"
export HOME="$work/home"
unset KORVID_API_KEY KORVID_API_URL KORVID_SESSION_ID CLAUDECODE CLAUDE_CODE_ENTRYPOINT
(cd "$work/repo" && git init -q)
printf '%s' '{"hook_event_name": "Notification", "session_id": "3f2a9c1e-0000-4000-8000-000000000001",
 "message": "Claude needs your permission to use Bash"}' > "$work/payload.json"

out=$(mktemp)
# Both commands read the payload through the same shell redirection, so the shell's start
# counts on both sides.
hyperfine --warmup 5 --runs 100 --export-json "$out" \
    "cd $work/repo && $korvid attention record --from-hook --agent claude-code < $work/payload.json" \
    "cd $work/repo && /bin/true < $work/payload.json" >/dev/null
python3 - "$out" <<'PY'
import json, sys
r = json.load(open(sys.argv[1]))["results"]
k, t = r[0]["mean"], r[1]["mean"]
print(f"attention record --from-hook: {k*1e3:.2f} ms, /bin/true: {t*1e3:.2f} ms, "
      f"ratio {k/t:.2f}x (target <= 3x)")
PY
rm -f "$out"
