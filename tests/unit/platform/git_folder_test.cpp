// korvid's folder under the git folder, in real repositories: what it gives, what it refuses, and
// what of it is one work tree's among several beside one git folder.

#include "korvid/platform/git_folder.hpp"

#include "korvid/support/json/json.hpp"
#include "korvid/support/process.hpp"
#include "testkit.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace korvid::git_folder {
namespace {

using namespace korvid::testkit;
namespace stdfs = std::filesystem;

// Its folders and files are given where korvid makes them, made 0700 on the way only when asked;
// outside git, and where a link or a file stands at the place of `korvid/` or of a folder below
// it, nothing is given, nothing is opened, and nothing is made through it.
TEST(GitFolder, GivesItsFoldersAndRefusesWhatStandsInTheirPlace) {
    GitRepo repo;
    const stdfs::path top = repo.root() / ".git" / "korvid";
    EXPECT_EQ(folder(repo.root()), top);
    EXPECT_EQ(folder(repo.root(), "unsent"), top / "unsent");
    EXPECT_EQ(file(repo.root(), "caught-up"), top / "caught-up");
    EXPECT_FALSE(open(repo.root(), "unsent", false));
    EXPECT_FALSE(stdfs::exists(top));
    EXPECT_TRUE(open(repo.root(), "unsent", true));
    for (const stdfs::path& made : {top, top / "unsent"}) {
        struct stat st {};
        ASSERT_EQ(::stat(made.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0700u) << made;
    }
    const TempDir elsewhere{"korvid-elsewhere"};
    EXPECT_FALSE(folder(elsewhere.path()));
    EXPECT_FALSE(file(elsewhere.path(), "caught-up"));

    struct Case {
        const char* name;
        std::function<void(const stdfs::path& git_dir, const stdfs::path& outside)> plant;
        const char* rel; // the folder asked for below `korvid/`
    };
    const std::vector<Case> cases = {
        {"korvid a link out",
         [](const stdfs::path& g, const stdfs::path& out) {
             stdfs::create_directory_symlink(out, g / "korvid");
         },
         ""},
        {"a folder below it a link out",
         [](const stdfs::path& g, const stdfs::path& out) {
             stdfs::create_directories(g / "korvid");
             stdfs::create_directory_symlink(out, g / "korvid" / "log");
         },
         "log"},
        {"korvid a file",
         [](const stdfs::path& g, const stdfs::path&) { write_file(g / "korvid", "x\n"); }, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GitRepo planted;
        const TempDir outside{"korvid-outside"};
        c.plant(planted.root() / ".git", outside.path());
        EXPECT_FALSE(folder(planted.root(), c.rel));
        EXPECT_FALSE(open(planted.root(), c.rel, true));
        EXPECT_FALSE(own_folder(planted.root(), c.rel, true));
        if (*c.rel == '\0') {
            EXPECT_FALSE(file(planted.root(), "caught-up"));
        }
        EXPECT_TRUE(stdfs::is_empty(outside.path()));
    }
}

// Two work trees beside one git folder (`git clone --separate-git-dir`, then a copy of the work
// tree) each get a folder of their own, and each tells its own from the other's: the other
// counts while it stands where its work-tree file names it, not once it is gone, and a folder
// a template planted, naming a folder by an inode it does not have, names no work tree at all.
TEST(GitFolder, WorkTreesBesideOneGitFolderTellTheirOwnApart) {
    GitRepo origin;
    (void)origin.commit_all("first");
    const TempDir shared{"korvid-shared"};
    const stdfs::path git_dir = shared / "git";
    const stdfs::path first = shared / "first";
    const stdfs::path second = shared / "second";
    (void)origin.git_at(shared.path(), {"clone", "-q", "--separate-git-dir=" + git_dir.string(),
                                        origin.root().string(), first.string()});
    ASSERT_TRUE(process::run({"cp", "-a", first.string(), second.string()}).ok());

    const auto mine = own_file(first, "set-up.json", true);
    const auto theirs = own_file(second, "set-up.json", true);
    ASSERT_TRUE(mine && theirs);
    EXPECT_NE(mine->parent_path(), theirs->parent_path());
    EXPECT_EQ(mine->parent_path().parent_path(), git_dir / "korvid" / std::string(WORK_TREES));
    EXPECT_EQ(own_file(first, "set-up.json", false), mine);
    const auto notes = own_folder(second, "unrecorded", true);
    ASSERT_TRUE(notes);
    // An earlier release's file in the folder itself, naming the first work tree by what its
    // folders' work-tree files name it with.
    const json::Json named =
        json::parse_or_throw(read_file(mine->parent_path() / "work-tree.json"));
    write_file(git_dir / "korvid" / "set-up.json", json::dump_default(named));
    // A template's folder naming the first work tree's folder by another inode.
    json::Json planted = named;
    planted["inode"] = "0:0";
    write_file(git_dir / "korvid" / "originals" / "tree-7" / "work-tree.json",
               json::dump_default(planted));

    const auto sorted = [](std::vector<stdfs::path> paths) {
        std::sort(paths.begin(), paths.end());
        return paths;
    };
    EXPECT_EQ(sorted(own_entries(first)),
              sorted({git_dir / "korvid" / "set-up.json", mine->parent_path()}));
    EXPECT_EQ(sorted(own_entries(second)), sorted({theirs->parent_path(), *notes}));
    const std::vector<stdfs::path> first_only{stdfs::canonical(first)};
    EXPECT_EQ(other_work_trees(second), first_only);
    const std::vector<stdfs::path> second_only{stdfs::canonical(second)};
    EXPECT_EQ(other_work_trees(first), second_only);

    stdfs::remove_all(second);
    EXPECT_TRUE(other_work_trees(first).empty());
}

} // namespace
} // namespace korvid::git_folder
