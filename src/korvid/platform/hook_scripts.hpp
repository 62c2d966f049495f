#pragma once
// The texts korvid installs into a repository for its git hooks: the pre-commit attestation
// check, the post-commit recorder, and the example attestation.
//
// The two scripts share one one-shot marker, `.korvid/.platform/commit-gate`: the pre-commit
// check leaves it (holding the tree about to be committed) when it let a commit through without
// a pending attestation, and the post-commit script consumes it to tell a waived gate
// ("skipped") from a gate that never ran ("unattested", as with `git commit --no-verify`).

#include <cstddef>
#include <string>
#include <string_view>

namespace korvid::hook_scripts {

// Relative to the repository root.
inline constexpr std::string_view COMMIT_GATE_MARKER = ".korvid/.platform/commit-gate";

// Relative to the repository root: where each recorded commit has its archive file,
// `<full id>.yaml` (commit_record's archive).
inline constexpr std::string_view ARCHIVE_DIR = ".korvid/.platform/attestations";

// Relative to the repository's git folder (`git rev-parse --absolute-git-dir`): the notes of the
// commits whose post-commit record did not complete, one file per commit named by its full id
// (commit_record's unrecorded notes).
inline constexpr std::string_view UNRECORDED_NOTES_DIR = "korvid/unrecorded";

// Relative to the repository's git folder: the patch digests made of the newest commits, kept
// by the post-commit record's matcher (commit_record's match) and by the pre-commit check so
// that neither makes a commit's digest twice. One line a commit, "<full id> <digest>\n" (the
// digest as staged_hash makes it), for the commits of the window only; each writer writes it
// whole, a new file renamed over it, and each reads no more than PATCH_DIGESTS_MAX_BYTES of it.
// Nothing is read or written where a link or anything but a folder stands at the place of
// `korvid/` or of UNRECORDED_NOTES_DIR, and a link at the file itself is never followed. The
// file lies under the git folder, where a template of `git init` may have put one: a kept
// digest only ever passes a commit over, and one equal to the attestation's is made again.
inline constexpr std::string_view PATCH_DIGESTS_FILE = "korvid/patch-digests";
inline constexpr std::size_t PATCH_DIGESTS_MAX_BYTES = std::size_t{64} * 1024;

// A YAML mapping of a pending attestation, with comments that show how to compute the
// staged-diff hash.
[[nodiscard]] std::string example_attestation();

// bash: blocks the commit only when `.korvid/.commit-attestation.yaml` carries a staged-diff
// hash other than the digest of what is being committed (computed as platform/staged_hash
// does, so the temporary index of `git commit -a` or `git commit -- <path>` is what counts)
// and than that of each of the staged_hash::MATCH_WINDOW newest commits that has no archive
// file yet and was made since the attestation was written (a minute allowed) or is noted under
// UNRECORDED_NOTES_DIR, or of such an amended HEAD's change from the commit it replaced (an
// attestation whose change was committed, left pending because its record could not be
// written, is that commit's). Those patches are made in one git run and hashed in one perl run,
// except those whose digest PATCH_DIGESTS_FILE keeps as another than the attestation's; the
// digests made are kept there. An amended HEAD is one whose previous place has HEAD's parents.
// A failure of the script itself never blocks. The marker is made, written and removed only while
// each folder on its way stays inside the work tree; a refusal is said once.
[[nodiscard]] std::string attestation_pre_commit_script();

// bash: records the new commit offline (`korvid sync --record-commit skipped|unattested`, whose
// standard error, the one line of a commit it could not record, reaches the person), then
// starts `korvid sync --hook` detached with its output discarded. Always exits 0; does nothing
// when korvid is not installed. The marker is read and removed only on a way inside the tree.
[[nodiscard]] std::string post_commit_upload_script();

// The lines korvid's block in a git hook runs for a command line. A command that runs a
// script by its path in the repository ("bash scripts/korvid-attestation-check.sh") runs the
// copy of the work tree the hook runs in, else the main work tree's (a linked work tree shares
// the hooks but not an untracked scripts/ folder), and nothing when neither has it: a missing
// script of korvid's never blocks a commit. Any other command runs as written. With
// `stop_on_failure` a failing status ends the hook with that status.
[[nodiscard]] std::string hook_block_body(std::string_view command, bool stop_on_failure);

} // namespace korvid::hook_scripts
