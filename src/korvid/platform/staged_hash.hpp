#pragma once
// The digest that ties a pending attestation to its commit: SHA-256 (lower-case hex) of the
// staged patch, every CR LF folded to LF. The staged side is `git diff-index --cached HEAD`,
// the commit side `git diff-tree --no-commit-id <commit>`, both with rename detection (-M) in
// one pinned form: full blob ids (an abbreviated id grows as objects arrive, so a fetch or gc
// between the attestation and its commit would change the patch), and every setting that
// could change the patch text fixed on the command line (path quoting, prefixes, context,
// rename limit, binary threshold, intent-to-add entries, external and text conversion
// drivers; the git runner removes GIT_DIFF_OPTS and GIT_EXTERNAL_DIFF). Whoever hashes either side
// uses detail::patch_config_args and detail::patch_options, and nothing else, so both sides always
// print the same bytes.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvid::staged_hash {

// The digest of what is staged in the repository at `root` against HEAD (against the empty
// tree before the first commit); the digest of the empty text when nothing is staged. Absent
// when git cannot produce the patch.
[[nodiscard]] std::optional<std::string> get_staged_diff_hash(const std::filesystem::path& root);

// The digest of the patch a commit introduces (against its first parent; against the empty
// tree for a root commit). Equal to get_staged_diff_hash of the state it was made from.
// Absent when git cannot describe the commit.
[[nodiscard]] std::optional<std::string> commit_diff_hash(const std::filesystem::path& root,
                                                          std::string_view commit);

// The digest of the change from commit `from` to commit `to` (both full ids), hashed as the
// staged side is: what was staged on `from` when `to` was made from it, as an amended commit
// was made from the commit it replaced rather than from its parent. Absent when git cannot
// describe either.
[[nodiscard]] std::optional<std::string>
change_diff_hash(const std::filesystem::path& root, std::string_view from, std::string_view to);

// The digests of the patches several commits introduce, in the order given, each equal to
// commit_diff_hash of that commit, from one git run (`diff-tree --stdin`) whose output is cut
// at the commit id lines. `commits` must be full ids as git prints them. Absent when git
// cannot describe every one of them, or when the run hits its time limit or the output cap
// (a window too large to hash is no answer, never a partial one).
[[nodiscard]] std::optional<std::vector<std::string>>
commit_diff_hashes(const std::filesystem::path& root, const std::vector<std::string>& commits);

// How many of the newest commits an attestation's commit is looked for among: the filer and
// the pre-commit gate both search that window.
inline constexpr int MATCH_WINDOW = 20;

// A POSIX shell command that prints the same digest as get_staged_diff_hash, for an agent to
// pass to `korvid attest --staged-diff-hash "$(...)"` (a porcelain `git diff --staged` does
// not always give it: its output follows the user's diff settings).
[[nodiscard]] std::string staged_diff_hash_command();

// staged_diff_hash_command as korvid's own hooks run it: against the commit or tree the shell
// word `base` names (HEAD's commit, or the empty tree before the first commit; written into
// the command as it is), made with the programs that start fastest (sed, sha256sum). It prints
// sha256sum's line, the digest its first word: the hook's shell cuts it, with no process more.
[[nodiscard]] std::string staged_diff_hash_hook_command(std::string_view base);

// A POSIX shell command that prints the same digest as commit_diff_hash of the commit the
// shell word `commit` names (written into the command as it is: a quoted variable), or as
// change_diff_hash when `commit` is two such words; for korvid's hooks, made and printed as
// staged_diff_hash_hook_command makes and prints it.
[[nodiscard]] std::string commit_diff_hash_command(std::string_view commit);

// A POSIX shell command that prints the patches of the commits whose full ids it reads on
// standard input, one a line, each patch after a line holding its commit's id, as
// commit_diff_hashes cuts them: a digest of a section (its id line left out) is the
// commit's commit_diff_hash.
[[nodiscard]] std::string commits_patch_command();

namespace detail {
// The `-c` settings that go before the git subcommand on both sides.
[[nodiscard]] std::vector<std::string> patch_config_args();
// The diff options shared by both sides, after the subcommand.
[[nodiscard]] std::vector<std::string> patch_options();
// SHA-256 hex of the patch with CR LF folded to LF.
[[nodiscard]] std::string digest_of_patch(std::string_view patch);
} // namespace detail

} // namespace korvid::staged_hash
