#!/usr/bin/env bash
# Times the MCP SDK's client connecting to `korvid mcp serve`, listing the tools and calling
# get_project_rules 200 times, against the same session with the SDK's own McpServer on stdio
# answering one tool with a constant text (target: at most 1x), and prints the ratio.
#   bash bench/mcp_sdk_vs_sdk_server.sh [build-dir] [rounds]
# The SDK is installed with npm into the build directory once (as the tests do). The repository
# served holds a rules cache and a personal rule, so the tool reads and merges real files.
set -euo pipefail
build=$(realpath "${1:-build}")
rounds=${2:-10}
here=$(cd "$(dirname "$0")" && pwd)
sdk="$build/mcp-sdk"
bash "$here/../tests/e2e/mcp_sdk/install-sdk.sh" "$sdk" || { echo "npm is needed" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export HOME="$work/home" KORVID_API_URL=http://127.0.0.1:9
mkdir -p "$HOME/.korvid/user" "$work/repo/.korvid/.platform"
git -C "$work/repo" init -q
printf 'project_id: 7\n' >"$work/repo/.korvid/.platform/config.yaml"
for i in $(seq 1 40); do
  printf '  rule-%s:\n    name: rule-%s\n    description: Keep rule %s.\n' "$i" "$i" "$i"
done | sed '1i checks:' >"$work/repo/.korvid/.platform/korvidrules.yaml"
printf 'checks:\n  mine:\n    name: mine\n    description: My own rule.\n' \
  >"$HOME/.korvid/user/rules.yaml"
cd "$work/repo"
python3 - "$sdk" "$here/mcp_sdk_session.mjs" "$build/korvid" "$rounds" <<'PY'
import statistics, subprocess, sys
sdk, script, korvid, rounds = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
sessions = {
    "korvid": ["node", script, sdk, "200", "get_project_rules", korvid, "mcp", "serve"],
    "sdk": ["node", script, sdk, "200", "get_project_rules", "node", script, sdk, "--sdk-server"],
}
times = {name: [] for name in sessions}
for _ in range(rounds):  # alternate so that a busy machine slows both alike
    for name, argv in sessions.items():
        done = subprocess.run(argv, capture_output=True, text=True)
        if done.returncode != 0:
            sys.exit(f"{name} session failed: {done.stderr[-500:]}")
        times[name].append(float(done.stdout.strip()))
k, s = statistics.median(times["korvid"]), statistics.median(times["sdk"])
print(f"connect, list, 200 get_project_rules calls: korvid {k:.1f} ms, SDK McpServer {s:.1f} ms "
      f"(medians of {rounds}), ratio {k/s:.2f}x (target at most 1x)")
PY
