// Which agent `korvid sync --catch-up` records a commit for, judged by the real binary over
// sessions written in the record shapes of Claude Code and Codex CLI (both its exec_command
// calls and its older `shell` calls), each call's output being what git printed when the test
// ran the call's command in a real repository: a call that failed, a commit that a later
// command of the same call rewrote, what git printed, and a quiet call beside a colleague's
// commit merged in.

#include "attribution_world.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace {

using namespace korvid::attribution_e2e;

// A commit call that failed and names no commit made none: the person's commit made by hand
// in the second the call returned is nobody's. One that failed after its commit was made keeps
// its commit.
TEST(CatchUpCalls, AFailedCallClaimsOnlyTheCommitItNames) {
    for (const Store store : ALL_STORES) {
        SCOPED_TRACE(store_name(store));
        {
            const World w;
            const Call refused = w.run("git commit -m 'agent: nothing staged'", w.t0);
            ASSERT_NE(refused.status, 0) << refused.output;
            const std::string by_hand = w.person_commits("person.txt", filed_at(refused));
            w.write_session(store, {refused});
            w.catch_up();
            EXPECT_EQ(w.recorded_for(by_hand), std::make_pair(UNKNOWN, std::string()));
        }
        {
            const World w;
            w.repo.write("b.txt", "b\n");
            const Call tested = w.run("git add b.txt && git commit -m 'agent: add b' && "
                                      "echo '1 test failed' && exit 1",
                                      w.t0);
            ASSERT_EQ(tested.status, 1) << tested.output;
            const std::string own = w.head();
            const std::string by_hand = w.person_commits("person.txt", w.t0 + 30);
            w.write_session(store, {tested});
            w.catch_up();
            EXPECT_EQ(w.recorded_for(own), std::make_pair(agent_of(store), session_of(store)));
            EXPECT_EQ(w.recorded_for(by_hand), std::make_pair(UNKNOWN, std::string()));
        }
    }
}

// The call's output names the commit as it was before a later command of the same call
// rewrote it; no ref holds that commit. It is followed to the commit it became, which stays
// the agent's; the colleague's commit the rebase put beneath it is nobody's.
TEST(CatchUpCalls, ACommitRewrittenLaterInTheCallStaysTheAgents) {
    struct Case {
        const char* what;
        std::string rewrite;
        bool colleague;
        std::vector<std::string> config = {}; // the repository's setting, "key value"
    };
    const Case cases[] = {
        {"git pull --rebase", "git pull -q --rebase origin main", true},
        {"git rebase origin/main", "git fetch -q origin && git rebase -q origin/main", true},
        {"git commit --amend", "echo c > c.txt && git add c.txt && git commit -q --amend --no-edit",
         false},
        {"git -c pull.rebase=true pull", "git -c pull.rebase=true pull -q origin main", true},
        {"git pull with pull.rebase set", "git pull -q origin main", true, {"pull.rebase", "true"}},
        {"git pull with branch.main.rebase set",
         "git pull -q origin main",
         true,
         {"branch.main.rebase", "true"}},
    };
    for (const Case& c : cases) {
        for (const Store store : ALL_STORES) {
            SCOPED_TRACE(std::string(c.what) + ", " + store_name(store));
            const World w;
            const std::string theirs =
                c.colleague ? w.colleague_pushes("theirs.txt", w.t0 - 100) : std::string();
            if (!c.config.empty())
                w.repo.git({"config", c.config[0], c.config[1]});
            w.repo.write("b.txt", "b\n");
            const Call call =
                w.run("git add b.txt && git commit -m 'agent: add b' && " + c.rewrite, w.t0);
            ASSERT_EQ(call.status, 0) << call.output;
            ASSERT_NE(call.output.find("] agent: add b"), std::string::npos) << call.output;
            const std::string own = w.head();
            w.write_session(store, {call});
            w.catch_up();
            EXPECT_EQ(w.recorded_for(own), std::make_pair(agent_of(store), session_of(store)));
            if (c.colleague) {
                EXPECT_EQ(w.recorded_for(theirs), std::make_pair(UNKNOWN, std::string()));
            }
        }
    }
}

// What git printed for a call that made no commit (the log, a commit shown, the branches with
// their heads, the status with its ahead count) says the session saw a commit, not that it
// made it: the person's commit made without hooks stays nobody's.
TEST(CatchUpCalls, AShaOnlyGitPrintedIsNoMention) {
    for (const Store store : ALL_STORES) {
        SCOPED_TRACE(store_name(store));
        const World w;
        const std::string by_hand = w.person_commits("person.txt", w.t0);
        const Call looked =
            w.run("git log --oneline -3 && git show --stat HEAD && git branch -v && git status -sb",
                  w.t0 + 10);
        ASSERT_NE(looked.output.find(by_hand.substr(0, 7)), std::string::npos) << looked.output;
        w.write_session(store, {looked});
        w.catch_up();
        EXPECT_EQ(w.recorded_for(by_hand), std::make_pair(UNKNOWN, std::string()));
    }
}

// A colleague's commit stamped between the call and the agent's commit, fetched and merged
// by the person afterwards: a call that names its commit claims that one, and a quiet call
// passes over the colleague's commit (merged in, another committer). A run of quiet calls,
// each followed by its own commit, gives each commit to its call.
TEST(CatchUpCalls, AColleaguesCommitMergedInIsNoCallsOwn) {
    for (const bool quiet : {false, true}) {
        for (const Store store : ALL_STORES) {
            SCOPED_TRACE(std::string(quiet ? "quiet, " : "named, ") + store_name(store));
            const World w;
            const std::string theirs = w.colleague_pushes("theirs.txt", w.t0 + 2);
            w.repo.write("b.txt", "b\n");
            const Call call = w.run(std::string("git add b.txt && git commit ") +
                                        (quiet ? "-q " : "") + "-m 'agent: add b'",
                                    w.t0 + 5);
            ASSERT_EQ(call.status, 0) << call.output;
            const std::string own = w.head();
            auto merge = w.at_time(w.repo.root(), w.t0 + 60);
            ASSERT_TRUE(
                process::run({"git", "pull", "-q", "--no-rebase", "--no-edit", "origin", "main"},
                             merge)
                    .ok());
            const std::string merged = w.head();
            ASSERT_NE(merged, own);
            // The call's record says it began at w.t0, the commits it made five seconds on.
            Call told = call;
            told.lasted = 3;
            w.write_session(store, {told});
            w.catch_up();
            EXPECT_EQ(w.recorded_for(own), std::make_pair(agent_of(store), session_of(store)));
            EXPECT_EQ(w.recorded_for(theirs), std::make_pair(UNKNOWN, std::string()));
            EXPECT_EQ(w.recorded_for(merged), std::make_pair(UNKNOWN, std::string()));
        }
    }
    for (const Store store : ALL_STORES) {
        SCOPED_TRACE(std::string("a run of quiet calls, ") + store_name(store));
        const World w;
        std::vector<Call> calls;
        std::vector<std::string> made;
        for (int i = 0; i < 3; ++i) {
            const std::string name = "f" + std::to_string(i) + ".txt";
            w.repo.write(name, name);
            calls.push_back(w.run("git add " + name + " && git commit -q -m 'agent: " + name + "'",
                                  w.t0 + 5L * i));
            made.push_back(w.head());
        }
        w.write_session(store, calls);
        w.catch_up();
        for (const std::string& sha : made)
            EXPECT_EQ(w.recorded_for(sha), std::make_pair(agent_of(store), session_of(store)))
                << sha;
    }
}

