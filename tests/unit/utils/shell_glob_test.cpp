#include "korvid/utils/shell_glob.hpp"

#include "testkit.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using korvid::shell_glob::match;

namespace {

struct Case {
    std::string pattern, path;
    bool match;
};

// Each case, the texts shown with their bytes escaped.
void expect_all(const std::vector<Case>& cases) {
    for (const auto& c : cases)
        EXPECT_EQ(match(c.pattern, c.path), c.match)
            << ::testing::PrintToString(c.pattern) << " " << ::testing::PrintToString(c.path);
}

} // namespace

TEST(ShellGlob, MatchesWholePaths) {
    std::vector<Case> cases = {
        {"*.py", "src/a/b.py", true},
        {"src/*", "src/x/y", true},
        {"src/**/*.py", "src/app.py", false},
        {"src/**/*.py", "src/core/app.py", true},
        {"SRC/*.py", "src/app.py", false},
        {"?", "/", true},
        {"[!a]*", "b.txt", true},
        {"[!a]*", "a.txt", false},
        {"[^a]*", "a.txt", true},
        {"[]]x", "]x", true},
        {"[a-c]", "b", true},
        {"[a-c]", "d", false},
        {"a[b", "a[b", true},
        {"a\\b", "a\\b", true},
        {".*", ".env", true},
        {"*.sql", "db/migrations/001.sql", true},
        {"migrations/*.sql", "db/migrations/001.sql", false},
        // One character is one code point, however many bytes it takes.
        {"caf?.py", "caf\xc3\xa9.py", true},
        {"caf??.py", "caf\xc3\xa9.py", false},
        {"*[\xc3\xa8-\xc3\xaa].py", "caf\xc3\xa9.py", true},
        {"*[!\xc3\xa9].py", "caf\xc3\xa9.py", false},
        {"*?", "\xc3\xa9", true},
    };
    expect_all(cases);
}

// A byte that is not valid UTF-8 is one character that matches only itself: never another
// undecodable byte, nor the replacement character a decoder would put in its place.
TEST(ShellGlob, AnInvalidByteMatchesOnlyItself) {
    std::vector<Case> cases = {
        {"\xff", "\xff", true},
        {"\xff", "\xfe", false},
        {"[\xff]", "\xfe", false},
        {"[\xff]", "\xff", true},
        {"[!\xff]", "\xfe", true},
        {"a\xff*", "a\xfe.txt", false},
        {"*\xff", "x\xfe\xff", true},
        {"\xef\xbf\xbd", "\xff", false}, // U+FFFD itself
        {"\xff", "\xef\xbf\xbd", false},
        {"\xef\xbf\xbd", "\xef\xbf\xbd", true},
        // A cut-off sequence is as many characters as it has bytes.
        {"?", "\xe2\x82", false},
        {"??", "\xe2\x82", true},
        {"\xe2?", "\xe2\x82", true},
        {"\xe2\x82", "\xe2\x83", false},
        {"?.py", "\xe9.py", true},
        // Ranges: undecodable bytes sort after every code point, among themselves by value.
        {"[\x80-\xff]", "\xfe", true},
        {"[a-z]", "\xfe", false},
        {"[\x80-\xfd]", "\xfe", false},
    };
    expect_all(cases);
}

// Every pair of a small pattern and path alphabet, compared with fnmatch.fnmatchcase, whose
// rules (sets, negation, unclosed brackets, "*" across "/") these wildcards follow.
TEST(ShellGlob, AgreesWithFnmatchcaseOnEveryShortPair) {
    const std::vector<std::string> patterns = {
        "*",   "?",    "a*",    "*b",   "a?b",  "[ab]",  "[!ab]", "[a-b]*", "*/*",
        "a[",  "[",    "[]",    "[]a]", "[!]]", "*a*b*", "**",    "a*/b",   "[b-a]",
        "?*?", "[a-]", "[!a-]", "a]",   "*[",   "[*]",   "[?]",   "[/]",    "",
    };
    const std::vector<std::string> paths = {"",   "a",  "b",   "ab",  "a/b", "[",  "]",
                                            "a[", "-",  "a]b", "aab", "*",   "?",  "/",
                                            "ba", "bb", "a/",  "[]",  "]a",  "a-b"};
    std::string script = "import fnmatch,sys\nfor line in sys.stdin.read().split('\\n')[:-1]:\n"
                         "    p, s = line.split('\\t')\n"
                         "    print(1 if fnmatch.fnmatchcase(s, p) else 0)\n";
    std::string input;
    for (const auto& p : patterns)
        for (const auto& s : paths)
            input += p + "\t" + s + "\n";
    korvid::testkit::TempDir dir{"korvid-glob"};
    korvid::testkit::write_file(dir.path() / "in.txt", input);
    korvid::testkit::write_file(dir.path() / "oracle.py",
                                "import sys\nsys.stdin = open(sys.argv[1])\n" + script);
    auto answers = korvid::testkit::must_run(
        {"python3", (dir.path() / "oracle.py").string(), (dir.path() / "in.txt").string()});
    std::size_t at = 0;
    for (const auto& p : patterns)
        for (const auto& s : paths) {
            ASSERT_LT(at, answers.size());
            bool expected = answers[at] == '1';
            at += 2;
            EXPECT_EQ(match(p, s), expected) << "pattern '" << p << "' path '" << s << "'";
        }
}
