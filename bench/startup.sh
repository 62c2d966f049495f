#!/usr/bin/env bash
# Start-up cost against /bin/true, both started by the same launcher (build/bench/startup_ratio:
# posix_spawn, no shell in between), alternating run by run, medians compared:
# - the commit hook path on the event it sees most: `korvid attest add --from-hook --agent
#   claude-code --user` fed a Bash tool event that is not a commit (target: at most 2.5x);
# - `korvid --version` (target: at most 2x).
#   bash bench/startup.sh [path-to-korvid] [runs]
set -euo pipefail
korvid=$(realpath "${1:-build/korvid}")
runs=${2:-500}
launcher=$(dirname "$korvid")/bench/startup_ratio
[[ -x $launcher ]] || { echo "build $launcher first (ninja -C build startup_ratio)" >&2; exit 2; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cat >"$work/event.json" <<'JSON'
{"session_id":"3f0c2a4e-8d1b-4c7a-9e5f-0b6d7c8a9e10","transcript_path":"/home/dev/.claude/projects/-home-dev-project/3f0c2a4e-8d1b-4c7a-9e5f-0b6d7c8a9e10.jsonl","cwd":"/home/dev/project","hook_event_name":"PostToolUse","tool_name":"Bash","tool_input":{"command":"ls -la src && rg -n parser src | head -20","description":"List the sources"},"tool_response":{"stdout":"total 48\ndrwxr-xr-x 2 dev dev 4096 app.py\n","stderr":"","interrupted":false,"isImage":false}}
JSON
row() { # label target input command...
    local label=$1 target=$2 input=$3
    shift 3
    read -r ms base ratio < <("$launcher" "$runs" "$input" "$@" -- /bin/true)
    printf '%-28s %8.3f ms  /bin/true %6.3f ms  ratio %5.2fx  (target at most %sx, medians of %s)\n' \
        "$label" "$ms" "$base" "$ratio" "$target" "$runs"
}
row "hook path (not a commit)" 2.5 "$work/event.json" \
    "$korvid" attest add --from-hook --agent claude-code --user
row "korvid --version" 2 /dev/null "$korvid" --version
