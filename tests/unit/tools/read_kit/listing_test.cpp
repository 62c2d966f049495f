/*
 * Checks list_files, which matches a glob below a directory and returns sorted file names relative
 * to the root, and match_component, which matches a single name. The ListFiles constructor builds
 * one shared tree, with extra files beyond the root, so a pattern or link that escapes would have
 * something to find. listed() and failure() unwrap the two outcomes.
 */
#include "korvid/tools/read_kit/read_kit.hpp"

#include "../tools_fixture.hpp"

#include <vector>

namespace korvid::toolstest {
namespace {

using read_kit::list_files;
using Names = std::vector<std::string>;

class ListFiles : public ToolsTree {
  protected:
    ListFiles() {
        write("README.md", "r");
        write("a.txt", "a");
        write(".gitignore", "g");
        write("src/main.py", "m");
        write("src/util.py", "u");
        write("src/.env", "e");
        write("src/deep/more.py", "d");
        write("src/deep/notes.md", "n");
        stdfs::create_directories(root() / "empty");
        testkit::write_file(outside() / "secret.txt", "s");
        testkit::write_file(tmp_ / "above-the-root.txt", "x");
    }

    Names listed(std::string_view path, std::string_view pattern = "*") {
        auto r = list_files(path, root(), pattern);
        EXPECT_TRUE(r.success) << r.error.value_or("");
        // The placeholder keeps a failure from passing as an empty listing.
        return r.success ? r.data.get<Names>() : Names{"<failed>"};
    }
    std::string failure(std::string_view path, std::string_view pattern = "*") {
        auto r = list_files(path, root(), pattern);
        EXPECT_FALSE(r.success);
        return r.error.value_or("<none>");
    }
};

TEST_F(ListFiles, PatternsAndPlacesRelativeToTheRoot) {
    struct Case {
        std::string path;
        std::string pattern;
        Names expected;
    };
    const Case cases[] = {
        {"src", "*", {"src/.env", "src/main.py", "src/util.py"}},
        {".", "*", {".gitignore", "README.md", "a.txt"}},
        {"", "*", {".gitignore", "README.md", "a.txt"}},
        {"empty", "*", {}},
        {"src", "*.rs", {}},
        {"src", "**/*.py", {"src/deep/more.py", "src/main.py", "src/util.py"}},
        {"src", "**/**/*.md", {"src/deep/notes.md"}},
        {"src", "deep/*", {"src/deep/more.py", "src/deep/notes.md"}},
        {"src", "[!m]*.py", {"src/util.py"}},
        {"src", "?ain.py", {"src/main.py"}},
        {"src", "./main.py", {"src/main.py"}},
        {"src", "**", {}},
        {"src", "../*.md", {"src/../README.md"}},
        {"src/deep", "../../../*", {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(listed(c.path, c.pattern), c.expected) << c.path << " " << c.pattern;
}

TEST_F(ListFiles, LinksAreListedOnlyWhenTheyLandInside) {
    link(outside() / "secret.txt", "src/leak.txt");
    link("main.py", "src/alias.py");
    link("missing", "src/broken.py");
    // The link inside the root appears under its own name, and the broken one is left out.
    EXPECT_EQ(listed("src", "*.py"), (Names{"src/alias.py", "src/main.py", "src/util.py"}));
    EXPECT_EQ(listed("src", "*.txt"), Names{});
}

TEST_F(ListFiles, SortsByCodePoint) {
    write("s/b", "");
    write("s/B", "");
    write("s/a.b", "");
    write("s/a/b", "");
    // The whole path is compared as one string. "." (2E) sorts before "/" (2F), so a.b precedes
    // a/b, and capitals precede small letters. Comparing component by component would swap the
    // first pair.
    EXPECT_EQ(listed("s", "**/*"), (Names{"s/B", "s/a.b", "s/a/b", "s/b"}));
}

TEST_F(ListFiles, RootReachedThroughALink) {
    stdfs::create_directory_symlink(root(), tmp_ / "alias");
    auto r = list_files("src", tmp_ / "alias", "*.py");
    ASSERT_TRUE(r.success) << r.error.value_or("");
    // The names carry no trace of the alias.
    EXPECT_EQ(r.data.get<Names>(), (Names{"src/main.py", "src/util.py"}));
}

TEST_F(ListFiles, PipesAreSkippedWithoutBlocking) {
    fifo("p/pipe");
    write("p/file", "");
    EXPECT_EQ(listed("p"), Names{"p/file"});
}

TEST_F(ListFiles, Refusals) {
    stdfs::create_directory_symlink(outside(), root() / "out");
    EXPECT_EQ(failure("a.txt"), "Not a directory: a.txt");
    EXPECT_EQ(failure("nope"), "Directory not found: nope");
    EXPECT_EQ(failure("../elsewhere"), "Path outside repository: ../elsewhere");
    // The link sits in the root but leads outside, so listing it is refused.
    EXPECT_EQ(failure("out"), "Path outside repository: out");
    EXPECT_EQ(failure(outside().string()),
              "Absolute path outside repository: " + outside().string());
    // A pattern can be refused too: an empty one, an absolute one, "**" joined to other text, and
    // a lone ".". Only the start of the message is compared.
    EXPECT_EQ(failure("src", "").rfind("Cannot list directory 'src': ", 0), 0u);
    EXPECT_EQ(failure("src", "/etc/*").rfind("Cannot list directory 'src': ", 0), 0u);
    EXPECT_EQ(failure("src", "a**").rfind("Cannot list directory 'src': ", 0), 0u);
    EXPECT_EQ(failure("src", ".").rfind("Cannot list directory 'src': ", 0), 0u);
}

TEST_F(ListFiles, UnreadableDirectoryContributesNothing) {
    write("locked/inner.txt", "");
    stdfs::permissions(root() / "locked", stdfs::perms::none);
    EXPECT_TRUE(unprivileged([&] {
        auto r = list_files(".", root(), "**/*.txt");
        // "**" also matches no directory at all, so a.txt in the root is found. The locked
        // directory is passed over without an error.
        return r.success && r.data.get<Names>() == Names{"a.txt"};
    }));
}

TEST(GlobComponent, Matching) {
    using read_kit::detail::match_component;
    EXPECT_TRUE(match_component(".hidden", "*"));
    // The question mark takes one character, here two bytes long.
    EXPECT_TRUE(match_component("caf\u00e9", "caf?"));
    // A closing bracket straight after the opening one is a member of the set.
    EXPECT_TRUE(match_component("a]b", "a[]]b"));
    // A bracket that is never closed stands for itself.
    EXPECT_TRUE(match_component("x[y", "x[y"));
    EXPECT_TRUE(match_component("file7", "file[0-9]"));
    EXPECT_FALSE(match_component("fileA", "file[0-9]"));
    EXPECT_TRUE(match_component("fileA", "file[!0-9]"));
    // The first c does not end the name, so the star has to take more and try again.
    EXPECT_TRUE(match_component("abcabc", "*b*c"));
    // No c ends the name. Trying every split among the stars would take very long, so this also
    // guards the running time.
    EXPECT_FALSE(match_component("aaaaaaaaaaaaaaaaaaaaaaaaaaaaaab", "*a*a*a*a*a*a*a*a*c"));
}

} // namespace
} // namespace korvid::toolstest