// The commits of HEAD's first-parent line made since `before`.
std::vector<std::string> made_since(const World& w, const std::string& before) {
    std::vector<std::string> made;
    const std::string listed = w.repo.git({"rev-list", "--first-parent", before + "..HEAD"});
    for (std::size_t at = 0; at + 40 <= listed.size(); at += 41)
        made.push_back(listed.substr(at, 40));
    return made;
}

// Agents' calls by what each is and its command.
using Calls = std::span<const std::pair<const char*, std::string>>;

// How a table of calls is run, each once for each store in a fresh repository: what is made
// there first (`prepare`), the files written beside the index, the words its output must hold, how
// many commits it must make (any number when absent), and whether a person commits by hand 30 s
// after it.
struct CallsRun {
    std::string label{}; // put before each case's name
    std::vector<std::pair<std::string, std::string>> dirty{};
    std::string shown{};
    std::optional<std::size_t> makes{};
    bool by_hand_after = false;
    std::function<void(const World&)> prepare{};
};

// Each call's commits on HEAD's line are the agent's, and the person's commit made by hand
// after it, where one is, is nobody's.
void expect_only_the_calls_commits_are_the_agents(Calls calls, const CallsRun& how) {
    for (const auto& [what, command] : calls) {
        for (const Store store : ALL_STORES) {
            SCOPED_TRACE(how.label + what + ", " + store_name(store));
            const World w;
            if (how.prepare)
                how.prepare(w);
            for (const auto& [name, text] : how.dirty)
                w.repo.write(name, text);
            const std::string before = w.head();
            const Call call = w.run(command, w.t0);
            ASSERT_EQ(call.status, 0) << call.output;
            if (!how.shown.empty()) {
                ASSERT_NE(call.output.find(how.shown), std::string::npos) << call.output;
            }
            const std::vector<std::string> made = made_since(w, before);
            if (how.makes) {
                ASSERT_EQ(made.size(), *how.makes) << call.output;
            }
            const std::string by_hand =
                how.by_hand_after ? w.person_commits("person.txt", w.t0 + 30) : std::string();
            w.write_session(store, {call});
            w.catch_up();
            if (how.by_hand_after) {
                EXPECT_EQ(w.recorded_for(by_hand), std::make_pair(UNKNOWN, std::string()))
                    << call.output;
            }
            for (const std::string& sha : made)
                EXPECT_EQ(w.recorded_for(sha), std::make_pair(agent_of(store), session_of(store)))
                    << call.output;
        }
    }
}

// A call is a commit call when git, as the shell runs it, makes a commit: git's options before
// the subcommand, a path to git, assignments, subshells, `bash -c` scripts, and the other
// commit-making subcommands (cherry-pick, revert, a rebase that rewords, am, a merge). Every
// commit a loop makes is the agent's.
TEST(CatchUpCalls, ACommitCallIsWhatGitRuns) {
    const std::string git_path = must_run({"sh", "-c", "command -v git"});
    const std::string add = "git add b.txt && ";
    const std::pair<const char*, std::string> one_commit[] = {
        {"-C", add + "git -C . commit -m 'agent: add b'"},
        {"-c", add + "git -c core.hooksPath=/dev/null commit -m 'agent: add b'"},
        {"--git-dir", add + "git --git-dir=.git --work-tree=. commit -m 'agent: add b'"},
        {"--no-pager", add + "git --no-pager commit -m 'agent: add b'"},
        {"a path to git",
         add + git_path.substr(0, git_path.find('\n')) + " commit -m 'agent: add b'"},
        {"an assignment", add + "GIT_AUTHOR_NAME=Agent git commit -m 'agent: add b'"},
        {"a subshell", "(git add b.txt; git commit -m 'agent: add b')"},
        {"bash -c", "bash -c 'git add b.txt && git commit -m \"agent: add b\"'"},
        {"cherry-pick", "git cherry-pick topic"},
        {"revert", "git revert --no-edit HEAD"},
        {"a rebase that rewords",
         "GIT_SEQUENCE_EDITOR='sed -i 1s/^pick/reword/' GIT_EDITOR=true git rebase -i HEAD~1"},
        {"am", "git am -q .git/topic.patch"},
        {"a merge", "git merge --no-ff --no-edit topic"},
        {"time -p", add + "time -p git commit -m 'agent: add b'"},
        {"a function", "f() { git add b.txt && git commit -m \"$1\"; }; f 'agent: add b'"},
        {"a function by keyword", "function g { git add b.txt; git commit -m 'agent: add b'; }; g"},
        {"a script on bash's input",
         "bash <<'EOF'\ngit add b.txt\ngit commit -m 'agent: add b'\nEOF"},
        {"a script piped to bash", "echo \"git add b.txt; git commit -m 'agent: add b'\" | bash"},
        {"a substitution in ${X:-...}", add + "echo ${X:-$(git commit -m 'agent: add b')}"},
        {"a substitution in $((...))",
         add + "echo $(( $(git commit -q -m 'agent: add b'; git rev-list --count HEAD) + 1 ))"},
        {"$((...) ), a substitution of a subshell",
         add + "echo $((git commit -m 'agent: add b') )"},
        {"stdbuf", add + "stdbuf -oL git commit -m 'agent: add b'"},
        {"ionice", add + "ionice -c 2 -n 7 git commit -m 'agent: add b'"},
        {"flock", add + "flock .git/agent.lock git commit -m 'agent: add b'"},
        {"nested case",
         add + "case x in x) case y in y) git commit -m 'agent: add b';; esac;; esac"},
    };
    const std::pair<const char*, std::string> two_commits[] = {
        {"a loop", "for f in b d; do git add $f.txt && git commit -m \"agent: add $f\"; done"},
    };
    // A topic branch with its patch, and a person's commit, all made before the call.
    const auto topic_and_person = [](const World& w) {
        w.repo.git({"checkout", "-q", "-b", "topic"});
        (void)w.person_commits("topic.txt", w.t0 - 300);
        must_run({"sh", "-c", "git format-patch -q -1 --stdout topic > .git/topic.patch"},
                 w.repo.root());
        w.repo.git({"checkout", "-q", "main"});
        (void)w.person_commits("person.txt", w.t0 - 200);
    };
    CallsRun how{
        .dirty = {{"b.txt", "b\n"}, {"d.txt", "d\n"}}, .makes = 1, .prepare = topic_and_person};
    expect_only_the_calls_commits_are_the_agents(one_commit, how);
    how.makes = 2;
    expect_only_the_calls_commits_are_the_agents(two_commits, how);
}

