/*
 * Checks when a path counts as holding given bytes, with links followed and with links refused. A
 * table lays out one path per case in a temporary folder and asks holds_bytes both ways; two
 * further tests ask holds_bytes_at relative to an open folder, and holds_bytes about a file that
 * cannot be read. Whatever cannot be compared, such as a missing path, a folder or a FIFO, is
 * expected to answer false, even where the expected text is empty.
 */
#include "korvid/support/fs/same.hpp"

#include "korvid/support/fd.hpp"
#include "testkit/testkit.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace fs = korvid::fs;
namespace stdfs = std::filesystem;
using korvid::testkit::TempDir;
using korvid::testkit::write_file;

// Larger than the comparison's read buffer, so that a difference in a later chunk is seen.
const std::string BIG = std::string(64 * 1024, 'a') + std::string(5000, 'b');

// Works on its own copy, so BIG stays as it is. The text must not be empty, since back() needs a
// last character. For BIG the size stays 70536 and just the byte at index 70535 differs, so
// comparing sizes cannot tell the two apart.
std::string last_byte_changed(std::string text) {
    text.back() = 'c';
    return text;
}

TEST(HoldsBytes, TellsTheSameBytesFromEverythingElse) {
    struct Case {
        const char* name;
        std::function<void(const stdfs::path&)> make; // lays out `path`
        std::string expected;
        bool follow;  // what holds_bytes answers with links followed
        bool refused; // and with links refused
    };
    const auto file = [](std::string text) {
        // The inner lambda holds the text by value, because it runs from the table long after the
        // parameter is gone.
        return [text](const stdfs::path& path) { write_file(path, text); };
    };
    const std::vector<Case> cases = {
        {"identical", file("a: 1\n"), "a: 1\n", true, true},
        {"empty and empty", file(""), "", true, true},
        {"same size, other bytes", file("a: 2\n"), "a: 1\n", false, false},
        {"longer on disk", file("a: 1\nb"), "a: 1\n", false, false},
        {"shorter on disk", file("a: 1"), "a: 1\n", false, false},
        {"identical past one buffer", file(BIG), BIG, true, true},
        {"differs in the last chunk", file(BIG), last_byte_changed(BIG), false, false},
        {"missing", [](const stdfs::path&) {}, "", false, false},
        {"a directory", [](const stdfs::path& p) { stdfs::create_directories(p); }, "", false,
         false},
        {"a FIFO (never waited on)", [](const stdfs::path& p) { ::mkfifo(p.c_str(), 0644); }, "",
         false, false},
        {"a link to an identical file",
         [](const stdfs::path& p) {
             // The link's target is relative, so it resolves in the folder that holds the link,
             // where "real" has just been written.
             write_file(p.parent_path() / "real", "x\n");
             stdfs::create_symlink("real", p);
         },
         "x\n", true, false},
        {"a dangling link", [](const stdfs::path& p) { stdfs::create_symlink("nowhere", p); }, "",
         false, false},
    };
    for (const auto& c : cases) {
        // A new folder for each case: mkfifo and create_symlink fail on a name that exists, so a
        // leftover "f" would spoil the next case.
        const TempDir dir;
        const stdfs::path path = dir / "f";
        c.make(path);
        EXPECT_EQ(fs::holds_bytes(path, c.expected), c.follow) << c.name;
        EXPECT_EQ(fs::holds_bytes(path, c.expected, fs::Links::refuse), c.refused) << c.name;
    }
}

TEST(HoldsBytes, UnderAFolderRefusesALinkInAnyComponent) {
    const TempDir dir;
    write_file(dir / "elsewhere/entry/SKILL.md", "same\n");
    write_file(dir / "skills/own/SKILL.md", "same\n");
    stdfs::create_directory_symlink(dir / "elsewhere/entry", dir / "skills/linked");
    const korvid::fd::UniqueFd folder(::open((dir / "skills").c_str(), O_PATH | O_DIRECTORY));
    ASSERT_TRUE(folder);
    // The link is the middle component and SKILL.md behind it is a regular file, so looking at the
    // last component alone would miss it.
    EXPECT_TRUE(fs::holds_bytes_at(folder.get(), "own/SKILL.md", "same\n", fs::Links::refuse));
    EXPECT_TRUE(fs::holds_bytes_at(folder.get(), "linked/SKILL.md", "same\n"));
    EXPECT_FALSE(fs::holds_bytes_at(folder.get(), "linked/SKILL.md", "same\n", fs::Links::refuse));
    EXPECT_FALSE(fs::holds_bytes_at(-1, "own/SKILL.md", "same\n")); // no folder: never the same
}

TEST(HoldsBytes, AnUnreadableFileIsNotTheSame) {
    if (::geteuid() == 0)
        GTEST_SKIP() << "root reads a file whatever its mode";
    const TempDir dir;
    write_file(dir / "f", "secret\n");
    // The expected text equals what was written, so a false answer comes from the failed read and
    // not from a difference.
    stdfs::permissions(dir / "f", stdfs::perms::none);
    EXPECT_FALSE(fs::holds_bytes(dir / "f", "secret\n"));
}

} // namespace
