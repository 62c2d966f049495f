#!/usr/bin/env bash
# Installs the MCP TypeScript SDK that the tool-server tests drive korvid with, into the
# given directory (under the build directory), once. Exit 3 when npm is not installed.
set -euo pipefail
dir="$1"
version="1.32.2"
command -v npm >/dev/null 2>&1 || exit 3
mkdir -p "$dir"
exec 9>"$dir/.install.lock"
flock 9
marker="$dir/node_modules/@modelcontextprotocol/sdk/package.json"
if [ -f "$marker" ] && grep -q "\"version\": \"$version\"" "$marker"; then
  exit 0
fi
npm install --prefix "$dir" --no-audit --no-fund --no-save --loglevel=error \
  "@modelcontextprotocol/sdk@$version" >&2
