#include "korvid/platform/ignore_match/ignore_match.hpp"

#include "korvid/platform/git_runner.hpp"

#include "../platform_fixture.hpp"

#include <random>
#include <sstream>

namespace korvid::ignore_match {
namespace {

namespace stdfs = std::filesystem;

using platform_test::PlatformTest;

// One row of the wildmatch table; pathname_match is the result expected when the third argument of
// wildmatch is true, the mode in which a single star stops at a slash.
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
    // With the flag off a slash is an ordinary character, so the same two globs that fail in the
    // table now match.
    EXPECT_TRUE(wildmatch("foo*bar", "foo/baz/bar", false));
    EXPECT_TRUE(wildmatch("*.log", "dir/x.log", false));
}

TEST(Wildmatch, NamesBrokenGlobs) {
    EXPECT_TRUE(is_well_formed("a[bc]*"));
    // The backslash makes the bracket a literal, so nothing is left open.
    EXPECT_TRUE(is_well_formed("\\[literal"));
    EXPECT_TRUE(is_well_formed("[[:alpha:]]"));
    EXPECT_FALSE(is_well_formed("a[bc"));
    // A final backslash has no character to escape.
    EXPECT_FALSE(is_well_formed("trailing\\"));
    EXPECT_FALSE(is_well_formed("[[:nosuchclass:]]"));
}

TEST(IgnoreMatcher, StrictCompileNamesTheBadLine) {
    std::string bad;
    // Strict compiling yields no matcher at all, even though the lines around the bad one are
    // fine, and hands back the offending line as it was written.
    EXPECT_FALSE(Matcher::compile({"*.log", "[oops", "x"}, &bad));
    EXPECT_EQ(bad, "[oops");
    // Comments and blank lines are not broken globs, so they must not make a strict compile fail.
    const auto matcher = Matcher::compile({"# comment", "", "*.log"});
    ASSERT_TRUE(matcher);
    EXPECT_TRUE(matcher->is_ignored("a/b.log"));
}

TEST(IgnoreMatcher, LenientMatcherSkipsBadLines) {
    const Matcher matcher({"[oops", "*.tmp"});
    EXPECT_TRUE(matcher.is_ignored("x.tmp"));
    // The broken line is dropped, not taken as literal text, so even a path spelled the same is
    // not ignored.
    EXPECT_FALSE(matcher.is_ignored("[oops"));
}

TEST(IgnoreMatcher, EmptyMatcherIgnoresNothing) {
    EXPECT_FALSE(Matcher().is_ignored("anything"));
    EXPECT_TRUE(Matcher().empty());
}

// "**/" ten times against thirty directories: git backtracks through every way to split the
// path; the matcher must answer as git does without doing the same.
TEST(Wildmatch, RepeatedDoubleStarsAnswerLikeGit) {
    std::string pattern;
    for (int i = 0; i < 10; ++i)
        pattern += "**/";
    std::string dirs;
    for (int i = 0; i < 30; ++i)
        dirs += "a/";
    EXPECT_FALSE(wildmatch(pattern + "b", dirs + "c"));
    EXPECT_TRUE(wildmatch(pattern + "b", dirs + "b"));
    // The groups can give up the last "a/" to the literal part of the pattern, as they may stand
    // for any number of directories, none included.
    EXPECT_TRUE(wildmatch(pattern + "a/b", dirs + "b"));
    // The literal tail needs two directories and the path has one, so letting the groups match
    // nothing does not help.
    EXPECT_FALSE(wildmatch(pattern + "a/a/b", "a/b"));
    // The negated line ends in a slash and so applies to directories only; it cannot rescue a path
    // whose last name is a file.
    const Matcher matcher({pattern + "b", "!" + pattern + "c/"});
    EXPECT_FALSE(matcher.is_ignored(dirs + "c"));
    EXPECT_TRUE(matcher.is_ignored(dirs + "b"));
    // The path ends in "c", which the first pattern does not match; it is ignored because its
    // parent directory "b" is.
    EXPECT_TRUE(matcher.is_ignored(dirs + "b/" + dirs + "c"));
}

// A run of three hundred "**/" groups is matched as one: tried against a deep path that it
// does not match, and against every directory above it, it answers at once (tried group by
// group, for half a minute) and as git does.
TEST(Wildmatch, ARunOfDoubleStarGroupsCostsOne) {
    std::string run;
    // Every third group has three stars, giving 100 of them among the 300, so the run must also be
    // recognised when its groups are spelled differently.
    for (int i = 0; i < 300; ++i)
        run += i % 3 == 2 ? "***/" : "**/";
    std::string dirs;
    for (int i = 0; i < 300; ++i)
        dirs += "a/";
    EXPECT_FALSE(Matcher({run + "c"}).is_ignored(dirs + "b"));
    EXPECT_TRUE(wildmatch(run + "b", "b"));
    EXPECT_TRUE(wildmatch(run + "a/b", dirs + "b"));
    // However long the run is, the literal "a/" after it still needs a directory of that name.
    EXPECT_FALSE(wildmatch(run + "a/b", "b"));
    // The text ends before the slash that follows "x", so the run is never reached.
    EXPECT_FALSE(wildmatch("x/" + run + "b", "x"));
    // The second pattern re-includes directories named "a", which makes the matcher weigh both
    // long runs on the way down the path.
    const Matcher matcher({run + "c", "!" + run + "a/"});
    EXPECT_FALSE(matcher.is_ignored(dirs + "b"));
    EXPECT_TRUE(matcher.is_ignored(dirs + "c"));
    // The top directory "c" is ignored, and the "a" directories below it cannot be re-included,
    // since git does not look inside an excluded directory.
    EXPECT_TRUE(matcher.is_ignored("c/" + dirs + "b"));
}

// The patterns become the lines of one .gitignore in this order, which matters because the last
// pattern that matches decides.
struct Case {
    std::vector<std::string> patterns;
    std::vector<std::string> paths; // a trailing "/" makes a directory
};

// git's verdict for each path (relative to `repo`, a folder made a repository here): whether
// the last pattern that decides it ignores it.
std::vector<bool> git_ignores(const stdfs::path& repo, const std::vector<std::string>& paths) {
    // Failures here are recorded without stopping, as gtest's ASSERT macros cannot be used in a
    // function that returns a value. Callers therefore check the number of verdicts before they
    // index into them.
    const auto init = git_runner::run(repo, {"init", "-q", "."});
    EXPECT_TRUE(init.ok()) << init.err << init.reason;
    std::string input;
    for (const auto& path : paths)
        input += path + "\n";
    git_runner::GitOptions options;
    options.input = input;
    options.timeout_seconds = 120;
    // With -v and -n git prints one line for each path, even if no pattern matches it, which keeps
    // verdicts and paths aligned. With --no-index, tracked files are judged like others.
    const auto git =
        git_runner::run(repo, {"check-ignore", "--no-index", "-n", "-v", "--stdin"}, options);
    // The exit status is left out on purpose: check-ignore exits with 1 when none of the paths is
    // ignored, which is a valid answer here.
    EXPECT_TRUE(git.started && !git.timed_out && !git.truncated) << git.err << git.reason;
    std::vector<bool> verdicts;
    std::istringstream lines(git.out);
    std::string line;
    while (std::getline(lines, line)) {
        // A line reads source:line:pattern, a tab, then the path. From ".gitignore:3:*.log" the
        // text after the last colon is "*.log", so the path is ignored; "!important.log" means
        // re-included, and "::" leaves an empty pattern, meaning no match. Patterns used here must
        // not contain a colon, or the cut falls in the wrong place.
        const auto source = line.substr(0, line.find('\t'));
        const auto pattern = source.substr(source.rfind(':') + 1);
        verdicts.push_back(!pattern.empty() && pattern.front() != '!');
    }
    return verdicts;
}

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
            if (path.back() == '/')
                stdfs::create_directories(dir / path);
            else
                testkit::write_file(dir / path, "x");
            input += (path.back() == '/' ? path.substr(0, path.size() - 1) : path) + "\n";
        }
        std::vector<std::string> paths;
        // Git gets the path without its slash and learns from the disk that it is a directory; the
        // matcher is told by the slash, so it receives the original spelling below.
        for (const auto& path : c.paths)
            paths.push_back(path.back() == '/' ? path.substr(0, path.size() - 1) : path);
        const auto verdicts = git_ignores(dir.path(), paths);
        // Stop here on a mismatch, since the loop below pairs paths and verdicts by index.
        ASSERT_EQ(verdicts.size(), c.paths.size());
        const Matcher matcher(c.patterns);
        for (std::size_t i = 0; i < c.paths.size(); ++i)
            EXPECT_EQ(matcher.is_ignored(c.paths[i]), verdicts[i])
                << "path " << c.paths[i] << " under patterns starting " << c.patterns.front();
    }
}

