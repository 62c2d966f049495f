#include "korvid/support/fs/prune.hpp"

#include "testkit/testkit.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>

namespace {

namespace fs = korvid::fs;
namespace stdfs = std::filesystem;
using korvid::testkit::read_file;
using korvid::testkit::TempDir;
using korvid::testkit::write_file;

std::vector<std::string> kept_names(const fs::PruneReport& report) {
    std::vector<std::string> names;
    for (const auto& kept : report.kept)
        names.push_back(kept.rel.generic_string() + (kept.dir ? "/" : "") + " (" + kept.why + ")");
    std::sort(names.begin(), names.end());
    return names;
}

// What the rule keeps stays, a folder kept whole is not entered, folders left empty go, and a
// folder nothing was taken from is named once for the one reason its entries stay.
TEST(PruneTree, RemovesWhatTheRuleLetsGoAndNamesWhatStays) {
    TempDir dir;
    const stdfs::path tree = dir / "tree";
    write_file(tree / "own" / "a.txt", "a");
    write_file(tree / "own" / "deep" / "b.txt", "b");
    write_file(tree / "own" / "tracked.txt", "t");
    write_file(tree / "own" / "all-tracked" / "x.txt", "x");
    write_file(tree / "own" / "all-tracked" / "y.txt", "y");
    write_file(tree / "team" / "spec.md", "s");
    stdfs::create_directories(tree / "own" / "empty");
    const auto rule = [](const stdfs::path& rel, bool is_dir) -> std::optional<std::string> {
        if (*rel.begin() == "team")
            return is_dir ? std::optional<std::string>("team's") : std::nullopt;
        const std::string name = rel.filename().string();
        if (name == "tracked.txt" || name == "x.txt" || name == "y.txt")
            return "tracked";
        return std::nullopt;
    };
    const fs::PruneReport report = fs::prune_tree(tree, rule);
    EXPECT_EQ(kept_names(report),
              (std::vector<std::string>{"own/all-tracked/ (tracked)", "own/tracked.txt (tracked)",
                                        "team/ (team's)"}));
    EXPECT_TRUE(report.failed.empty());
    EXPECT_EQ(report.removed, 4u); // a.txt, deep/b.txt, deep/, empty/
    EXPECT_FALSE(report.folder_removed);
    EXPECT_FALSE(stdfs::exists(tree / "own" / "a.txt"));
    EXPECT_FALSE(stdfs::exists(tree / "own" / "deep"));
    EXPECT_FALSE(stdfs::exists(tree / "own" / "empty"));
    EXPECT_EQ(read_file(tree / "own" / "tracked.txt"), "t");
    EXPECT_EQ(read_file(tree / "team" / "spec.md"), "s");

    // Nothing kept: the folder itself goes.
    const fs::PruneReport all = fs::prune_tree(
        tree, [](const stdfs::path&, bool) -> std::optional<std::string> { return std::nullopt; });
    EXPECT_TRUE(all.folder_removed);
    EXPECT_FALSE(stdfs::exists(tree));
}

// Links are removed as links: what they lead to stays, and a linked folder is not pruned.
TEST(PruneTree, NeverFollowsALink) {
    TempDir dir;
    TempDir outside;
    write_file(outside / "keep" / "mine.txt", "mine");
    const stdfs::path tree = dir / "tree";
    stdfs::create_directories(tree);
    stdfs::create_directory_symlink(outside / "keep", tree / "folder-link");
    stdfs::create_symlink(outside / "keep" / "mine.txt", tree / "file-link");
    stdfs::create_symlink(outside / "gone", tree / "dangling");
    const auto none = [](const stdfs::path&, bool) -> std::optional<std::string> {
        return std::nullopt;
    };
    const fs::PruneReport report = fs::prune_tree(tree, none);
    EXPECT_EQ(report.removed, 3u);
    EXPECT_TRUE(report.folder_removed);
    EXPECT_EQ(read_file(outside / "keep" / "mine.txt"), "mine");

    stdfs::create_directory_symlink(outside / "keep", dir / "linked");
    const fs::PruneReport linked = fs::prune_tree(dir / "linked", none);
    EXPECT_EQ(linked.removed, 0u);
    EXPECT_FALSE(linked.folder_removed);
    EXPECT_EQ(read_file(outside / "keep" / "mine.txt"), "mine");
}

// A read-only folder: what it holds cannot go, and each such entry is reported with why.
TEST(PruneTree, ReportsWhatItCouldNotRemove) {
    TempDir dir;
    const stdfs::path tree = dir / "tree";
    stdfs::create_directories(tree);
    ::chmod(tree.c_str(), 0777);
    // As an unprivileged user, for whom the folder's mode binds.
    EXPECT_TRUE(korvid::testkit::unprivileged(
        [&] {
            write_file(tree / "locked" / "a.txt", "a");
            ::chmod((tree / "locked").c_str(), 0555);
            const fs::PruneReport report =
                fs::prune_tree(tree, [](const stdfs::path&, bool) -> std::optional<std::string> {
                    return std::nullopt;
                });
            ::chmod((tree / "locked").c_str(), 0755);
            return report.failed.size() == 1 &&
                   report.failed[0].rel == stdfs::path("locked") / "a.txt" &&
                   report.failed[0].why == "Permission denied" && !report.folder_removed &&
                   stdfs::exists(tree / "locked" / "a.txt");
        },
        {dir.path()}));
}

// The mount check: a device apart, or the same device under another mount (a bind mount),
// is another mount; an unknown mount id leaves the device to decide.
TEST(PruneTree, TellsMountsApart) {
    using fs::detail::MountIdentity;
    using fs::detail::same_mount;
    struct Case {
        MountIdentity a, b;
        bool same;
    };
    const std::vector<Case> cases = {
        {{1, 10}, {1, 10}, true},
        {{1, 10}, {1, 11}, false}, // a bind mount of the same file system
        {{1, 10}, {2, 10}, false},
        {{1, std::nullopt}, {1, 11}, true},
        {{1, std::nullopt}, {2, std::nullopt}, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(same_mount(c.a, c.b), c.same) << c.a.dev << " " << c.b.dev;

    // The real thing: /proc is a file system of its own wherever it is mounted.
    const auto root = fs::detail::mount_identity("/");
    const auto proc = fs::detail::mount_identity("/proc");
    ASSERT_TRUE(root && proc);
    EXPECT_FALSE(same_mount(*root, *proc));
    EXPECT_TRUE(same_mount(*root, *fs::detail::mount_identity("/etc")) ||
                stdfs::is_symlink("/etc"));
}

} // namespace