// A summary line quoted from a commit made before the call (git log's output in git's own
// shape), before or after the call's own lines, claims nothing: the person's commit stays
// nobody's, and each commit the call made is the agent's.
TEST(CatchUpCalls, AQuotedSummaryLineClaimsNothingInEitherOrder) {
    const std::string quote = "git log -1 --format='[main %h] %s' HEAD";
    const std::string commit = "git add b.txt && git commit -m 'agent: add b'";
    const std::string loop =
        "for f in b d; do git add $f.txt && git commit -m \"agent: add $f\"; done";
    const std::pair<const char*, std::string> cases[] = {
        {"quoted first", quote + " && " + commit},
        {"quoted after", commit + " && git log -2 --format='[main %h] %s'"},
        {"a loop, quoted first and after",
         quote + " && " + loop + " && git log -3 --format='[main %h] %s'"},
    };
    for (const auto& [what, command] : cases) {
        for (const Store store : ALL_STORES) {
            SCOPED_TRACE(std::string(what) + ", " + store_name(store));
            const World w;
            const std::string by_hand = w.person_commits("person.txt", w.t0 - 30);
            w.repo.write("b.txt", "b\n");
            w.repo.write("d.txt", "d\n");
            const Call call = w.run(command, w.t0);
            ASSERT_EQ(call.status, 0) << call.output;
            ASSERT_NE(call.output.find("[main " + by_hand.substr(0, 7) + "]"), std::string::npos)
                << call.output;
            const std::vector<std::string> made = made_since(w, by_hand);
            ASSERT_FALSE(made.empty());
            w.write_session(store, {call});
            w.catch_up();
            for (const std::string& sha : made)
                EXPECT_EQ(w.recorded_for(sha), std::make_pair(agent_of(store), session_of(store)))
                    << sha;
            EXPECT_EQ(w.recorded_for(by_hand), std::make_pair(UNKNOWN, std::string()));
        }
    }
}

// A commit call that exited 0 though git refused the commit made none: the person's commit
// made in the second the call returned is nobody's. git's refusal is its own line, whole, in
// each of git's forms (with its hint or without); the words standing elsewhere (git's status
// beside a quiet commit that was made, the commit's own subject in `git log`, its message and
// a diff in `git show`) say nothing of that commit, which stays the agent's.
TEST(CatchUpCalls, ACommitGitRefusedIsNoneThoughTheCallExited0) {
    struct Case {
        const char* what;
        const char* dirty; // a file the tree holds beside the index, or none
        std::string command;
        const char* refusal;
    };
    const Case cases[] = {
        {"|| true", nullptr, "git commit -m 'agent: x' || true", "nothing to commit"},
        {"; git status", "README.md", "git commit -m 'agent: x'; git status",
         "no changes added to commit"},
        {"; echo done", "new.txt", "git commit -m 'agent: x'; echo done",
         "nothing added to commit"},
        {"without git's hints", "new.txt",
         "git -c advice.statusHints=false commit -m 'agent: x'; echo done",
         "\nnothing added to commit but untracked files present\n"},
        {"untracked files not shown", "new.txt", "git commit -uno -m 'agent: x' || true",
         "\nnothing to commit (use -u to show untracked files)\n"},
    };
    for (const Case& c : cases) {
        for (const Store store : ALL_STORES) {
            SCOPED_TRACE(std::string(c.what) + ", " + store_name(store));
            const World w;
            if (c.dirty != nullptr)
                w.repo.write(c.dirty, "changed\n");
            const Call refused = w.run(c.command, w.t0);
            ASSERT_EQ(refused.status, 0) << refused.output;
            ASSERT_NE(refused.output.find(c.refusal), std::string::npos) << refused.output;
            const std::string by_hand = w.person_commits("person.txt", filed_at(refused));
            w.write_session(store, {refused});
            w.catch_up();
            EXPECT_EQ(w.recorded_for(by_hand), std::make_pair(UNKNOWN, std::string()));
        }
    }
    const std::string refusals = "nothing to commit\nnothing added to commit but untracked files "
                                 "present\nno changes added to commit\n";
    const std::pair<const char*, std::string> made[] = {
        {"then git status", "git add b.txt && git commit -q -m 'agent: add b'; git status"},
        {"its subject in git log",
         "git add b.txt && git commit -q -m \"Explain 'nothing to commit' in the FAQ\" && "
         "git log --oneline -1"},
        {"its message and diff in git show",
         "printf '" + refusals +
             "' > b.txt && git add b.txt && git commit -q -m 'agent: faq' -m 'nothing to "
             "commit' && git show"},
    };
    expect_only_the_calls_commits_are_the_agents(made, {.label = "a quiet commit, ",
                                                        .dirty = {{"b.txt", "b\n"}},
                                                        .shown = "nothing to commit",
                                                        .makes = 1});
}

