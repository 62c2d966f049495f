#pragma once
// The git commands a shell command line runs, read as the shell and git read it: the commands
// chained with "&&", "||", ";", "&" and pipes, inside subshells, command substitutions, loops
// and `bash -c '...'` scripts, with variable assignments, wrappers (`env`, `command`, ...) and
// git's own options before the subcommand (`-C <dir>`, `-c <key>=<value>`, `--git-dir`, ...)
// passed over, and git named by a path (`/usr/bin/git`). Words whose value the shell computes
// at run time (`$GIT`, an alias) cannot be read and name no git command. Heredoc bodies and
// quoted text are data, never commands.
//
// Both agents' commit scans read a call's command through this one reading, so that a call is a
// commit call for the same commands whichever store it is filed in.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace korvid::git_calls {

// One git command of a command line: its subcommand and the words after it, as the shell
// leaves them, and whether it stands in a loop (it may run any number of times).
struct GitRun {
    std::string subcommand;
    std::vector<std::string> args;
    bool in_loop = false;
    bool output_kept = true; // its standard output is neither redirected nor piped on
};

// The git commands `command_line` runs, in the order they stand.
[[nodiscard]] std::vector<GitRun> git_runs(std::string_view command_line);

// A command line given as an argument list (`["bash", "-lc", "<script>"]`), read as the
// program it runs would read it.
[[nodiscard]] std::vector<GitRun> git_runs(const std::vector<std::string>& argv);

// Whether the git command makes a commit: commit, cherry-pick, revert, rebase, am, merge and
// pull, unless its options say it stops short of one (`--abort`, `--no-commit`, `--dry-run`).
[[nodiscard]] bool makes_commit(const GitRun& run);

// Whether the git command rewrites commits already made: rebase, pull --rebase, commit --amend
// and cherry-pick (a copy of a commit).
[[nodiscard]] bool rewrites(const GitRun& run);

// What a call's command line tells of the commits it makes.
struct CommitCall {
    // Some git command of it makes a commit.
    bool commits = false;
    // git's refusal ("nothing to commit") in the call's output, without a summary line, means
    // it made no commit: each commit-making command prints a summary line for a commit it
    // makes, or the call's only commit-making command runs once and nothing else of the call
    // prints git's status.
    bool refusal_tells = false;
    // Some git command of it rewrites commits.
    bool rewrites = false;
    // A command that rewrites commits stands after a commit-making one: a commit the call
    // names may have been rewritten before the call ended.
    bool rewrites_after_commit = false;
    // How many merge commits its `git merge` commands may make: one per command, any number
    // for one in a loop.
    std::size_t merges = 0;
};

[[nodiscard]] CommitCall commit_call(const std::vector<GitRun>& runs);

} // namespace korvid::git_calls
