#!/usr/bin/env bash
# Times `korvid setup doctor` (the seven install health checks) in a repository wired for five
# agents against a script that runs, one after another, the five git commands the checks need,
# and prints the ratio. One harness file is left uncommitted, so that every git question is
# asked.
set -euo pipefail
korvid=$(realpath "${1:-build/korvid}")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export HOME="$work/home" GIT_CONFIG_NOSYSTEM=1 GIT_CONFIG_GLOBAL=/dev/null
mkdir -p "$HOME"
repo="$work/repo"
git init -q "$repo"
cd "$repo"
git config user.name bench
git config user.email bench@example.com
agents=(claude-code codex-cli gemini-cli cursor devin)
for agent in "${agents[@]}"; do
  "$korvid" setup ensure --agent "$agent" >/dev/null
done
mkdir -p .korvid/.platform
printf 'agents: [%s]\n' "$(IFS=,; echo "${agents[*]}")" > .korvid/.platform/config.yaml
printf '.korvid/\n' > .gitignore
git add -A
git reset -q .devin/config.json
git commit -q --no-verify -m wired
files=".mcp.json .claude/settings.json .codex/hooks.json .gemini/settings.json .cursor/hooks.json .devin/config.json"
cat > "$work/git5.sh" <<SH
git config core.bare >/dev/null
git config core.hooksPath >/dev/null
git rev-parse --git-path hooks >/dev/null
git ls-files -- $files >/dev/null
git check-ignore -- .devin/config.json >/dev/null
exit 0
SH
"$korvid" setup doctor >/dev/null
out="$work/result.json"
hyperfine --warmup 3 --runs 50 -N --export-json "$out" "$korvid setup doctor" \
  "sh $work/git5.sh" >/dev/null
python3 - "$out" <<'PY'
import json, sys
r = json.load(open(sys.argv[1]))["results"]
k, g = r[0]["mean"], r[1]["mean"]
print(f"korvid setup doctor: {k*1e3:.2f} ms, five git commands in a script: {g*1e3:.2f} ms, "
      f"ratio {k/g:.2f}x (at most 1.5x)")
PY