// A quiet call claims by timing only a commit made before it returned: a person's commit made
// 30 s after a call that made none, whether or not its command reads as making one, is nobody's.
// Where the store filed no output, or filed it while the command ran on in the background, the
// call's commit made 30 s later is the agent's.
TEST(CatchUpCalls, AQuietCallClaimsByTimingOnlyUntilItReturned) {
    struct Case {
        const char* what;
        std::string setup; // run by the person before the call
        std::string command;
    };
    const Case made_none[] = {
        {"git pull --ff-only", "", "git pull -q --ff-only origin main"},
        {"a git pull that fast-forwarded", "", "git pull --no-rebase origin main"},
        {"a git pull already up to date", "git pull -q --ff-only origin main",
         "git pull --no-rebase origin main"},
        {"git merge --ff-only", "git fetch -q origin", "git merge --ff-only origin/main"},
        {"git commit --porcelain", "", "git add b.txt && git commit --porcelain -m 'agent: b'"},
        {"false && git commit", "", "false && git commit -q -m x; echo done"},
    };
    for (const Case& c : made_none) {
        for (const Store store : ALL_STORES) {
            SCOPED_TRACE(std::string(c.what) + ", " + store_name(store));
            const World w;
            const std::string theirs = w.colleague_then(c.setup);
            w.repo.write("b.txt", "b\n");
            const std::string before = w.head();
            const Call call = w.run(c.command, w.t0);
            ASSERT_EQ(call.status, 0) << call.output;
            ASSERT_TRUE(made_since(w, before).empty() ||
                        made_since(w, before) == std::vector<std::string>{theirs})
                << call.output;
            const std::string by_hand = w.person_commits("person.txt", filed_at(call) + 30);
            w.write_session(store, {call});
            w.catch_up();
            EXPECT_EQ(w.recorded_for(by_hand), std::make_pair(UNKNOWN, std::string()))
                << call.output;
            EXPECT_NE(w.recorded_for(theirs).first, agent_of(store));
        }
    }
    const std::pair<const char*, CallRun> ran_on[] = {
        {"no output filed", CallRun::Unfiled},
        {"run in the background", CallRun::Background},
        {"sent to the background", CallRun::SentAway},
    };
    for (const auto& [what, run] : ran_on) {
        for (const Store store : ALL_STORES) {
            if (store == Store::CodexShell && run != CallRun::Unfiled)
                continue; // a `shell` call always returns with its output
            SCOPED_TRACE(std::string(what) + ", " + store_name(store));
            const World w;
            w.repo.write("b.txt", "b\n");
            // What it printed before it went on (the words of an exit among them) is all its
            // output tells.
            Call call = w.run("echo 'waiting for the watcher to exit' && git add b.txt && "
                              "git commit -q -m 'agent: b'",
                              w.t0 + 30);
            ASSERT_EQ(call.status, 0) << call.output;
            call.run = run;
            call.ran_on = 30;
            const std::string own = w.head();
            w.write_session(store, {call});
            w.catch_up();
            EXPECT_EQ(w.recorded_for(own), std::make_pair(agent_of(store), session_of(store)));
        }
    }
}

// A commit the call named that is gone is followed to the commit it became only when the
// session rewrote it itself (a later call pulls with a rebase or amends): a person's copy of
// the agent's commit (their cherry-pick of it onto another branch, their `commit -C` after the
// agent's reset, their amend with a change of their own) is theirs.
TEST(CatchUpCalls, AGoneCommitIsFollowedOnlyThroughTheSessionsOwnRewrite) {
    struct Case {
        const char* what;
        std::string agent_later; // the session's later call, or none
        std::string person;      // what the person runs afterwards, or nothing
        bool agents;             // the commit the agent's became is the agent's
    };
    const std::string AMEND =
        "echo mine > mine.txt && git add mine.txt && git commit -q --amend --no-edit";
    const Case cases[] = {
        {"a person's cherry-pick onto another branch", "",
         "git checkout -q -b release HEAD~1 && git cherry-pick \"$A\"", false},
        {"a person's commit -C after the agent's reset", "git reset -q --hard HEAD~1",
         "git checkout \"$A\" -- b.txt && git commit -q -C \"$A\"", false},
        {"a person's amend", "",
         "echo mine > mine.txt && git add mine.txt && git commit -q --amend --no-edit", false},
        {"the session's later pull --rebase", "git pull -q --rebase origin main", "", true},
        {"the session's later amend",
         "echo c > c.txt && git add c.txt && git commit -q --amend --no-edit", "", true},
        {"the session's rebase in another repository (-C), then a person's amend",
         "git -C '{other}' rebase main", AMEND, false},
        {"the session's rebase in another repository (--git-dir), then a person's amend",
         "git --git-dir='{other}/.git' --work-tree='{other}' rebase main", AMEND, false},
        {"the session's rebase in another repository (GIT_DIR), then a person's amend",
         "GIT_DIR='{other}/.git' GIT_WORK_TREE='{other}' git rebase main", AMEND, false},
        {"the session's rebase after a cd out, then a person's amend",
         "cd '{other}' && git rebase main", AMEND, false},
    };
    const TempDir elsewhere{"korvid-elsewhere"};
    const std::string other = elsewhere.path().string();
    must_run({"git", "init", "-q", "-b", "main", other});
    must_run({"git", "-C", other, "-c", "user.name=A", "-c", "user.email=a@example.com", "commit",
              "-q", "--allow-empty", "-m", "other"});
    auto in_other = [&](std::string command) {
        for (auto at = command.find("{other}"); at != std::string::npos;
             at = command.find("{other}"))
            command.replace(at, 7, other);
        return command;
    };
    for (const Case& c : cases) {
        for (const Store store : ALL_STORES) {
            SCOPED_TRACE(std::string(c.what) + ", " + store_name(store));
            const World w;
            const std::string theirs = w.colleague_pushes("theirs.txt", w.t0 - 100);
            w.repo.write("b.txt", "b\n");
            std::vector<Call> calls{w.run("git add b.txt && git commit -m 'agent: add b'", w.t0)};
            ASSERT_EQ(calls.back().status, 0) << calls.back().output;
            const std::string made = w.head();
            if (!c.agent_later.empty()) {
                calls.push_back(w.run(in_other(c.agent_later), w.t0 + 10));
                ASSERT_EQ(calls.back().status, 0) << calls.back().output;
            }
            if (!c.person.empty()) {
                const Call person = w.run("A=" + made + "; " + c.person, w.t0 + 30);
                ASSERT_EQ(person.status, 0) << person.output;
            }
            const std::string became = w.head();
            ASSERT_NE(became, made);
            w.write_session(store, calls);
            w.catch_up();
            EXPECT_EQ(w.recorded_for(became),
                      c.agents ? std::make_pair(agent_of(store), session_of(store))
                               : std::make_pair(UNKNOWN, std::string()));
            if (c.agent_later.find("pull") != std::string::npos) {
                EXPECT_EQ(w.recorded_for(theirs), std::make_pair(UNKNOWN, std::string()));
            }
        }
    }
}

} // namespace

