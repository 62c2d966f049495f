#!/usr/bin/env bash
# Times the two hook rows of `korvid rules context` in a repository whose rules cache holds 100
# rules (about 60 KB): the enforcement-only row fed a shell command that no rule matches, and
# the session-start row. Each against `korvid --version` in the same hyperfine run, started the
# same way: the enforcement row and its baseline through one `sh -c 'exec ... < payload'` (the
# payload must come on stdin), the session-start row and its baseline directly. Prints the
# ratios. Target: at most 3x each.
set -euo pipefail
korvid=${1:-build/korvid}
korvid=$(cd "$(dirname "$korvid")" && pwd)/$(basename "$korvid")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/home" "$work/repo"
export HOME="$work/home"
unset KORVID_API_KEY KORVID_API_URL KORVID_DEBUG
cd "$work/repo"
git init -q

python3 - <<'PY'
import json, os
platform = ".korvid/.platform"
os.makedirs(platform, exist_ok=True)
with open(platform + "/config.yaml", "w") as f:
    f.write("project_id: 42\ncache:\n  fetch_status:\n    korvidrules: 200\n")
text = "Keep the change small and explain why it is needed in the commit message. " * 6
with open(platform + "/korvidrules.yaml", "w") as f:
    for section in ["principles", "process", "adrs", "checks", "constraints"]:
        f.write(f"{section}:\n")
        for i in range(20):
            f.write(f"  {section}-rule-{i}:\n    title: {section.title()} rule number {i}\n"
                    f"    description: {text}\n    status: active\n"
                    f"    rationale: Written down so that every agent applies it the same way.\n")
            if section == "process":
                f.write(f"    enforcement: ask\n    command_pattern: '\\bdeploy-{i}\\b'\n"
                        f"    applies_at: [{'session_start' if i % 4 == 0 else 'pre_commit'}]\n")
            if section == "constraints":
                f.write("    condition:\n      check_type: diff_must_not_contain\n"
                        "      patterns: [TODO]\n")
with open(os.path.join(os.environ["HOME"], "payload.json"), "w") as f:
    json.dump({"session_id": "s", "hook_event_name": "PreToolUse", "tool_name": "Bash",
               "tool_input": {"command": "npm test -- --coverage"}}, f)
PY
echo "rules cache: $(wc -c < .korvid/.platform/korvidrules.yaml) bytes"

out=$(mktemp)
payload="$HOME/payload.json"
hyperfine -N --warmup 10 --runs 300 --export-json "$out" \
    "sh -c 'exec $korvid rules context --event PreToolUse --agent claude-code < $payload'" \
    "sh -c 'exec $korvid --version < $payload'" \
    "$korvid rules context --phase session_start --event SessionStart --agent claude-code" \
    "$korvid --version" >/dev/null
python3 - "$out" <<'PY'
import json, sys
r = json.load(open(sys.argv[1]))["results"]
for name, row, base in (("enforcement-only", r[0], r[1]), ("session start", r[2], r[3])):
    print(f"korvid rules context ({name}): {row['mean']*1e3:.3f} ms, korvid --version: "
          f"{base['mean']*1e3:.3f} ms, ratio {row['mean']/base['mean']:.2f}x (target <= 3x)")
PY
rm -f "$out"
