#include "korvid/agents/git_calls/git_calls.hpp"
#include "korvid/agents/git_calls/rules.hpp"
#include "korvid/support/process.hpp"
#include "testkit.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

namespace korvid::git_calls {
namespace {

namespace process = korvid::process;
namespace stdfs = std::filesystem;
namespace testkit = korvid::testkit;

// The git commands of a command line as "<subcommand>" each, "*" after one in a loop and "!"
// after one whose output is redirected, piped on or taken by a substitution.
std::vector<std::string> shown(const std::vector<GitRun>& runs) {
    std::vector<std::string> out;
    for (const GitRun& run : runs)
        out.push_back(run.subcommand + (run.in_loop ? "*" : "") + (run.output_kept ? "" : "!"));
    return out;
}

using Runs = std::vector<std::string>;

// The subcommands git reads, however the command line reaches it.
TEST(GitRuns, ReadAsTheShellAndGitReadThem) {
    const std::pair<const char*, Runs> cases[] = {
        {"git commit -m x", {"commit"}},
        {"git  commit -m x", {"commit"}},
        {"git add -A && git commit -m 'agent: add d' && git log -2 --format=%B",
         {"add", "commit", "log"}},
        {"git -c core.hooksPath=/dev/null -C sub commit -q -m x", {"commit"}},
        {"git --git-dir=.git --work-tree=. commit -m x", {"commit"}},
        {"git --git-dir .git --work-tree . --no-pager commit -m x", {"commit"}},
        {"git -c user.name='A B' --namespace ns -p commit", {"commit"}},
        {"/usr/bin/git commit -m x; git log --oneline -3", {"commit", "log"}},
        {"GIT_AUTHOR_NAME=Agent GIT_EDITOR=true git commit", {"commit"}},
        {"env -u HOME FOO=1 git revert --no-edit HEAD", {"revert"}},
        {"command git cherry-pick abc1234 || true", {"cherry-pick"}},
        {"(cd sub && git commit -m x)", {"commit"}},
        {"{ git am p.patch; }", {"am"}},
        {"bash -c 'git commit -m x'", {"commit"}},
        {"bash -lc \"cd /r && git rebase -i HEAD~2\"", {"rebase"}},
        {"sh -e -c 'for f in a b; do git commit -m $f; done'", {"commit*"}},
        {"for f in b d; do git add $f && git commit -m \"agent: add $f\"; done",
         {"add*", "commit*"}},
        {"while git rebase --continue; do :; done; git status", {"rebase*", "status"}},
        {"if git merge --no-ff topic; then echo ok; fi", {"merge"}},
        {"echo $(git rev-parse HEAD) `git pull`", {"rev-parse!", "pull!"}},
        {"git commit -m \"$(cat <<'EOF'\nfix: git commit (the thing\n\nEOF\n)\"", {"commit"}},
        {"git commit -F - <<EOF\ngit commit -m inner\nEOF\ngit log", {"commit", "log"}},
        {"git commit -m x > /dev/null 2>&1", {"commit!"}},
        {"git commit -m x 2>&1 | tail -1", {"commit!"}},
        {"git commit -m x 2>/dev/null >&2", {"commit"}},
        {"git commit -m x # and git push", {"commit"}},
        {"case $1 in a) git commit -m a;; b) git revert HEAD;; esac", {"commit", "revert"}},
        {"case $1 in (a|b) case $2 in c) git commit -m a;; esac;; esac; git log",
         {"commit", "log"}},
        {"if git diff --quiet; then :; elif true; then git commit -m x; else git am p; fi",
         {"diff", "commit", "am"}},
        {"until git pull; do sleep 1; done", {"pull*"}},
        {"{ git commit -m x; } > /dev/null", {"commit!"}},
        {"for f in a b; do git commit -m $f; done | tail -1", {"commit*!"}},
        // Reserved words and wrappers, each with its own options.
        {"time -p git commit -m x", {"commit"}},
        {"time git commit -m x", {"commit"}},
        {"! git commit -m x", {"commit"}},
        {"sudo -n git commit -m x", {"commit"}},
        {"sudo -u root -g wheel git commit", {"commit"}},
        {"nice -n 5 git commit", {"commit"}},
        {"exec -a name git commit", {"commit"}},
        {"stdbuf -oL -e 0 git commit", {"commit"}},
        {"ionice -c 2 -n7 git commit", {"commit"}},
        {"doas -u me git commit", {"commit"}},
        // `sudo -k` with a command drops the cached credentials and runs it; `doas -a` names
        // an authentication style.
        {"sudo -k git commit -m x", {"commit"}},
        {"sudo -kn git commit -m x", {"commit"}},
        {"doas -a passwd git commit -m x", {"commit"}},
        {"flock -w 5 /tmp/lock git commit", {"commit"}},
        {"flock /tmp/lock -c 'git commit -m x'", {"commit"}},
        {"timeout -s KILL 30 git commit", {"commit"}},
        {"/usr/bin/time -f %e git commit", {"commit"}},
        {"command -p git commit", {"commit"}},
        // Functions run where they are called, as often as they are.
        {"f() { git commit -m \"$1\"; }; f x", {"commit"}},
        {"function g { git commit -m x; }; g", {"commit"}},
        {"function g() ( git commit -m x ); git log; g", {"log", "commit"}},
        {"f() { git commit -m x; }; f; f", {"commit", "commit"}},
        {"f() { git commit -m x; }", {}},
        {"f() { g; }; g() { git revert HEAD; }; f", {"revert"}},
        {"(f() { git commit; }); f", {}},
        // A script on a shell's input.
        {"bash <<'EOF'\ngit commit -m x\nEOF\ngit log", {"commit", "log"}},
        {"sh -s <<EOF\ngit commit -m x\nEOF", {"commit"}},
        {"echo 'git commit -m x' | bash", {"commit"}},
        {"printf '%s\\n' 'git commit -m x' | sh", {"commit"}},
        {"cat <<'EOF' | bash\ngit commit -m x\nEOF", {"commit"}},
        {"bash <<< 'git commit -m x'", {"commit"}},
        {"echo 'git commit -m x' | cat", {}},
        {"bash script.sh <<'EOF'\ngit commit -m x\nEOF", {}},
        // Substitutions wherever the shell expands them.
        {"echo ${X:-$(git commit -m x)}", {"commit!"}},
        {"echo \"${X:-`git commit -m x`}\"", {"commit!"}},
        {"echo $(( $(git rev-list --count HEAD) + 1 ))", {"rev-list!"}},
        {"echo $((git commit -m x) )", {"commit!"}},
        {"echo $((1 + 2)); git log", {"log"}},
        {"diff <(git show HEAD) x", {"show!"}},
        {"eval 'git commit -m x'", {"commit"}},
        // Words and data that run no git command.
        {"echo git commit", {}},
        {"echo 'git commit -m x'", {}},
        {"legit commit", {}},
        {"$GIT commit -m x", {}},
        {"grep -r 'git commit' . && printf '%s' \"git revert\"", {}},
        {"git", {}},
        {"", {}},
        {"git -C", {}},
        {"'unterminated git commit", {}},
        // Commands that run nothing.
        {"command -v git commit", {}},
        {"command -V git", {}},
        {"sudo -l git commit", {}},
        {"sudo -v git commit", {}},
        {"sudo -K git commit", {}},
        {"sudo --help git commit", {}},
        {"git --help commit", {}},
        {"git --version commit", {}},
        {"git -h", {}},
        {"builtin git commit", {}},
        {"timeout 5", {}},
    };
    for (const auto& [line, runs] : cases)
        EXPECT_EQ(shown(git_runs(line)), runs) << line;
    EXPECT_EQ(shown(git_runs(std::vector<std::string>{"/bin/bash", "-lc", "git commit -m 'a b'"})),
              Runs{"commit"});
    EXPECT_EQ(shown(git_runs(std::vector<std::string>{"git", "-C", "a b", "commit"})),
              Runs{"commit"});
    // Nesting past what is read names nothing, and ends.
    EXPECT_TRUE(git_runs(std::string(100000, '(') + "git commit").empty());
    EXPECT_TRUE(git_runs(std::string(20000, '$') + std::string(20000, '(')).empty());
}

// A hostile command line (a megabyte of openers, quotes left open, heredocs without a body)
// is read to its end without a crash, and what runs before the hostile part is still seen.
TEST(GitRuns, HostileLinesEnd) {
    const std::size_t mb = 1 << 20;
    const std::string lines[] = {
        std::string(mb, '('),
        std::string(mb, '"'),
        std::string(mb, '\''),
        std::string(mb, '`'),
        [&] {
            std::string s;
            while (s.size() < mb)
                s += "$(";
            return s;
        }(),
        [&] {
            std::string s;
            while (s.size() < mb)
                s += "${";
            return s;
        }(),
        [&] {
            std::string s;
            while (s.size() < mb)
                s += "$((";
            return s;
        }(),
        [&] {
            std::string s;
            while (s.size() < mb)
                s += "cat <<E ";
            return s + "\n";
        }(),
        [&] {
            std::string s;
            while (s.size() < mb)
                s += "case x in ";
            return s;
        }(),
        [&] {
            std::string s;
            while (s.size() < mb)
                s += "bash -c \"";
            return s;
        }(),
        [&] {
            std::string s;
            while (s.size() < mb)
                s += "for f in; do ";
            return s;
        }(),
    };
    // Every construct that nests counts toward the one depth: none is read past it, and a line
    // of each, of 130 KB and of 1 MB, ends.
    const char* const nesting[] = {
        "case x in x) ",
        "if true; then ",
        "while true; do ",
        "until false; do ",
        "{ ",
        "f() { ",
        "function g { ",
        "bash <<E\n",
        "cat <<E ",
        "$(case x in x) ",
        "x${X:-$(",
        "echo $(( $(",
        "$((x) ",
        "eval \"",
        "f(){ f; }; f;",
        "echo 'x' | bash -c \"",
        "`echo ",
        "time -p sudo -n ",
        "<(",
        "\"$(",
    };
    for (const char* unit : nesting) {
        for (const std::size_t size : {std::size_t{130} << 10, mb}) {
            std::string line = "git commit -m x; ";
            while (line.size() < size)
                line += unit;
            SCOPED_TRACE(std::string(unit) + " x " + std::to_string(size));
            const auto runs = git_runs(line + "git revert HEAD");
            ASSERT_FALSE(runs.empty());
            EXPECT_EQ(runs.front().subcommand, "commit");
        }
    }
    for (const std::string& hostile : lines) {
        SCOPED_TRACE(hostile.substr(0, 12));
        EXPECT_EQ(shown(git_runs("git commit -m x; " + hostile)), Runs{"commit"});
    }
    EXPECT_EQ(shown(git_runs("git commit -m \"unterminated")), Runs{"commit"});
    EXPECT_EQ(shown(git_runs("git commit -m 'x; git revert HEAD")), Runs{"commit"});
    EXPECT_EQ(shown(git_runs("git commit -m \"$(git log")), (Runs{"log!", "commit"}));
}

// Where git runs is kept folded (`.` dropped, `..` taken back over a name the path holds), so
// that a long run of `cd`s holds one short path, shared by the commands run there; a path past
// any real length is a place the line does not tell, taken as here.
TEST(GitRuns, PlacesFoldedAndBounded) {
    const std::pair<const char*, const char*> cases[] = {
        {"cd a/./b/../c && git commit -m x", "a/c"},
        {"cd a; cd ..; cd ..; git commit -m x", ".."},
        {"cd ../x/..//y/ && git commit -m x", "../y"},
        {"cd /w/../x && git commit -m x", "/x"},
        {"cd / && cd .. && git commit -m x", "/"},
        {"git -C a -C .. commit -m x", ""},
        {"cd a && git -C ../../b commit -m x", "../b"},
    };
    for (const auto& [line, dir] : cases) {
        const auto runs = git_runs(line);
        ASSERT_EQ(runs.size(), 1U) << line;
        ASSERT_TRUE(runs[0].dir) << line;
        EXPECT_EQ(*runs[0].dir, dir) << line;
    }
    const auto shared = git_runs("cd a; git log; git status; git commit -m x");
    ASSERT_EQ(shared.size(), 3U);
    EXPECT_EQ(shared[0].dir.get(), shared[2].dir.get());
    // A megabyte of `cd`s, with or without a git command between them, reads to its end.
    const std::size_t mb = 1 << 20;
    const std::pair<const char*, bool> units[] = {
        {"cd a; ", false},
        {"cd a;git log;", false},
        {"cd a/b; cd ..; ", false},
        {"cd a; cd ..; ", true},
    };
    for (const auto& [unit, known] : units) {
        std::string line;
        while (line.size() < mb)
            line += unit;
        SCOPED_TRACE(unit);
        const auto runs = git_runs(line + "git commit -m x");
        ASSERT_FALSE(runs.empty());
        EXPECT_EQ(runs.back().subcommand, "commit");
        EXPECT_EQ(runs.back().dir != nullptr, known);
        EXPECT_TRUE(
            runs_here(runs.back(), Here{.cwd = "/w/repo", .root = "/w/repo", .pull_rebases = {}}));
    }
}

// What a call's command line tells of its commits.
TEST(CommitCall, CommitsRefusalsAndRewrites) {
    struct Case {
        const char* line;
        bool commits;
        bool refusal_tells;
        bool rewrites;
        bool rewrites_after_commit;
    };
    const Case cases[] = {
        {"git commit -m x", true, true, false, false},
        {"git commit -m x || true", true, true, false, false},
        {"git commit -m x; git status", true, true, false, false},
        // A quiet commit prints no summary line: only git's status would say it was refused.
        {"git commit -q -m x; echo done", true, true, false, false},
        {"git commit -qm x; git status", true, false, false, false},
        {"git commit -mq; git status", true, true, false, false},
        {"git commit --quiet -m x && git status -sb", true, false, false, false},
        {"for f in a b; do git commit -q -m $f; done", true, false, false, false},
        {"for f in a b; do git commit -m $f; done", true, true, false, false},
        {"git merge topic; git commit -m x || true", true, false, false, false},
        {"git commit -m x > /dev/null; git status", true, false, false, false},
        {"git cherry-pick abc1234", true, true, true, false},
        {"git revert --no-edit HEAD", true, true, false, false},
        {"git revert -n HEAD", false, false, false, false},
        {"git cherry-pick --abort", false, false, false, false},
        {"git merge --squash topic", false, false, false, false},
        {"git merge --no-ff topic", true, true, false, false},
        {"git commit --dry-run", false, false, false, false},
        {"git commit -m a && git commit --amend --no-edit", true, true, true, true},
        {"git commit --amend --no-edit", true, true, true, false},
        {"git pull --rebase && git commit -m x", true, false, true, false},
        {"git add b && git commit -m b && git pull -q --rebase origin main", true, false, true,
         true},
        {"git commit -m b && git pull --no-rebase", true, false, false, false},
        {"git commit -m b && git fetch && git rebase origin/main", true, false, true, true},
        {"git rebase -i HEAD~3", true, true, true, false},
        {"git log --oneline && git status", false, false, false, false},
        {"echo git commit", false, false, false, false},
        // Options that make a commit-making subcommand make none.
        {"git pull --ff-only", false, false, false, false},
        {"git pull --ff-only --ff origin main", true, true, false, false},
        {"git merge --ff-only topic", false, false, false, false},
        {"git commit --short", false, false, false, false},
        {"git commit --long", false, false, false, false},
        {"git commit --porcelain", false, false, false, false},
        {"git commit -z", false, false, false, false},
        {"git commit --null -m x", false, false, false, false},
        {"git commit -m x --help", false, false, false, false},
        {"git commit -m --help", true, true, false, false},
        {"git commit -- --help", true, true, false, false},
        {"git pull --no-commit", false, false, false, false},
        {"git pull --squash origin main", false, false, false, false},
        {"git pull --dry-run", false, false, false, false},
        {"git am --show-current-patch", false, false, false, false},
        {"git rebase --edit-todo", false, false, false, false},
        // A pull rebases by its options or its settings.
        {"git pull -r", true, true, true, false},
        {"git pull --rebase=merges", true, true, true, false},
        {"git pull --rebase=false", true, true, false, false},
        {"git -c pull.rebase=true pull", true, true, true, false},
        {"git -c pull.rebase pull", true, true, true, false},
        {"git -c branch.main.rebase=interactive pull", true, true, true, false},
        {"git -c pull.rebase=true pull --no-rebase", true, true, false, false},
        {"git -c pull.rebase=false pull", true, true, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        const CommitCall call = commit_call(git_runs(c.line));
        EXPECT_EQ(call.commits, c.commits);
        EXPECT_EQ(call.refusal_tells, c.refusal_tells);
        EXPECT_EQ(call.rewrites, c.rewrites);
        EXPECT_EQ(call.rewrites_after_commit, c.rewrites_after_commit);
    }
}

// A merge or pull told apart by its output: git's own lines saying it fast-forwarded or had
// nothing to merge, with no merge made, tell that the call made no commit, when all the call's
// commit-making commands are such merges and pulls.
TEST(CommitCall, AFastForwardIsToldByGitsOwnLines) {
    const std::pair<const char*, bool> outputs[] = {
        {"Updating 1a2b3c4..5d6e7f8\nFast-forward\n b.txt | 1 +\n", true},
        {"Already up to date.\n", true},
        {"Already up-to-date.\r\n", true},
        {"From origin\nAlready up to date.\nMerge made by the 'ort' strategy.\n", false},
        {"Merge made by the 'ort' strategy.\n b.txt | 1 +\n", false},
        {"[main 1a2b3c4] Explain Fast-forward\n", false},
        {"echo Already up to date. here\n", false},
        {"", false},
    };
    for (const auto& [output, fast_forward] : outputs)
        EXPECT_EQ(fast_forwarded(output), fast_forward) << output;
    const std::pair<const char*, bool> lines[] = {
        {"git pull", true},
        {"git pull origin main && git merge --no-edit topic", true},
        {"git pull --rebase", false},
        {"git merge topic && git commit -m x", false},
        {"git commit -m x", false},
        {"git log", false},
        // A quiet or unseen merge may make a commit behind another's "Already up to date.".
        {"git merge a && git merge -q --no-edit b", false},
        {"git merge a && git merge --quiet b", false},
        {"git pull && git merge b > /dev/null", false},
        {"git merge a; git merge b | tail -1", false},
        {"git pull -q", false},
    };
    for (const auto& [line, tells] : lines)
        EXPECT_EQ(commit_call(git_runs(line)).fast_forward_tells, tells) << line;
}

// The lines by which git says a command made a commit, as git 2.39 prints them: after a
// rebase's progress (a terminal's clear-to-end, a dumb terminal's blanks, or the "\r" taken out
// by the store), and "Applying:" only where git does not follow it with what undoes it.
TEST(CommitCall, GitsLinesForACommitMade) {
    using detail::APPLIED_LINE;
    using detail::MERGE_LINE;
    using detail::REBASED_LINE;
    using detail::STOPPED_LINE;
    using detail::SUMMARY_LINE;
    const std::pair<const char*, unsigned> outputs[] = {
        {"[main 1a2b3c4] agent: b\n 1 file changed\n", SUMMARY_LINE},
        {"[detached HEAD 1a2b] b\n", SUMMARY_LINE},
        {"Rebasing (1/1)\r[detached HEAD 028b10d] b\n", SUMMARY_LINE},
        {"[main] b\n[main xyz1234] b\n", 0},
        {"Merge made by the 'ort' strategy.\n b | 1 +\n", MERGE_LINE},
        // A line quoted reads as git's: the call is timed as before.
        {"echo Merge made by the 'ort' strategy.\n", MERGE_LINE},
        {"lint ok[main 1a2b3c4] agent: b\n", SUMMARY_LINE},
        {"see [the docs] for it\n", 0},
        {"Rebasing (1/1)\r\x1b[KSuccessfully rebased and updated refs/heads/side.\n", REBASED_LINE},
        {"Rebasing (1/1)\r\r          \rSuccessfully rebased and updated detached HEAD.\n",
         REBASED_LINE},
        {"Rebasing (1/1)[KSuccessfully rebased and updated refs/heads/main.\n", REBASED_LINE},
        {"Current branch main is up to date.\n", 0},
        {"Rebasing (1/2)\rRebasing (2/2)\r\r\x1b[KStopped at 2c0cfb5...  e\n", STOPPED_LINE},
        {"Applying: b\n", APPLIED_LINE},
        {"Applying: b\nUsing index info to reconstruct a base tree...\nFalling back to patching "
         "base and 3-way merge...\nNo changes -- Patch already applied.\n",
         0},
        {"Applying: b\nNo changes -- Patch already applied.\nApplying: e\n", APPLIED_LINE},
        {"Applying: b\nApplying: e\nNo changes -- Patch already applied.\n", APPLIED_LINE},
        {"error: c: already exists in index\nApplying: z\nPatch failed at 0001 z\n", 0},
        {"Auto-merging c\nCONFLICT (add/add): Merge conflict in c\nAutomatic merge failed; fix "
         "conflicts and then commit the result.\n",
         0},
        {"Already up to date.\n", 0},
        {"", 0},
    };
    for (const auto& [output, said] : outputs) {
        EXPECT_EQ(made_lines(output), said) << output;
        if (said != 0) {
            EXPECT_TRUE(may_hold_made_line(output)) << output;
        }
    }
    // Where the call's output shows all its commit-making commands print.
    const std::pair<const char*, bool> lines[] = {
        {"git commit -m x", true},
        {"git rebase main && git push", true},
        {"git rebase main 2>&1", true},
        {"git merge --no-edit topic; git merge --abort", true},
        {"f() { git commit -m x; }; f", true},
        {"bash -c 'git rebase main'", true},
        {"git commit -q -m x", false},
        {"git rebase --quiet main", false},
        {"git commit -m x > /dev/null", false},
        {"git rebase main 2>/dev/null", false},
        {"git rebase main 2>&-", false},
        {"git rebase main &> log", false},
        {"git rebase main >& log", false},
        {"git rebase main 2>&1 | tail -1", false},
        {"{ git rebase main; } 2> log", false},
        {"sha=$(git commit -m x)", false},
        {"echo `git commit -m x`", false},
        {"f() { git commit -m x; }; f > /dev/null", false},
        {"bash -c 'git rebase main' 2>/dev/null", false},
        {"eval 'git commit -m x' > log", false},
        {"git commit -m x && git commit -q -m y", false},
        {"git log", false},
        // An `exec` with only redirections sends the shell's later output elsewhere, also in
        // the shells it starts; a subshell's or a pipeline's ends with it.
        {"exec > log; git commit -m x", false},
        {"exec 2> log\ngit rebase main", false},
        {"exec >log 2>&1; bash -c 'git commit -m x'", false},
        {"echo 'exec > log; git commit -m x' | bash", false},
        {"(exec > log); git commit -m x", true},
        {"exec > log | cat; git commit -m x", true},
        {"exec 2>&1; git rebase main", true},
        // A script on a shell's input prints where that shell does.
        {"bash <<'EOF'\ngit commit -m x\nEOF", true},
        {"bash <<'EOF' > log\ngit commit -m x\nEOF", false},
        {"sudo bash 2>/dev/null <<'EOF'\ngit rebase main\nEOF", false},
        {"cat <<'EOF' | bash > log\ngit commit -m x\nEOF", false},
        {"cat <<'EOF' | bash\ngit commit -m x\nEOF", true},
    };
    for (const auto& [line, tells] : lines)
        EXPECT_EQ(commit_call(git_runs(line)).says_tell, tells) << line;
    EXPECT_EQ(commit_call(git_runs("git rebase main")).says,
              REBASED_LINE | APPLIED_LINE | STOPPED_LINE | SUMMARY_LINE);
    EXPECT_EQ(commit_call(git_runs("git am p && git merge t")).says,
              APPLIED_LINE | MERGE_LINE | SUMMARY_LINE);
}

// Where git runs decides what a call makes here: a command in another repository (by `-C`,
// `--git-dir`, GIT_DIR, env -C or a `cd` out of the repository) makes and rewrites nothing
// here; a pull rebases by the repository's configuration when its own options do not say.
TEST(CommitCall, CountsOnlyWhatRunsHere) {
    const Here here{.cwd = "/w/repo/sub", .root = "/w/repo", .pull_rebases = [] { return true; }};
    struct Case {
        const char* line;
        bool commits;
        bool rewrites;
    };
    const Case cases[] = {
        {"git rebase main", true, true},
        {"git -C .. rebase main", true, true},
        {"git -C ../../other rebase main topic", false, false},
        {"git -C /w/other commit -m x", false, false},
        {"git --git-dir=/w/other/.git rebase main", false, false},
        {"git --git-dir=../.git rebase main", true, true},
        {"GIT_DIR=../../other/.git git rebase main", false, false},
        {"export GIT_DIR=/w/other/.git; git rebase main", false, false},
        {"env -C /w/other git rebase main", false, false},
        {"cd /w/other && git rebase main", false, false},
        {"cd ../.. && cd repo && git rebase main", true, true},
        {"(cd /w/other && git rebase main); git commit -m x", true, false},
        {"cd /tmp | true; git rebase main", true, true},
        {"bash -c 'cd /w/other'; git rebase main", true, true},
        {"cd \"$OTHER\" && git rebase main", true, true},
        {"cd; git rebase main", true, true},
        {"git pull", true, true},
        {"git pull --no-rebase", true, false},
        {"git -C /w/other pull", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        const CommitCall call = commit_call(git_runs(c.line), here);
        EXPECT_EQ(call.commits, c.commits);
        EXPECT_EQ(call.rewrites, c.rewrites);
    }
    // Without the call's directory, a relative path cannot be placed: git is taken as run here.
    EXPECT_TRUE(commit_call(git_runs("git -C ../other rebase main"),
                            Here{.cwd = {}, .root = {}, .pull_rebases = {}})
                    .rewrites);
    EXPECT_FALSE(commit_call(git_runs("git pull"), Here{}).rewrites);
}

// git's refusals of options a subcommand does not take make no commit; a pull's `-c
// branch.<name>.rebase` counts only for the branch it runs on, before `pull.rebase`.
TEST(CommitCall, RefusedOptionsAndTheBranchesSettings) {
    const std::pair<const char*, bool> refused[] = {
        {"git pull --abort", false},     {"git pull --quit", false},
        {"git commit --abort", false},   {"git commit --quit -m x", false},
        {"git commit -m --abort", true}, {"git pull origin --abort-x", true},
    };
    for (const auto& [line, commits] : refused)
        EXPECT_EQ(commit_call(git_runs(line)).commits, commits) << line;
    struct Case {
        const char* line;
        const char* branch; // the branch HEAD is on, "" when detached
        bool rewrites;
    };
    const Case cases[] = {
        {"git -c branch.other.rebase=true pull", "main", false},
        {"git -c branch.main.rebase=true pull", "main", true},
        {"git -c BRANCH.main.REBASE=merges pull", "main", true},
        {"git -c branch.Main.rebase=true pull", "main", false},
        {"git -c branch.feature/x.rebase pull", "feature/x", true},
        {"git -c branch.main.rebase=true pull", "", false},
        {"git -c branch.main.rebase=false -c pull.rebase=true pull", "main", false},
        {"git -c pull.rebase=true -c branch.other.rebase=false pull", "main", true},
        {"git -c branch.main.rebase=true pull --no-rebase", "main", false},
    };
    for (const Case& c : cases) {
        std::string branch = c.branch;
        int asked = 0;
        const Here here{.cwd = {},
                        .root = {},
                        .pull_rebases = [] { return false; },
                        .branch =
                            [&] {
                                ++asked;
                                return branch;
                            }};
        EXPECT_EQ(commit_call(git_runs(c.line), here).rewrites, c.rewrites) << c.line;
        EXPECT_LE(asked, 1) << c.line;
    }
}

// A folder below the repository's top that holds a `.git` of its own (a submodule's file, a
// clone's folder) at or above where git runs is another repository: nothing made there is made
// here. The top's own `.git`, and `--git-dir` naming it, are here.
TEST(CommitCall, ASubmoduleIsAnotherRepository) {
    const testkit::TempDir top{"korvid-submodule"};
    const stdfs::path root = top / "repo";
    stdfs::create_directories(root / ".git");
    testkit::write_file(root / "sub/.git", "gitdir: ../.git/modules/sub\n");
    stdfs::create_directories(root / "sub/src");
    stdfs::create_directories(root / "vendor/lib/.git");
    stdfs::create_directories(root / "plain/deeper");
    const Here here{.cwd = root.string(), .root = root.string(), .pull_rebases = {}};
    const std::pair<const char*, bool> cases[] = {
        {"git commit -q -m x", true},
        {"git -C sub commit -q -m x", false},
        {"cd sub && git commit -q -m x", false},
        {"cd sub/src && git commit -q -m x", false},
        {"cd sub/not-yet && git commit -q -m x", false},
        {"git -C plain/deeper commit -q -m x", true},
        {"git -C vendor commit -q -m x", true},
        {"git -C vendor/lib commit -q -m x", false},
        {"git --git-dir=sub/.git commit -q -m x", false},
        {"cd sub && git --git-dir=../.git --work-tree=.. commit -q -m x", true},
        {"git -C sub log && git commit -q -m x", true},
        {"git -C sub commit -q -m x; git -C sub commit -q -m y", false},
    };
    for (const auto& [line, commits] : cases)
        EXPECT_EQ(commit_call(git_runs(line), here).commits, commits) << line;
    // A call made from inside the submodule.
    const Here inside{.cwd = (root / "sub").string(), .root = root.string(), .pull_rebases = {}};
    EXPECT_FALSE(commit_call(git_runs("git commit -q -m x"), inside).commits);
    EXPECT_TRUE(commit_call(git_runs("cd .. && git commit -q -m x"), inside).commits);
}

// The reader against bash itself: each line run by real bash with a fake git first on PATH
// that logs what it was asked (its subcommand and the words after it, git's own options passed
// over), compared with what the reader says the line runs: each command as many times as it
// ran, one the reader finds in a loop (any number of times) at least once. Lines whose
// wrappers this machine lacks are passed over.
class AgainstBash {
  public:
    AgainstBash() {
        testkit::write_file(bin_ / "git", "#!/bin/sh\n"
                                          "while :; do case \"$1\" in\n"
                                          "  -C|-c|--git-dir|--work-tree) shift 2 ;;\n"
                                          "  --version|--help|-h|--exec-path) exit 0 ;;\n"
                                          "  -*) shift ;;\n"
                                          "  *) break ;;\n"
                                          "esac; done\n"
                                          "echo \"$*\" >> '" +
                                              log_.string() + "'\n");
        (void)testkit::must_run({"chmod", "+x", (bin_ / "git").string()});
    }

    struct Case {
        const char* line;
        const char* needs; // a program the line runs besides bash's own, or nullptr
    };

    void expect_same(const Case& c) const {
        SCOPED_TRACE(c.line);
        if (c.needs != nullptr &&
            !process::run({"sh", "-c", std::string("command -v ") + c.needs}).ok())
            return;
        std::error_code ignored;
        stdfs::remove(log_, ignored);
        process::RunOptions options;
        options.cwd = dir_.path();
        const char* path = std::getenv("PATH");
        options.env_set = {
            {"PATH", bin_.string() + ":" + (path != nullptr ? path : "/usr/bin:/bin")}};
        (void)process::run({"bash", "-c", c.line}, options);
        std::multiset<std::string> ran;
        if (stdfs::exists(log_)) {
            for (const std::string& line : testkit::lines_of(testkit::read_file(log_)))
                ran.insert(line);
        }
        std::multiset<std::string> read;
        std::set<std::string> looped;
        for (const GitRun& run : git_runs(c.line)) {
            std::string shown = run.subcommand;
            for (const std::string& arg : run.args)
                shown += " " + arg;
            if (run.in_loop)
                looped.insert(shown);
            else
                read.insert(shown);
        }
        std::set<std::string> ran_looped;
        for (const std::string& one : looped) {
            if (ran.erase(one) > 0)
                ran_looped.insert(one);
            read.erase(one);
        }
        EXPECT_EQ(read, ran);
        EXPECT_EQ(looped, ran_looped);
    }

  private:
    testkit::TempDir dir_{"korvid-git-calls"};
    stdfs::path bin_ = dir_ / "bin";
    stdfs::path log_ = dir_ / "git.log";
};

TEST(GitRuns, AsBashRunsThem) {
    const AgainstBash bash;
    const AgainstBash::Case cases[] = {
        {"git commit -m x; git log --oneline", nullptr},
        {"time -p git commit -m x", nullptr},
        {"f() { git commit -m x; }; f", nullptr},
        {"function g { git commit -m y; }; g; g", nullptr},
        {"bash <<'EOF'\ngit commit -m x\nEOF\ngit log", nullptr},
        {"echo 'git commit -m x' | bash", nullptr},
        {"cat <<'EOF' | bash\ngit commit -m z\nEOF", nullptr},
        {"echo ${X:-$(git commit -m x)}", nullptr},
        {"echo $(( $(git rev-list --count HEAD) + 1 ))", nullptr},
        {"echo $((git commit -m x) )", nullptr},
        {"case a in a) case b in b) git commit -m x;; esac;; esac", nullptr},
        {"if false; then :; elif true; then git commit -m x; fi", nullptr},
        {"for f in a b; do git commit -m x; done", nullptr},
        {"eval 'git commit -m x'", nullptr},
        {"command -v git commit", nullptr},
        {"git --version commit", nullptr},
        {"(cd /; git -C /tmp status)", nullptr},
        {"stdbuf -oL git commit -m x", "stdbuf"},
        {"ionice -c 2 -n 7 git commit -m x", "ionice"},
        {"flock git.lock git commit -m x", "flock"},
        {"flock git.lock -c 'git commit -m x'", "flock"},
        {"timeout -s KILL 30 git commit -m x", "timeout"},
        {"nice -n 5 git commit -m x", "nice"},
        {"env -u HOME X=1 git commit -m x", "env"},
    };
    for (const auto& c : cases)
        bash.expect_same(c);
}

// Shells' options, the scripts fed to them, wrappers' and git's own options, and functions, as
// bash runs them.
TEST(GitRuns, ShellsAndWrappersAsBashRunsThem) {
    const AgainstBash bash;
    const AgainstBash::Case cases[] = {
        // Options before the script: a cluster, one with a value, one that runs nothing.
        {"bash -euo pipefail -c 'git commit -m x'", nullptr},
        {"bash -o pipefail -ec 'git commit -m x'", nullptr},
        {"sh -eu -c 'git commit -m x'", nullptr},
        {"bash -O extglob -c 'git commit -m x'", nullptr},
        {"bash --rcfile /dev/null -c 'git commit -m x'", nullptr},
        {"bash --norc --noprofile -c 'git commit -m x'", nullptr},
        {"bash -n -c 'git commit -m x'", nullptr},
        {"bash -o noexec -c 'git commit -m x'", nullptr},
        {"bash -n +n -c 'git commit -m x'", nullptr},
        {"bash -D -c 'git commit -m x'", nullptr},
        // A script fed from a group, a subshell, a function, another shell, a `<(...)`.
        {"{ echo 'git add a'; echo 'git commit -m x'; } | bash", nullptr},
        {"(echo 'git commit -m x') | sh", nullptr},
        {"{ printf '%s\\n' 'git commit -m x'; } | bash", nullptr},
        {"printf 'git add a\\ngit commit -m x\\n' | bash", nullptr},
        {"printf 'git commit -m %s\\n' x y | bash", nullptr},
        {"printf '%b' 'git add a\\ngit commit -m x\\n' | bash", nullptr},
        {"printf -- 'git commit -m \"100%%\"\\n' | bash", nullptr},
        {"printf 'git commit -m x' | bash", nullptr},
        {"printf -v s 'git commit -m x\\n' | bash", nullptr},
        {"{ echo 'git commit -m x' > /dev/null; } | bash", nullptr},
        {"f() { echo 'git commit -m x'; }; f | bash", nullptr},
        {"echo \"echo 'git commit -m x'\" | bash | bash", nullptr},
        {"bash <(echo 'git commit -m x')", nullptr},
        {"bash < <(echo 'git commit -m x')", nullptr},
        {"cat <(echo 'git commit -m x')", nullptr},
        // Functions a shell started later knows only when exported.
        {"f() { git commit -m x; }; export -f f; bash -c f", nullptr},
        {"f() { git commit -m x; }; export -f f; echo f | bash", nullptr},
        {"f() { git commit -m x; }; bash -c f", nullptr},
        {"f() { git commit -m x; }; (export -f f); bash -c f", nullptr},
        // A recursion bash runs twice.
        {"rm -f once; f() { git commit -m x; if [ ! -e once ]; then touch once; f; fi; }; f",
         nullptr},
        // Wrappers' and git's options.
        {"git --exec-path=/usr/lib/git-core commit -m x", nullptr},
        {"git --exec-path commit -m x", nullptr},
        {"flock -c 'git commit -m x' git.lock", "flock"},
        {"flock --command 'git commit -m x' git.lock", "flock"},
        {"flock git.lock --command 'git commit -m x'", "flock"},
    };
    for (const auto& c : cases)
        bash.expect_same(c);
}

// What the reader reads of wrappers, shells and functions, where bash cannot be asked here
// (sudo, doas) or where the place and repetition matter.
TEST(GitRuns, WrappersShellsAndFunctionsTakeWhatTheyTake) {
    const std::pair<const char*, Runs> cases[] = {
        {"sudo -u root HOME=\"$HOME\" git commit -m x", {"commit"}},
        {"sudo -E GIT_AUTHOR_NAME=Agent git commit -m x", {"commit"}},
        {"sudo -s git commit -m x", {"commit"}},
        {"doas -s git commit -m x", {}},
        {"doas -u root git commit -m x", {"commit"}},
        {"git --exec-path=/usr/lib/git-core commit -m x", {"commit"}},
        {"git --exec-path commit -m x", {}},
        {"bash -euo pipefail -c 'git commit -m x'", {"commit"}},
        {"bash --init-file x -c 'git commit -m x'", {"commit"}},
        {"bash -ne -c 'git commit -m x'", {}},
        {"bash --help -c 'git commit -m x'", {}},
        {"sh -x -- -c", {}},
        {"bash <(echo 'git commit -m x') arg", {"commit"}},
        {"bash <(echo 'git commit -m x')x", {}},
        {"{ echo 'git commit -m x'; } > f | bash", {}},
        {"echo -n 'git add a;' && echo ' git commit -m x' | bash", {"commit"}},
        {"{ echo -n 'git add a;'; echo ' git commit -m x'; } | bash", {"add", "commit"}},
        {"echo -e 'git add a\\ngit commit -m x' | bash", {"add", "commit"}},
        {"bash -c \"echo 'git commit -m x'\" | sh", {"commit"}},
        {"f() { git commit -m x; }; export -f f; sh -c 'bash -c f'", {"commit"}},
        // A recursion may run any number of times: read twice, the second as in a loop.
        {"f() { git commit -m x; f; }; f", {"commit", "commit*"}},
        {"f() { git commit -m x; g; }; g() { f; }; f", {"commit", "commit*"}},
        {"f() { f; git commit -m x; }; f; f", {"commit*", "commit", "commit*", "commit"}},
    };
    for (const auto& [line, runs] : cases)
        EXPECT_EQ(shown(git_runs(line)), runs) << line;
}

// A line of a hundred thousand function definitions and calls, of one name or of many, reads
// every call: each finds its function at once.
TEST(GitRuns, ManyFunctionsAreEachFoundAtOnce) {
    std::string same;
    std::string many;
    for (int i = 0; i < 100000; ++i) {
        same += "f() { git commit -m x; }; f; ";
        const std::string name = "f" + std::to_string(i);
        many += name + "() { git commit -m x; }; " + name + "; ";
    }
    EXPECT_EQ(git_runs(same).size(), 100000U);
    EXPECT_EQ(git_runs(many).size(), 100000U);
}

} // namespace
} // namespace korvid::git_calls