// A merge commit is a `git merge` call's only on the call's own line: its first parent is the
// call's own commit or HEAD before the call. A merge the person made later, onto a colleague's
// commit they fast-forwarded to after a call that merged nothing, is nobody's.
TEST(CatchUpCalls, AMergeCommitIsTheCallsOnlyOnItsOwnLine) {
    struct Case {
        const char* what;
        std::string command;
        bool person_merges; // the person fast-forwards to a colleague's commit and merges
    };
    const Case cases[] = {
        {"onto HEAD before the call", "git merge -q --no-ff --no-edit topic", false},
        {"onto the call's own commit",
         "git add b.txt && git commit -m 'agent: add b' && git merge -q --no-ff --no-edit topic",
         false},
        {"onto a colleague's commit after a call that merged nothing", "git merge --no-edit done",
         true},
    };
    for (const Case& c : cases) {
        for (const Store store : ALL_STORES) {
            SCOPED_TRACE(std::string(c.what) + ", " + store_name(store));
            const World w;
            const std::string theirs = w.colleague_pushes("theirs.txt", w.t0 - 50);
            // HEAD's moves stamped when they happened, as git's reflog keeps them.
            w.repo.git({"branch", "done"});
            ASSERT_EQ(w.run("git checkout -q -b topic", w.t0 - 310).status, 0);
            (void)w.person_commits("topic.txt", w.t0 - 300);
            ASSERT_EQ(w.run("git checkout -q main", w.t0 - 290).status, 0);
            w.repo.write("b.txt", "b\n");
            const std::string before = w.head();
            const Call call = w.run(c.command, w.t0);
            ASSERT_EQ(call.status, 0) << call.output;
            if (c.person_merges) {
                ASSERT_EQ(w.head(), before) << call.output;
                const Call person = w.run("git pull -q --ff-only origin main && "
                                          "git merge -q --no-ff --no-edit topic",
                                          w.t0 + 30);
                ASSERT_EQ(person.status, 0) << person.output;
            }
            const std::vector<std::string> made = made_since(w, before);
            ASSERT_FALSE(made.empty());
            w.write_session(store, {call});
            w.catch_up();
            for (const std::string& sha : made) {
                if (sha == theirs)
                    continue;
                EXPECT_EQ(w.recorded_for(sha),
                          c.person_merges ? std::make_pair(UNKNOWN, std::string())
                                          : std::make_pair(agent_of(store), session_of(store)))
                    << sha;
            }
        }
    }
}

// A call that makes no commit here claims none: what it only prints, searches or feeds to a
// command as data, a commit it makes in another repository, and a loop whose middle commit git
// refused (its two commits are the agent's). The person's commit made by hand 30 s later stays
// nobody's.
TEST(CatchUpCalls, ACallThatMakesNoCommitHereClaimsNone) {
    const TempDir elsewhere{"korvid-elsewhere"};
    must_run({"git", "init", "-q", "-b", "main", elsewhere.path().string()});
    const std::string other = elsewhere.path().string();
    const std::pair<const char*, std::string> cases[] = {
        {"echo", "echo \"git commit -m x\""},
        {"grep", "grep -rn 'git commit' . || true"},
        {"a heredoc body", "cat <<EOF\ngit commit -m x\nEOF"},
        {"a comment", "# git commit -m x\ngit status --short"},
        {"git log --grep", "git log --grep=commit --oneline"},
        {"git -C another repository",
         "date +%s%N > '" + other + "/o.txt' && git -C '" + other + "' add o.txt && git -C '" +
             other + "' -c user.name=A -c user.email=a@example.com commit -m 'agent: o'"},
        {"a loop of three, the middle refused",
         "for f in a b c; do git add $f.txt; git commit -m \"agent: $f\"; done"},
        {"git pull --ff-only", "git pull --ff-only origin main"},
        {"git pull, up to date", "git pull --no-rebase origin main"},
        {"git merge, up to date", "git merge main"},
        {"git pull --no-commit", "git pull --no-commit origin main"},
        {"git merge --ff-only", "git merge --ff-only main"},
        {"git commit --porcelain", "git add a.txt && git commit --porcelain -m x"},
        {"git commit --short", "git add a.txt && git commit --short -m x"},
        {"git commit -z", "git add a.txt && git commit -z -m x"},
        {"git commit -h", "git add a.txt && git commit -m x -h || true"},
        {"git --version commit", "git add a.txt && git --version commit"},
        {"command -v git commit", "git add a.txt && command -v git commit"},
        {"git am --show-current-patch", "git am --show-current-patch || true"},
        {"git -C another repository, quiet",
         "date +%s%N > '" + other + "/q.txt' && git -C '" + other + "' add q.txt && git -C '" +
             other + "' -c user.name=A -c user.email=a@example.com commit -q -m 'agent: q'"},
        {"cd into another repository, quiet",
         "cd '" + other + "' && date +%s%N > r.txt && git add r.txt && " +
             "git -c user.name=A -c user.email=a@example.com commit -q -m 'agent: r'"},
    };
    expect_only_the_calls_commits_are_the_agents(
        cases, {.dirty = {{"a.txt", "a\n"}, {"c.txt", "c\n"}}, .by_hand_after = true});
}

