/*
 * Builds the shell text behind korvid's two git hooks, the block that starts such a script from a
 * hook file, and an example attestation. The two scripts meet in the marker file: the pre-commit
 * script writes the id of the tree it let through there, and the post-commit script compares it
 * with HEAD's tree to choose the reason it records, then removes it. Both therefore take the same
 * marker path and the same marker_way_inside function. The pre-commit script also runs the perl
 * text, which reads patches from a pipe and relies on the end line the shell prints after them.
 */
#include "korvid/platform/hook_scripts.hpp"

#include "korvid/platform/agent_kinds.hpp"
#include "korvid/platform/git_folder.hpp"
#include "korvid/platform/staged_hash.hpp"
#include "korvid/support/json/json.hpp"
#include "korvid/support/text/text.hpp"
#include "korvid/support/yaml/yaml.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace korvid::hook_scripts {

// The result is a run of YAML comment lines followed by the dumped record, so the whole text still
// parses as one YAML mapping.
std::string example_attestation() {
    json::Json record = json::Json::object();
    // The key comes from the agent table, so the example follows a change made there.
    record["agent"] = std::string(agent_kinds::facts(agent_kinds::Agent::ClaudeCode).key);
    record["model"] = "claude-sonnet-4";
    record["summary"] = "Add retry with backoff to the upload client";
    record["task_type"] = "feature";
    // A digest has 64 hex digits. The pre-commit script's sed pattern takes exactly that many,
    // with or without quotes around them, and passes over a shorter value as if the key were
    // absent.
    record["staged_diff_hash"] = std::string(64, '0');
    record["rules_applied"] = json::Json::array({"upload-retries-bounded"});
    record["rules_checked"] = json::Json::array({"upload-retries-bounded"});
    record["provenance"] = {{"type", "ad-hoc"}};
    // The command is put behind a comment sign, so it has to stay on one line: a line break in it
    // would end the comment, and the rest would be read as YAML.
    std::string text =
        "# An example pending attestation. `korvid attest` writes the real one to\n"
        "# .korvid/.commit-attestation.yaml just before a commit.\n"
        "# staged_diff_hash is the digest of what is staged; this command prints it:\n"
        "#   " +
        staged_hash::staged_diff_hash_command() + "\n";
    return text + yaml::dump(record);
}

