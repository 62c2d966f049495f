#pragma once
// The digest that ties a pending attestation to its commit: SHA-256 (lower-case hex) of the
// staged patch, every CR LF folded to LF. The patch is what plumbing prints with nothing but
// `-p -M`: `git diff-index -p -M --cached HEAD` for the staged state and
// `git diff-tree -p -M --no-commit-id <commit>` for the commit made from it. The two print
// the same bytes, and both read the same settings (colour, prefixes, external and text
// conversion drivers are porcelain's and never apply), so the pending attestation matches
// whoever hashes the commit with that plain diff-tree command. No option may be added to
// one side only: `--full-index`, for one, changes every index line.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvid::stagedhash {

// The digest of what is staged in the repository at `root` against HEAD (against the empty
// tree before the first commit); the digest of the empty text when nothing is staged. Absent
// when git cannot produce the patch.
[[nodiscard]] std::optional<std::string> get_staged_diff_hash(const std::filesystem::path& root);

// The digest of the patch a commit introduces (against its first parent; against the empty
// tree for a root commit). Equal to get_staged_diff_hash of the state it was made from.
// Absent when git cannot describe the commit.
[[nodiscard]] std::optional<std::string> commit_diff_hash(const std::filesystem::path& root,
                                                          std::string_view commit);

// A POSIX shell command that prints the same digest as get_staged_diff_hash, for an agent to
// pass to `korvid attest --staged-diff-hash "$(...)"` (a porcelain `git diff --staged` does
// not always give it: its output follows the user's diff settings).
[[nodiscard]] std::string staged_diff_hash_command();

namespace detail {
// The diff options shared by both sides: exactly `-p -M`.
[[nodiscard]] std::vector<std::string> patch_options();
// SHA-256 hex of the patch with CR LF folded to LF.
[[nodiscard]] std::string digest_of_patch(std::string_view patch);
} // namespace detail

} // namespace korvid::stagedhash
