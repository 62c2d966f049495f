#!/usr/bin/env bash
# Times `korvid memory show --json` over 2,000 personal memories and a 2,000-record memory
# cache (a linked repository read without a key, so both are listed) against `cat` of the same
# files, and prints the ratio.
set -euo pipefail
korvid=$(realpath "${1:-build/korvid}")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export HOME="$work/home"
python3 - "$work" <<'PY'
import json, os, sys
work = sys.argv[1]
memories = os.path.join(work, "home/.korvid/user/memory")
os.makedirs(memories)
for i in range(2000):
    with open(os.path.join(memories, f"m{i:04d}.md"), "w") as f:
        f.write(f'---\nname: "Memory {i}"\ncategory: project\ndescription: "one line {i}"\n'
                f'tags:\n- t{i % 10}\nsource_agent: claude-code\nsource_tool: cli\n---\n\n'
                f'Body of memory {i}, a durable fact about the system.\n')
platform = os.path.join(work, "repo/.korvid/.platform")
os.makedirs(platform)
rows = [{"contextType": f"memory:c{i:04d}", "content": f"Cached body {i}",
         "metadata": {"name": f"Cached {i}", "category": "reference", "tags": [f"c{i % 7}"],
                      "source_agent": "codex-cli"}} for i in range(2000)]
with open(os.path.join(platform, "memories.json"), "w") as f:
    json.dump(rows, f, indent=2)
with open(os.path.join(platform, "config.yaml"), "w") as f:
    f.write("project_id: 7\n")
PY
cd "$work/repo"
git init -q .
count=$("$korvid" memory show --json | python3 -c 'import json,sys; print(len(json.load(sys.stdin)["data"]["memories"]))')
[ "$count" = 4000 ] || { echo "expected 4000 memories, got $count"; exit 1; }
out="$work/result.json"
hyperfine --warmup 3 --runs 30 --export-json "$out" \
  "$korvid memory show --json > /dev/null" \
  "cat $HOME/.korvid/user/memory/*.md .korvid/.platform/memories.json > /dev/null" >/dev/null
python3 - "$out" <<'PY'
import json, sys
r = json.load(open(sys.argv[1]))["results"]
k, c = r[0]["mean"], r[1]["mean"]
print(f"korvid memory show --json: {k*1e3:.1f} ms, cat of the same files: {c*1e3:.1f} ms, "
      f"ratio {k/c:.2f}x (at most 5x)")
PY
