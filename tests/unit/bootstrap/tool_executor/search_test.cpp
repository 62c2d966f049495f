#include "fixture.hpp"

#include <algorithm>
#include <set>

namespace korvid::tool_executor::testing {
namespace {

using json::Json;
using testkit::lines_of;

// The paths a "Found N ..." answer lists, in order.
std::vector<std::string> listed(const std::string& answer) {
    auto lines = lines_of(answer);
    if (lines.empty() || lines.front().rfind("Found ", 0) != 0)
        return {};
    lines.erase(lines.begin());
    if (!lines.empty() && lines.back().rfind("(limited to ", 0) == 0)
        lines.pop_back();
    return lines;
}

// ---- list_directory ------------------------------------------------------------------------

TEST_F(RepoFixture, ListsOneLevelSortedByCodePoint) {
    write("B.txt", "bb");
    write("a.txt", "a");
    write("docs/guide.md", "g");
    write(".hidden", "");
    write("node_modules/pkg/index.js", "x");
    write("src/node_modules", "a file with a pruned name");
    write(".gitignore", "*.log\n");
    write("app.log", "ignored");
    EXPECT_EQ(call("list_directory", Json::object()),
              "Contents of '.':\n  .gitignore (6 bytes)\n  .hidden (0 bytes)\n  .korvid/\n  B.txt "
              "(2 bytes)\n"
              "  a.txt (1 bytes)\n  docs/\n  src/");
    EXPECT_EQ(call("list_directory", {{"directory_path", "app/docs"}}),
              "Contents of 'app/docs':\n  guide.md (1 bytes)");
    EXPECT_EQ(call("list_directory", {{"directory_path", "node_modules"}}),
              "Contents of 'node_modules':\n  pkg/")
        << "a pruned directory named explicitly is listed";
    EXPECT_EQ(call("list_directory", {{"directory_path", "src"}}),
              "Contents of 'src':\n  node_modules (25 bytes)");
    EXPECT_EQ(call("list_directory", {{"directory_path", "../"}}),
              "Error: Path traversal rejected: ../");
    EXPECT_EQ(call("list_directory", {{"directory_path", "nope"}}),
              "Error: Directory 'nope' does not exist");
    EXPECT_EQ(call("list_directory", {{"directory_path", "a.txt"}}),
              "Error: 'a.txt' is not a directory");
    stdfs::create_directories(root_ / "empty");
    write("only_ignored/x.log", "");
    EXPECT_EQ(call("list_directory", {{"directory_path", "empty"}}),
              "Directory 'empty' is empty or all contents excluded");
    EXPECT_EQ(call("list_directory", {{"directory_path", "only_ignored"}}),
              "Directory 'only_ignored' is empty or all contents excluded");
}

TEST_F(RepoFixture, ListingMarksLinksThatLeaveTheRepository) {
    stdfs::create_directories(dir_ / "app2");
    stdfs::create_directories(dir_ / "shared");
    write("inner/file.txt", "12345");
    link(root_, "to_root");
    link(dir_ / "app2", "to_sibling");
    link(dir_ / "shared", "to_shared");
    link(root_ / "inner", "to_inner");
    link(root_ / "inner/file.txt", "to_file");
    link(root_ / "gone", "dangling");
    EXPECT_EQ(call("list_directory", Json::object()),
              "Contents of '.':\n  .korvid/\n  dangling (0 bytes)\n  inner/\n  to_file (5 bytes)\n"
              "  to_inner/\n  to_root/ -> [external symlink]\n  to_shared/ -> [external symlink]\n"
              "  to_sibling/ -> [external symlink]");
}

// ---- search_files --------------------------------------------------------------------------

TEST_F(RepoFixture, SearchFilesMatchesNameOrPathAndStopsAtTheLimit) {
    write("a.py", "");
    write("src/a.py", "");
    write("src/deep/b.py", "");
    write("docs/a.py.txt", "");
    write("build/gen.py", "pruned");
    write(".gitignore", "docs/\n");
    auto found = [&](const char* pattern, Json max = 50) {
        auto paths = listed(call("search_files", {{"pattern", pattern}, {"max_results", max}}));
        return std::set<std::string>(paths.begin(), paths.end());
    };
    EXPECT_EQ(found("*.py"), (std::set<std::string>{"a.py", "src/a.py", "src/deep/b.py"}));
    EXPECT_EQ(found("src/*.py"), (std::set<std::string>{"src/a.py", "src/deep/b.py"}))
        << "* crosses /";
    EXPECT_EQ(found("a.py"), (std::set<std::string>{"a.py", "src/a.py"}));
    EXPECT_EQ(found("[ab].py"), (std::set<std::string>{"a.py", "src/a.py", "src/deep/b.py"}));
    EXPECT_EQ(found("[!a].py"), (std::set<std::string>{"src/deep/b.py"}));
    EXPECT_EQ(call("search_files", {{"pattern", "*.rs"}}), "No files matching '*.rs'");
    // The root's own files come first; a limit reached there ends the walk.
    EXPECT_EQ(call("search_files", {{"pattern", "*.py"}, {"max_results", 1}}),
              "Found 1 files matching '*.py':\na.py");
    EXPECT_EQ(call("search_files", {{"pattern", "*.py"}, {"max_results", 0}}),
              "Found 1 files matching '*.py':\na.py");
    EXPECT_EQ(listed(call("search_files", {{"pattern", "*.py"}, {"max_results", 3}})).size(), 3U);
    EXPECT_EQ(call("search_files", {{"pattern", "*.py"}, {"max_results", 3}}).find("limited"),
              std::string::npos);
}

TEST_F(RepoFixture, WildcardsAgreeWithFnmatchcase) {
    const std::vector<std::string> patterns = {"*.c", "src/*",  "?.c",   "[a-c]*", "[!a]*.c",
                                               "*[",  "s*c/m*", "*/*/*", "[]]x",   "*.C"};
    const std::vector<std::string> files = {"a.c", "b.c", "src/main.c", "src/sub/x.c",
                                            "[x",  "]x",  "A.C"};
    for (const auto& f : files)
        write(f, "");
    // One python3 run answers for every pattern: a line of 0/1 per pattern, one per file.
    std::vector<std::string> argv = {
        "python3", "-c",
        "import fnmatch,sys\n"
        "n=int(sys.argv[1]); pats=sys.argv[2:2+n]; files=sys.argv[2+n:]\n"
        "for q in pats:\n"
        "  print(''.join(str(int(fnmatch.fnmatchcase(f.rsplit('/',1)[-1],q) or "
        "fnmatch.fnmatchcase(f,q))) for f in files))\n",
        std::to_string(patterns.size())};
    argv.insert(argv.end(), patterns.begin(), patterns.end());
    argv.insert(argv.end(), files.begin(), files.end());
    const auto verdicts = lines_of(testkit::must_run(argv));
    ASSERT_EQ(verdicts.size(), patterns.size());
    for (std::size_t p = 0; p < patterns.size(); ++p) {
        std::set<std::string> expected;
        for (std::size_t i = 0; i < files.size(); ++i)
            if (verdicts[p].at(i) == '1')
                expected.insert(files[i]);
        auto paths = listed(call("search_files", {{"pattern", patterns[p]}}));
        EXPECT_EQ(std::set<std::string>(paths.begin(), paths.end()), expected) << patterns[p];
    }
}

// ---- grep_search ---------------------------------------------------------------------------

TEST_F(RepoFixture, GrepSearchesLinesCaselessly) {
    write("notes.txt", "Alpha\nbeta  \t\nGAMMA alpha\n");
    write("crlf.txt", "one\r\ntwo end\rthree\r\n");
    write("bad.txt", "caf\xe9 alpha\n");
    write("src/deep/code.c", "int alpha = 1;\n");
    write("bin.dat", std::string("alpha\0", 6));
    write("exact", std::string(MAX_FILE_BYTES - 6, 'x') + "alpha\n");
    write("over", std::string(MAX_FILE_BYTES - 5, 'x') + "alpha\n");
    auto grep = [&](Json args) { return call("grep_search", args); };
    auto found = listed(grep({{"pattern", "ALPHA"}}));
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, (std::vector<std::string>{"bad.txt:1: caf\uFFFD alpha",
                                               "exact:1: " + std::string(MAX_FILE_BYTES - 6, 'x') +
                                                   "alpha",
                                               "notes.txt:1: Alpha", "notes.txt:3: GAMMA alpha",
                                               "src/deep/code.c:1: int alpha = 1;"}));
    EXPECT_EQ(grep({{"pattern", "end$"}}), "Found 1 matches for 'end$':\ncrlf.txt:2: two end");
    EXPECT_EQ(grep({{"pattern", "beta"}}), "Found 1 matches for 'beta':\nnotes.txt:2: beta")
        << "trailing white space is dropped from the shown line";
    EXPECT_EQ(grep({{"pattern", "^$"}, {"file_pattern", "notes.txt"}}),
              "Found 1 matches for '^$':\nnotes.txt:4: ");
    write("empty.txt", "");
    EXPECT_EQ(grep({{"pattern", "^$"}, {"file_pattern", "empty.txt"}}),
              "Found 1 matches for '^$':\nempty.txt:1: ");
    EXPECT_EQ(grep({{"pattern", "alpha"}, {"file_pattern", "src/*"}}),
              "Found 1 matches for 'alpha':\nsrc/deep/code.c:1: int alpha = 1;");
    EXPECT_EQ(grep({{"pattern", "zzz"}}), "No matches for 'zzz'");
    EXPECT_EQ(grep({{"pattern", "alpha"}, {"file_pattern", "notes.txt"}, {"max_results", 2}}),
              "Found 2 matches for 'alpha':\nnotes.txt:1: Alpha\nnotes.txt:3: GAMMA alpha\n"
              "(limited to 2)");
    EXPECT_EQ(grep({{"pattern", "alpha"}, {"file_pattern", "notes.txt"}, {"max_results", 0}}),
              "Found 1 matches for 'alpha':\nnotes.txt:1: Alpha\n(limited to 0)");
}

TEST_F(RepoFixture, GrepMatchesEachLineOnItsOwn) {
    // Patterns that look past a line's ends find exactly what a line alone gives them.
    write("two.c", "first a\nint b;\nlast\n");
    const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
        {"\\Aint", {"two.c:2: int b;"}},
        {"a\\z", {"two.c:1: first a"}},
        {"(?<=^)last", {"two.c:3: last"}},
        {"^$", {"two.c:4: "}},
        {"a\\nint", {}},
        {"(?<!a)\\s*int", {"two.c:2: int b;"}},
    };
    for (const auto& [pattern, lines] : cases) {
        const auto answer = call("grep_search", {{"pattern", pattern}, {"file_pattern", "two.c"}});
        EXPECT_EQ(listed(answer), lines) << pattern << " -> " << answer;
    }
}

