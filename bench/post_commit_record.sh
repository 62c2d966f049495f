#!/usr/bin/env bash
# The post-commit record as the installed hook runs it: the whole process
# `korvid sync --record-commit skipped` (the hook's command line: from the repository root,
# standard streams on /dev/null, GIT_INDEX_FILE unset) against the whole `git status`
# process in the same 20,000-file repository, both started by the same launcher
# (build/bench/startup_ratio: posix_spawn, no shell in between), alternating run by run,
# medians compared. Target: at most 1x.
#
# Every timed record records a real commit, as the hook would: before each run of korvid the
# launcher runs, untimed, a step that changes one tracked file and commits it (a new sha at
# HEAD that no log line holds yet; a conventional subject, so the task type is inferred as on
# a real commit). Nothing of korvid's state is deleted between runs: the log starts with 2,000
# earlier records and keeps every line written, as in a repository that has used korvid for a
# while. No pending attestation and no agent in the environment (HOME is a folder of the
# bench's own): the path of a commit made by a person after the gate let it through
# ("skipped"). `git status` runs in the same state, just after a commit, with korvid's files
# ignored as setup ignores them. That state costs git more than a repository left alone (on
# the machine it was written on, 40 ms against 27 ms), so the ratio against a repeated `git
# status` with no commits in between is about half as high again.
#
# The repository is built once under the build dir and reused; korvid's folder in it is made
# anew on every run of the script.
#   bash bench/post_commit_record.sh [build-dir] [runs]
set -euo pipefail
build=$(realpath "${1:-build}")
runs=${2:-200}
korvid=$build/korvid
launcher=$build/bench/startup_ratio
for tool in "$korvid" "$launcher"; do
    [[ -x $tool ]] || { echo "build $tool first (ninja -C $build korvid startup_ratio)" >&2; exit 2; }
done

data=$build/bench-data/post-commit-record
repo=$data/repo
export HOME=$data/home GIT_CONFIG_GLOBAL=/dev/null
unset GIT_INDEX_FILE GIT_DIR GIT_WORK_TREE KORVID_API_KEY KORVID_API_URL KORVID_DEBUG \
    KORVID_AGENT KORVID_SESSION_ID CLAUDECODE CLAUDE_CODE_ENTRYPOINT CODEX_THREAD_ID \
    GEMINI_CLI OPENCODE OPENCODE_PID CURSOR_TRACE_ID CURSOR_AGENT AGENT
mkdir -p "$HOME"

if [[ ! -f $data/ready ]]; then
    rm -rf "$repo"
    git init -q -b main "$repo"
    git -C "$repo" config user.email bench@example.com
    git -C "$repo" config user.name Bench
    # No background gc started by a commit while the runs are timed; the script packs instead.
    git -C "$repo" config gc.auto 0
    python3 - "$repo" <<'PY'
import os, sys
root = sys.argv[1]
for d in range(100):
    os.makedirs(f"{root}/src/m{d}", exist_ok=True)
    for f in range(200):
        with open(f"{root}/src/m{d}/f{f}.txt", "w") as out:
            out.write(f"{d * 200 + f}\n")
with open(f"{root}/.gitignore", "w") as out:
    out.write(".korvid/.platform/\n.korvid/.commit-attestation.yaml\n.korvid/state/\n")
PY
    git -C "$repo" add -A
    git -C "$repo" commit -qm "feat: twenty thousand files"
    touch "$data/ready"
fi

# The commits of earlier runs of this script, packed before anything is timed.
if (($(git -C "$repo" count-objects | cut -d' ' -f1) > 2000)); then
    git -C "$repo" gc -q
fi

# korvid's state: a log of 2,000 earlier records, most of them uploaded.
rm -rf "$repo/.korvid"
mkdir -p "$repo/.korvid/.platform"
python3 - "$repo/.korvid/.platform/log.jsonl" <<'PY'
import json, sys
with open(sys.argv[1], "w") as out:
    for i in range(2000):
        out.write(json.dumps({"commit": f"{i * 2654435761 + 1:040x}", "branch": "main",
                              "timestamp": "2026-01-01T00:00:00+00:00", "agent": "unknown",
                              "summary": f"fix: change {i}", "synced": i < 1990,
                              "event": "attestation_skipped",
                              "developer": {"git_author_name": "Bench",
                                            "git_author_email": "bench@example.com"}}) + "\n")
PY

# The untimed step before each record: one tracked file changed and committed.
cat >"$data/next-commit" <<SH
#!/usr/bin/env bash
set -e
cd '$repo'
n=\$(( \$(cat '$data/count' 2>/dev/null || echo 0) + 1 ))
echo "\$n" >'$data/count'
echo "\$n" >>src/m\$(( n % 100 ))/f\$(( n % 200 )).txt
git add src/m\$(( n % 100 ))/f\$(( n % 200 )).txt
git commit -q -m "fix: change \$n"
SH
chmod +x "$data/next-commit"

cd "$repo"
lines_before=$(wc -l <.korvid/.platform/log.jsonl)
made_before=$(cat "$data/count" 2>/dev/null || echo 0)
read -r ms base ratio < <("$launcher" --before "$data/next-commit" "$runs" /dev/null \
    "$korvid" sync --record-commit skipped -- "$(command -v git)" status)
# Every record, warm-up runs included, must have written the line of the commit made for it.
made=$(($(cat "$data/count") - made_before))
recorded=$(($(wc -l <.korvid/.platform/log.jsonl) - lines_before))
if ((made < runs || recorded != made)); then
    echo "$made commits made, $recorded records written" >&2
    exit 1
fi
head_sha=$(git rev-parse HEAD)
grep -q "\"commit\": \"$head_sha\"" .korvid/.platform/log.jsonl ||
    { echo "the last commit was not recorded" >&2; exit 1; }
printf '%-40s %8.3f ms  git status %7.3f ms  ratio %5.2fx  (target at most 1x, medians of %s)\n' \
    "sync --record-commit (20,000 files)" "$ms" "$base" "$ratio" "$runs"
