/*
 * Runs git through the runner and checks what reaches the child process and what comes back. A
 * shell alias prints the environment git was given, which shows how variables set by an enclosing
 * git are kept, made absolute or dropped. Other tests cover the output cap, the time limit, start
 * failures, the lookup of git on PATH and the debug log. The last part installs a pre-commit hook
 * that writes digests to files, makes real commits, and compares those files with the digest of
 * the finished commit. Environment, current folder and log sink belong to the whole process, so
 * each test must put back what it changes.
 */
#include "korvid/platform/git_runner.hpp"

#include "korvid/platform/staged_hash.hpp"
#include "korvid/support/log.hpp"
#include "platform_fixture.hpp"

#include <functional>
#include <map>
#include <sstream>
#include <sys/stat.h>

namespace korvid::git_runner {
namespace {

namespace stdfs = std::filesystem;

using platform_test::PlatformTest;
using platform_test::ScopedCwd;

// The environment git itself sees for a call through the runner, read back by a shell alias.
std::map<std::string, std::string> seen_environment(const stdfs::path& cwd,
                                                    const GitOptions& options = {}) {
    // An alias starting with an exclamation mark is run by the shell, and giving it with -c leaves
    // the repository's configuration untouched.
    const auto result = run(cwd, {"-c", "alias.showenv=!env", "showenv"}, options);
    // Not an ASSERT, which cannot be used in a function returning a value; after a failure the map
    // is still built from whatever was printed.
    EXPECT_TRUE(result.ok()) << result.err;
    std::map<std::string, std::string> seen;
    std::istringstream lines(result.out);
    for (std::string line; std::getline(lines, line);) {
        // Split at the first equals sign, so that GIT_DIFF_OPTS=--unified=1 gives the value
        // --unified=1. A line without one, such as the rest of a value holding a line break, is
        // skipped.
        const auto eq = line.find('=');
        if (eq != std::string::npos)
            seen[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return seen;
}

class GitRunnerTest : public PlatformTest {
  protected:
    testkit::GitRepo repo;
    testkit::GitRepo other;
    testkit::TempDir plain{"korvid-plain"};
};

TEST_F(GitRunnerTest, RunsInTheGivenFolderWithFixedRules) {
    repo.write("a.txt", "hi\n");
    const auto sha = repo.commit_all();
    const auto result = run(repo.root(), {"rev-parse", "HEAD"});
    ASSERT_TRUE(result.ok()) << result.err;
    EXPECT_EQ(result.out, sha + "\n");

    const auto env = seen_environment(repo.root());
    // The count guards at(), which throws for a missing key; a variable that is not there reads as
    // empty and fails the comparison instead.
    EXPECT_EQ(env.count("LC_ALL") ? env.at("LC_ALL") : "", "C");
    EXPECT_EQ(env.count("GIT_OPTIONAL_LOCKS") ? env.at("GIT_OPTIONAL_LOCKS") : "", "0");
    EXPECT_EQ(env.count("GIT_TERMINAL_PROMPT") ? env.at("GIT_TERMINAL_PROMPT") : "", "0");
}

// Each variable an enclosing git (a hook) may set, and what a call through the runner sees of
// it, for a call in the hook's own repository and for one elsewhere.
TEST_F(GitRunnerTest, AnEnclosingGitsVariablesAreKeptMadeAbsoluteOrDropped) {
    struct Case {
        const char* name;
        std::map<std::string, std::string> env; // "@repo", "@other", "@plain" stand for paths
        bool from_plain = false;                // our current directory: plain, else the repo
        const char* call_in = "@repo";
        // No value means the variable must be absent from what git sees. Names not listed here are
        // not checked.
        std::map<std::string, std::optional<std::string>> expected;
        bool own_state = false; // the call asks for the repository's own index and objects
    };
    // The first case makes its call in this folder, so it has to exist before the runner is asked
    // to start there.
    stdfs::create_directories(repo.root() / "sub");
    const auto expand = [&](std::string text) {
        for (const auto& [token, path] : std::map<std::string, stdfs::path>{
                 {"@repo", repo.root()}, {"@other", other.root()}, {"@plain", plain.path()}}) {
            // Searches again from the start after each replacement, so every occurrence goes and
            // one text may mix tokens, as the list of alternate object directories does. It ends
            // only because the paths put in do not contain the token themselves.
            for (auto at = text.find(token); at != std::string::npos; at = text.find(token))
                text.replace(at, token.size(), path.string());
        }
        return text;
    };
    const std::vector<Case> cases = {
        {"the hook's own repository: the index is kept, made absolute; GIT_DIR goes",
         {{"GIT_INDEX_FILE", ".git/index.lock"},
          {"GIT_DIR", ".git"},
          {"GIT_WORK_TREE", "."},
          {"GIT_COMMON_DIR", ".git"},
          {"GIT_NAMESPACE", "ns"}},
         false,
         "@repo/sub",
         {{"GIT_INDEX_FILE", "@repo/.git/index.lock"},
          {"GIT_DIR", std::nullopt},
          {"GIT_WORK_TREE", std::nullopt},
          {"GIT_COMMON_DIR", std::nullopt},
          {"GIT_NAMESPACE", std::nullopt}}},
        {"another repository: nothing of the hook's state reaches it",
         {{"GIT_INDEX_FILE", "@repo/.git/index.lock"},
          {"GIT_OBJECT_DIRECTORY", "@repo/.git/objects"},
          {"GIT_QUARANTINE_PATH", "@repo/.git/objects/incoming"},
          {"GIT_DIR", "@repo/.git"}},
         false,
         "@other",
         {{"GIT_INDEX_FILE", std::nullopt},
          {"GIT_OBJECT_DIRECTORY", std::nullopt},
          {"GIT_QUARANTINE_PATH", std::nullopt},
          {"GIT_DIR", std::nullopt}}},
        {"GIT_DIR names the hook's repository while we run elsewhere",
         {{"GIT_DIR", "@repo/.git"},
          {"GIT_INDEX_FILE", "@repo/.git/next-index-1.lock"},
          {"GIT_OBJECT_DIRECTORY", "@repo/.git/objects"}},
         true,
         "@repo",
         {{"GIT_INDEX_FILE", "@repo/.git/next-index-1.lock"},
          {"GIT_OBJECT_DIRECTORY", "@repo/.git/objects"}}},
        {"the repository's own state asked for in the hook's repository: none of it is kept",
         {{"GIT_INDEX_FILE", "@repo/.git/missing-index"},
          {"GIT_OBJECT_DIRECTORY", "@other/.git/objects"},
          {"GIT_ALTERNATE_OBJECT_DIRECTORIES", "@other/.git/objects"},
          {"GIT_QUARANTINE_PATH", "@repo/.git/objects/incoming"},
          {"GIT_DIR", "@repo/.git"}},
         false,
         "@repo",
         {{"GIT_INDEX_FILE", std::nullopt},
          {"GIT_OBJECT_DIRECTORY", std::nullopt},
          {"GIT_ALTERNATE_OBJECT_DIRECTORIES", std::nullopt},
          {"GIT_QUARANTINE_PATH", std::nullopt},
          {"GIT_DIR", std::nullopt}},
         true},
        {"a folder outside any repository",
         {{"GIT_INDEX_FILE", "@repo/.git/index.lock"}, {"GIT_DIR", "@repo/.git"}},
         false,
         "@plain",
         {{"GIT_INDEX_FILE", std::nullopt}, {"GIT_DIR", std::nullopt}}},
        {"each alternate object directory made absolute",
         {{"GIT_ALTERNATE_OBJECT_DIRECTORIES", ".git/objects:@other/.git/objects"}},
         false,
         "@repo",
         {{"GIT_ALTERNATE_OBJECT_DIRECTORIES", "@repo/.git/objects:@other/.git/objects"}}},
        {"the diff environment goes, the user's own variables stay",
         {{"GIT_DIFF_OPTS", "--unified=1"},
          {"GIT_EXTERNAL_DIFF", "/bin/false"},
          {"GIT_CEILING_DIRECTORIES", "/nonexistent"},
          {"GIT_AUTHOR_NAME", "Somebody"}},
         false,
         "@repo",
         {{"GIT_DIFF_OPTS", std::nullopt},
          {"GIT_EXTERNAL_DIFF", std::nullopt},
          {"GIT_CEILING_DIRECTORIES", "/nonexistent"},
          {"GIT_AUTHOR_NAME", "Somebody"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Made anew for each case, so that one case's variables do not reach the next.
        platform_test::ScopedEnv env;
        for (const auto& [name, value] : c.env)
            env.set(name, expand(value));
        // Relative values count from our current folder, not from the folder of the call. In the
        // first case we stand in the repository's root and call in its sub folder: .git/index.lock
        // must become the root's .git/index.lock, not one below sub.
        ScopedCwd cwd(c.from_plain ? plain.path() : repo.root());
        const auto seen = seen_environment(expand(c.call_in), {.own_state = c.own_state});
        for (const auto& [name, value] : c.expected) {
            SCOPED_TRACE(name);
            // A missing variable is compared as "(absent)", so the failure message shows that it
            // was dropped rather than changed.
            if (value)
                EXPECT_EQ(seen.count(name) ? seen.at(name) : "(absent)", expand(*value));
            else
                EXPECT_EQ(seen.count(name), 0u) << seen.at(name);
        }
    }
}

TEST_F(GitRunnerTest, AnOutputPastTheCapIsReportedAndNotAnAnswer) {
    repo.write("blob.txt", std::string(1000, 'x'));
    repo.commit_all();
    GitOptions options;
    // The blob is exactly 1000 bytes, so this cap is just reached and nothing is cut; 999 below is
    // the first cap that loses a byte.
    options.max_output = 1000;
    const auto exact = run(repo.root(), {"cat-file", "blob", "HEAD:blob.txt"}, options);
    EXPECT_TRUE(exact.ok());
    EXPECT_FALSE(exact.truncated);
    EXPECT_EQ(exact.out.size(), 1000u);
    options.max_output = 999;
    const auto over = run(repo.root(), {"cat-file", "blob", "HEAD:blob.txt"}, options);
    EXPECT_TRUE(over.truncated);
    // Git itself ended well, so the exit code alone would not show that the answer is cut short;
    // ok() has to take the truncation into account.
    EXPECT_EQ(over.exit_code, 0);
    EXPECT_FALSE(over.ok());
    EXPECT_EQ(over.out.size(), 999u);
}

TEST_F(GitRunnerTest, TimeLimitAndStartFailuresAreTold) {
    GitOptions options;
    // Far below the 20 seconds the alias sleeps, so the limit must end the call. Such a call
    // counts as started, unlike the one below, whose folder does not exist.
    options.timeout_seconds = 0.3;
    const auto slow = run(repo.root(), {"-c", "alias.nap=!sleep 20", "nap"}, options);
    EXPECT_TRUE(slow.started);
    EXPECT_TRUE(slow.timed_out);
    EXPECT_FALSE(slow.ok());

    const auto missing = run(plain / "no-such-folder", {"status"});
    EXPECT_FALSE(missing.started);
    EXPECT_FALSE(missing.ok());
    EXPECT_NE(missing.reason.find("no such directory"), std::string::npos) << missing.reason;
}

TEST_F(GitRunnerTest, GitMissingFromPathIsToldWithTheSystemsReason) {
    const testkit::TempDir empty;
    platform_test::ScopedEnv env;
    // The folder is empty, so no git can be found through PATH, while the folder the call is made
    // in does exist. The failure is therefore about the program, and the whole text is compared to
    // tell it from the missing-folder reason.
    env.set("PATH", empty.path().string());
    const auto result = run(repo.root(), {"status"});
    EXPECT_FALSE(result.started);
    EXPECT_EQ(result.reason, "cannot start git in " + repo.root().string() +
                                 ": No such file or directory (is it installed and on PATH?)");
}

// A shell script named git that answers with its own mark, for telling which git ran.
void write_marked_git(const stdfs::path& dir, const std::string& mark) {
    testkit::write_file(dir / "git", "#!/bin/sh\necho " + mark + "\n");
    ::chmod((dir / "git").c_str(), 0755);
}

TEST_F(GitRunnerTest, GitIsLookedUpOncePerPathAndAgainWhenItGoes) {
    const testkit::TempDir first;
    const testkit::TempDir second;
    write_marked_git(second.path(), "second");
    platform_test::ScopedEnv env;
    // The first folder is still empty, so the lookup passes over it and finds the script in the
    // second.
    env.set("PATH", first.path().string() + ":" + second.path().string());
    EXPECT_EQ(run(repo.root(), {"x"}).out, "second\n");

    // Found once: a git appearing earlier on the same PATH is not looked for at each start.
    write_marked_git(first.path(), "first");
    EXPECT_EQ(run(repo.root(), {"x"}).out, "second\n");

    // The one found is gone: the next start looks again rather than failing.
    stdfs::remove(second.path() / "git");
    // PATH has not changed since the last call, so it is the missing file that must set off the
    // new lookup.
    EXPECT_EQ(run(repo.root(), {"x"}).out, "first\n");

    // A PATH changed by the process is honoured at once.
    write_marked_git(second.path(), "second");
    // Both folders hold a git now and their order is turned round, so a result kept from the old
    // PATH would answer "first".
    env.set("PATH", second.path().string() + ":" + first.path().string());
    EXPECT_EQ(run(repo.root(), {"x"}).out, "second\n");
}

TEST_F(GitRunnerTest, EachCommandIsLoggedAtDebugLevel) {
    std::vector<std::string> records;
    // Records are filtered by level and logger name, as other parts of the program may log through
    // the same sink during the calls.
    log::set_sink([&](log::Level level, std::string_view name, std::string_view message) {
        if (level == log::Level::Debug && name == "korvid_gatekit.platform.gitrunner")
            records.emplace_back(message);
    });
    log::set_threshold(log::Level::Debug);
    (void)run(repo.root(), {"rev-parse", "--git-dir"});
    (void)run(repo.root(), {"log", "--format=%H %s"});
    // Put back before the assertions: a failed ASSERT leaves the test at once, and the sink would
    // go on holding a reference to a vector that is gone.
    log::set_threshold(log::Level::Warning);
    log::set_sink(nullptr);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_NE(records[0].find("git rev-parse --git-dir (in " + repo.root().string() + "): exit 0"),
              std::string::npos)
        << records[0];
    // The argument holding a space is logged in quotes, so that the line can be read as one
    // command.
    EXPECT_NE(records[1].find("git log '--format=%H %s'"), std::string::npos) << records[1];
    EXPECT_NE(records[1].find("exit 128"), std::string::npos) << records[1]; // no commits yet
}

// Real hooks run by real commits: the staged digest taken in a pre-commit hook is the digest
// of the commit being made (git hands the hook the temporary index it is about to commit),
// while calls about other folders from the same hook are not steered into its repository.
class GitRunnerHookTest : public GitRunnerTest {
  protected:
    // Outside the repositories, so the hook's output is not among the files of the work tree being
    // committed.
    testkit::TempDir results{"korvid-hook-results"};

    // Writes a pre-commit script that runs the probe three times: on the repository being
    // committed to, on the other repository, and in the plain folder. Paths are put in single
    // quotes, which holds for paths without a single quote in them. Must be called again whenever
    // the repository is made anew, as the script lives in its git folder.
    void install_hook() const {
        const auto quoted = [](const stdfs::path& path) { return "'" + path.string() + "'"; };
        const auto probe = quoted(testkit::gitprobe_binary());
        const auto out = results.path();
        std::string script = "#!/bin/sh\n";
        // Git starts this hook at the top of the work tree, so the dot names the tree being
        // committed, also for a commit made from a subdirectory or a linked tree.
        script += probe + " staged-hash . > " + quoted(out / "here") + "\n";
        script +=
            probe + " staged-hash " + quoted(other.root()) + " > " + quoted(out / "other") + "\n";
        // Both streams go to the file, so an error message would show in the comparison too.
        script += probe + " git " + quoted(plain.path()) + " rev-parse --absolute-git-dir > " +
                  quoted(out / "plain") + " 2>&1\n";
        // A failing probe must not stop the commit; it shows as a wrong result file instead.
        script += "exit 0\n";
        const auto hook = repo.root() / ".git/hooks/pre-commit";
        testkit::write_file(hook, script);
        ::chmod(hook.c_str(), 0755);
    }

    [[nodiscard]] std::string result(const char* name) const {
        auto text = testkit::read_file(results / name);
        // Gives the first line without its line break, or the whole text if there is none.
        return text.substr(0, text.find('\n'));
    }
};

TEST_F(GitRunnerHookTest, StagedDigestInAHookIsTheDigestOfTheCommitBeingMade) {
    struct Case {
        const char* name;
        // Makes the change; answers where to commit. `scratch` is a folder for a linked tree.
        std::function<stdfs::path(const testkit::GitRepo&, const stdfs::path&)> prepare;
        std::vector<std::string> commit;
    };
    const std::vector<Case> cases = {
        {"commit -a",
         [](const testkit::GitRepo& r, const stdfs::path&) {
             r.write("a.txt", "one\nchanged\n");
             return r.root();
         },
         {"commit", "-a", "-q", "-m", "all"}},
        {"commit -- path, with another change staged",
         [](const testkit::GitRepo& r, const stdfs::path&) {
             // Stays in the ordinary index while the commit names a.txt alone. Git then commits
             // from a temporary index without this change, so a digest that included b.txt would
             // be wrong.
             r.write("b.txt", "staged but not committed\n");
             r.git({"add", "b.txt"});
             r.write("a.txt", "one\nonly this\n");
             return r.root();
         },
         {"commit", "-q", "-m", "partial", "--", "a.txt"}},
        {"commit -a from a subdirectory",
         [](const testkit::GitRepo& r, const stdfs::path&) {
             r.write("sub/c.txt", "changed below\n");
             return r.root() / "sub";
         },
         {"commit", "-a", "-q", "-m", "below"}},
        {"commit -a with --git-dir and --work-tree",
         [](const testkit::GitRepo& r, const stdfs::path&) {
             r.write("a.txt", "one\nexplicit\n");
             return r.root();
         },
         {"--git-dir=.git", "--work-tree=.", "commit", "-a", "-q", "-m", "explicit"}},
        {"commit -a in a linked work tree",
         [](const testkit::GitRepo& r, const stdfs::path& scratch) {
             const auto linked = scratch / "linked";
             // A new branch is needed, as git refuses to check out main in a second work tree. The
             // hook is shared by both trees, so it runs for this commit too.
             r.git({"worktree", "add", "-q", "-b", "side", linked.string()});
             testkit::write_file(linked / "a.txt", "one\nin the linked tree\n");
             return linked;
         },
         {"commit", "-a", "-q", "-m", "linked"}},
        {"commit -a with settings on git's own command line",
         [](const testkit::GitRepo& r, const stdfs::path&) {
             // Git hands settings given with -c down to its hooks through the environment. These
             // change how a diff is printed, and the name outside ASCII makes the quoting matter,
             // yet the digest must equal the one taken later without them.
             r.write("caf\xc3\xa9.txt", "named outside ASCII, changed\n");
             return r.root();
         },
         {"-c", "core.quotePath=false", "-c", "core.abbrev=12", "-c", "diff.noprefix=true",
          "commit", "-a", "-q", "-m", "settings"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The repository is built again at the same path, so no branch, index or linked tree of an
        // earlier case is left and the fixture's object can still be used.
        stdfs::remove_all(repo.root());
        stdfs::create_directories(repo.root());
        repo.git({"init", "-q", "-b", "main"});
        repo.write("a.txt", "one\ntwo\n");
        repo.write("sub/c.txt", "below\n");
        repo.write("caf\xc3\xa9.txt", "named outside ASCII\n");
        repo.commit_all("seed");
        // After the seed commit, which would otherwise run the hook as well.
        install_hook();
        // The case's name goes into the file, so the expected digest differs from case to case and
        // a result left by an earlier one cannot pass. The file is staged but not committed, which
        // gives a digest to ask for.
        other.write("o.txt", std::string("other ") + c.name + "\n");
        other.git({"add", "-A"});
        const auto other_digest = staged_hash::get_staged_diff_hash(other.root());
        ASSERT_TRUE(other_digest);

        const auto where = c.prepare(repo, results.path());
        // Taken after the change and before the commit. With commit -a the index does not hold the
        // change yet; in the partial case it holds b.txt instead of a.txt.
        const auto before = staged_hash::get_staged_diff_hash(where);
        repo.git_at(where, c.commit);
        // HEAD is looked up where the commit was made: in the linked tree that is the branch side,
        // not main.
        const auto committed = staged_hash::commit_diff_hash(where, "HEAD");
        ASSERT_TRUE(committed);
        EXPECT_EQ(result("here"), *committed);
        // What the index held before the commit is not what was committed, so a hook that read
        // that index would have failed above.
        EXPECT_NE(before, committed);
        EXPECT_EQ(result("other"), *other_digest);
        // Outside any repository git answers 128; steered to the hook's, it would name it.
        EXPECT_EQ(testkit::read_file(results / "plain"), "exit 128\n");
    }
}

} // namespace
} // namespace korvid::git_runner