TEST_F(RepoFixture, GrepRefusesBadPatternsBeforeTheWalk) {
    EXPECT_EQ(call("grep_search", {{"pattern", std::string(1001, 'a')}}),
              "Error: Pattern too long (1001 chars, max 1000)");
    EXPECT_EQ(call("grep_search", {{"pattern", std::string(1000, 'a')}}),
              "No matches for '" + std::string(1000, 'a') + "'");
    EXPECT_EQ(call("grep_search", {{"pattern", "(unclosed"}}).rfind("Invalid regex: ", 0), 0U);
    // A pattern that hits the matcher's limits is no match on that line, never a hang.
    write("long.txt", std::string(30000, 'a') + "!\n");
    EXPECT_EQ(call("grep_search", {{"pattern", "(a+)+$"}}), "No matches for '(a+)+$'");
}

// ---- what no tool hands out ---------------------------------------------------------------

TEST_F(RepoFixture, DeniedPathsStayOnThisMachine) {
    write(".env", "TOKEN=secret");
    write(".env.production", "TOKEN=secret");
    write("config/id_rsa", "secret");
    write("certs/server.PEM", "secret");
    write(".aws/credentials", "secret");
    write("src/main.c", "int secret;");
    write(".git/config", "[remote] url = https://user:secret@host/x");
    testkit::write_file(dir_ / "outside/.ssh/id_ed25519", "secret");
    link(root_ / ".git/config", "innocent.txt");
    link(root_ / ".git", "gitdir");
    link(dir_ / "outside/.ssh/id_ed25519", "key_link");
    const std::string excluded = "' is excluded by .gitignore/.korvidignore or exclude patterns";
    for (const char* path :
         {".env", ".env.production", "config/id_rsa", "certs/server.PEM", ".aws/credentials",
          "innocent.txt", ".git/config", "gitdir/config", "app/.env"}) {
        EXPECT_EQ(call("read_file", {{"file_path", path}}),
                  "Error: File '" + std::string(path) + excluded)
            << path;
        EXPECT_EQ(call("read_file_chunked", {{"file_path", path}}),
                  "Error: File '" + std::string(path) + excluded)
            << path;
    }
    EXPECT_EQ(call("read_file", {{"file_path", "key_link"}}),
              "Error: Path traversal rejected: key_link");
    EXPECT_EQ(call("list_directory", Json::object()),
              "Contents of '.':\n  .korvid/\n  certs/\n  config/\n  src/");
    EXPECT_EQ(call("list_directory", {{"directory_path", ".aws"}}),
              "Directory '.aws' is empty or all contents excluded");
    EXPECT_EQ(call("list_directory", {{"directory_path", "config"}}),
              "Directory 'config' is empty or all contents excluded");
    EXPECT_EQ(call("search_files", {{"pattern", "*"}}), "Found 1 files matching '*':\nsrc/main.c");
    EXPECT_EQ(call("grep_search", {{"pattern", "secret"}}),
              "Found 1 matches for 'secret':\nsrc/main.c:1: int secret;");
}

TEST_F(RepoFixture, GrepNeverOpensALinkLeadingOut) {
    testkit::write_file(dir_ / "outside.txt", "needle");
    link(dir_ / "outside.txt", "out.txt");
    write("in.txt", "needle");
    EXPECT_EQ(call("search_files", {{"pattern", "out.txt"}}),
              "Found 1 files matching 'out.txt':\nout.txt");
    EXPECT_EQ(call("grep_search", {{"pattern", "needle"}}),
              "Found 1 matches for 'needle':\nin.txt:1: needle");
}

} // namespace
} // namespace korvid::tool_executor::testing
