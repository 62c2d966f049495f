/*
 * Checks the matcher in korvid::ignorematch against git's ignore rules. Tables of globs test
 * wildmatch and is_well_formed alone, and small pattern lists test how Matcher treats broken,
 * blank and comment lines. The last test builds a real repository for each case, feeds the paths
 * to git check-ignore and reads its output line by line, comparing each line with the matcher's
 * verdict for the path at the same position.
 */
#include "korvid/platform/ignorematch.hpp"

#include "platform_fixture.hpp"

#include <sstream>

namespace korvid::ignorematch {
namespace {

namespace stdfs = std::filesystem;

using platform_test::PlatformTest;

// A glob, a text and whether they match while slashes are treated as path separators.
struct Glob {
    const char* pattern;
    const char* text;
    bool pathname_match;
};

TEST(Wildmatch, FollowsGitsRules) {
    const std::vector<Glob> table = {
        {"foo", "foo", true},
        {"foo", "bar", false},
        {"", "", true},
        {"???", "foo", true},
        {"??", "foo", false},
        {"*", "foo", true},
        {"f*", "foo", true},
        {"*f", "foo", false},
        {"*foo*", "foo", true},
        {"*ob*a*r*", "foobar", true},
        {"*ab", "aaaaaaabababab", true},
        {"foo\\*", "foo*", true},
        {"foo\\*bar", "foobar", false},
        {"f\\\\oo", "f\\oo", true},
        {"*[al]?", "ball", true},
        {"[ten]", "ten", false},
        {"**[!te]", "ten", true},
        {"**[!ten]", "ten", false},
        {"t[a-g]n", "ten", true},
        {"t[!a-g]n", "ten", false},
        {"t[!a-g]n", "ton", true},
        {"t[^a-g]n", "ton", true},
        {"a[]]b", "a]b", true},
        {"a[]-]b", "a-b", true},
        {"a[]a-]b", "aab", true},
        {"]", "]", true},
        {"foo*bar", "foo/baz/bar", false},
        {"foo**bar", "foo/baz/bar", false},
        {"foo/**/bar", "foo/baz/bar", true},
        {"foo/**/bar", "foo/b/a/z/bar", true},
        {"foo/**/bar", "foo/bar", true},
        {"foo/**", "foo/a/b", true},
        {"**/foo", "a/b/foo", true},
        {"**/foo", "foo", true},
        {"foo?bar", "foo/bar", false},
        {"foo[/]bar", "foo/bar", false},
        {"f[^eiu][^eiu][^eiu][^eiu][^eiu]r", "foo-bar", true},
        {"*/*/*", "foo/bba/arr", true},
        {"*/*/*", "foo/bb/aa/rr", false},
        {"**/*/*", "foo/bb/aa/rr", true},
        {"[[:alpha:]][[:digit:]][[:upper:]]", "a1B", true},
        {"[[:digit:][:upper:][:space:]]", "a", false},
        {"[[:xdigit:]]", "F", true},
        {"[a-c[:digit:]x-z]", "5", true},
        {"[[:alpha:]]", "1", false},
        {"-*-*-*-*-*-*-12-*-*-*-m-*-*-*",
         "-adobe-courier-bold-o-normal--12-120-75-75-m-70-iso8859-1", true},
        {"*.log", "dir/x.log", false},
        {"[abc", "a", false},
    };
    for (const auto& row : table)
        EXPECT_EQ(wildmatch(row.pattern, row.text, true), row.pathname_match)
            << row.pattern << " vs " << row.text;
    // Passing false lifts the slash rule, so one star may run across directories.
    EXPECT_TRUE(wildmatch("foo*bar", "foo/baz/bar", false));
    EXPECT_TRUE(wildmatch("*.log", "dir/x.log", false));
}

TEST(Wildmatch, NamesBrokenGlobs) {
    EXPECT_TRUE(is_well_formed("a[bc]*"));
    EXPECT_TRUE(is_well_formed("\\[literal"));
    EXPECT_TRUE(is_well_formed("[[:alpha:]]"));
    EXPECT_FALSE(is_well_formed("a[bc"));
    EXPECT_FALSE(is_well_formed("trailing\\"));
    // An unknown class name makes the whole glob broken, although its brackets are balanced.
    EXPECT_FALSE(is_well_formed("[[:nosuchclass:]]"));
}

TEST(IgnoreMatcher, StrictCompileNamesTheBadLine) {
    std::string bad;
    // The bad line sits in the middle, so the test also shows that the good lines around it
    // neither hide the error nor get named in its place.
    EXPECT_FALSE(Matcher::compile({"*.log", "[oops", "x"}, &bad));
    EXPECT_EQ(bad, "[oops");
    const auto matcher = Matcher::compile({"# comment", "", "*.log"});
    ASSERT_TRUE(matcher);
    EXPECT_TRUE(matcher->is_ignored("a/b.log"));
}

TEST(IgnoreMatcher, LenientMatcherSkipsBadLines) {
    // The constructor is the lenient way in: it keeps the usable lines, where compile would refuse
    // the whole list.
    const Matcher matcher({"[oops", "*.tmp"});
    EXPECT_TRUE(matcher.is_ignored("x.tmp"));
    EXPECT_FALSE(matcher.is_ignored("[oops"));
}

TEST(IgnoreMatcher, EmptyMatcherIgnoresNothing) {
    // A default matcher has no patterns, and a path that no pattern matches is not ignored.
    EXPECT_FALSE(Matcher().is_ignored("anything"));
    EXPECT_TRUE(Matcher().empty());
}

// The ignore lines of one repository, in order, with the paths to judge under them.
struct Case {
    std::vector<std::string> patterns;
    std::vector<std::string> paths; // a trailing "/" makes a directory
};

using IgnoreAgainstGit = PlatformTest;

// The same verdicts as git's own check on real files, for every case.
TEST_F(IgnoreAgainstGit, AgreesWithGitCheckIgnore) {
    const std::vector<Case> cases = {
        {{"build/", "!build/keep.txt", "*.log", "!important.log"},
         {"build/", "build/keep.txt", "build/out/a.o", "x.log", "important.log", "sub/x.log",
          "sub/important.log", "build.log", "notbuild/", "src/build/"}},
        {{"/root-only", "docs/**/*.md", "**/cache", "a/**/z"},
         {"root-only", "sub/root-only", "docs/a/b/c.md", "docs/d.md", "x/docs/e.md", "cache/",
          "deep/er/cache", "a/z", "a/b/c/z", "b/a/z"}},
        {{"*", "!*/", "!*.c"}, {"main.c", "main.h", "src/", "src/x.c", "src/x.h"}},
        {{"dir/*", "!dir/keep/"}, {"dir/file", "dir/keep/", "dir/keep/inner", "dir/other/inner"}},
        {{"foo/bar", "\\#hash", "\\!bang", "trail\\ ", "spaces   ", "?x", "[ab]*.txt"},
         {"foo/bar", "x/foo/bar", "#hash", "!bang", "trail ", "spaces", "ax", "abx", "a1.txt",
          "c1.txt", "b/b.txt"}},
        // A "**" glued to a literal prefix still crosses directories in git.
        {{"foo**/bar", "/a**/**", "x/y*/**/z"},
         {"foo/x/bar", "foox/bar", "foo/bar", "fo/bar", "a", "ab/c", "b", "x/y/z", "x/yq/r/z",
          "x/z"}},
        {{".korvid/.platform/", ".korvid/.commit-attestation.yaml", ".korvid/state/"},
         {".korvid/.platform/config.yaml", ".korvid/.platform/ledgers/x.jsonl",
          ".korvid/.commit-attestation.yaml", ".korvid/state/attention.jsonl",
          ".korvid/changes/add-x/proposal.md", "sub/.korvid/.platform/x"}},
    };
    for (const auto& c : cases) {
        testkit::TempDir dir;
        std::string gitignore;
        for (const auto& line : c.patterns)
            gitignore += line + "\n";
        testkit::write_file(dir / ".gitignore", gitignore);
        std::string input;
        for (const auto& path : c.paths) {
            // Directories must really exist, since git looks at the disk to decide whether a
            // pattern ending in a slash applies.
            if (path.back() == '/')
                stdfs::create_directories(dir / path);
            else
                testkit::write_file(dir / path, "x");
            // The slash is cut off for git, one path to a line; the matcher later gets the path
            // with it.
            input += (path.back() == '/' ? path.substr(0, path.size() - 1) : path) + "\n";
        }
        // check-ignore works only inside a repository, so this must come before it runs.
        testkit::must_run({"git", "init", "-q", dir.path().string()});
        process::RunOptions options;
        options.cwd = dir.path();
        options.input = input;
        const auto git =
            process::run({"git", "check-ignore", "--no-index", "-n", "-v", "--stdin"}, options);
        ASSERT_TRUE(git.started);
        const Matcher matcher(c.patterns);
        std::istringstream lines(git.out);
        std::string line;
        std::size_t index = 0;
        while (std::getline(lines, line)) {
            const auto tab = line.find('\t');
            const auto source = line.substr(0, tab);
            // For ".gitignore:1:build/" this gives "build/", so the path is ignored; for "::",
            // git's answer when nothing matches, it gives an empty string.
            const auto pattern = source.substr(source.rfind(':') + 1);
            const bool git_ignores = !pattern.empty() && pattern.front() != '!';
            // The bounds-checked access throws if git prints more lines than there are paths.
            const auto& path = c.paths.at(index++);
            EXPECT_EQ(matcher.is_ignored(path), git_ignores)
                << "path " << path << " under patterns starting " << c.patterns.front();
        }
        // Catches output that ended early, which would otherwise leave the remaining paths
        // unchecked without a failure.
        EXPECT_EQ(index, c.paths.size());
    }
}

} // namespace
} // namespace korvid::ignorematch