// Commits an agent's call makes by rewriting: its amend of a person's commit, a rebase it
// continues after a conflict or rewords through git's editor (each printed
// "[detached HEAD <sha>]"), a pull with a rebase between a stash and its pop. Each commit the
// call made is the agent's, the colleague's commit it rebased onto is nobody's, and so is the
// person's commit made by hand afterwards. An output the agent cut short claims the commits
// its lines still name and no other.
TEST(CatchUpCalls, ACallsRewritesAreTheAgents) {
    struct Case {
        const char* what;
        std::string setup; // run by the person before the call
        std::string command;
        std::size_t kept_lines = 0; // the output cut to its last lines, or kept whole
    };
    const Case cases[] = {
        {"an amend of a person's commit", "echo p > p.txt && git add p.txt && git commit -qm p",
         "echo b > b.txt && git add b.txt && git commit --amend --no-edit"},
        {"a rebase continued after a conflict",
         "git checkout -qb topic && echo t > README.md && git commit -qam t && git checkout -q "
         "main && echo m > README.md && git commit -qam m && git checkout -q topic && "
         "! git rebase -q main",
         "echo both > README.md && git add README.md && GIT_EDITOR=true git rebase --continue"},
        {"a rebase reworded through git's editor",
         "echo p > p.txt && git add p.txt && git commit -qm p && echo q > q.txt && git add "
         "q.txt && git commit -qm q",
         "GIT_SEQUENCE_EDITOR='sed -i s/^pick/reword/' git -c core.editor=true rebase -i HEAD~2"},
        {"stash, pull --rebase, pop",
         "echo p > p.txt && git add p.txt && git commit -qm p && echo dirty >> README.md",
         "git stash -q && git pull -q --rebase origin main && git stash pop -q"},
        {"a loop whose output was cut short", "",
         "for f in a b c; do echo $f > $f.txt && git add $f.txt && git commit -m \"agent: $f\"; "
         "done",
         3},
    };
    for (const Case& c : cases) {
        for (const Store store : ALL_STORES) {
            SCOPED_TRACE(std::string(c.what) + ", " + store_name(store));
            const World w;
            const std::string theirs = w.colleague_then(c.setup);
            const std::string before = w.repo.git({"merge-base", "HEAD", "main"}).substr(0, 40);
            Call call = w.run(c.command, w.t0);
            ASSERT_EQ(call.status, 0) << call.output;
            std::vector<std::string> made;
            for (const std::string& sha : made_since(w, before))
                if (sha != theirs)
                    made.push_back(sha);
            ASSERT_FALSE(made.empty()) << call.output;
            std::vector<std::string> named = made;
            if (c.kept_lines > 0) {
                // The output's tail, as an agent shows a long output: the last commit's lines.
                std::size_t at = call.output.size() - 1;
                for (std::size_t line = 0; line < c.kept_lines; ++line)
                    at = call.output.rfind('\n', at - 1);
                call.output = "[… earlier output cut …]" + call.output.substr(at);
                named = {made.front()};
            }
            const std::string by_hand = w.person_commits("person.txt", w.t0 + 30);
            w.write_session(store, {call});
            w.catch_up();
            for (const std::string& sha : made) {
                const bool agents = std::find(named.begin(), named.end(), sha) != named.end();
                EXPECT_EQ(w.recorded_for(sha),
                          agents ? std::make_pair(agent_of(store), session_of(store))
                                 : std::make_pair(UNKNOWN, std::string()))
                    << sha << "\n"
                    << call.output;
            }
            EXPECT_NE(w.recorded_for(theirs).first, agent_of(store));
            EXPECT_EQ(w.recorded_for(by_hand), std::make_pair(UNKNOWN, std::string()))
                << call.output;
        }
    }
}

// A call whose command nests past what is read (`case` in `case` 10,000 times and more, each
// other construct that nests) leaves the catch-up whole: it exits 0, at this walk and at the
// next, and the agent's commit made by another call of the session is still the agent's.
TEST(CatchUpCalls, ALineNestedPastWhatIsReadLeavesTheCatchUpWhole) {
    auto nested = [](const std::string& unit, std::size_t size) {
        std::string line;
        while (line.size() < size)
            line += unit;
        return line + "git commit -m x";
    };
    const std::pair<std::string, std::size_t> lines[] = {
        {"case x in x) ", std::size_t{130} << 10},
        {"case x in x) ", std::size_t{1} << 20},
        {"if true; then ", std::size_t{1} << 20},
        {"f() { ", std::size_t{1} << 20},
        {"$(", std::size_t{1} << 20},
        {"x${X:-$(", std::size_t{1} << 20},
        {"bash <<E\n", std::size_t{1} << 20},
        {"eval \"", std::size_t{1} << 20},
    };
    for (const auto& [unit, size] : lines) {
        for (const Store store : {Store::ClaudeCode, Store::CodexExec}) {
            SCOPED_TRACE(unit + " x " + std::to_string(size) + ", " + store_name(store));
            const World w;
            w.repo.write("b.txt", "b\n");
            const Call own = w.run("git add b.txt && git commit -m 'agent: add b'", w.t0);
            ASSERT_EQ(own.status, 0) << own.output;
            const std::string made = w.head();
            const Call hostile{nested(unit, size), w.t0 + 60, "", 2};
            w.write_session(store, {own, hostile});
            w.catch_up();
            EXPECT_EQ(w.recorded_for(made), std::make_pair(agent_of(store), session_of(store)));
            (void)w.person_commits("person.txt", w.t0 + 200);
            w.catch_up();
        }
    }
}

namespace {

// A branch `side` whose one commit changes README.md as main's own later commit does, made
// before the call: a merge of it conflicts.
void conflicting_side(const World& w) {
    w.repo.git({"checkout", "-q", "-b", "side"});
    w.repo.write("README.md", "side\n");
    (void)World::commit_as(w.repo.root(), "side: readme", w.t0 - 300);
    w.repo.git({"checkout", "-q", "main"});
    w.repo.write("README.md", "main\n");
    (void)World::commit_as(w.repo.root(), "main: readme", w.t0 - 290);
}

// A command run with HOME_DIR naming the test's home (a place for a patch file) at `at`.
Call run_at_home(const World& w, const std::string& command, long at) {
    return w.run("HOME_DIR='" + w.home.path().string() + "'; " + command, at);
}
Call run_at_home(const World& w, const std::string& command) {
    return run_at_home(w, command, w.t0);
}

// What the person runs 60 s before the call, when anything.
void set_up(const World& w, const std::string& setup) {
    if (!setup.empty()) {
        EXPECT_EQ(run_at_home(w, setup, w.t0 - 60).status, 0) << setup;
    }
}

} // namespace