// One random ignore pattern from pieces that exercise every rule.
std::string random_pattern(std::mt19937& random) {
    static const char* const pieces[] = {"a",    "b",    "ab",  "*",   "**",  "/",  "?",
                                         "[ab]", "[!b]", "\\a", "**/", "/**", "*b", "a*"};
    std::uniform_int_distribution<std::size_t> piece(0, std::size(pieces) - 1);
    std::uniform_int_distribution<int> count(1, 6);
    std::uniform_int_distribution<int> percent(0, 99);
    std::string pattern;
    // The "!" has to come before the optional "/", because it negates only as the first character.
    if (percent(random) < 10)
        pattern += "!";
    if (percent(random) < 20)
        pattern += "/";
    for (int n = count(random); n > 0; --n)
        pattern += pieces[piece(random)];
    if (percent(random) < 15)
        pattern += "/";
    return pattern;
}

// Joins one to five names built mostly from the letters the patterns use, so that matches are
// common. The result has no leading or trailing slash, so its last name is judged as a file.
std::string random_path(std::mt19937& random) {
    static const char* const names[] = {"a", "b", "ab", "ba", "aab", "b.a", "x"};
    std::uniform_int_distribution<std::size_t> name(0, std::size(names) - 1);
    std::uniform_int_distribution<int> depth(1, 5);
    std::string path;
    for (int n = depth(random); n > 0; --n)
        path += (path.empty() ? "" : "/") + std::string(names[name(random)]);
    return path;
}

