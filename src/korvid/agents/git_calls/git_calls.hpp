#pragma once
// The git commands a shell command line runs, read as bash reads and runs it: the commands
// chained with "&&", "||", ";", "&" and pipes, inside subshells, braces, `if`, `case`, loops,
// functions (run where they are called, and in the shells started after `export -f`),
// substitutions (in words, `${...}` and `$((...))`), `bash -c '...'` and `eval` scripts and a
// script given to a shell on its input or as the file a `<(...)` feeds (a heredoc, a
// here-string, what `echo` and `printf` print, alone or in a group, a subshell or a function),
// with variable assignments, wrappers (`env`, `sudo`, `time`, `timeout`, `flock`, ...: `rules`),
// the shells' own options and git's own options before the subcommand passed over,
// and git named by a path (`/usr/bin/git`). Where git runs is followed through `cd`, `-C`,
// `--git-dir` and `GIT_DIR`. Words whose value the shell computes at run time (`$GIT`, an
// alias) cannot be read and name no git command. Other heredoc bodies and quoted text are
// data, never commands. Nesting past a fixed depth is not read.
//
// Both agents' commit scans read a call's command through this one reading, so that a call is a
// commit call for the same commands whichever store it is filed in.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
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
    bool errors_kept = true; // nor its standard error (where a rebase says what it did)
    // The directory git runs in (its `cd`s and `-C`s, `.` and `..` folded), relative to the
    // call's own or absolute; null when a word the shell computes decides it, or the path grows
    // past a length no real one reaches. The commands of one place share one copy.
    std::shared_ptr<const std::string> dir = std::make_shared<const std::string>();
    // The repository `--git-dir` or `GIT_DIR` names (relative to the call's directory, as
    // `dir` is), when one does.
    std::shared_ptr<const std::string> git_dir;
    // Its `-c key=value` settings, in order ("key" alone means true).
    std::vector<std::string> config;
};

// The git commands `command_line` runs, in the order they stand.
[[nodiscard]] std::vector<GitRun> git_runs(std::string_view command_line);

// A command line given as an argument list (`["bash", "-lc", "<script>"]`), read as the
// program it runs would read it.
[[nodiscard]] std::vector<GitRun> git_runs(const std::vector<std::string>& argv);

// Where a call ran, for telling which of its git commands ran in the repository.
struct Here {
    std::string cwd;  // the call's working directory; empty when the store gives none
    std::string root; // the repository's top folder; empty: every command is taken as run here
    // Whether the repository's configuration has `git pull` rebase (`branch.<name>.rebase`,
    // else `pull.rebase`), asked when a pull's own options do not say; absent: it does not.
    std::function<bool()> pull_rebases;
    // The branch HEAD is on (empty when detached), asked when a pull's `-c
    // branch.<name>.rebase` needs it: the setting counts only for that branch. Absent: not
    // known, and the setting is taken for it.
    std::function<std::string()> branch{};
};

// Whether the git command makes a commit: commit, cherry-pick, revert, rebase, am, merge and
// pull, unless its options say it stops short of one (`--abort`, `--no-commit`, `--dry-run`,
// `--ff-only`, `--help`, ...: `rules`).
[[nodiscard]] bool makes_commit(const GitRun& run);

// Whether the git command rewrites commits already made: rebase, a pull that rebases (by its
// options, its `-c` settings or, given `here`, the repository's configuration), commit --amend
// and cherry-pick (a copy of a commit).
[[nodiscard]] bool rewrites(const GitRun& run, const Here& here = {});

// Whether the git command runs in the repository `here` names: a command whose directory or
// repository the line names outside it, or below a folder of it that holds a `.git` of its own
// (a submodule, a repository cloned inside it), does not. Without a root, or where the line
// does not tell, it does.
[[nodiscard]] bool runs_here(const GitRun& run, const Here& here);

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
    // Its commit-making commands are all merges or pulls that do not rebase: an output in which
    // git says they fast-forwarded or had nothing to merge, and made no merge (fast_forwarded),
    // means it made no commit.
    bool fast_forward_tells = false;
    // The lines its commit-making commands print when one made a commit (made_lines), and
    // whether each of them prints all it says where the call's output shows it (not made quiet,
    // neither output stream sent elsewhere): then an output filed whole that holds none of those
    // lines means it made no commit.
    unsigned says = 0;
    bool says_tell = false;
};

// What `runs` tell, counting only the commands that run in the repository `here` names.
[[nodiscard]] CommitCall commit_call(const std::vector<GitRun>& runs, const Here& here = {});

// Calls f(line) for each line of a command's output as git ends them, at "\n" (the "\r" a
// terminal puts before it dropped), until f returns false.
template <typename F> void for_each_output_line(std::string_view output, F&& f) {
    for (std::size_t start = 0; start < output.size();) {
        std::size_t end = output.find('\n', start);
        if (end == std::string_view::npos)
            end = output.size();
        std::string_view line = output.substr(start, end - start);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        if (!f(line))
            return;
        start = end + 1;
    }
}

// The lines among a command's output that say a commit-making command made a commit, as a set
// of bits to hold against CommitCall::says: a commit's summary line, "Merge made by ...",
// "Successfully rebased and updated ...", "Stopped at ..." (an interactive rebase's stop), and
// "Applying: ..." that git does not follow with "No changes -- Patch already applied." or
// "Patch failed at ..." (the rules table).
[[nodiscard]] unsigned made_lines(std::string_view output) noexcept;
// Whether raw text (a JSON line, escapes unread) may hold such a line: the cheap test before an
// output is parsed. Without one, the output holds none.
[[nodiscard]] bool may_hold_made_line(std::string_view raw) noexcept;

// Whether a command's output holds git's refusal to commit: a line of its own (ended at "\n",
// or at "\r\n" as a terminal ends it) that is one of the lines git ends its status with when
// it makes no commit, "nothing to commit", "nothing added to commit" or "no changes added to
// commit", each whole with the hints git may add to it. The words standing elsewhere (a
// commit's subject in `git log`, a diff `git show` prints) are no refusal.
[[nodiscard]] bool holds_refusal(std::string_view output) noexcept;
// Whether raw text (a JSON line, escapes unread) may hold such a line: the cheap test before an
// output is parsed.
[[nodiscard]] bool may_hold_refusal(std::string_view raw) noexcept;

// Whether a command's output says, on lines of git's own, that a merge or pull fast-forwarded
// ("Fast-forward") or had nothing to merge ("Already up to date."), and no line says it made a
// merge ("Merge made by ...").
[[nodiscard]] bool fast_forwarded(std::string_view output) noexcept;
// Whether raw text (a JSON line, escapes unread) may hold such an output: the cheap test
// before an output is parsed.
[[nodiscard]] bool may_have_fast_forwarded(std::string_view raw) noexcept;

} // namespace korvid::git_calls
