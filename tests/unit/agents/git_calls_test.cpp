#include "korvid/agents/git_calls.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvid::git_calls {
namespace {

// The git commands of a command line as "<subcommand>" each, "*" after one in a loop and "!"
// after one whose output is redirected or piped on.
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
        {"echo $(git rev-parse HEAD) `git pull`", {"rev-parse", "pull"}},
        {"git commit -m \"$(cat <<'EOF'\nfix: git commit (the thing\n\nEOF\n)\"", {"commit"}},
        {"git commit -F - <<EOF\ngit commit -m inner\nEOF\ngit log", {"commit", "log"}},
        {"git commit -m x > /dev/null 2>&1", {"commit!"}},
        {"git commit -m x 2>&1 | tail -1", {"commit!"}},
        {"git commit -m x 2>/dev/null >&2", {"commit"}},
        {"git commit -m x # and git push", {"commit"}},
        {"case $1 in a) git commit -m a;; b) git revert HEAD;; esac", {"commit", "revert"}},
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
    for (const std::string& hostile : lines) {
        SCOPED_TRACE(hostile.substr(0, 12));
        EXPECT_EQ(shown(git_runs("git commit -m x; " + hostile)), Runs{"commit"});
    }
    EXPECT_EQ(shown(git_runs("git commit -m \"unterminated")), Runs{"commit"});
    EXPECT_EQ(shown(git_runs("git commit -m 'x; git revert HEAD")), Runs{"commit"});
    EXPECT_EQ(shown(git_runs("git commit -m \"$(git log")), (Runs{"log", "commit"}));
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

} // namespace
} // namespace korvid::git_calls
