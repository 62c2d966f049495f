#pragma once
// git access of the attestation service: every query goes through the one git runner, with
// the repository root as working directory and the runner's 10 s time limit.

#include "korvid/services/commit_record/records.hpp"

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

namespace korvid::commit_record::detail {

// git's standard output with surrounding white space removed; the empty text on any failure
// (git missing, a non-zero exit, the time limit, output over the runner's cap). Without a
// `cwd` git runs in the current directory.
[[nodiscard]] std::string git(const std::vector<std::string>& args,
                              const std::optional<stdfs::path>& cwd = std::nullopt);

// `git rev-parse <args>` through git(); "unknown" when that answers the empty text.
[[nodiscard]] std::string git_rev_parse(const std::vector<std::string>& args,
                                        const std::optional<stdfs::path>& cwd = std::nullopt);

// Answers to git queries gathered in advance by a caller that asks git once for many commits
// (the catch-up walk asks for the facts of every commit it will capture in one run). While
// the scope lives, git() on the creating thread answers a query held here, for the same
// working directory and the same arguments, from memory instead of starting git. Only
// answers that cannot change while the scope lives belong here. Scopes nest; the innermost
// is asked first, then the ones around it. A scope ends on the thread that made it, in any
// order relative to the others.
class PrefetchedGit {
  public:
    PrefetchedGit();
    ~PrefetchedGit();
    PrefetchedGit(const PrefetchedGit&) = delete;
    PrefetchedGit& operator=(const PrefetchedGit&) = delete;

    // `answer` as git() would give it (trimmed; empty for a failure).
    void add(const stdfs::path& cwd, std::vector<std::string> args, std::string answer);
    [[nodiscard]] const std::string* find(const stdfs::path& cwd,
                                          const std::vector<std::string>& args) const;

  private:
    std::map<std::pair<std::string, std::vector<std::string>>, std::string> answers_;
    PrefetchedGit* outer_;
};

// Whether git tracks the file at `rel` (relative to the root, "/" form) and the file still
// holds what git has for it: a copy that came with the repository, not one this checkout
// wrote. One git run; false when git cannot tell.
[[nodiscard]] bool tracked_unchanged(const stdfs::path& repo_root, const std::string& rel);

// What git's index holds at each of `rels` (relative to the root, "/" form), asked in one
// run: per path, in order, absent when git tracks nothing there, else the bytes git has for
// it (the link's target for a link). Absent as a whole when git cannot tell.
[[nodiscard]] std::optional<std::vector<std::optional<std::string>>>
tracked_contents(const stdfs::path& repo_root, const std::vector<std::string>& rels);

// Which of `shas` (full commit ids) name a commit this repository holds, asked in one run;
// absent when git cannot tell.
[[nodiscard]] std::optional<std::unordered_set<std::string>>
commits_held(const stdfs::path& repo_root, const std::vector<std::string>& shas);

// True for a full commit id: 40 or 64 lower-case hexadecimal characters.
[[nodiscard]] bool is_valid_commit_hash(std::string_view value) noexcept;

} // namespace korvid::commit_record::detail
