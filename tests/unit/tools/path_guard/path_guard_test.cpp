/*
 * Checks how paths are resolved and confined to a root, and how files are then opened, sampled and
 * read. resolve_safe_path follows links and gives either a resolved path or a full "Error: " text.
 * open_confined takes such a resolved path and checks it again at open time, because the tree can
 * change between the two calls. The reading helpers report trouble through false or an empty
 * optional, so the tests also pin what missing files, directories and pipes give.
 */
#include "korvid/tools/path_guard/path_guard.hpp"

#include "../tools_fixture.hpp"

#include <fcntl.h>

namespace korvid::toolstest {
namespace {

using path_guard::resolve_safe_path;

class PathGuard : public ToolsTree {};

TEST_F(PathGuard, ConfinesRelativeAndAbsolutePaths) {
    write("src/app.py", "x");
    struct Case {
        std::string path;
        std::string expected; // below the root, or the full refusal text
    };
    const std::string out = outside().string();
    // The target need not exist: "a/../b" gives "b" with neither present. The "-old" case begins
    // with the root's own text but is a sibling of it, so comparing string prefixes would not be
    // enough.
    const Case cases[] = {
        {"src/app.py", "src/app.py"},
        {".", ""},
        {"", ""},
        {"a/../b", "b"},
        {"missing/file.txt", "missing/file.txt"},
        {"../x", "Error: Path outside repository: ../x"},
        {"a/../../x", "Error: Path outside repository: a/../../x"},
        {"/etc/passwd", "Error: Absolute path outside repository: /etc/passwd"},
        {(root() / "src/app.py").string(), "src/app.py"},
        {root().string() + "-old/x",
         "Error: Absolute path outside repository: " + root().string() + "-old/x"},
        {out + "/f", "Error: Absolute path outside repository: " + out + "/f"},
    };
    for (const auto& c : cases) {
        path_guard::SafePath got = resolve_safe_path(c.path, root());
        // rfind with position 0 can only match at the start, so this is a prefix test.
        if (c.expected.rfind("Error: ", 0) == 0) {
            EXPECT_EQ(got.error, c.expected) << c.path;
        } else {
            ASSERT_TRUE(got.ok()) << c.path << ": " << got.error;
            // Joining an empty path would add a trailing separator and compare unequal to root().
            EXPECT_EQ(got.path, c.expected.empty() ? root() : root() / c.expected) << c.path;
        }
    }
}

TEST_F(PathGuard, FollowsLinksBeforeTheContainmentTest) {
    testkit::write_file(outside() / "notes.md", "secret");
    link(outside(), "docs/ext");
    // The target is relative to docs, where the link lives, so it leads to src under the root.
    link("../src", "docs/internal");
    write("src/a.txt", "a");

    // The path as written lies below the root. Only following the link shows that it leaves.
    EXPECT_EQ(resolve_safe_path("docs/ext/notes.md", root()).error,
              "Error: Path outside repository: docs/ext/notes.md");
    auto inside = resolve_safe_path("docs/internal/a.txt", root());
    ASSERT_TRUE(inside.ok()) << inside.error;
    // The result names the real file, not the way through the link.
    EXPECT_EQ(inside.path, root() / "src/a.txt");
}

TEST_F(PathGuard, ResolvingFromAResolvedBaseAgreesWithResolvingTheWholePath) {
    link(outside(), "docs/ext");
    link("../src", "docs/internal");
    // A link to itself gives both functions an error to agree on for "loop/x".
    link("loop", "loop");
    write("src/a.txt", "a");
    // resolve_from expects a base that is already resolved, so the root is resolved first.
    const auto base = path_guard::resolve(root().native()).path;
    for (const char* path : {"src/a.txt", "docs/internal/a.txt", "docs/ext/x", "a/../../up",
                             "./src/../docs", "", "missing/x", "loop/x"}) {
        const auto whole = path_guard::resolve((base / path).native());
        const auto from = path_guard::resolve_from(base, path);
        EXPECT_EQ(from.path, whole.path) << path;
        EXPECT_EQ(from.error, whole.error) << path;
    }
    // An absolute path replaces the base altogether.
    EXPECT_EQ(path_guard::resolve_from(base, "/etc/../etc").path, "/etc");
    EXPECT_EQ(path_guard::resolve_from(base, std::string("a\0b", 3)).error, "embedded null byte");
}

TEST_F(PathGuard, RootReachedThroughALinkAcceptsPathsThroughThatLink) {
    write("f.txt", "x");
    stdfs::create_directory_symlink(root(), tmp_ / "alias");
    auto relative = resolve_safe_path("f.txt", tmp_ / "alias");
    ASSERT_TRUE(relative.ok()) << relative.error;
    // The root is resolved as well, so results are spelled with the real directory and not with
    // the alias.
    EXPECT_EQ(relative.path, root() / "f.txt");
    auto absolute = resolve_safe_path((tmp_ / "alias/f.txt").string(), tmp_ / "alias");
    ASSERT_TRUE(absolute.ok()) << absolute.error;
    EXPECT_EQ(absolute.path, root() / "f.txt");
}

TEST_F(PathGuard, UnusablePathsGiveTheInvalidPathText) {
    std::string with_nul("a\0b", 3);
    // The expected prefix stops at the a because the NUL comes next in the message.
    EXPECT_EQ(resolve_safe_path(with_nul, root()).error.rfind("Error: Invalid path 'a", 0), 0u);
    // Each link points to the other, so resolving can never finish.
    link("loop2", "loop1");
    link("loop1", "loop2");
    auto looped = resolve_safe_path("loop1/x", root());
    EXPECT_EQ(looped.error.rfind("Error: Invalid path 'loop1/x': ", 0), 0u) << looped.error;
}

TEST_F(PathGuard, BinaryDetectionLooksAtTheSampleOnly) {
    // The default sample is 8192 bytes: index 8191 is its last byte and index 8192 the first one
    // past it.
    std::string at_8191(8192, 'a');
    at_8191[8191] = '\0';
    std::string at_8192(8193, 'a');
    at_8192[8192] = '\0';
    write("empty", "");
    write("z8191", at_8191);
    write("z8192", at_8192);
    write("utf16", std::string("h\0i\0", 4));
    EXPECT_FALSE(path_guard::is_binary_file(root() / "empty"));
    EXPECT_TRUE(path_guard::is_binary_file(root() / "z8191"));
    EXPECT_FALSE(path_guard::is_binary_file(root() / "z8192"));
    EXPECT_TRUE(path_guard::is_binary_file(root() / "utf16"));
    // With a sample of zero bytes there is no NUL to find.
    EXPECT_FALSE(path_guard::is_binary_file(root() / "utf16", 0));
    // False also covers a missing file and a directory, so it does not prove that there is text to
    // read.
    EXPECT_FALSE(path_guard::is_binary_file(root() / "missing"));
    EXPECT_FALSE(path_guard::is_binary_file(root()));
}

TEST_F(PathGuard, ReadsTextWithLatin1FallbackAndUniversalNewlines) {
    write("empty", "");
    write("latin", "\xE9");
    write("crlf", "a\r\nb\rc\n");
    write("bom", "\xEF\xBB\xBFhi");
    EXPECT_EQ(path_guard::read_file_with_fallback(root() / "empty"), "");
    // A lone E9 byte is invalid UTF-8, so it is read as Latin-1 and returned as UTF-8.
    EXPECT_EQ(path_guard::read_file_with_fallback(root() / "latin"), "\u00e9");
    EXPECT_EQ(path_guard::read_file_with_fallback(root() / "crlf"), "a\nb\nc\n");
    // The byte order mark is kept as a character.
    EXPECT_EQ(path_guard::read_file_with_fallback(root() / "bom"), "\ufeffhi");
    // Failure is an empty optional, which differs from the empty string that an empty file gives.
    EXPECT_FALSE(path_guard::read_file_with_fallback(root() / "missing"));
    EXPECT_FALSE(path_guard::read_file_with_fallback(root()));
}

TEST_F(PathGuard, PipesNeverBlock) {
    fifo("pipe");
    EXPECT_FALSE(path_guard::is_binary_file(root() / "pipe"));
    EXPECT_FALSE(path_guard::read_file_with_fallback(root() / "pipe"));
    auto opened = path_guard::open_confined(root() / "pipe", root());
    // Confinement says nothing about the kind of file. The pipe opens without waiting for a
    // writer, and the caller must look at info to tell what it got.
    ASSERT_EQ(opened.status, path_guard::OpenStatus::Opened);
    EXPECT_TRUE(S_ISFIFO(opened.info.st_mode));
}

TEST_F(PathGuard, ConfinedOpenRefusesALinkSwappedInAfterTheCheck) {
    write("dir/f.txt", "inside");
    testkit::write_file(outside() / "f.txt", "outside");
    auto checked = resolve_safe_path("dir/f.txt", root());
    ASSERT_TRUE(checked.ok());

    auto before = path_guard::open_confined(checked.path, root());
    EXPECT_EQ(before.status, path_guard::OpenStatus::Opened);

    // The directory is swapped for a link to the outside between check and open.
    stdfs::rename(root() / "dir", root() / "old");
    link(outside(), "dir");
    // The same path text now leads to the outside f.txt, which exists, so an ordinary open would
    // succeed.
    auto after = path_guard::open_confined(checked.path, root());
    EXPECT_EQ(after.status, path_guard::OpenStatus::Escaped);
    EXPECT_FALSE(after.fd);

    // The file itself swapped for a link, even one that stays inside.
    stdfs::remove(root() / "dir");
    // Puts the real directory back, so that the last component is the only link.
    stdfs::rename(root() / "old", root() / "dir");
    stdfs::rename(root() / "dir/f.txt", root() / "dir/g.txt");
    link("g.txt", "dir/f.txt");
    // A resolved path contains no links, so finding one means that the tree changed after the
    // check, wherever the link leads.
    EXPECT_EQ(path_guard::open_confined(checked.path, root()).status,
              path_guard::OpenStatus::Escaped);
}

TEST_F(PathGuard, ConfinedOpenReportsOperatingSystemFailures) {
    auto missing = path_guard::open_confined(root() / "missing", root());
    EXPECT_EQ(missing.status, path_guard::OpenStatus::Failed);
    // Operating system errors keep their errno and stay apart from Escaped.
    EXPECT_EQ(missing.error_number, ENOENT);
    write("file", "x");
    // The last argument asks for a directory, so a regular file fails with ENOTDIR.
    auto not_dir = path_guard::open_confined(root() / "file", root(), true);
    EXPECT_EQ(not_dir.status, path_guard::OpenStatus::Failed);
    EXPECT_EQ(not_dir.error_number, ENOTDIR);
}

} // namespace
} // namespace korvid::toolstest