namespace {

// bash: `marker_way_inside` answers whether every folder on the marker's way that exists
// stays inside the work tree once its links are followed (the script runs at its top). A
// `.korvid` committed as a link must not carry the marker's write, or its removal, out of the
// clone. The hooks say nothing of it: the marker lies in the commit record's own folder, so
// the post-commit recorder refuses the same way and says so in the one line of the commit.
constexpr std::string_view MARKER_WAY_FUNCTION = R"SH(marker_way_inside() {
    local here dir real
    here=$(pwd -P) || return 1
    dir=${marker%/*}
    while :; do
        if [ -L "$dir" ] || [ -e "$dir" ]; then
            real=$(cd "$dir" 2>/dev/null && pwd -P) || return 1
            case "$real/" in
                "$here"/*) ;;
                *) return 1 ;;
            esac
        fi
        case "$dir" in
            */*) dir=${dir%/*} ;;
            *) return 0 ;;
        esac
    done
}
)SH";

// The line the gate prints after the patches once git has made them all, which no patch holds
// (no commit has the null id): only then is the last patch known to be whole.
constexpr std::string_view SECTIONS_END = "0000000000000000000000000000000000000000";
// The shell prints this constant after the patches, while the perl text spells its end line out
// for itself as "0" x 40. A section is closed by the next commit's id or by the end line, so if
// the two differed the last commit's digest would be neither compared nor kept. With a single
// candidate that is the only digest there is, and the search would find nothing. Change both
// together.
static_assert(SECTIONS_END.size() == 40 &&
                  SECTIONS_END.find_first_not_of('0') == std::string_view::npos,
              "the perl script below knows the end line as forty zeros");
// The perl `keep` and the shell `kept_digests` cut the last part off the digests' path and look
// for `unrecorded` in what is left; neither is given the notes' folder by name. If the notes moved
// elsewhere, both would test a name that does not exist, take that for a folder not made yet, and
// no longer notice a link at the real place. The prefix test comes before substr because substr
// throws when its start lies past the end.
static_assert(UNRECORDED_NOTES_DIR.starts_with(git_folder::NAME) &&
                  UNRECORDED_NOTES_DIR.substr(git_folder::NAME.size()) == "/unrecorded" &&
                  PATCH_DIGESTS_FILE.starts_with(git_folder::NAME) &&
                  PATCH_DIGESTS_FILE[git_folder::NAME.size()] == '/',
              "the scripts look for the notes' folder, `unrecorded`, beside the digests' file, "
              "in korvid's folder of the git folder");

// perl: reads the patches of the commits named after its first three arguments (the expected
// digest, the digests' file, the window), in that order, each after a line holding its id, as
// the `--stdin` form of diff-tree prints them, and SECTIONS_END after them all; hashes each as
// staged_hash hashes a patch (a CR before a line feed dropped) and prints the first commit
// whose digest is the expected one. A patch cut short (git failed) is neither taken nor kept.
// The digests made are kept as commit_record's matcher keeps them: the window's lines ("<id>"
// or "<id> <kept digest>", newest first) with each digest made in place of the kept one, in a
// new file renamed over the old (a link there is replaced, never followed), only while
// `korvid/` and its notes' folder are folders, not links. No single quote: the script stands
// in single quotes.
constexpr std::string_view SECTION_DIGESTS_PERL =
    R"PL(use strict; use Digest::SHA; use Fcntl qw(:DEFAULT :flock); binmode STDIN;
my ($want, $file, $window) = splice @ARGV, 0, 3; my $end = "0" x 40;
my $next = 0; my (%made, $at, $digest, $found);
sub close_section {
    return unless defined $digest;
    $made{$at} = $digest->hexdigest; undef $digest; $found = $at if $made{$at} eq $want;
}
sub keep {
    my $text = "";
    for (split /\n/, $window) {
        my ($id, $kept) = split / /; my $one = defined $made{$id} ? $made{$id} : $kept;
        $text .= "$id $one\n" if defined $one;
    }
    (my $dir = $file) =~ s{/[^/]*\z}{};
    return if lstat("$dir/unrecorded") && !-d _;
    mkdir $dir, 0700 unless lstat $dir;
    return unless lstat($dir) && -d _;
    my $temp = sprintf "%s/.patch-digests.%08x%08x.tmp", $dir, int rand 2**32, int rand 2**32;
    sysopen(my $out, $temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600) or return;
    flock $out, LOCK_EX | LOCK_NB;
    my $ok = (syswrite($out, $text) // -1) == length $text;
    $ok = rename $temp, $file if $ok;
    unlink $temp unless $ok;
    close $out;
}
while (my $line = <STDIN>) {
    if ($line eq "$end\n") { close_section(); last; }
    if ($next < @ARGV && $line eq "$ARGV[$next]\n") {
        close_section(); last if defined $found;
        $at = $ARGV[$next++]; $digest = Digest::SHA->new(256); next;
    }
    next unless defined $digest;
    $line =~ s/\r\n\z/\n/; $digest->add($line);
}
keep() if %made;
print "$found\n" and exit 0 if defined $found;
exit 1;)PL";

} // namespace

// Exit 1 is reached in one case: the pending attestation names a digest, the staged digest is
// whole, the two differ, and `committed` finds no recent commit that holds the attested change.
// The staged digest counts as whole only with the line `ok` after it, so a git run that fails
// halfway leaves `actual` empty and the commit goes through. With no attestation, one that git
// tracks unchanged, or one already committed, `waived` writes the tree id to the marker and exits
// 0. An old marker must be removed before that, because `waived` writes under `set -C`, which does
// not overwrite a file.
std::string attestation_pre_commit_script() {
    // The script is a format string, so each brace meant for the shell is doubled: `\{{64\}}`
    // reaches sed as `\{64\}`. Inserted values are not scanned again, which is why the perl text
    // and marker_way_inside are written with single braces; the perl text lands between single
    // quotes and must hold none. In `committed`, an attestation written at second 1000 gives
    // since=940: a commit of second 950 without an archive file is a candidate, while one of
    // second 930 needs a note under the git folder as well. A candidate whose kept digest differs
    // from the expected one is dropped before any patch is made.
    return fmt::format(
        R"SH(#!/usr/bin/env bash
# korvid attestation check, run by the git pre-commit hook (installed by `korvid setup`).
# It blocks a commit only when the pending attestation was made for another staged change.
# Anything going wrong in this script itself lets the commit through.

pending=.korvid/.commit-attestation.yaml

staged_hash() {{
    set -o pipefail
    {command}
}}

# The runs of git the check needs whose answers are the same from every folder of the work
# tree, each while the others run: the staged change's digest against `$1`, then `ok` once it
# is whole (descriptor 5), whether git tracks the pending attestation as it stands (7), and the
# recent commits (3). The descriptors are numbered by hand: the bash of older systems (macOS's)
# names none itself.
start_staged_hash() {{
    base=$1
    exec 5< <(staged_hash 2>/dev/null && echo ok)
}}

start_git_runs() {{
    start_staged_hash "$1"
    exec 7< <(git ls-files --full-name -t -c -m -- ":(top,literal)$pending" 2>/dev/null)
    exec 3< <(git log --no-show-signature --format='%H %ct %P' --max-count={window} HEAD 2>/dev/null)
}}

attested_hash() {{
    local key
    for key in staged_diff_hash diff_hash; do
        local value
        value=$(sed -n "/^$key:[[:space:]]*[\"']\{{0,1\}}\([0-9a-fA-F]\{{64\}}\)[\"']\{{0,1\}}[[:space:]]*\$/{{s//\1/p;q;}}" "$pending" 2>/dev/null)
        if [ -n "$value" ]; then
            printf '%s\n' "$value"
            return 0
        fi
    done
    return 1
}}

# The digest the pending attestation names (descriptor 8). A link there is read only once git
# has said it did not come with the repository: it may lead to a device or a pipe whose read
# never ends.
start_attested_hash() {{
    exec 8< <([ -L "$pending" ] || attested_hash)
}}

# They are the longest steps: where the attestation stands here (a hook runs at the work
# tree's top), they start against HEAD while git names the work tree, and so does the read of
# the attestation, which counts once git has named this folder as the top; before the first
# commit the digest is made again, against the empty tree.
early=
if [ -e "$pending" ]; then
    start_git_runs HEAD
    start_attested_hash
    early=1
fi

# The work tree, the git folder, HEAD's commit (none before the first) and its previous place
# with that one's parents, in one git run. The line `true` stands between HEAD and its
# previous place; git stops at a name it cannot find (no commit yet, no reflog), and fails
# past that line where HEAD's reflog is too short: then nothing is known of the previous place.
where=$(git rev-parse --show-toplevel --absolute-git-dir --revs-only 'HEAD^{{commit}}' \
    --is-inside-work-tree 'HEAD@{{1}}^{{commit}}' 'HEAD@{{1}}^@' 2>/dev/null)
found=$?
nl=$'\n'
root=${{where%%"$nl"*}}
where=${{where#"$root"}}
where=${{where#"$nl"}}
git_dir=${{where%%"$nl"*}}
where=${{where#"$git_dir"}}
where=${{where#"$nl"}}
head_commit=${{where%%"$nl"*}}
where=${{where#"$head_commit"}}
previous=
case "$where" in
    "${{nl}}true") ;;
    "${{nl}}true$nl"*) [ "$found" -ne 0 ] || previous=${{where#"${{nl}}true$nl"}} ;;
    '') [ -z "$head_commit" ] && [ "$found" -eq 0 ] || exit 0 ;;
    *) exit 0 ;;
esac
previous=${{previous//"$nl"/ }}
here_top=
[ -z "$early" ] || ! [ . -ef "$root" ] || here_top=1
cd "$root" 2>/dev/null || exit 0
marker={marker}
digests=$git_dir/{digests_file}


amend_hash() {{
    set -o pipefail
    {amend_command}
}}

{marker_way}
# No attestation of this checkout: the commit goes through, and the post-commit hook records
# it as skipped.
waived() {{
    tree=$(git write-tree 2>/dev/null) || exit 0
    # The way is tested before each step on it: a link may have come between them.
    if marker_way_inside && mkdir -p "${{marker%/*}}" 2>/dev/null && marker_way_inside; then
        (set -C; printf '%s\n' "$tree" >"$marker") 2>/dev/null
    fi
    exit 0
}}

# An attestation whose change a recent commit already holds was written for that commit, and
# left pending only because its record could not be written: it does not gate this one. An
# amended HEAD holds the change staged on the commit it replaced, HEAD's previous place, which
# has HEAD's parents (an amend keeps them; a pull or a checkout that moved HEAD does not). A
# commit that has its record (its archive file) had its own attestation filed, or none: one
# that names the same change again (reapplied after a revert) is not its. Only a commit made
# since the attestation was written, or one whose record did not complete (the post-commit
# record noted it under the git folder), can hold its change: the others' patches are never
# made, and those of the rest are made in one git run and hashed in one perl run, but for those
# whose digest the record or an earlier refusal kept. A minute is allowed for a committer's
# clock and a file system's coarse times. One function, tests the shell's own: it runs for
# each of the window's commits. A note lies in a work tree's own folder of notes, or loose as
# the previous release wrote it.
candidate() {{
    [[ ! -e {archive}/$1.yaml && ! -L {archive}/$1.yaml ]] || return 1
    [ "$2" -ge "$since" ] 2>/dev/null && return 0
    local note
    for note in "$git_dir/{notes}/$1" "$git_dir/{notes}"/tree-*/"$1"; do
        [[ -e $note ]] && return 0
    done
    return 1
}}