// A call whose output, filed whole, holds no line by which git says its commit command made a
// commit made none, though it exited 0: the person's commit made by hand in the second its
// commit would have carried is nobody's.
TEST(CatchUpCalls, ACallWhoseWholeOutputSaysNoCommitWasMadeClaimsNone) {
    struct Case {
        const char* what;
        std::string setup; // run by the person before the call
        std::string command;
        const char* shown; // what git printed instead of a line for a commit
    };
    const std::string hook = "printf '#!/bin/sh\\necho lint failed >&2\\nexit 1\\n' > "
                             ".git/hooks/pre-commit && chmod +x .git/hooks/pre-commit";
    const Case cases[] = {
        {"git rebase main, up to date", "", "git rebase main",
         "Current branch main is up to date."},
        {"git pull --rebase, up to date", "git push -q origin main main:side",
         "git pull --rebase origin main", "Already up to date."},
        {"git pull --rebase, the branch ahead and up to date", "", "git pull --rebase origin main",
         "Current branch main is up to date."},
        {"git am -3, the patch already applied",
         "git format-patch -q -1 --stdout > \"$HOME_DIR/p.patch\"",
         "git am -3 \"$HOME_DIR/p.patch\"", "No changes -- Patch already applied."},
        {"git merge that conflicted, then --abort", "", "git merge side; git merge --abort",
         "Automatic merge failed; fix conflicts and then commit the result."},
        {"git commit refused by the pre-commit hook", hook,
         "echo b > b.txt && git add b.txt && git commit -m 'agent: b'; echo \"exit $?\"",
         "lint failed"},
    };
    for (const Case& c : cases) {
        for (const Store store : ALL_STORES) {
            SCOPED_TRACE(std::string(c.what) + ", " + store_name(store));
            const World w;
            conflicting_side(w);
            set_up(w, c.setup);
            const std::string before = w.head();
            const Call call = run_at_home(w, c.command);
            ASSERT_EQ(call.status, 0) << call.output;
            ASSERT_NE(call.output.find(c.shown), std::string::npos) << call.output;
            ASSERT_EQ(w.head(), before) << call.output;
            const std::string by_hand = w.person_commits("person.txt", w.t0);
            w.write_session(store, {call});
            w.catch_up();
            EXPECT_EQ(w.recorded_for(by_hand), std::make_pair(UNKNOWN, std::string()))
                << call.output;
        }
    }
}

namespace {

// The commits HEAD reaches that no ref reached before (`refs`, from refs_now).
std::vector<std::string> new_commits(const World& w, const std::string& refs) {
    std::vector<std::string> args{"rev-list", "HEAD", "--not"};
    for (std::size_t at = 0; at + 40 <= refs.size(); at += 41)
        args.push_back(refs.substr(at, 40));
    const std::string listed = w.repo.git(args);
    std::vector<std::string> made;
    for (std::size_t at = 0; at + 40 <= listed.size(); at += 41)
        made.push_back(listed.substr(at, 40));
    return made;
}

std::string refs_now(const World& w) {
    return w.repo.git({"for-each-ref", "--format=%(objectname)"});
}

// The output as an agent files it cut short, its lines holding `line` left out for the note the
// agent's store puts there.
std::string cut_out(const std::string& output, const std::string& line, Store store) {
    const auto at = output.find(line);
    if (at == std::string::npos)
        return output;
    const auto start = output.rfind('\n', at);
    const auto end = output.find('\n', at);
    const std::string note = store == Store::ClaudeCode ? "\n... [1 lines truncated] ...\n"
                                                        : "\n…12 tokens truncated…\n";
    return output.substr(0, start == std::string::npos ? 0 : start) + note +
           (end == std::string::npos ? std::string() : output.substr(end + 1));
}

} // namespace

// A call that made its commits is timed as before where its output says so ("Successfully
// rebased", "Merge made by", "Applying:") and where the output does not hold its commands'
// output whole: a quiet command, its output sent elsewhere (a redirect, standard error dropped,
// a substitution, a function or shell whose output is redirected), or the output the agent's
// store cut short where the line stood. The call's commits are the agent's; the person's commit
// made by hand 30 s after the call is nobody's.
TEST(CatchUpCalls, ACallWhoseOutputIsNotWholeOrSaysItCommittedIsTimed) {
    struct Case {
        const char* what;
        std::string setup; // run by the person before the call
        std::string command;
        const char* cut = nullptr; // the output cut short where this line stood
        bool colleague = false;    // a colleague's commit pushed to origin first
    };
    const std::string topic = "git checkout -qb topic && echo t > t.txt && git add t.txt && "
                              "git commit -qm t && git checkout -q main && echo m > m.txt && "
                              "git add m.txt && git commit -qm m";
    const std::string local = "echo p > p.txt && git add p.txt && git commit -qm p";
    const std::string patch = topic + " && git format-patch -q -1 --stdout topic > \"$HOME_DIR/p\"";
    const std::string add = "echo b > b.txt && git add b.txt && ";
    const Case cases[] = {
        {"git rebase, Successfully rebased", topic + " && git checkout -q topic",
         "git rebase main"},
        {"git rebase, standard error dropped", topic + " && git checkout -q topic",
         "git rebase main 2>/dev/null"},
        {"bash -c git rebase, standard error dropped", topic + " && git checkout -q topic",
         "bash -c 'git rebase main' 2>/dev/null"},
        {"git rebase, cut short", topic + " && git checkout -q topic", "git rebase main",
         "Successfully rebased"},
        {"git pull --rebase, Successfully rebased", local, "git pull --rebase origin main", nullptr,
         true},
        {"git pull, Merge made by", local, "git pull --no-rebase --no-edit origin main", nullptr,
         true},
        {"git merge, Merge made by", topic, "git merge --no-ff --no-edit topic"},
        {"git merge, cut short", topic, "git merge --no-ff --no-edit topic", "Merge made by"},
        {"git am, Applying", patch, "git am \"$HOME_DIR/p\""},
        {"git am, cut short", patch, "git am \"$HOME_DIR/p\"", "Applying: t"},
        {"git am -3, one patch applied already, the next applied",
         topic + " && git checkout -q topic && echo u > u.txt && git add u.txt && git commit -qm "
                 "u && git format-patch -q -2 --stdout > \"$HOME_DIR/p\" && git checkout -q main "
                 "&& git cherry-pick topic~1",
         "git am -3 \"$HOME_DIR/p\""},
        {"git commit, redirected", "", add + "git commit -m 'agent: b' > /dev/null"},
        {"git commit in a substitution", "", add + "sha=$(git commit -m 'agent: b') && echo ok"},
        {"a function whose output is redirected", "",
         "f() { git add b.txt && git commit -m 'agent: b'; }; echo b > b.txt; f > /dev/null"},
        {"git commit, cut short", "", add + "git commit -m 'agent: b'", "] agent: b"},
        {"git commit after exec sent the output elsewhere", "",
         add + "exec > /dev/null; git commit -m 'agent: b'"},
        {"a script fed to bash that sends its output elsewhere first", "",
         add + "echo \"exec 2>&1 > /dev/null; git commit -m 'agent: b'\" | bash"},
        {"a script on bash's input, bash's output redirected", "",
         add + "bash <<'EOF' > /dev/null\ngit commit -m 'agent: b'\nEOF"},
    };
    for (const Case& c : cases) {
        for (const Store store : ALL_STORES) {
            SCOPED_TRACE(std::string(c.what) + ", " + store_name(store));
            const World w;
            const std::string theirs =
                c.colleague ? w.colleague_pushes("theirs.txt", w.t0 - 100) : std::string();
            set_up(w, c.setup);
            const std::string refs = refs_now(w);
            Call call = run_at_home(w, c.command);
            ASSERT_EQ(call.status, 0) << call.output;
            std::vector<std::string> made;
            for (const std::string& sha : new_commits(w, refs))
                if (sha != theirs)
                    made.push_back(sha);
            ASSERT_EQ(made.size(), 1U) << call.output;
            if (c.cut != nullptr) {
                ASSERT_NE(call.output.find(c.cut), std::string::npos) << call.output;
                call.output = cut_out(call.output, c.cut, store);
            }
            const std::string by_hand = w.person_commits("person.txt", w.t0 + 30);
            w.write_session(store, {call});
            w.catch_up();
            EXPECT_EQ(w.recorded_for(made.front()),
                      std::make_pair(agent_of(store), session_of(store)))
                << call.output;
            EXPECT_EQ(w.recorded_for(by_hand), std::make_pair(UNKNOWN, std::string()))
                << call.output;
        }
    }
}

