// The notes of commits whose record did not complete, in real repositories' git folders.

#include "korvid/services/commit_record/unrecorded.hpp"

#include "korvid/platform/paths.hpp"
#include "korvid/support/process.hpp"
#include "testkit.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fcntl.h>
#include <functional>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace korvid::commit_record::detail {
namespace {

using testkit::GitRepo;
using testkit::TempDir;
using testkit::write_file;

std::vector<std::string> noted_commits(const stdfs::path& root) {
    std::vector<std::string> shas;
    for (const auto& noted : unrecorded_commits(root))
        shas.push_back(noted.commit);
    return shas;
}

// Each work tree keeps its notes in its own git folder, read back with their events in the
// order they were made; what no note of korvid's can be is passed over, and a note without its
// text (a disk too full for it) records the commit as any commit without an attestation.
TEST(CommitRecordUnrecorded, NotesLiveInEachWorkTreesGitFolderAndReadBackInOrder) {
    GitRepo repo;
    const std::string first = repo.commit_all("first");
    const std::string second = repo.commit_all("second");
    ASSERT_TRUE(note_unrecorded(repo.root(), second, "attestation_skipped"));
    ASSERT_TRUE(note_unrecorded(repo.root(), first, "commit_unattested"));
    const stdfs::path dir = repo.root() / ".git" / "korvid" / "unrecorded";
    EXPECT_EQ(unrecorded_dir(repo.root()), dir);
    // In this work tree's own folder, which its first file binds to it.
    const stdfs::path own = dir / "tree-1";
    ASSERT_TRUE(stdfs::is_regular_file(own / "work-tree.json"));
    EXPECT_NE(
        testkit::read_file(own / "work-tree.json").find(stdfs::canonical(repo.root()).string()),
        std::string::npos);
    // Made in this order, a second apart at least: the coarse clock of the file system would
    // give notes made at once the same time.
    const auto now = stdfs::file_time_type::clock::now();
    stdfs::last_write_time(own / second, now - std::chrono::seconds(20));
    stdfs::last_write_time(own / first, now - std::chrono::seconds(10));
    for (const stdfs::path& folder : {dir, own})
        EXPECT_EQ(stdfs::status(folder).permissions() & stdfs::perms::all, stdfs::perms::owner_all);
    // What the previous release left loose beside it is read as well.
    write_file(dir / "HEAD", "commit_unattested");
    write_file(dir / (std::string(40, 'c') + ".tmp"), "");
    const std::string emptied(40, 'd');
    write_file(dir / emptied, "");
    const std::string garbled(40, 'e');
    write_file(dir / garbled, "rm -rf /\n");
    stdfs::create_directory(dir / std::string(40, 'f'));

    const auto noted = unrecorded_commits(repo.root());
    ASSERT_EQ(noted.size(), 4u);
    EXPECT_EQ(noted[0].commit, second);
    EXPECT_EQ(noted[0].event, "attestation_skipped");
    EXPECT_EQ(noted[1].commit, first);
    EXPECT_EQ(noted[1].event, "commit_unattested");
    for (const auto& one : {noted[2], noted[3]})
        EXPECT_EQ(one.event, "commit_unattested") << one.commit;

    drop_unrecorded(repo.root(), second);
    drop_unrecorded(repo.root(), "HEAD");
    EXPECT_EQ(noted_commits(repo.root()), (std::vector<std::string>{first, emptied, garbled}));
    EXPECT_TRUE(stdfs::exists(dir / "HEAD"));

    const TempDir holder("korvid-worktree");
    const stdfs::path linked = holder.path() / "linked";
    repo.git({"worktree", "add", "-q", linked.string()});
    EXPECT_TRUE(noted_commits(linked).empty());
    ASSERT_TRUE(note_unrecorded(linked, first, "commit_unattested"));
    EXPECT_EQ(unrecorded_dir(linked),
              repo.root() / ".git" / "worktrees" / "linked" / "korvid" / "unrecorded");
    EXPECT_TRUE(stdfs::is_regular_file(*unrecorded_dir(linked) / "tree-1" / first));
    EXPECT_EQ(noted_commits(linked), std::vector<std::string>{first});
}

// Two work trees beside one git folder (`git clone --separate-git-dir`, then a copy of the work
// tree) keep their notes apart: a commit noted in one is neither read nor taken back by the
// other while that one stands, and is read as any note of another folder once it is gone.
TEST(CommitRecordUnrecorded, WorkTreesBesideOneGitFolderKeepTheirNotesApart) {
    GitRepo origin;
    (void)origin.commit_all("first");
    const TempDir shared("korvid-shared");
    const stdfs::path first = shared.path() / "first";
    const stdfs::path second = shared.path() / "second";
    (void)origin.git_at(shared.path(),
                        {"clone", "-q", "--separate-git-dir=" + (shared.path() / "git").string(),
                         origin.root().string(), first.string()});
    ASSERT_TRUE(process::run({"cp", "-a", first.string(), second.string()}).ok());
    (void)origin.git_at(second, {"-c", "user.name=B", "-c", "user.email=b@example.com", "commit",
                                 "-q", "--allow-empty", "-m", "second's"});
    const std::string sha = testkit::lines_of(origin.git_at(second, {"rev-parse", "HEAD"})).at(0);
    ASSERT_TRUE(note_unrecorded(second, sha, "commit_unattested"));
    EXPECT_EQ(noted_commits(second), std::vector<std::string>{sha});
    EXPECT_TRUE(noted_commits(first).empty());
    EXPECT_FALSE(noted_commit(first, sha));
    EXPECT_EQ(count_noted(first, 10), 0u);
    drop_unrecorded(first, sha);
    EXPECT_EQ(noted_commits(second), std::vector<std::string>{sha});

    stdfs::remove_all(second);
    EXPECT_EQ(noted_commits(first), std::vector<std::string>{sha});
}

// korvid makes the folders on the notes' way: a link or a file standing in the place of one is
// neither followed nor replaced, and no note is made or read.
TEST(CommitRecordUnrecorded, NothingIsNotedThroughWhatStandsInTheFoldersPlace) {
    struct Case {
        const char* name;
        std::function<void(const stdfs::path& git_dir, const stdfs::path& outside)> plant;
    };
    const std::vector<Case> cases = {
        {"korvid a link out",
         [](const stdfs::path& g, const stdfs::path& out) {
             stdfs::create_directory_symlink(out, g / "korvid");
         }},
        {"unrecorded a link out",
         [](const stdfs::path& g, const stdfs::path& out) {
             stdfs::create_directories(g / "korvid");
             stdfs::create_directory_symlink(out, g / "korvid" / "unrecorded");
         }},
        {"korvid a file",
         [](const stdfs::path& g, const stdfs::path&) { write_file(g / "korvid", "x\n"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        GitRepo repo;
        const std::string sha = repo.commit_all("first");
        const TempDir outside("korvid-outside");
        write_file(outside / sha, "theirs");
        c.plant(repo.root() / ".git", outside.path());
        EXPECT_FALSE(unrecorded_dir(repo.root()));
        EXPECT_FALSE(note_unrecorded(repo.root(), sha, "commit_unattested"));
        EXPECT_TRUE(unrecorded_commits(repo.root()).empty());
        drop_unrecorded(repo.root(), sha);
        EXPECT_EQ(testkit::read_file(outside / sha), "theirs");
        EXPECT_EQ(std::distance(stdfs::directory_iterator(outside.path()), {}), 1);
    }
}

// A note in this work tree's own folder is taken whatever its dates: a committer chooses the
// committer date (GIT_COMMITTER_DATE, `rebase --committer-date-is-author-date`) and a file
// system's times may come from another clock. A loose note, as the previous release wrote them,
// is taken only when its time lies within minutes of its commit's and, where the configuration
// has the set-up's stamp, its commit and its own file are no older than the stamp (a minute
// allowed for clocks); one that is not is passed over and set aside, kept. Every reader reads them
// so.
TEST(CommitRecordUnrecorded, ALooseNoteIsTakenByItsDatesAnOwnNoteWhateverTheyAre) {
    const long set_up = 1'800'000'000; // 2027-01-15T08:00:00Z
    struct Case {
        const char* name;
        long committed; // seconds from the stamp
        long noted;
        bool stamped;
        bool own; // in this work tree's folder, rather than loose
        bool taken;
    };
    const Case cases[] = {
        {"made and noted after the set-up", 5, 7, true, false, true},
        {"made and noted within the clocks' minute before it", -50, -45, true, false, true},
        {"made minutes before it, noted as a clone copied it", -300, -2, true, false, false},
        {"made within the minute, its note older", -30, -85, true, false, false},
        {"no stamp", -300, -2, false, false, true},
        {"noted twenty minutes after its commit date", 3600, 3600 + 1200, false, false, false},
        {"own, dated before the set-up", -300, -2, true, true, true},
        {"own, noted twenty minutes after its commit date", 3600, 3600 + 1200, true, true, true},
        {"own, its file's clock an hour behind", 3600, 0, true, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GitRepo repo;
        repo.write("a.txt", "a\n");
        repo.git({"add", "a.txt"});
        const std::string date = "@" + std::to_string(set_up + c.committed) + " +0000";
        process::RunOptions options;
        options.cwd = repo.root();
        options.env_set = {{"GIT_COMMITTER_DATE", date},
                           {"GIT_AUTHOR_DATE", date},
                           {"GIT_CONFIG_GLOBAL", "/dev/null"},
                           {"GIT_CONFIG_NOSYSTEM", "1"}};
        ASSERT_TRUE(process::run({"git", "commit", "-q", "-m", "a"}, options).ok());
        const std::string sha = repo.head();
        ASSERT_EQ(testkit::lines_of(repo.git({"log", "-1", "--format=%ct"})).at(0),
                  std::to_string(set_up + c.committed));
        if (c.stamped)
            write_file(paths::config_yaml(repo.root()), "installed_at: 2027-01-15T08:00:00Z\n");
        const stdfs::path notes = repo.root() / ".git/korvid/unrecorded";
        stdfs::path note = notes / sha;
        if (c.own) {
            ASSERT_TRUE(note_unrecorded(repo.root(), sha, "commit_unattested", "claude-code"));
            note = notes / "tree-1" / sha;
        } else {
            write_file(note, "commit_unattested\nclaude-code\n");
        }
        const struct timespec times[2] = {{set_up + c.noted, 0}, {set_up + c.noted, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, note.c_str(), times, 0), 0);

        const auto one = noted_commit(repo.root(), sha);
        ASSERT_EQ(one.has_value(), c.taken);
        if (one) {
            EXPECT_EQ(one->agent, "claude-code");
            EXPECT_EQ(one->committed_at, static_cast<double>(set_up + c.committed));
        }
        EXPECT_EQ(noted_commits(repo.root()),
                  c.taken ? std::vector<std::string>{sha} : std::vector<std::string>{});
        // Nothing is lost: a note passed over may be genuine, and is kept under a name no
        // reader tests again.
        EXPECT_EQ(count_noted(repo.root(), 5), c.taken ? 1u : 0u);
        EXPECT_EQ(stdfs::exists(note), c.taken);
        EXPECT_EQ(stdfs::exists(note.string() + ".passed"), !c.taken);
        drop_unrecorded(repo.root(), sha);
        EXPECT_FALSE(stdfs::exists(note));
    }
}

// A git template can copy folders that look like a work tree's own: their first file names
// another work tree, or this one's folder with another inode and birth time (it cannot know
// those of a work tree made at clone time). Their notes are never read as this work tree's, and
// it makes a folder of its own beside them; a link at the place of its folder or of a note in it
// is not followed.
// Another work tree's folder (this one's before it was moved to another file system, or one a
// template planted) holds notes read as the loose ones are: by their dates. One not written at
// its commit is kept under a name no reader or gate takes again; one written at it is taken,
// so that a refused commit of a moved work tree is not lost.
TEST(CommitRecordUnrecorded, AnotherWorkTreesFolderHoldsNotesReadByTheirDates) {
    GitRepo repo;
    const std::string sha = repo.commit_all("first");
    std::vector<std::string> planted;
    for (int i = 0; i < 4; ++i)
        planted.push_back(repo.commit_all("planted " + std::to_string(i)));
    const std::string moved = repo.commit_all("moved");
    const stdfs::path notes = repo.root() / ".git/korvid/unrecorded";
    const std::string folder = stdfs::canonical(repo.root()).string();
    const std::string kinds[] = {
        R"({"folder":"/elsewhere","inode":"1:2","born":"3.4"})",
        R"({"folder":")" + folder + R"(","inode":"1:2","born":"3.4"})",
        R"({"folder":")" + folder + R"(","inode":"1:2"})",
        "not json",
    };
    const auto later = stdfs::file_time_type::clock::now() + std::chrono::hours(2);
    for (std::size_t i = 0; i < std::size(kinds); ++i) {
        const stdfs::path tree = notes / ("tree-" + std::to_string(i + 1));
        write_file(tree / "work-tree.json", kinds[i] + "\n");
        // Written two hours after its commit: no post-commit record wrote it.
        write_file(tree / planted[i], "commit_unattested\nclaude-code\n");
        stdfs::last_write_time(tree / planted[i], later);
    }
    const TempDir outside("korvid-outside");
    write_file(outside / "work-tree.json", "{}\n");
    write_file(outside / moved, "commit_unattested\n");
    stdfs::create_directory_symlink(outside.path(), notes / "tree-9");

    EXPECT_FALSE(noted_commit(repo.root(), planted[0]));
    EXPECT_TRUE(noted_commits(repo.root()).empty());
    for (std::size_t i = 0; i < planted.size(); ++i) {
        const stdfs::path tree = notes / ("tree-" + std::to_string(i + 1));
        EXPECT_FALSE(stdfs::exists(tree / planted[i]));
        EXPECT_TRUE(stdfs::is_regular_file(tree / (planted[i] + ".passed")));
    }
    EXPECT_EQ(count_noted(repo.root(), 5), 0u);

    // Written at its commit, in the folder this work tree had before it moved.
    write_file(notes / "tree-2" / moved, "commit_unattested\nclaude-code\n");
    ASSERT_TRUE(note_unrecorded(repo.root(), sha, "commit_unattested"));
    const stdfs::path own = notes / "tree-5";
    ASSERT_TRUE(stdfs::is_regular_file(own / sha));
    // A link in its own folder is no note.
    stdfs::create_symlink(outside / moved, own / planted[0]);
    // Read oldest first: the moved work tree's note was written first.
    EXPECT_EQ(noted_commits(repo.root()), (std::vector<std::string>{moved, sha}));
    const auto found = noted_commit(repo.root(), moved);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->agent, "claude-code");
    EXPECT_FALSE(noted_commit(repo.root(), planted[0]));
    EXPECT_EQ(count_noted(repo.root(), 5), 2u);
    drop_unrecorded(repo.root(), moved);
    EXPECT_FALSE(stdfs::exists(notes / "tree-2" / moved));
    EXPECT_EQ(std::distance(stdfs::directory_iterator(outside.path()), {}), 2);
}

// Where this work tree's own folder cannot be had (its folder of notes locked past waiting, as
// a network file system refuses such a lock), the note is written loose, not lost.
TEST(CommitRecordUnrecorded, ANoteWhoseOwnFolderCannotBeHadLiesLoose) {
    GitRepo repo;
    const std::string sha = repo.commit_all("first");
    const stdfs::path notes = repo.root() / ".git/korvid/unrecorded";
    stdfs::create_directories(notes);
    const int held = ::open(notes.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
    EXPECT_TRUE(note_unrecorded(repo.root(), sha, "commit_unattested"));
    ::close(held);
    EXPECT_TRUE(stdfs::is_regular_file(notes / sha));
    EXPECT_EQ(noted_commits(repo.root()), std::vector<std::string>{sha});
}

} // namespace
} // namespace korvid::commit_record::detail
