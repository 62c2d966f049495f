#include "korvid/platform/hook_installer.hpp"

#include "korvid/platform/hook_scripts.hpp"
#include "korvid/platform/paths.hpp"
#include "korvid/platform/staged_hash.hpp"
#include "korvid/support/process.hpp"
#include "korvid/support/yaml/yaml.hpp"
#include "scoped_env.hpp"
#include "testkit.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace korvid::hook_installer {
namespace {

using testkit::GitRepo;
using testkit::read_file;
using testkit::TempDir;
using testkit::write_file;

const std::string PRE = "bash scripts/korvid-attestation-check.sh";
const std::string POST = "bash scripts/korvid-post-commit-upload.sh";

// The repository as `korvid setup` leaves it: both scripts and both hooks, and a stand-in
// `korvid` on PATH that writes down each command line it is given.
struct Wired {
    GitRepo repo;
    TempDir bin{"korvid-bin"};
    stdfs::path calls = bin.path() / "calls.txt";

    Wired() {
        repo.write("base.txt", "base\n");
        repo.commit_all("base");
        wire(repo.root());
        write_file(bin.path() / "korvid", "#!/bin/sh\necho \"$*\" >> '" + calls.string() + "'\n");
        ::chmod((bin.path() / "korvid").c_str(), 0755);
    }
    static HookInstallResult wire(const stdfs::path& root) {
        stdfs::create_directories(root / "scripts");
        write_shell_script(root / "scripts/korvid-attestation-check.sh",
                           hook_scripts::attestation_pre_commit_script());
        write_shell_script(root / "scripts/korvid-post-commit-upload.sh",
                           hook_scripts::post_commit_upload_script());
        return install_hooks(root, PRE, POST);
    }
    // git in the repository with the stand-in korvid first on PATH; the result as it came.
    process::RunResult git(const std::vector<std::string>& args,
                           const stdfs::path& cwd = {}) const {
        std::vector<std::string> argv{"git"};
        argv.insert(argv.end(), args.begin(), args.end());
        process::RunOptions options;
        options.cwd = cwd.empty() ? repo.root() : cwd;
        options.timeout_seconds = 60;
        options.env_set = {{"GIT_CONFIG_GLOBAL", "/dev/null"},
                           {"GIT_CONFIG_NOSYSTEM", "1"},
                           {"PATH", bin.path().string() + ":" + std::getenv("PATH")}};
        return process::run(argv, options);
    }
    void attest(std::string_view hash, const stdfs::path& root = {}) const {
        write_file(paths::commit_attestation(root.empty() ? repo.root() : root),
                   "---\nagent: claude-code\nstaged_diff_hash: '" + std::string(hash) + "'\n---\n");
    }
    // The record-commit reasons korvid was called with, in order.
    std::vector<std::string> recorded() const {
        std::vector<std::string> out;
        if (!stdfs::exists(calls))
            return out;
        for (const auto& line : testkit::lines_of(read_file(calls)))
            if (line.starts_with("sync --record-commit "))
                out.push_back(line.substr(21));
        return out;
    }
};

TEST(HookInstallerGit, CommitsThroughTheInstalledHooks) {
    Wired w;
    auto pending = paths::commit_attestation(w.repo.root());

    // no pending attestation: through, recorded as skipped
    w.repo.write("a.txt", "a\r\nb\r\n");
    w.repo.git({"add", "a.txt"});
    auto r = w.git({"commit", "-q", "-m", "no attestation"});
    ASSERT_TRUE(r.ok()) << r.err;
    EXPECT_FALSE(stdfs::exists(w.repo.root() / hook_scripts::COMMIT_GATE_MARKER));

    // matching attestation: through
    w.repo.write("a.txt", "changed\r\n");
    w.repo.git({"mv", "base.txt", "renamed.txt"});
    w.repo.git({"add", "-A"});
    w.attest(*staged_hash::get_staged_diff_hash(w.repo.root()));
    r = w.git({"commit", "-q", "-m", "attested"});
    ASSERT_TRUE(r.ok()) << r.err;

    // mismatch: blocked, with the ways out named
    w.repo.write("a.txt", "again\n");
    w.repo.git({"add", "-A"});
    w.attest(std::string(64, 'a'));
    auto head = w.repo.head();
    r = w.git({"commit", "-q", "-m", "stale"});
    EXPECT_FALSE(r.ok());
    EXPECT_NE(r.err.find("korvid attest"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("remove .korvid/.commit-attestation.yaml"), std::string::npos);
    EXPECT_EQ(w.repo.head(), head);

    // --no-verify: the gate never ran
    r = w.git({"commit", "-q", "--no-verify", "-m", "unverified"});
    ASSERT_TRUE(r.ok()) << r.err;
    stdfs::remove(pending);

    EXPECT_EQ(w.recorded(), (std::vector<std::string>{"skipped", "unattested", "unattested"}));
    auto calls = read_file(w.calls);
    EXPECT_NE(calls.find("sync --hook"), std::string::npos);
}

// A pending attestation committed by someone else came with the clone: it gates nothing
// and stays as git has it, until this checkout writes its own there.
TEST(HookInstallerGit, APendingAttestationGitTracksLetsTheCommitThrough) {
    Wired w;
    const auto pending = paths::commit_attestation(w.repo.root());
    w.attest(std::string(64, 'a'));
    const std::string theirs = read_file(pending);
    w.repo.git({"add", "-f", ".korvid/.commit-attestation.yaml"});
    ASSERT_TRUE(w.git({"commit", "-q", "--no-verify", "-m", "brought along"}).ok());

    w.repo.write("a.txt", "a\n");
    w.repo.git({"add", "a.txt"});
    auto r = w.git({"commit", "-q", "-m", "cloner's commit"});
    ASSERT_TRUE(r.ok()) << r.err;
    EXPECT_EQ(r.err, "korvid: the pending attestation .korvid/.commit-attestation.yaml came with "
                     "the repository (git tracks it), so this commit is not checked against it.\n");
    EXPECT_EQ(read_file(pending), theirs);

    w.repo.write("a.txt", "b\n");
    w.repo.git({"add", "a.txt"});
    w.attest(std::string(64, 'b'));
    r = w.git({"commit", "-q", "-m", "stale, written here"});
    EXPECT_FALSE(r.ok());
    EXPECT_NE(r.err.find("different staged change"), std::string::npos) << r.err;
    // The gate ran and found no attestation of this checkout: the person waived it.
    EXPECT_EQ(w.recorded(), (std::vector<std::string>{"unattested", "skipped"}));
}

// A link git tracks at the pending attestation came with the clone: where it leads is never
// read (a device or a pipe there would hold the commit up), and the commit goes through.
TEST(HookInstallerGit, APendingLinkGitTracksIsNeverFollowed) {
    Wired w;
    const TempDir elsewhere{"korvid-fifo"};
    const auto fifo = elsewhere.path() / "never-written";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const auto pending = paths::commit_attestation(w.repo.root());
    stdfs::create_directories(pending.parent_path());
    stdfs::create_symlink(fifo, pending);
    w.repo.git({"add", "-f", ".korvid/.commit-attestation.yaml"});
    ASSERT_TRUE(w.git({"commit", "-q", "--no-verify", "-m", "brought along"}).ok());

    w.repo.write("a.txt", "a\n");
    w.repo.git({"add", "a.txt"});
    const auto r = w.git({"commit", "-q", "-m", "cloner's commit"});
    ASSERT_TRUE(r.ok()) << r.err;
    EXPECT_NE(r.err.find("came with the repository"), std::string::npos) << r.err;
    EXPECT_TRUE(stdfs::is_symlink(pending));
}

TEST(HookInstallerGit, DigestFollowsTheIndexGitHandsTheHook) {
    Wired w;
    w.repo.write("a.txt", "one\n");
    w.repo.write("b.txt", "two\n");
    w.repo.commit_all("two files");

    // git commit -a commits what is in the work tree, through a temporary index
    w.repo.write("a.txt", "one changed\r\n");
    w.repo.git({"add", "a.txt"});
    auto all_hash = *staged_hash::get_staged_diff_hash(w.repo.root());
    w.repo.git({"reset", "-q"});
    w.attest(all_hash);
    auto r = w.git({"commit", "-q", "-a", "-m", "all"});
    ASSERT_TRUE(r.ok()) << r.err;
    EXPECT_EQ(staged_hash::commit_diff_hash(w.repo.root(), "HEAD"), all_hash);

    // git commit -- <path> commits that path alone, whatever else is staged
    w.repo.write("a.txt", "only this\n");
    w.repo.write("b.txt", "staged, not committed\n");
    w.repo.git({"add", "a.txt"});
    auto path_hash = *staged_hash::get_staged_diff_hash(w.repo.root());
    w.repo.git({"add", "b.txt"});
    w.attest(path_hash);
    r = w.git({"commit", "-q", "-m", "one path", "--", "a.txt"});
    ASSERT_TRUE(r.ok()) << r.err;
    w.attest(std::string(64, 'c')); // and a stale one blocks the same way
    w.repo.write("a.txt", "again\n");
    r = w.git({"commit", "-q", "-m", "stale", "--", "a.txt"});
    EXPECT_FALSE(r.ok());
}

// The stand-in korvid records nothing, so an attestation stays pending after its commit, as
// it does when the record cannot be written: it was that commit's, and gates no later one.
// One whose change no commit holds goes on gating every change but its own.
TEST(HookInstallerGit, AnAttestationWhoseChangeWasCommittedGatesNothingMore) {
    Wired w;
    for (int i = 0; i < 3; ++i) // older commits: the gate looks past HEAD
        w.repo.commit_all("filler " + std::to_string(i));
    w.repo.write("a.txt", "attested\n");
    w.repo.git({"add", "a.txt"});
    w.attest(*staged_hash::get_staged_diff_hash(w.repo.root()));
    ASSERT_TRUE(w.git({"commit", "-q", "-m", "attested"}).ok());
    ASSERT_TRUE(stdfs::exists(paths::commit_attestation(w.repo.root())));
    for (const char* name : {"b.txt", "c.txt"}) {
        w.repo.write(name, "later\n");
        w.repo.git({"add", name});
        const auto r = w.git({"commit", "-q", "-m", name});
        EXPECT_TRUE(r.ok()) << name << ": " << r.err;
        EXPECT_EQ(r.err, "") << name;
    }
    // skipped: the gate ran and found nothing written for these changes
    EXPECT_EQ(w.recorded(), (std::vector<std::string>{"unattested", "skipped", "skipped"}));

    w.repo.write("d.txt", "attested, then more staged\n");
    w.repo.git({"add", "d.txt"});
    w.attest(*staged_hash::get_staged_diff_hash(w.repo.root()));
    w.repo.write("e.txt", "more\n");
    w.repo.git({"add", "e.txt"});
    EXPECT_FALSE(w.git({"commit", "-q", "-m", "more"}).ok());
    ASSERT_TRUE(w.git({"commit", "-q", "--no-verify", "-m", "around the gate"}).ok());
    w.repo.write("f.txt", "next\n");
    w.repo.git({"add", "f.txt"});
    const auto r = w.git({"commit", "-q", "-m", "next"});
    EXPECT_FALSE(r.ok());
    EXPECT_NE(r.err.find("different staged change"), std::string::npos) << r.err;
}

// Only a commit made since the attestation was written, or one whose record did not complete
// (noted under the git folder, in the work tree's own folder of notes or loose as the previous
// release noted it), can hold its change: a commit made before it, without a note, holds the
// same change in vain (a teammate's, pulled), and the gate refuses the next change.
TEST(HookInstallerGit, TheGateLooksOnlyAtCommitsMadeSinceTheAttestationOrNoted) {
    const std::pair<const char*, const char*> cases[] = {
        {"noted in the work tree's folder", "tree-1/"},
        {"noted loose", ""},
        {"made before the attestation", nullptr},
    };
    for (const auto& [name, where] : cases) {
        SCOPED_TRACE(name);
        const bool noted = where != nullptr;
        Wired w;
        w.repo.write("a.txt", "attested\n");
        w.repo.git({"add", "a.txt"});
        const std::string hash = *staged_hash::get_staged_diff_hash(w.repo.root());
        {
            testkit::ScopedEnv earlier;
            earlier.set("GIT_COMMITTER_DATE",
                        "@" + std::to_string(::time(nullptr) - 3600) + " +0000");
            w.repo.git({"-c", "core.hooksPath=/dev/null", "commit", "-q", "-m", "an hour ago"});
        }
        w.attest(hash);
        if (noted)
            write_file(w.repo.root() / ".git" / hook_scripts::UNRECORDED_NOTES_DIR /
                           (where + w.repo.head()),
                       "commit_unattested");
        w.repo.write("b.txt", "next\n");
        w.repo.git({"add", "b.txt"});
        const auto r = w.git({"commit", "-q", "-m", "next"});
        EXPECT_EQ(r.ok(), noted) << r.err;
        if (!noted) {
            EXPECT_NE(r.err.find("different staged change"), std::string::npos) << r.err;
        }
    }
}

// The digests of recent patches lie under the git folder (the record's and the gate's refusals'
// own): a kept digest passes its commit over, so that a refusal does not make that patch
// again, and it only ever does that: one equal to the attestation's is made again (a template
// of `git init` may have put the file there). Nothing is read or written through a link at the
// file or at a folder on its way (the file's link itself is replaced, as the record replaces
// it).
TEST(HookInstallerGit, TheGateTakesAKeptDigestOnlyToPassACommitOver) {
    enum class Kept { none, other, attested };
    enum class After { made, other, untouched }; // the commit's digest kept after the commit
    struct Case {
        const char* name;
        bool holds; // the newest commit, made past the hooks, holds the attested change
        Kept kept;
        std::string link; // what leads to the folder outside ("" none), under the git folder
        bool through;
        After after;
    };
    const Case cases[] = {
        {"nothing kept", true, Kept::none, "", true, After::made},
        {"another digest kept", true, Kept::other, "", false, After::other},
        {"the attestation's digest planted", false, Kept::attested, "", false, After::made},
        {"a link at the file", true, Kept::other, "korvid/patch-digests", true, After::made},
        {"a link at korvid/", true, Kept::other, "korvid", true, After::untouched},
        {"a link at the notes' folder", true, Kept::other, "korvid/unrecorded", true,
         After::untouched},
    };
    const std::string other(64, 'c');
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Wired w;
        testkit::SiblingDir outside(w.repo.root(), "-out");
        w.repo.write("a.txt", "committed past the hooks\n");
        w.repo.git({"add", "a.txt"});
        const std::string attested =
            c.holds ? *staged_hash::get_staged_diff_hash(w.repo.root()) : std::string(64, 'b');
        w.repo.git({"-c", "core.hooksPath=/dev/null", "commit", "-q", "-m", "past the hooks"});
        const std::string made = w.repo.head();
        const std::string real = *staged_hash::commit_diff_hash(w.repo.root(), made);
        w.attest(attested);

        const stdfs::path git_dir = w.repo.root() / ".git";
        const stdfs::path file = git_dir / hook_scripts::PATCH_DIGESTS_FILE;
        const std::string line = made + " " + (c.kept == Kept::attested ? attested : other) + "\n";
        if (c.kept != Kept::none)
            stdfs::create_directories(file.parent_path());
        if (!c.link.empty()) {
            // korvid/ holds the mark the hooks' installation left.
            stdfs::remove_all(git_dir / c.link);
            stdfs::create_symlink(c.link == "korvid/patch-digests"
                                      ? outside.path() / "patch-digests"
                                      : outside.path(),
                                  git_dir / c.link);
        }
        const bool kept_outside = c.link == "korvid" || c.link == "korvid/patch-digests";
        if (c.kept != Kept::none)
            write_file(kept_outside ? outside.path() / "patch-digests" : file, line);

        w.repo.write("b.txt", "next\n");
        w.repo.git({"add", "b.txt"});
        const auto r = w.git({"commit", "-q", "-m", "next"});
        EXPECT_EQ(r.ok(), c.through) << r.err;
        if (!c.through) {
            EXPECT_NE(r.err.find("different staged change"), std::string::npos) << r.err;
        }

        // Nothing was written outside, nor where a folder on the way is a link.
        std::vector<stdfs::path> outside_files;
        for (const auto& entry : stdfs::directory_iterator(outside.path()))
            outside_files.push_back(entry.path().filename());
        EXPECT_EQ(outside_files, kept_outside ? std::vector<stdfs::path>{"patch-digests"}
                                              : std::vector<stdfs::path>{});
        if (kept_outside) {
            EXPECT_EQ(read_file(outside.path() / "patch-digests"), line);
        }
        if (c.after == After::untouched) {
            EXPECT_TRUE(stdfs::is_symlink(git_dir / c.link));
            if (!kept_outside) {
                EXPECT_EQ(read_file(file), line);
            }
            continue;
        }
        // The digest made takes the place of a planted one (and of a link at the file); one
        // that passed its commit over stays as it was.
        ASSERT_FALSE(stdfs::is_symlink(file));
        const std::string kept = read_file(file);
        EXPECT_NE(kept.find(made + " " + (c.after == After::made ? real : other) + "\n"),
                  std::string::npos)
            << kept;
        if (!c.holds) {
            EXPECT_EQ(kept.find(attested), std::string::npos) << kept;
        }
        struct stat st {};
        ASSERT_EQ(::lstat(file.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        if (c.kept == Kept::none) { // the gate made the folder
            ASSERT_EQ(::lstat(file.parent_path().c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 0777, 0700u);
        }
    }
}

// The marker's folders committed as links: a link out (or one that leads nowhere) is never
// written, made or emptied through, and the hooks say nothing of it (the marker lies in the
// record's folder: the record's one line names the link); a link inside the clone is used at
// its target. The commit goes through either way.
TEST(HookInstallerGit, TheMarkerNeverGoesThroughALinkOutOfTheClone) {
    struct Case {
        const char* name;
        const char* link;   // relative to the root
        const char* target; // "OUT" stands for the folder outside
        bool refused;
    };
    const Case cases[] = {
        {".korvid out", ".korvid", "OUT", true},
        {".platform out", ".korvid/.platform", "OUT", true},
        {".platform dangling", ".korvid/.platform", "OUT/missing", true},
        {".platform inside", ".korvid/.platform", "../inside", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Wired w;
        testkit::SiblingDir outside(w.repo.root(), "-out");
        write_file(outside.path() / "commit-gate", "theirs\n");
        write_file(outside.path() / ".platform/commit-gate", "theirs\n");
        std::string target = c.target;
        if (target.starts_with("OUT"))
            target = outside.path().string() + target.substr(3);
        const stdfs::path link = w.repo.root() / c.link;
        stdfs::create_directories(link.parent_path());
        stdfs::create_directories(w.repo.root() / "inside");
        stdfs::create_directory_symlink(target, link);
        w.repo.write("a.txt", c.name);
        w.repo.git({"add", "a.txt"});
        const auto r = w.git({"commit", "-q", "-m", c.name});
        ASSERT_TRUE(r.ok()) << r.err;
        EXPECT_EQ(r.err, "");
        // The record is still asked for, and says what the link means for this commit.
        ASSERT_FALSE(w.recorded().empty());
        if (!c.refused) {
            EXPECT_EQ(w.recorded().back(), "skipped");
        }
        EXPECT_EQ(read_file(outside.path() / "commit-gate"), "theirs\n");
        EXPECT_EQ(read_file(outside.path() / ".platform/commit-gate"), "theirs\n");
        EXPECT_FALSE(stdfs::exists(outside.path() / "missing"));
        EXPECT_FALSE(stdfs::exists(outside.path() / ".platform/.platform"));
    }
}

TEST(HookInstallerGit, FirstCommitAndWorktreeAndHooksPath) {
    // the very first commit, against the empty tree
    {
        GitRepo repo;
        Wired::wire(repo.root());
        repo.write("first.txt", "x\r\n");
        repo.git({"add", "first.txt"});
        auto hash = *staged_hash::get_staged_diff_hash(repo.root());
        write_file(paths::commit_attestation(repo.root()), "staged_diff_hash: " + hash + "\n");
        EXPECT_NO_THROW(repo.git({"commit", "-q", "-m", "first"}));
        write_file(paths::commit_attestation(repo.root()),
                   "staged_diff_hash: " + std::string(64, 'b') + "\n");
        repo.write("second.txt", "y\n");
        repo.git({"add", "second.txt"});
        EXPECT_THROW(repo.git({"commit", "-q", "-m", "second"}), std::runtime_error);
    }
    // core.hooksPath: the hooks go where git looks
    {
        GitRepo repo;
        repo.git({"config", "core.hooksPath", ".githooks"});
        auto dir = resolve_hooks_dir(repo.root());
        ASSERT_TRUE(dir);
        EXPECT_EQ(*dir, repo.root() / ".githooks");
        auto result = Wired::wire(repo.root());
        EXPECT_EQ(result.pre_commit.status, HookStatus::Installed);
        EXPECT_TRUE(stdfs::exists(repo.root() / ".githooks/pre-commit"));
        EXPECT_FALSE(stdfs::exists(repo.root() / ".git/hooks/pre-commit"));
    }
    // a linked work tree shares the main repository's hooks
    {
        Wired w;
        auto linked = w.repo.root().parent_path() / (w.repo.root().filename().string() + "-wt");
        w.repo.git({"worktree", "add", "-q", linked.string(), "-b", "side"});
        auto dir = resolve_hooks_dir(linked);
        ASSERT_TRUE(dir);
        EXPECT_EQ(stdfs::weakly_canonical(*dir),
                  stdfs::weakly_canonical(w.repo.root() / ".git/hooks"));
        Wired::wire(linked);
        write_file(linked / "w.txt", "w\n");
        w.git({"add", "w.txt"}, linked);
        w.attest(std::string(64, 'c'), linked);
        EXPECT_FALSE(w.git({"commit", "-q", "-m", "stale"}, linked).ok());
        stdfs::remove(paths::commit_attestation(linked));
        EXPECT_TRUE(w.git({"commit", "-q", "-m", "fine"}, linked).ok());
        stdfs::remove_all(linked);
    }
}

// The hooks' installation marks the work tree it ran in, in its own folder under that work
// tree's git folder, and the mark tells it from the others; a link at korvid's folder there is
// neither written through nor read.
TEST(HookInstallerGit, TheInstallationMarksOnlyItsOwnWorkTree) {
    GitRepo repo;
    repo.write("base.txt", "base\n");
    repo.commit_all("base");
    const stdfs::path linked =
        repo.root().parent_path() / (repo.root().filename().string() + "-wt");
    repo.git({"worktree", "add", "-q", linked.string(), "-b", "side"});
    EXPECT_FALSE(marked_as_served(repo.root()));
    EXPECT_FALSE(marked_as_served(linked));
    (void)install_hooks(linked, PRE, POST);
    EXPECT_TRUE(marked_as_served(linked));
    EXPECT_FALSE(marked_as_served(repo.root()));
    EXPECT_TRUE(stdfs::is_regular_file(repo.root() / ".git/worktrees" / linked.filename() /
                                       "korvid/work-trees/tree-1/git-hooks"));
    // Hooks that are not korvid's to write in mark nothing.
    const stdfs::path mark_folder = repo.root() / ".git/korvid";
    for (const char* name : {"pre-commit", "post-commit"})
        write_file(repo.root() / ".git/hooks" / name, "#!/usr/bin/env python3\nprint(1)\n");
    (void)install_hooks(repo.root(), PRE, POST);
    EXPECT_FALSE(marked_as_served(repo.root()));
    for (const char* name : {"pre-commit", "post-commit"})
        stdfs::remove(repo.root() / ".git/hooks" / name);

    TempDir outside;
    stdfs::create_symlink(outside.path(), mark_folder);
    (void)install_hooks(repo.root(), PRE, POST);
    EXPECT_TRUE(stdfs::is_empty(outside.path()));
    write_file(outside.path() / "git-hooks", "");
    EXPECT_FALSE(marked_as_served(repo.root()));
    stdfs::remove(mark_folder);
    (void)install_hooks(repo.root(), PRE, POST);
    EXPECT_TRUE(marked_as_served(repo.root()));

    // The mark an earlier release left in korvid's folder itself still counts.
    stdfs::remove_all(mark_folder);
    EXPECT_FALSE(marked_as_served(repo.root()));
    write_file(mark_folder / "git-hooks", "");
    EXPECT_TRUE(marked_as_served(repo.root()));
    stdfs::remove_all(linked);
}

// A linked work tree shares the hooks but not the untracked scripts/: its commits run the main
// work tree's scripts until it has its own, and go through when neither has them.
TEST(HookInstallerGit, LinkedWorkTreesCommitBeforeAndAfterTheScriptsAreCommitted) {
    Wired w;
    const auto linked = w.repo.root().parent_path() / (w.repo.root().filename().string() + "-wt");
    w.repo.git({"worktree", "add", "-q", linked.string(), "-b", "side"});
    ASSERT_FALSE(stdfs::exists(linked / "scripts"));

    // The main work tree's scripts gate and record the linked tree's commits.
    write_file(linked / "l.txt", "l\n");
    w.git({"add", "l.txt"}, linked);
    w.attest(std::string(64, 'c'), linked);
    auto r = w.git({"commit", "-q", "-m", "stale"}, linked);
    EXPECT_FALSE(r.ok());
    EXPECT_NE(r.err.find("korvid attest"), std::string::npos) << r.err;
    stdfs::remove(paths::commit_attestation(linked));
    r = w.git({"commit", "-q", "-m", "linked"}, linked);
    ASSERT_TRUE(r.ok()) << r.err;
    EXPECT_EQ(w.recorded(), std::vector<std::string>{"skipped"});

    // Neither tree has the scripts: both commit, and nothing runs.
    const stdfs::path away = w.repo.root().string() + "-scripts";
    stdfs::rename(w.repo.root() / "scripts", away);
    write_file(linked / "l.txt", "l2\n");
    w.git({"add", "l.txt"}, linked);
    r = w.git({"commit", "-q", "-m", "linked, no scripts"}, linked);
    EXPECT_TRUE(r.ok()) << r.err;
    w.repo.write("m.txt", "m\n");
    w.repo.git({"add", "m.txt"});
    r = w.git({"commit", "-q", "-m", "main, no scripts"});
    EXPECT_TRUE(r.ok()) << r.err;
    EXPECT_EQ(w.recorded(), std::vector<std::string>{"skipped"});

    // Committed on main, the scripts reach a new linked tree, which then runs its own copy.
    stdfs::rename(away, w.repo.root() / "scripts");
    w.repo.git({"add", "scripts"});
    r = w.git({"commit", "-q", "-m", "add the scripts"});
    ASSERT_TRUE(r.ok()) << r.err;
    const auto second = w.repo.root().parent_path() / (w.repo.root().filename().string() + "-wt2");
    w.repo.git({"worktree", "add", "-q", second.string(), "-b", "other"});
    write_file(second / "scripts/korvid-post-commit-upload.sh",
               "#!/bin/sh\necho own-copy >> '" + w.calls.string() + "'\n");
    write_file(second / "o.txt", "o\n");
    w.git({"add", "o.txt"}, second);
    r = w.git({"commit", "-q", "-m", "own scripts"}, second);
    ASSERT_TRUE(r.ok()) << r.err;
    EXPECT_NE(read_file(w.calls).find("own-copy"), std::string::npos);
    EXPECT_EQ(w.recorded(), (std::vector<std::string>{"skipped", "skipped"}));
    stdfs::remove_all(linked);
    stdfs::remove_all(second);
}

TEST(HookInstallerGit, BlocksAmongTheUsersOwnHookLines) {
    GitRepo repo;
    auto hooks = repo.root() / ".git/hooks";
    const std::string user = "#!/bin/bash\necho user-pre >> user.log\nexit 0\n";
    write_file(hooks / "pre-commit", user);
    ::chmod((hooks / "pre-commit").c_str(), 0750);
    write_file(hooks / "post-commit", "#!/usr/bin/env python3\nprint('hi')\n");
    ::chmod((hooks / "post-commit").c_str(), 0755);

    // A strict umask must not take the group's bits from the user's hook.
    const mode_t umask_before = ::umask(0077);
    auto first = install_hooks(repo.root(), PRE, POST);
    ::umask(umask_before);
    EXPECT_EQ(first.pre_commit.status, HookStatus::AddedToExisting);
    EXPECT_EQ(first.post_commit.status, HookStatus::Skipped);
    EXPECT_NE(first.post_commit.message.find(POST), std::string::npos);
    EXPECT_EQ(read_file(hooks / "post-commit"), "#!/usr/bin/env python3\nprint('hi')\n");
    auto text = read_file(hooks / "pre-commit");
    EXPECT_TRUE(text.starts_with("#!/bin/bash\n" + std::string(KORVID_MARKER) +
                                 "\nkorvid_script=scripts/korvid-attestation-check.sh\n"))
        << text;
    EXPECT_TRUE(text.ends_with("echo user-pre >> user.log\nexit 0\n"));
    struct stat st {};
    ::stat((hooks / "pre-commit").c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0750u);

    // a second run changes nothing
    auto again = install_hooks(repo.root(), PRE, POST);
    EXPECT_EQ(again.pre_commit.status, HookStatus::Installed);
    EXPECT_EQ(read_file(hooks / "pre-commit"), text);

    // a changed command replaces only our block
    auto updated = install_hooks(repo.root(), "bash scripts/other.sh", POST);
    EXPECT_EQ(updated.pre_commit.status, HookStatus::Updated);
    auto changed = read_file(hooks / "pre-commit");
    EXPECT_EQ(changed.find("korvid-attestation-check"), std::string::npos);
    EXPECT_NE(changed.find("scripts/other.sh"), std::string::npos);
    EXPECT_TRUE(changed.ends_with("echo user-pre >> user.log\nexit 0\n"));

    // removal gives the user's hook back as it was
    auto removed = remove_hooks(repo.root());
    EXPECT_EQ(removed.pre_commit.status, HookStatus::Removed);
    EXPECT_EQ(removed.post_commit.status, HookStatus::NotInstalled);
    EXPECT_EQ(read_file(hooks / "pre-commit"), user);

    // a hook of our own alone is removed whole
    stdfs::remove(hooks / "pre-commit");
    EXPECT_EQ(install_hooks(repo.root(), PRE, POST).pre_commit.status, HookStatus::Installed);
    EXPECT_EQ(remove_hooks(repo.root()).pre_commit.status, HookStatus::Removed);
    EXPECT_FALSE(stdfs::exists(hooks / "pre-commit"));

    // a link is never written through
    write_file(repo.root() / "elsewhere", "#!/bin/sh\n");
    stdfs::create_symlink(repo.root() / "elsewhere", hooks / "pre-commit");
    EXPECT_EQ(install_hooks(repo.root(), PRE, POST).pre_commit.status, HookStatus::Skipped);
    EXPECT_EQ(read_file(repo.root() / "elsewhere"), "#!/bin/sh\n");
}

// A hook that is not text (a compiled program, NUL bytes, bytes that are not UTF-8) is left
// byte for byte, in either hook, and reported as not installed; so is one whose bytes happen
// to hold korvid's marker line. A commit through the untouched program still works.
TEST(HookInstallerGit, HooksThatAreNotTextStayByteForByte) {
    using namespace std::string_literals;
    const std::string program = read_file("/bin/true");
    ASSERT_NE(program.find('\0'), std::string::npos);
    const std::string marked =
        std::string(KORVID_MARKER) + "\n" + "\0\x01\x02"s + "\n# <<< korvid pre-commit <<<\n";
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"a copy of /bin/true", program},
        {"a shell script holding a NUL byte", "#!/bin/sh\necho a\0b\nexit 0\n"s},
        {"no #! line and a NUL byte", "echo \0\n"s},
        {"bytes that are not UTF-8", "#!/bin/sh\n# caf\xe9\nexit 0\n"},
        {"korvid's marker among binary bytes", marked},
    };
    for (const auto& [name, bytes] : cases) {
        for (const std::string hook : {"pre-commit", "post-commit"}) {
            SCOPED_TRACE(name + " as " + hook);
            GitRepo repo;
            repo.write("base.txt", "base\n");
            repo.commit_all("base");
            const auto path = repo.root() / ".git/hooks" / hook;
            write_file(path, bytes);
            ::chmod(path.c_str(), 0755);
            const auto result = install_hooks(repo.root(), PRE, POST);
            const HookOutcome& refused =
                hook == "pre-commit" ? result.pre_commit : result.post_commit;
            const HookOutcome& other =
                hook == "pre-commit" ? result.post_commit : result.pre_commit;
            EXPECT_EQ(refused.status, HookStatus::Skipped);
            EXPECT_EQ(refused.message, path.string() + " is not a text file \u2014 add `" +
                                           (hook == "pre-commit" ? PRE : POST) +
                                           "` to it yourself");
            EXPECT_EQ(other.status, HookStatus::Installed);
            EXPECT_EQ(read_file(path), bytes);
            struct stat st {};
            ASSERT_EQ(::stat(path.c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 07777, 0755u);
            // Nor does a second run, a removal or the legacy clean-up touch it.
            EXPECT_EQ(install_hooks(repo.root(), PRE, POST).pre_commit.status,
                      hook == "pre-commit" ? HookStatus::Skipped : HookStatus::Installed);
            (void)cleanup_tessel(repo.root());
            EXPECT_EQ(read_file(path), bytes);
        }
    }
    EXPECT_FALSE(detail::place_block(program, KORVID_MARKER, "block\n"));
    EXPECT_FALSE(detail::place_block(marked, KORVID_MARKER, "block\n"));
    EXPECT_TRUE(detail::place_block(std::string_view("#!/bin/sh\n# caf\u00e9\n"), KORVID_MARKER,
                                    "block\n"));

    // The program git runs is the user's own still: the commit goes through it.
    GitRepo repo;
    repo.write("base.txt", "base\n");
    repo.commit_all("base");
    const auto path = repo.root() / ".git/hooks/pre-commit";
    write_file(path, program);
    ::chmod(path.c_str(), 0755);
    (void)install_hooks(repo.root(), PRE, POST);
    repo.write("next.txt", "next\n");
    EXPECT_NO_THROW(repo.commit_all("through the user's program"));
    EXPECT_EQ(read_file(path), program);
}

TEST(HookInstallerGit, TesselBlocksGoTheRestStays) {
    GitRepo repo;
    repo.write("x", "x");
    repo.commit_all("base");
    repo.git({"branch", "tessel/checkpoints"});
    auto hooks = repo.root() / ".git/hooks";
    write_file(hooks / "pre-commit",
               "#!/bin/sh\necho mine\n# >>> tessel pre-commit >>>\ntessel checkpoint\n"
               "# <<< tessel pre-commit <<<\necho after\n");
    write_file(hooks / "post-checkout",
               "#!/bin/sh\n# >>> tessel >>>\ntessel restore\n# <<< tessel <<<\n");
    write_file(hooks / "pre-push", "#!/bin/sh\necho tessel-free\n");
    auto cleaned = cleanup_tessel(repo.root());
    EXPECT_EQ(cleaned, (std::vector<std::string>{"pre-commit", "post-checkout"}));
    EXPECT_EQ(read_file(hooks / "pre-commit"), "#!/bin/sh\necho mine\necho after\n");
    EXPECT_FALSE(stdfs::exists(hooks / "post-checkout"));
    EXPECT_EQ(read_file(hooks / "pre-push"), "#!/bin/sh\necho tessel-free\n");
    EXPECT_NE(repo.git({"branch", "--list", "tessel/checkpoints"}).find("tessel/checkpoints"),
              std::string::npos);
}

TEST(HookScripts, ExampleAttestationReadsBackAsAMapping) {
    auto text = hook_scripts::example_attestation();
    auto value = yaml::load(text);
    ASSERT_TRUE(value.is_object());
    EXPECT_TRUE(value.contains("staged_diff_hash"));
    EXPECT_NE(text.find(staged_hash::staged_diff_hash_command()), std::string::npos);
}

// Only a plain "bash <relative script> [words]" becomes the look-up of the script; anything
// the shell could expand, or a path outside the repository, runs as written.
TEST(HookScripts, WhichCommandsLookForTheirScript) {
    const std::pair<std::string, bool> cases[] = {
        {"bash scripts/korvid-attestation-check.sh", true},
        {"sh scripts/check.sh --strict", true},
        {"korvid check", false},
        {"bash /opt/check.sh", false},
        {"bash -x scripts/check.sh", false},
        {"bash scripts/$(whoami).sh", false},
        {"bash scripts/check.sh; rm -rf x", false},
        {"bash", false},
    };
    for (const auto& [command, looks] : cases) {
        const std::string body = hook_scripts::hook_block_body(command, true);
        EXPECT_EQ(body.starts_with("korvid_script="), looks) << command;
        if (!looks) {
            EXPECT_TRUE(body.starts_with(command + "\nkorvid_status=$?;")) << command;
        }
    }
    EXPECT_EQ(hook_scripts::hook_block_body("korvid check", false), "korvid check\n");
    EXPECT_EQ(hook_scripts::hook_block_body("sh scripts/check.sh --strict", false).find("exit"),
              std::string::npos);
    EXPECT_NE(hook_scripts::hook_block_body("sh scripts/check.sh --strict", true)
                  .find("    sh \"$korvid_script\" --strict\n"),
              std::string::npos);
}

// The scripts git's hooks run hold nothing shellcheck finds, but SC1007: the digest command
// agents are shown sets GIT_DIFF_OPTS to the empty value on purpose.
TEST(HookScripts, ScriptsPassShellcheck) {
    if (!process::run({"shellcheck", "--version"}, {}).ok())
        GTEST_SKIP() << "shellcheck is not installed";
    TempDir dir;
    const std::pair<const char*, std::string> scripts[] = {
        {"pre-commit.sh", hook_scripts::attestation_pre_commit_script()},
        {"post-commit.sh", hook_scripts::post_commit_upload_script()},
    };
    for (const auto& [name, text] : scripts) {
        write_file(dir / name, text);
        const auto checked =
            process::run({"shellcheck", "-e", "SC1007", (dir / name).string()}, {});
        EXPECT_TRUE(checked.ok()) << name << "\n" << checked.out << checked.err;
    }
}

TEST(HookScripts, ScriptsAreWrittenWithoutFollowingLinks) {
    TempDir dir;
    write_file(dir / "target", "keep");
    stdfs::create_symlink(dir / "target", dir / "script.sh");
    write_shell_script(dir / "script.sh", "#!/bin/sh\n");
    EXPECT_EQ(read_file(dir / "target"), "keep");
    EXPECT_FALSE(stdfs::is_symlink(dir / "script.sh"));
    ::chmod((dir / "script.sh").c_str(), 0640);
    make_executable(dir / "script.sh");
    struct stat st {};
    ::stat((dir / "script.sh").c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0750u);
}

} // namespace
} // namespace korvid::hook_installer