namespace {

// The one session file the world's home holds.
stdfs::path session_file(const World& w) {
    for (const auto& entry : stdfs::recursive_directory_iterator(w.home.path()))
        if (entry.is_regular_file() && entry.path().extension() == ".jsonl")
            return entry.path();
    return {};
}

// Whether a session line records a call: Claude Code's tool_use, Codex's function_call.
bool records_a_call(const Json& line) {
    if (line.value("type", "") == "assistant")
        return line.at("message").at("content").at(0).value("type", "") == "tool_use";
    return line.contains("payload") && line.at("payload").is_object() &&
           line.at("payload").value("type", "") == "function_call";
}

// The session rewritten as the agent files the calls of one model message: their records first,
// where the first stood and 17 ms apart from its time, then each call's output in turn.
void as_one_message(const World& w) {
    const stdfs::path file = session_file(w);
    std::vector<Json> lines;
    for (const std::string& text : korvid::testkit::lines_of(read_file(file)))
        lines.push_back(Json::parse(text));
    std::vector<Json> records;
    std::vector<Json> rest;
    std::optional<std::size_t> first;
    for (Json& line : lines) {
        if (records_a_call(line)) {
            first = first.value_or(rest.size());
            records.push_back(std::move(line));
        } else {
            rest.push_back(std::move(line));
        }
    }
    ASSERT_TRUE(first.has_value());
    // The first record's time, "...:SS.000Z", its milliseconds set for each record.
    const std::string stamp = records.front().at("timestamp").get<std::string>();
    for (std::size_t i = 0; i < records.size(); ++i) {
        const std::string millis = std::to_string(1000 + 17 * i).substr(1);
        records[i]["timestamp"] = stamp.substr(0, stamp.size() - 4) + millis + "Z";
    }
    rest.insert(rest.begin() + static_cast<long>(*first), records.begin(), records.end());
    std::string text;
    for (const Json& line : rest)
        text += line.dump() + "\n";
    write_file(file, text);
}

} // namespace

// The calls of one model message are filed before any of them runs and run one after the other:
// where two or three quiet calls made a commit each, the n-th commit after the first call's start
// is the n-th call's, past the commit another call of the message names; each is the agent's, and
// the person's commit made by hand after the last returned is nobody's. A call that made nothing
// takes no commit of a later one.
TEST(CatchUpCalls, TheCallsOfOneMessageClaimTheirCommitsInOrder) {
    struct Case {
        const char* what;
        std::vector<std::string> commands; // each call's, run 5 s apart
    };
    auto quiet = [](const std::string& name) {
        return "echo " + name + " > " + name + ".txt && git add " + name +
               ".txt && git commit -q " + "-m 'agent: " + name + "'";
    };
    auto named = [](const std::string& name) {
        return "echo " + name + " > " + name + ".txt && git add " + name + ".txt && git commit " +
               "-m 'agent: " + name + "'";
    };
    const Case cases[] = {
        {"two quiet commits", {quiet("a"), quiet("b")}},
        {"three quiet commits", {quiet("a"), quiet("b"), quiet("c")}},
        {"a named commit, then a quiet one", {named("a"), quiet("b")}},
        {"a quiet commit, then a named one", {quiet("a"), named("b")}},
        {"a quiet call that made nothing, then a quiet commit",
         {"git commit -q -m nothing || true", quiet("b")}},
        {"a quiet call that made nothing unseen, then a quiet commit",
         {"git commit -q -m nothing > /dev/null || true", quiet("b")}},
        {"a rebase that said it had nothing to do, then a quiet commit",
         {"git rebase main", quiet("b"), quiet("c")}},
    };
    for (const Case& c : cases) {
        for (const Store store : ALL_STORES) {
            SCOPED_TRACE(std::string(c.what) + ", " + store_name(store));
            const World w;
            std::vector<Call> calls;
            std::vector<std::string> made;
            for (std::size_t i = 0; i < c.commands.size(); ++i) {
                const std::string before = w.head();
                calls.push_back(w.run(c.commands[i], w.t0 + 5 * static_cast<long>(i)));
                ASSERT_EQ(calls.back().status, 0) << calls.back().output;
                if (w.head() != before)
                    made.push_back(w.head());
            }
            const std::string by_hand = w.person_commits("person.txt", filed_at(calls.back()) + 20);
            w.write_session(store, calls);
            as_one_message(w);
            w.catch_up();
            for (const std::string& sha : made)
                EXPECT_EQ(w.recorded_for(sha), std::make_pair(agent_of(store), session_of(store)))
                    << sha;
            EXPECT_EQ(w.recorded_for(by_hand), std::make_pair(UNKNOWN, std::string()));
        }
    }
}