// Thousands of random pattern and path pairs, each pattern alone in the ignore file of its own
// folder, judged by git and by the matcher.
TEST_F(IgnoreAgainstGit, AgreesOnRandomPairs) {
    constexpr int FOLDERS = 1500;
    constexpr int PATHS_PER_FOLDER = 20;
    // The fixed seed makes a failing pair come up again on the next run with the same standard
    // library.
    std::mt19937 random(20261217);
    testkit::TempDir dir;
    std::vector<std::string> patterns;
    std::vector<std::string> queries;
    std::vector<std::string> relative;
    for (int f = 0; f < FOLDERS; ++f) {
        const std::string folder = "d" + std::to_string(f);
        patterns.push_back(random_pattern(random));
        testkit::write_file(dir / folder / ".gitignore", patterns.back() + "\n");
        for (int i = 0; i < PATHS_PER_FOLDER; ++i) {
            relative.push_back(random_path(random));
            // Git sees the path from the repository root, whereas the matcher gets it relative to
            // the folder, which is what a .gitignore in that folder applies to.
            queries.push_back(folder + "/" + relative.back());
        }
    }
    // One call judges all 30000 paths, which avoids starting a git process for each folder.
    const auto verdicts = git_ignores(dir.path(), queries);
    ASSERT_EQ(verdicts.size(), queries.size());
    int disagreements = 0;
    // Stops after 20 disagreements, so that a broken rule does not flood the output.
    for (std::size_t q = 0; q < queries.size() && disagreements < 20; ++q) {
        // Queries were added 20 to a folder, so query 45 belongs to folder 2 and is judged by
        // patterns[2].
        const auto& pattern = patterns[q / PATHS_PER_FOLDER];
        const bool ours = Matcher({pattern}).is_ignored(relative[q]);
        if (ours != verdicts[q]) {
            ++disagreements;
            ADD_FAILURE() << "pattern " << pattern << " path " << relative[q] << ": git "
                          << verdicts[q] << ", matcher " << ours;
        }
    }
}

} // namespace
} // namespace korvid::ignore_match
