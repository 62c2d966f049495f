// Which session `korvid sync --catch-up` gives a commit to when the call's git runs behind what
// a wrapper, a shell or git itself takes before the command (assignments, option clusters, the
// scripts fed to a shell, options git refuses), in a submodule of the repository, or as a pull
// whose `-c` setting names another branch: the real binary over sessions in both store forms,
// each call's output what git printed when the test ran it in a real repository.

#include "attribution_world.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

using namespace korvid::attribution_e2e;

const std::pair<std::string, std::string> NOBODY{UNKNOWN, ""};

std::pair<std::string, std::string> agents(Store store) {
    return {agent_of(store), session_of(store)};
}

// A quiet commit made in a folder below the repository's top that holds a `.git` of its own (a
// submodule, a repository cloned inside it), by `git -C` or after a `cd`, is not made here: the
// person's commit here, made in the second the call returned, is nobody's.
TEST(CatchUpWrappers, AQuietCommitInASubmoduleIsNotMadeHere) {
    const TempDir elsewhere{"korvid-library"};
    const std::string library = (elsewhere / "library").string();
    must_run({"git", "init", "-q", "-b", "main", library});
    must_run({"git", "-C", library, "-c", "user.name=L", "-c", "user.email=l@example.com", "commit",
              "-q", "--allow-empty", "-m", "library"});
    struct Case {
        const char* what;
        bool submodule; // a submodule (its `.git` a file), else a clone (its `.git` a folder)
        std::string command;
    };
    const std::string commit = "date +%s%N > s.txt && git add s.txt && git -c user.name=A -c "
                               "user.email=a@example.com commit -q -m 'agent: in lib'";
    const Case cases[] = {
        {"a submodule, git -C", true,
         "date +%s%N > lib/s.txt && git -C lib add s.txt && git -C lib -c user.name=A -c "
         "user.email=a@example.com commit -q -m 'agent: in lib'"},
        {"a submodule, cd", true, "cd lib && " + commit},
        {"a clone inside the repository, cd", false, "cd lib && " + commit},
    };
    for (const Case& c : cases) {
        for (const Store store : ALL_STORES) {
            SCOPED_TRACE(std::string(c.what) + ", " + store_name(store));
            const World w;
            if (c.submodule) {
                w.repo.git(
                    {"-c", "protocol.file.allow=always", "submodule", "add", "-q", library, "lib"});
                w.repo.git({"commit", "-q", "-m", "add the library"});
                ASSERT_TRUE(stdfs::is_regular_file(w.repo.root() / "lib/.git"));
            } else {
                must_run({"git", "clone", "-q", library, (w.repo.root() / "lib").string()});
                w.repo.write(".gitignore", ".korvid/\nlib/\n");
                w.repo.git({"commit", "-q", "-am", "ignore the library"});
            }
            w.catch_up();
            const std::string before = w.head();
            const Call call = w.run(c.command, w.t0);
            ASSERT_EQ(call.status, 0) << call.output;
            ASSERT_EQ(w.head(), before);
            const std::string by_hand = w.person_commits("person.txt", filed_at(call));
            w.write_session(store, {call});
            w.catch_up();
            EXPECT_EQ(w.recorded_for(by_hand), NOBODY);
        }
    }
}

// A pull's `-c branch.<name>.rebase` rebases only on that branch: the session's pull on main
// with another branch's setting rewrote nothing, so the person's later amend of the agent's
// commit is theirs; with main's own setting, the pull is the session's rewrite and the amend
// goes to the session (a copy told apart from the session's rewrite by nothing).
TEST(CatchUpWrappers, APullRebasesOnlyByItsOwnBranchsSetting) {
    const std::pair<const char*, bool> cases[] = {
        {"branch.other.rebase", false},
        {"branch.main.rebase", true},
    };
    for (const auto& [setting, followed] : cases) {
        for (const Store store : ALL_STORES) {
            SCOPED_TRACE(std::string(setting) + ", " + store_name(store));
            const World w;
            w.repo.write("b.txt", "b\n");
            std::vector<Call> calls{w.run("git add b.txt && git commit -m 'agent: add b'", w.t0)};
            ASSERT_EQ(calls.back().status, 0) << calls.back().output;
            const std::string made = w.head();
            calls.push_back(
                w.run(std::string("git -c ") + setting + "=true pull -q origin main", w.t0 + 10));
            ASSERT_EQ(calls.back().status, 0) << calls.back().output;
            ASSERT_EQ(w.head(), made);
            const Call person = w.run("echo mine > mine.txt && git add mine.txt && "
                                      "git commit -q --amend --no-edit",
                                      w.t0 + 30);
            ASSERT_EQ(person.status, 0) << person.output;
            const std::string became = w.head();
            w.write_session(store, calls);
            w.catch_up();
            EXPECT_EQ(w.recorded_for(became), followed ? agents(store) : NOBODY);
        }
    }
}

