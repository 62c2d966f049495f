#!/usr/bin/env bash
# Times `korvid setup ensure --agent claude-code` in a repository that is already wired (200
# personal skills, nothing left to change) against `korvid --version` in the same hyperfine run
# (target: at most 10x), and checks that the run rewrites no file and starts at most one git.
#   bash bench/setup_ensure.sh [path-to-korvid] [runs]
set -euo pipefail
korvid=$(realpath "${1:-build/korvid}")
runs=${2:-60}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export HOME="$work/home" KORVID_SKIP_PLATFORM_SKILLS=1 GIT_CONFIG_NOSYSTEM=1
unset CODEX_HOME CLAUDECODE CLAUDE_CODE_ENTRYPOINT CODEX_THREAD_ID GEMINI_CLI CURSOR_TRACE_ID \
  OPENCODE AIDER_MODEL || true
mkdir -p "$HOME" "$work/repo" "$work/bin"
for i in $(seq -w 1 200); do
  mkdir -p "$HOME/.korvid/user/skills/skill-$i"
  printf -- '---\nname: skill-%s\ndescription: Personal skill %s\n---\n\nDo the thing %s.\n' \
    "$i" "$i" "$i" >"$HOME/.korvid/user/skills/skill-$i/SKILL.md"
done
cd "$work/repo"
git init -q
mkdir -p .korvid/.platform
printf 'project_id: 42\n' >.korvid/.platform/config.yaml
"$korvid" setup ensure --agent claude-code >/dev/null

# A git on PATH that counts its starts.
real_git=$(command -v git)
printf '#!/bin/sh\necho x >>"%s/git-calls"\nexec "%s" "$@"\n' "$work" "$real_git" >"$work/bin/git"
chmod +x "$work/bin/git"
snapshot() { find "$work/repo" "$HOME" -path "$work/repo/.git/objects" -prune -o -type f \
  -printf '%i %T@ %p\n' | sort; }
before=$(snapshot)
: >"$work/git-calls"
PATH="$work/bin:$PATH" "$korvid" setup ensure --agent claude-code >/dev/null
after=$(snapshot)
calls=$(wc -l <"$work/git-calls")
if [ "$before" = "$after" ]; then rewritten=0; else
  rewritten=$(diff <(echo "$before") <(echo "$after") | grep -c '^>' || true)
  { diff <(echo "$before") <(echo "$after") || true; } | grep '^>' | sed 's/^/  rewritten: /' | head -20
fi

hyperfine -N --warmup 5 --runs "$runs" --export-json "$work/times.json" \
  "$korvid --version" "$korvid setup ensure --agent claude-code" >/dev/null
python3 - "$work/times.json" "$calls" "$rewritten" <<'PY'
import json, sys
results = json.load(open(sys.argv[1]))["results"]
version, ensure = (r["median"] for r in results)
print(f"setup ensure (wired, 200 personal skills): {ensure*1e3:.2f} ms, korvid --version: "
      f"{version*1e3:.2f} ms (medians), ratio {ensure/version:.1f}x (target at most 10x); "
      f"git processes: {sys.argv[2]} (target at most 1); files rewritten: {sys.argv[3]} (target 0)")
PY