# The kept digests' lines, read as the record reads them: from a file, never through a link,
# only while `korvid/` and its notes' folder are folders, and no further than the record reads;
# a line of another form, or the rest of a line longer than any kept one, is passed over. Read
# by the shell itself, from the file (a buffered read): no process to wait for.
kept_digests() {{
    local dir=${{digests%/*}} line id digest read=0 long=""
    [ -d "$dir" ] && [ ! -L "$dir" ] && [ -f "$digests" ] && [ ! -L "$digests" ] || return 0
    [ ! -L "$dir/unrecorded" ] && {{ [ -d "$dir/unrecorded" ] || [ ! -e "$dir/unrecorded" ]; }} ||
        return 0
    while IFS= read -r -n 130 line; do
        read=$((read + ${{#line}} + 1))
        [ "$read" -le {digests_max} ] || return 0
        if [ ${{#line}} -ge 130 ]; then
            long=1
            continue
        fi
        if [ -n "$long" ]; then
            long=
            continue
        fi
        id=${{line%% *}}
        digest=${{line#"$id "}}
        case "$id$digest" in
            *[!0-9a-f]*) continue ;;
        esac
        [ ${{#digest}} -eq 64 ] && {{ [ ${{#id}} -eq 40 ] || [ ${{#id}} -eq 64 ]; }} &&
            printf '%s %s\n' "$id" "$digest"
    done <"$digests"
}}

# Reads standard input to its end into the variable named $1: in large reads with `read -N`
# (bash 4.1 on), where `read -d ''` takes a byte at a time.
read_all() {{
    if [ "${{BASH_VERSINFO[0]}}" -gt 4 ] || {{ [ "${{BASH_VERSINFO[0]}}" -eq 4 ] && [ "${{BASH_VERSINFO[1]}}" -ge 1 ]; }}; then
        IFS= read -r -N 1048576 "$1"
    else
        IFS= read -r -d '' "$1"
    fi
    return 0
}}

# The lines of $1 but empty ones into the array `lines`, split by the shell itself: a read of
# a here-string takes a byte at a time. No file name is expanded.
lines_of() {{
    local IFS=$nl
    set -f
    # shellcheck disable=SC2206
    lines=($1)
    set +f
}}

# Each kept digest in a variable named after its commit (the lines hold only hex digits and a
# space): a search of the text for each commit would cost the square of its length.
read_kept() {{
    local text="" lines line id
    kept=1
    read_all text <&6
    exec 6<&-
    lines_of "$text"
    for line in "${{lines[@]}}"; do
        id=${{line%% *}}
        line=${{line#"$id"}}
        [ -n "$id" ] && printf -v "kept_$id" %s "${{line# }}"
    done
}}

section_digests() {{
    {{ {patches} && echo {end}; }} 2>/dev/null |
        perl -e '{section_digests}' "$expected" "$digests" "$window" "$@"
}}

committed() {{
    local since="" listing="" kept="" lines line commit time parents known
    local candidates=() window="" head="" head_parents=""
    IFS= read -r since <&9
    exec 9<&-
    case "$since" in
        '' | *[!0-9]*) since=0 ;;
        *) since=$((since - 60)) ;;
    esac
    read_all listing <&3
    exec 3<&-
    lines_of "$listing"
    for line in "${{lines[@]}}"; do
        commit=${{line%% *}}
        case "$commit" in
            '' | *[!0-9a-f]*) continue ;;
        esac
        time=${{line#"$commit"}}
        time=${{time# }}
        parents=${{time#"${{time%% *}}"}}
        time=${{time%% *}}
        if candidate "$commit" "$time"; then
            [ -n "$head" ] || {{ head=$commit; head_parents=${{parents# }}; }}
            [ -n "$kept" ] || read_kept
            # A kept digest only passes a commit over: the file lies under the git folder,
            # where a template of `git init` may have put one.
            known=kept_$commit
            known=${{!known}}
            [ -n "$known" ] && [ "$known" != "$expected" ] || candidates+=("$commit")
        fi
        [ -n "$head" ] || head=-
    done
    if [ ${{#candidates[@]}} -gt 0 ]; then
        # The window's lines for the digests' file: each commit with its kept digest, if any.
        for line in "${{lines[@]}}"; do
            commit=${{line%% *}}
            case "$commit" in
                '' | *[!0-9a-f]*) continue ;;
            esac
            known=kept_$commit
            known=${{!known}}
            window+="$commit${{known:+ $known}}$nl"
        done
        [ -n "$(printf '%s\n' "${{candidates[@]}}" | section_digests "${{candidates[@]}}")" ] &&
            return 0
    fi
    # The amend: HEAD's change from its previous place, when that is not its parent (whose
    # change is HEAD's own patch, looked at above) and has HEAD's parents.
    [ -n "$head" ] && [ "$head" != - ] || return 1
    commit=${{previous%% *}}
    parents=${{previous#"$commit"}}
    parents=${{parents# }}
    [ -n "$commit" ] && [ "$commit" != "$head" ] && [ "$commit" != "${{head_parents%% *}}" ] &&
        [ "$parents" = "$head_parents" ] || return 1
    # Its digest is the first word the digest command prints.
    commit=$(amend_hash 2>/dev/null) && [ "${{commit%% *}}" = "$expected" ]
}}

if {{ [ -e "$marker" ] || [ -L "$marker" ]; }} && marker_way_inside; then
    rm -f "$marker" 2>/dev/null
fi

if [ ! -e "$pending" ]; then
    waived
fi

# Each process the check needs runs while the others do: the runs of git and the read of the
# attestation above, and, for a refusal only, when it was written and the digests kept of the
# recent commits' patches. What a run that is not needed writes is never read.
if [ -z "$early" ]; then
    start_git_runs "${{head_commit:-$(git hash-object -t tree /dev/null)}}"
elif [ -z "$head_commit" ]; then
    start_staged_hash "$(git hash-object -t tree /dev/null)"
fi
[ -n "$here_top" ] || start_attested_hash
exec 9< <(stat -c %Y -- "$pending" 2>/dev/null)
exec 6< <(kept_digests 2>/dev/null)
actual=
read_all actual <&5
exec 5<&-
case "$actual" in
    *"${{nl}}ok$nl") actual=${{actual%% *}} ;;
    *) actual= ;;
esac
expected=
IFS= read -r expected <&8
exec 8<&-
tracked=
IFS= read -r -d '' tracked <&7
exec 7<&-

# One that git tracks as it stands came with the repository and is not this checkout's.
if [ "$tracked" = "H $pending"$'\n' ]; then
    printf 'korvid: the pending attestation %s came with the repository (git tracks it), so this commit is not checked against it.\n' "$pending" >&2
    waived
fi

[ ! -L "$pending" ] || expected=$(attested_hash) || exit 0
[ -n "$expected" ] && [ -n "$actual" ] || exit 0
case "$actual" in
    *[!0-9a-f]*) exit 0 ;;
esac
[ ${{#actual}} -eq 64 ] || exit 0

if [ "$actual" != "$expected" ]; then
    if committed; then
        waived
    fi
    printf '%s\n' "korvid: the pending attestation $pending was written for a different staged change." \
        "  staged now: $actual" "  attested:   $expected" \
        "Run \`korvid attest\` again for what is staged now, or remove $pending to commit without it." >&2
    exit 1
fi
exit 0
)SH",
        fmt::arg("marker", COMMIT_GATE_MARKER),
        fmt::arg("command", staged_hash::staged_diff_hash_hook_command("\"$base\"")),
        fmt::arg("amend_command", staged_hash::commit_diff_hash_command("\"$commit\" HEAD")),
        fmt::arg("archive", ARCHIVE_DIR), fmt::arg("window", staged_hash::MATCH_WINDOW),
        fmt::arg("notes", UNRECORDED_NOTES_DIR),
        fmt::arg("patches", staged_hash::commits_patch_command()),
        fmt::arg("section_digests", SECTION_DIGESTS_PERL), fmt::arg("end", SECTIONS_END),
        fmt::arg("digests_file", PATCH_DIGESTS_FILE),
        fmt::arg("digests_max", PATCH_DIGESTS_MAX_BYTES),
        fmt::arg("marker_way", MARKER_WAY_FUNCTION));
}

// The reason starts as `unattested` and becomes `skipped` only when the marker's first line equals
// HEAD's tree id. If the gate let tree A through but that commit was given up, a later commit of
// tree B made with --no-verify finds A in the marker and stays `unattested`. The marker is removed
// whether or not it matched, so it speaks for one commit at most. This happens before the test for
// korvid, so a machine without korvid does not keep an old marker either. The recording runs in
// the foreground and its status is not looked at; the sync starts after it.
std::string post_commit_upload_script() {
    // Shell braces are doubled here too: `HEAD^{{tree}}` becomes `HEAD^{tree}`. GIT_INDEX_FILE has
    // to be unset before the first korvid call, since both calls inherit the environment. The
    // recording keeps standard error open so that its one line reaches the person, whereas the
    // sync has all three standard streams on /dev/null: a program that reads the hook's output to
    // its end would otherwise wait for the background process. The inner `&` lets the subshell
    // return at once; setsid gives the sync a session of its own, and where it is missing nohup
    // makes the sync ignore the hangup signal.
    return fmt::format(R"SH(#!/usr/bin/env bash
# korvid post-commit recorder, run by the git post-commit hook (installed by `korvid setup`).
# It records the commit offline, then syncs in the background. It never fails the commit.

root=$(git rev-parse --show-toplevel 2>/dev/null) || exit 0
cd "$root" 2>/dev/null || exit 0
marker={marker}

{marker_way}
# The pre-commit check leaves the marker, holding the tree it let through, when it found no
# attestation: the person waived the gate. Without it the gate never ran (--no-verify). A
# marker whose way leads out of the clone is not read or removed.
reason=unattested
if marker_way_inside; then
    if [ -f "$marker" ] && [ ! -L "$marker" ]; then
        gate_tree=$(head -n 1 "$marker" 2>/dev/null)
        head_tree=$(git rev-parse -q --verify 'HEAD^{{tree}}' 2>/dev/null)
        if [ -n "$gate_tree" ] && [ "$gate_tree" = "$head_tree" ]; then
            reason=skipped
        fi
    fi
    rm -f "$marker" 2>/dev/null
fi

# Without korvid the next session-start catch-up records the commit.
command -v korvid >/dev/null 2>&1 || exit 0

# korvid reads HEAD; the index git hands its hooks is not its business. A commit it cannot
# record it names in one line on standard error; the commit stands either way.
unset GIT_INDEX_FILE
korvid sync --record-commit "$reason" >/dev/null </dev/null
if command -v setsid >/dev/null 2>&1; then
    (setsid korvid sync --hook >/dev/null 2>&1 </dev/null &)
else
    (nohup korvid sync --hook >/dev/null 2>&1 </dev/null &)
fi
exit 0
)SH",
                       fmt::arg("marker", COMMIT_GATE_MARKER),
                       fmt::arg("marker_way", MARKER_WAY_FUNCTION));
}

namespace {

// This has to follow the command directly, because `$?` holds the status of the last command run
// and the test itself would replace it; hence the variable. Status 0 falls through to whatever the
// user's hook holds after the block, while a status of 1 ends the whole hook with 1, which makes
// git refuse the commit in a pre-commit hook.
constexpr std::string_view STOP_ON_FAILURE =
    "korvid_status=$?; [ \"$korvid_status\" -eq 0 ] || exit \"$korvid_status\"\n";

// A word the block may write into shell text unquoted: it cannot expand, split or redirect.
bool plain_word(std::string_view word) {
    // all_of answers true for an empty range, so the empty word is ruled out first. The ranges are
    // spelled out because std::isalnum depends on the locale. `tools/check-1.sh` passes;
    // `$HOME/check.sh`, `~/check.sh` and `a=b` do not.
    return !word.empty() && std::all_of(word.begin(), word.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '.' || c == '_' || c == '-' || c == '/';
    });
}

} // namespace

// A command such as `bash hooks/check.sh fast` becomes a search: the script is looked for from the
// hook's current folder, then under the main work tree, because a linked work tree may not hold
// it. When it stands in neither place the block runs nothing and the hook goes on, even with
// stop_on_failure set. A command of another form is written as it was given.
std::string hook_block_body(std::string_view command, bool stop_on_failure) {
    const std::vector<std::string_view> words = text::split_whitespace(command);
    // The size test must come first, since the later ones read words[0] and words[1]. A path that
    // starts with `/` names one place whatever the work tree, so searching a second tree for it
    // has no meaning; a word that starts with `-` is an option, as in `bash -c`, and not a script.
    // The words go into the shell text without quotes, so one that is not plain sends the whole
    // command to the other form.
    const bool runs_script = words.size() >= 2 && (words[0] == "bash" || words[0] == "sh") &&
                             words[1].front() != '/' && words[1].front() != '-' &&
                             std::all_of(words.begin(), words.end(), plain_word);
    // The line break ends the command, so the status check stands on its own line and reads this
    // command's status. Without stop_on_failure a failing command does not end the hook, and the
    // lines after the block still run.
    if (!runs_script)
        return std::string(command) + "\n" +
               (stop_on_failure ? std::string(STOP_ON_FAILURE) : std::string());

    // Each argument brings its own leading space, so `sh a.sh x y` gives " x y" and `sh a.sh`
    // gives nothing, with no stray space after the quoted path.
    std::string args;
    // The arguments start at index 2, after the shell and the script. In the text built below,
    // `${{korvid_main:+...}}` leaves korvid_script empty when git names no main work tree; a plain
    // join would give `/a.sh`, a path at the file system's root. The stop text carries its own
    // indent and line break, so that `fi` starts its line when there is none.
    for (std::size_t i = 2; i < words.size(); ++i)
        args += " " + std::string(words[i]);
    // The first entry of the work-tree listing is always the main work tree.
    return fmt::format(
        R"SH(korvid_script={script}
if [ ! -f "$korvid_script" ]; then
    korvid_main=$(git worktree list --porcelain 2>/dev/null | sed -n '1s/^worktree //p')
    korvid_script=${{korvid_main:+$korvid_main/{script}}}
fi
if [ -n "$korvid_script" ] && [ -f "$korvid_script" ]; then
    {shell} "$korvid_script"{args}
{stop}fi
)SH",
        fmt::arg("script", words[1]), fmt::arg("shell", words[0]), fmt::arg("args", args),
        fmt::arg("stop", stop_on_failure ? "    " + std::string(STOP_ON_FAILURE) : std::string()));
}

} // namespace korvid::hook_scripts