// What a call makes is what git makes as its wrappers, its shells and git itself take their
// words. A commit git makes behind `sudo` with an assignment, git's `--exec-path=`, `bash -euo
// pipefail -c`, or in a script fed to a shell (from a group, a subshell, a `<(...)`, a function
// the line exported) is the agent's, named or quiet. A call whose git or shell runs nothing, or
// whose git refuses an option its subcommand does not take (exit 129), makes no commit: the
// person's commit made in the second it returned is nobody's. This machine need not have sudo:
// that call runs as its user and is filed as the agent ran it.
TEST(CatchUpWrappers, WhatAWrapperAShellOrGitRunsIsWhatTheCallMakes) {
    const std::string exec_path = must_run({"git", "--exec-path"});
    const std::string git_core = exec_path.substr(0, exec_path.find('\n'));
    const std::string add = "git add b.txt && ";
    const std::string commit = "git commit -q -m 'agent: add b'";
    struct Case {
        const char* what;
        std::string command;
        bool makes;
        std::string filed = {}; // what the store says the agent ran, when not `command`
    };
    const Case cases[] = {
        {"sudo with an assignment", add + "HOME=\"$HOME\" git commit -m 'agent: add b'", true,
         add + "sudo -u root HOME=\"$HOME\" git commit -m 'agent: add b'"},
        {"sudo with an assignment, quiet", add + "HOME=\"$HOME\" " + commit, true,
         add + "sudo -u root HOME=\"$HOME\" " + commit},
        {"git --exec-path=", add + "git --exec-path=" + git_core + " commit -m 'agent: add b'",
         true},
        {"git --exec-path=, quiet",
         add + "git --exec-path=" + git_core + " commit -q -m 'agent: add b'", true},
        {"bash -euo pipefail -c", "bash -euo pipefail -c \"" + add + commit + "\"", true},
        {"a group", "{ echo 'git add b.txt'; echo \"" + commit + "\"; } | bash", true},
        {"a subshell", "(echo 'git add b.txt'; echo \"" + commit + "\") | sh", true},
        {"<(...)", "bash <(echo 'git add b.txt'; echo \"" + commit + "\")", true},
        {"< <(...)", "bash < <(echo 'git add b.txt'; echo \"" + commit + "\")", true},
        {"export -f", "f() { " + add + commit + "; }; export -f f; bash -c f", true},
        {"printf's format", "printf \"git add b.txt\\n" + commit + "\\n\" | bash", true},
        {"printf's arguments", "printf '%s\\n' 'git add b.txt' \"" + commit + "\" | sh", true},
        {"git pull --abort", "git pull --abort || true", false},
        {"git pull --quit", "git pull -q --quit origin main || true", false},
        {"git commit --abort", "git commit -q --abort || true", false},
        {"bash -n -c", add + "bash -n -c \"" + commit + "\"", false},
        {"bash -o noexec -c", add + "bash -o noexec -c \"" + commit + "\"", false},
        {"flock -c before its file", add + "flock -c \"" + commit + "\" .git/agent.lock || true",
         false},
    };
    for (const Case& c : cases) {
        for (const Store store : ALL_STORES) {
            SCOPED_TRACE(std::string(c.what) + ", " + store_name(store));
            const World w;
            w.repo.write("b.txt", "b\n");
            const std::string before = w.head();
            Call call = w.run(c.command, w.t0);
            ASSERT_EQ(call.status, 0) << call.output;
            const std::string own = w.head();
            ASSERT_EQ(own != before, c.makes) << call.output;
            if (!c.filed.empty())
                call.command = c.filed;
            const std::string by_hand =
                c.makes ? std::string() : w.person_commits("person.txt", filed_at(call));
            w.write_session(store, {call});
            w.catch_up();
            if (c.makes) {
                EXPECT_EQ(w.recorded_for(own), agents(store)) << call.output;
            } else {
                EXPECT_EQ(w.recorded_for(by_hand), NOBODY) << call.output;
            }
        }
    }
}

} // namespace
