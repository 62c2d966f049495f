/*
 * Runs grep_kit::grep over small trees written under root() and compares the "path:line:text"
 * strings it returns. Most tests go through found() or failure(), which also check the success
 * flag. A test calls grep directly when it needs another root, a note beside a success, or a run
 * inside unprivileged(). Searching a whole tree and searching one named file follow different
 * rules for skipping and for errors, so several tests try both on the same file.
 */
#include "korvid/tools/grep_kit.hpp"

#include "korvid/support/json/json.hpp"

#include "tools_fixture.hpp"

#include <algorithm>
#include <vector>

namespace korvid::toolstest {
namespace {

using grep_kit::grep;
using Lines = std::vector<std::string>;

class Grep : public ToolsTree {
  protected:
    // Also demands that no error text is set, so a search that succeeds with a note fails here.
    Lines found(std::string_view pattern, std::string_view path = ".",
                std::int64_t max_results = 100) {
        auto r = grep(pattern, root(), path, max_results);
        EXPECT_TRUE(r.success) << r.error.value_or("");
        EXPECT_FALSE(r.error);
        // The placeholder line keeps a failed search from comparing equal to an expected empty
        // list.
        return r.success ? r.data.get<Lines>() : Lines{"<failed>"};
    }
    // Tree order is the file system's: compare as sets where it is not the point.
    Lines found_sorted(std::string_view pattern, std::string_view path = ".") {
        Lines lines = found(pattern, path);
        std::sort(lines.begin(), lines.end());
        return lines;
    }
    std::string failure(std::string_view pattern, std::string_view path = ".") {
        auto r = grep(pattern, root(), path);
        EXPECT_FALSE(r.success);
        return r.error.value_or("<none>");
    }
};

TEST_F(Grep, MatchLinesKeepTheWholeLine) {
    write("src/main.py", "import os\n\n\n\n\n\n\n\n\ndef hello():\n  key: value  \n");
    EXPECT_EQ(found("def hello", "src"), Lines{"src/main.py:10:def hello():"});
    EXPECT_EQ(found("key", "src/main.py"), Lines{"src/main.py:11:  key: value  "});
    // An absolute path inside the root still gives names relative to the root.
    EXPECT_EQ(found("^def", (root() / "src").string()), Lines{"src/main.py:10:def hello():"});
}

TEST_F(Grep, SkippedDirectoriesAndHiddenNames) {
    // Names are compared with case, so "Build" is searched while "build" is skipped.
    for (const char* dir : {".git", ".hidden", "node_modules", "build", "dist", "pkg.egg-info",
                            "__pycache__", "Build", "src"})
        write(std::string(dir) + "/f.txt", "needle\n");
    write(".env", "needle\n");
    write("src/.env/f.txt", "needle\n");
    // The hidden rule is for directories only: the file .env is searched, but the directory
    // src/.env is not entered.
    EXPECT_EQ(found_sorted("needle"),
              (Lines{".env:1:needle", "Build/f.txt:1:needle", "src/f.txt:1:needle"}));
    // A directory named as the path is searched even if the walk would have skipped it.
    EXPECT_EQ(found("needle", ".hidden"), Lines{".hidden/f.txt:1:needle"});
    EXPECT_EQ(found("needle", "node_modules"), Lines{"node_modules/f.txt:1:needle"});
}

TEST(GrepSkipRule, Names) {
    using grep_kit::detail::should_skip_dir;
    EXPECT_TRUE(should_skip_dir(".anything"));
    EXPECT_TRUE(should_skip_dir("venv"));
    EXPECT_TRUE(should_skip_dir("x.egg-info"));
    EXPECT_FALSE(should_skip_dir("Build"));
    // The suffix includes its dot, so a bare "egg-info" is an ordinary directory.
    EXPECT_FALSE(should_skip_dir("egg-info"));
    EXPECT_FALSE(should_skip_dir("src"));
}

TEST_F(Grep, SizeLimit) {
    std::string exact(grep_kit::MAX_FILE_SIZE, 'a');
    // Seven characters replace seven, so the file stays at exactly MAX_FILE_SIZE bytes, and
    // over.txt is one byte longer.
    exact.replace(0, 7, "needle\n");
    write("exact.txt", exact);
    write("big/over.txt", exact + "b");
    EXPECT_EQ(found("needle", "exact.txt"), Lines{"exact.txt:1:needle"});
    // An oversized file is an error when named directly, but is passed over silently when met in a
    // tree.
    EXPECT_EQ(failure("needle", "big/over.txt"), "File too large: big/over.txt");
    EXPECT_EQ(found("needle", "big"), Lines{});
}

TEST_F(Grep, BinaryFilesGiveNoMatches) {
    // The explicit length keeps the NUL, which a plain C string would lose.
    write("blob.bin", std::string("needle\0", 7));
    EXPECT_EQ(found("needle", "blob.bin"), Lines{});
    EXPECT_EQ(found("needle"), Lines{});
}

TEST_F(Grep, LineEndsNumberLines) {
    write("ends.txt", "a\r\nb\rc\fd\u2028e\u0085f\x1d"
                      "g\n");
    EXPECT_EQ(found(".", "ends.txt"),
              (Lines{"ends.txt:1:a", "ends.txt:2:b", "ends.txt:3:c", "ends.txt:4:d", "ends.txt:5:e",
                     "ends.txt:6:f", "ends.txt:7:g"}));
    // The anchors apply to each line, without its line end.
    EXPECT_EQ(found("^c$", "ends.txt"), Lines{"ends.txt:3:c"});
}

TEST_F(Grep, Latin1AndUnicodeClasses) {
    write("latin.txt", "caf\xE9\n");
    write("utf8.txt", "h\u00e9llo w\u00f6rld\n");
    // A lone E9 byte is not valid UTF-8, so the file is read as Latin-1 and the match comes back
    // as UTF-8.
    EXPECT_EQ(found("caf\u00e9", "latin.txt"), Lines{"latin.txt:1:caf\u00e9"});
    EXPECT_EQ(found("^\\w+ \\w+$", "utf8.txt"), Lines{"utf8.txt:1:h\u00e9llo w\u00f6rld"});
}

TEST_F(Grep, ResultLimit) {
    write("many.txt", numbered_lines(50));
    write("sub/later.txt", "line 999\n");
    Lines three = found("line", ".", 3);
    // The root's own files come before those in sub, and the search stops at three.
    EXPECT_EQ(three, (Lines{"many.txt:1:line 1", "many.txt:2:line 2", "many.txt:3:line 3"}));
    EXPECT_EQ(found("line", ".", 0), Lines{});
    EXPECT_EQ(found("line", ".", -4), Lines{});
    // A limit of zero gives nothing for a tree, yet a file named directly still gives its first
    // match.
    EXPECT_EQ(found("line", "many.txt", 0), Lines{"many.txt:1:line 1"});
}

TEST_F(Grep, PlainTextPatternsFindTheSameLinesAsAnyOther) {
    // Plain patterns take a shortcut; the answer must be the line-by-line one.
    write("mix.txt", "needle needle\r\n\nno\rneedle\fneed\u2028le\u0085needle\nneedle");
    const Lines expected{"mix.txt:1:needle needle", "mix.txt:4:needle", "mix.txt:7:needle",
                         "mix.txt:8:needle"};
    EXPECT_EQ(found("needle", "mix.txt"), expected);
    // The bracket matches the same text but makes the pattern a real regex, so it cannot take the
    // shortcut.
    EXPECT_EQ(found("needl[e]", "mix.txt"), expected);
    EXPECT_EQ(found("needle", "mix.txt", 2), (Lines{expected[0], expected[1]}));
    write("across.txt", "ab\ncd\n");
    // The pattern occurs in the raw text but in no single line.
    EXPECT_EQ(found("b\nc", "across.txt"), Lines{});
}

TEST_F(Grep, EmptyPatternMatchesEveryLine) {
    write("f.txt", "x\n\ny\n");
    EXPECT_EQ(found("", "f.txt"), (Lines{"f.txt:1:x", "f.txt:2:", "f.txt:3:y"}));
}

TEST_F(Grep, LinksInTheTree) {
    testkit::write_file(outside() / "secret.txt", "needle outside\n");
    write("real.txt", "needle inside\n");
    link(outside() / "secret.txt", "leak.txt");
    link("real.txt", "alias.txt");
    link(outside(), "outdir");
    // A link that stays inside is reported under its own name. Neither the file link nor the
    // directory link that leaves the root adds a line.
    EXPECT_EQ(found_sorted("needle"),
              (Lines{"alias.txt:1:needle inside", "real.txt:1:needle inside"}));
}

TEST_F(Grep, NamesThatAreNotUtf8AreReportedReadably) {
    write("caf\xE9/n\xE9.txt", "needle\n");
    auto tree = grep("needle", root());
    auto single = grep("needle", root(), "caf\xE9/n\xE9.txt");
    for (const auto& r : {tree, single}) {
        ASSERT_TRUE(r.success);
        // Each invalid byte becomes one U+FFFD, which leaves text that the JSON writer accepts.
        EXPECT_EQ(r.data.get<Lines>(), Lines{"caf\ufffd/n\ufffd.txt:1:needle"});
        EXPECT_NO_THROW((void)json::dump_compact(r.data));
    }
}

TEST_F(Grep, SymlinkedRoot) {
    write("a/f.txt", "needle\n");
    stdfs::create_directory_symlink(root(), tmp_ / "alias");
    auto r = grep("needle", tmp_ / "alias");
    ASSERT_TRUE(r.success);
    EXPECT_EQ(r.data.get<Lines>(), Lines{"a/f.txt:1:needle"});
}

TEST_F(Grep, PipesAreNeverOpenedForReading) {
    // Opening a pipe for reading normally waits for a writer, so a mistake here would show up as a
    // hang.
    fifo("pipe");
    write("f.txt", "needle\n");
    EXPECT_EQ(found("needle"), Lines{"f.txt:1:needle"});
    EXPECT_EQ(failure("needle", "pipe"), "Invalid path type: pipe");
}

TEST_F(Grep, Refusals) {
    // Both the pattern and the path are bad. The pattern's error wins because it is checked first.
    EXPECT_EQ(failure("(unclosed", "does/not/exist"), "Invalid regex pattern: (unclosed");
    EXPECT_EQ(failure("x", "../x"), "Path outside repository: ../x");
    EXPECT_EQ(failure("x", "/etc"), "Absolute path outside repository: /etc");
    EXPECT_EQ(failure("x", "missing"), "Path not found: missing");
}

TEST_F(Grep, PathologicalPatternReturns) {
    // The final b stops the run of a's from reaching the end of the line, which can make a
    // backtracking matcher try every way of splitting the run.
    std::string line(5000, 'a');
    write("long.txt", line + "b\nplain a line\n");
    auto r = grep("(a+)+$", root(), "long.txt");
    ASSERT_TRUE(r.success);
    EXPECT_EQ(r.data.get<Lines>(), Lines{});

    // Many such lines: the search gives up with a note instead of grinding on.
    std::string many;
    for (int i = 0; i < 200; ++i)
        many += std::string(2000, 'a') + "b\n";
    write("many.txt", many);
    auto gave_up = grep("(a+)+$", root(), "many.txt");
    ASSERT_TRUE(gave_up.success);
    // Giving up is still a success, with the note in error, so found() cannot be used here.
    EXPECT_TRUE(gave_up.error.has_value());
}

TEST_F(Grep, UnreadableFilesAreSkippedInTheTree) {
    write("locked.txt", "needle\n");
    write("open.txt", "needle\n");
    write("closed/inner.txt", "needle\n");
    stdfs::permissions(root() / "locked.txt", stdfs::perms::none);
    stdfs::permissions(root() / "closed", stdfs::perms::none);
    // Mode bits do not stop a superuser, hence unprivileged(). The lambda folds its checks into
    // one bool: the tree search skips both locked entries, while naming the locked file is an
    // error.
    EXPECT_TRUE(unprivileged([&] {
        auto tree = grep("needle", root());
        auto single = grep("needle", root(), "locked.txt");
        return tree.success && tree.data.get<Lines>() == Lines{"open.txt:1:needle"} &&
               single.error == "Cannot read file: locked.txt";
    }));
}

} // namespace
} // namespace korvid::toolstest
