#include "fixture.hpp"

#include "korvid/platform/paths.hpp"
#include "korvid/support/errors.hpp"

#include <sys/stat.h>

namespace korvid::tool_executor::testing {
namespace {

using json::Json;
using testkit::repeat;

std::string rejection(const BootstrapToolExecutor& executor, std::string_view path) {
    try {
        return executor.resolve_path(path).string();
    } catch (const ValueError& e) {
        return std::string("refused: ") + e.what();
    }
}

// ---- the executor's pieces ---------------------------------------------------------------

TEST_F(RepoFixture, ConstructionResolvesTheRootAndCreatesThePlatformDirectory) {
    stdfs::create_symlink(root_, dir_ / "alias");
    BootstrapToolExecutor through_link(dir_ / "alias");
    EXPECT_EQ(through_link.repo_root(), root_);
    EXPECT_TRUE(stdfs::is_directory(root_ / ".korvid/.platform"));
    EXPECT_EQ(through_link.cache_dir(), paths::platform_dir(root_));
}

TEST_F(RepoFixture, ResolvesPathsInsideTheRootOnly) {
    write("src/main.c", "int main;");
    write("README.md", "# app");
    stdfs::create_directories(dir_ / "app2");
    testkit::write_file(dir_ / "outside.txt", "x");
    link(dir_ / "outside.txt", "out_link");
    link(root_ / "README.md", "in_link");
    const auto& ex = executor();
    struct Case {
        std::string path;
        std::string expected; // a path below the root, or "refused: ..."
    };
    const Case cases[] = {
        {".", root_.string()},
        {"", root_.string()},
        {"app/src/main.c", (root_ / "src/main.c").string()},
        {"app", root_.string()},
        {"src/../README.md", (root_ / "README.md").string()},
        {"../x", "refused: Path traversal rejected: ../x"},
        {(root_ / "src").string(), (root_ / "src").string()},
        {(dir_ / "outside.txt").string(),
         "refused: Path traversal rejected: " + (dir_ / "outside.txt").string()},
        {"out_link", "refused: Path traversal rejected: out_link"},
        {"in_link", (root_ / "README.md").string()},
        {"../app2/x", "refused: Path traversal rejected: ../app2/x"},
        {"app/../../app2", "refused: Path traversal rejected: app/../../app2"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(rejection(ex, c.path), c.expected) << c.path;
}

TEST_F(RepoFixture, KeepsARootNamePrefixThatNamesARealEntry) {
    write("app/src/main.c", "inner");
    write("src/main.c", "outer");
    EXPECT_EQ(executor().resolve_path("app/src/main.c"), root_ / "app/src/main.c");
    EXPECT_EQ(executor().resolve_path("app"), root_ / "app");
}

TEST_F(RepoFixture, IgnoreFilesDecideTogetherOrNotAtAll) {
    struct Case {
        const char* gitignore;
        const char* korvidignore; // nullptr: no file
        std::vector<std::pair<const char*, bool>> verdicts;
    };
    const Case cases[] = {
        {"*.log\n", "!keep.log\n", {{"keep.log", false}, {"other.log", true}, {"a.txt", false}}},
        {"", "", {{"other.log", false}}},
        // One unusable pattern and neither file applies.
        {"*.log\n", "[unclosed\n", {{"other.log", false}}},
        // A .korvidignore that is not UTF-8 contributes nothing; .gitignore still counts.
        {"*.log\n", "!keep.log\n\xff\n", {{"keep.log", true}, {"other.log", true}}},
        {"/build-out\ndocs/*.md\n",
         nullptr,
         {{"build-out", true}, {"sub/build-out", false}, {"docs/a.md", true}, {"a.md", false}}},
    };
    for (const auto& c : cases) {
        testkit::TempDir repo;
        testkit::write_file(repo / ".gitignore", c.gitignore);
        if (c.korvidignore)
            testkit::write_file(repo / ".korvidignore", c.korvidignore);
        BootstrapToolExecutor ex(repo.path());
        for (const auto& [path, ignored] : c.verdicts)
            EXPECT_EQ(ex.is_ignored(path), ignored) << c.gitignore << " / " << path;
    }
}

TEST_F(RepoFixture, IgnoreVerdictsAgreeWithGit) {
    const std::string patterns =
        "*.log\n!keep.log\n/top.txt\nsub/*.tmp\n**/deep/*.c\nx?z\n[ab].md\n";
    write(".gitignore", patterns);
    const auto& ex = executor();
    testkit::must_run({"git", "init", "-q", root_.string()});
    for (const char* path : {"a.log", "keep.log", "sub/b.log", "top.txt", "sub/top.txt",
                             "sub/x.tmp", "sub/inner/x.tmp", "deep/a.c", "p/q/deep/a.c", "xyz",
                             "xz", "a.md", "c.md", "src/main.c"}) {
        auto result =
            process::run({"git", "-C", root_.string(), "check-ignore", "--no-index", "-q", path});
        EXPECT_EQ(ex.is_ignored(path), result.exit_code == 0) << path;
    }
}

TEST(ToolExecutor, PrunesExactNamesOnly) {
    EXPECT_TRUE(BootstrapToolExecutor::should_prune_dir("node_modules"));
    EXPECT_TRUE(BootstrapToolExecutor::should_prune_dir(".git"));
    EXPECT_FALSE(BootstrapToolExecutor::should_prune_dir("Node_modules"));
    EXPECT_FALSE(BootstrapToolExecutor::should_prune_dir("src/node_modules"));
    EXPECT_EQ(ALWAYS_PRUNE_DIRS.size(), 34U);
}

TEST(ToolExecutor, DenyTableCoversSecretsWithoutRegardToCase) {
    for (const char* name : {".git",
                             ".GIT",
                             ".env",
                             ".ENV.local",
                             ".env.",
                             "id_rsa",
                             "ID_ED25519",
                             "id_dsa",
                             "id_ecdsa",
                             "server.pem",
                             "tls.KEY",
                             "a.p12",
                             "b.pfx",
                             "c.jks",
                             "d.keystore",
                             ".netrc",
                             ".npmrc",
                             ".pypirc",
                             ".git-credentials",
                             ".htpasswd",
                             ".ssh",
                             ".gnupg",
                             ".aws"})
        EXPECT_TRUE(is_denied_name(name)) << name;
    for (const char* name : {"env", ".envrc", "id_rsa.pub", "key", "keys.txt", "pem", ".github",
                             ".gitignore", "git", "aws", "README.md"})
        EXPECT_FALSE(is_denied_name(name)) << name;
    EXPECT_TRUE(is_denied_path("a/.ssh/config"));
    EXPECT_TRUE(is_denied_path("x/.git"));
    EXPECT_FALSE(is_denied_path("src/main.c"));
}

TEST_F(RepoFixture, BinaryTestSamplesTheFirst8192Bytes) {
    write("empty", "");
    std::string at_last(8192, 'a');
    at_last[8191] = '\0';
    write("at_8192", at_last);
    std::string after(8193, 'a');
    after[8192] = '\0';
    write("at_8193", after);
    EXPECT_FALSE(is_binary(root_ / "empty"));
    EXPECT_TRUE(is_binary(root_ / "at_8192"));
    EXPECT_FALSE(is_binary(root_ / "at_8193"));
    EXPECT_TRUE(is_binary(root_ / "missing"));
    EXPECT_TRUE(is_binary(root_)) << "a directory cannot be sampled";
    write("locked", "text");
    ::chmod((root_ / "locked").c_str(), 0);
    const auto locked = root_ / "locked";
    EXPECT_TRUE(testkit::unprivileged([&] { return is_binary(locked); }, {dir_.path(), root_}));
}

TEST(ToolExecutor, TokenEstimateCountsCharacters) {
    for (const auto& [text, tokens] : std::vector<std::pair<std::string, std::size_t>>{
             {"", 0}, {"abc", 0}, {"abcd", 1}, {"abcdefg", 1}, {"abcdefgh", 2}, {"éééé", 1}})
        EXPECT_EQ(count_tokens_estimate(text), tokens) << text;
}

// ---- reading -------------------------------------------------------------------------------

TEST_F(RepoFixture, ReadFileGivesTheWholeTextWithinItsLimits) {
    write("exact", std::string(MAX_FILE_BYTES, 'a'));
    write("over", std::string(MAX_FILE_BYTES + 1, 'a'));
    write("short", std::string(40003, 'x'));
    write("long", std::string(40004, 'y'));
    write("crlf.txt", "a\r\nb\rc\n");
    write("latin.txt", "caf\xe9 ok \xff\xfe end");
    write("bom.txt", "\xef\xbb\xbfhi");
    const std::string whole = call("read_file", {{"file_path", "exact"}});
    EXPECT_EQ(whole.rfind("Warning: File 'exact' is large (~1250000 tokens).", 0), 0U);
    EXPECT_EQ(whole.substr(whole.size() - MAX_FILE_BYTES), std::string(MAX_FILE_BYTES, 'a'));
    EXPECT_EQ(call("read_file", {{"file_path", "over"}}),
              "Error: File 'over' is too large (5000001 bytes, max: 5000000). Use "
              "read_file_chunked instead.");
    EXPECT_EQ(call("read_file", {{"file_path", "short"}}), std::string(40003, 'x'));
    EXPECT_EQ(call("read_file", {{"file_path", "long"}}),
              "Warning: File 'long' is large (~10001 tokens). Consider using read_file_chunked."
              "\n\n" +
                  std::string(40004, 'y'));
    EXPECT_EQ(call("read_file", {{"file_path", "crlf.txt"}}), "a\nb\nc\n");
    EXPECT_EQ(call("read_file", {{"file_path", "latin.txt"}}), "caf\uFFFD ok \uFFFD\uFFFD end");
    EXPECT_EQ(call("read_file", {{"file_path", "bom.txt"}}), "\uFEFFhi");
    EXPECT_EQ(call("read_file", {{"file_path", "./app/short"}}).size(), 40003U)
        << "a leading ./ and the folder's own name are taken off";
}

TEST_F(RepoFixture, ReadGateRunsItsStepsInOrder) {
    write(".gitignore", "*.log\nbig.bin\n");
    write("blob.bin", std::string("\0abc", 4));
    write("ignored.log", std::string("\0", 1));
    write("big.bin", std::string(MAX_FILE_BYTES + 1, '\0'));
    write("huge.bin", std::string(MAX_FILE_BYTES + 1, '\0'));
    stdfs::create_directories(root_ / "dir");
    write("node_modules/pkg/index.js", "module.exports = 1;");
    const std::string excluded = "' is excluded by .gitignore/.korvidignore or exclude patterns";
    struct Case {
        std::string path;
        std::string answer;
    };
    const Case cases[] = {
        {"missing.log", "Error: File 'missing.log' does not exist"},
        {"ignored.log", "Error: File 'ignored.log" + excluded},
        {"big.bin", "Error: File 'big.bin" + excluded},
        {"blob.bin", "Error: File 'blob.bin' is a binary file and cannot be read as text"},
        {"huge.bin", "Error: File 'huge.bin' is a binary file and cannot be read as text"},
        {"dir", "Error: 'dir' is not a file"},
        {"../escape", "Error: Path traversal rejected: ../escape"},
        {"node_modules/pkg/index.js", "module.exports = 1;"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(call("read_file", {{"file_path", c.path}}), c.answer) << c.path;
        if (c.answer.rfind("Error", 0) == 0) {
            EXPECT_EQ(call("read_file_chunked", {{"file_path", c.path}}), c.answer) << c.path;
        }
    }
    EXPECT_EQ(call("read_file", {{"file_path", 7}}),
              "Error reading file '7': file_path must be a text");
    EXPECT_EQ(call("read_file", {{"file_path", std::string("a\0b", 3)}}),
              "Error: embedded null byte");
}

std::string window(const std::string& path, const std::string& lines, long long start,
                   long long end, long long total) {
    const std::size_t tokens = count_tokens_estimate(lines);
    const std::string sep(50, '=');
    return "File: " + path + "\nLines: " + std::to_string(start) + "-" + std::to_string(end) +
           " of " + std::to_string(total) + "\nToken estimate: ~" + std::to_string(tokens) + "\n" +
           sep + "\n" + lines + "\n" + sep + "\n";
}

TEST_F(RepoFixture, ChunkedReadFramesWindowsWithHints) {
    write("abc", "a\nb\nc");
    write("abc_lf", "a\nb\nc\n");
    write("empty", "");
    std::string many;
    for (int i = 1; i <= 250; ++i)
        many += "line" + std::to_string(i) + (i < 250 ? "\n" : "");
    write("many", many);
    auto lines = [](int from, int to) {
        std::string out;
        for (int i = from; i <= to; ++i)
            out += "line" + std::to_string(i) + (i < to ? "\n" : "");
        return out;
    };
    auto chunk = [&](const Json& start, const Json& max) {
        Json args{{"file_path", "many"}};
        if (!start.is_null())
            args["start_line"] = start;
        if (!max.is_null())
            args["max_lines"] = max;
        return call("read_file_chunked", args);
    };
    const std::string prev = "Previous chunk: read_file_chunked('many', ";
    const std::string next = "Next chunk: read_file_chunked('many', ";
    EXPECT_EQ(call("read_file_chunked", {{"file_path", "abc"}}), window("abc", "a\nb\nc", 1, 3, 3));
    EXPECT_EQ(call("read_file_chunked", {{"file_path", "abc_lf"}}),
              window("abc_lf", "a\nb\nc\n", 1, 4, 4));
    EXPECT_EQ(call("read_file_chunked", {{"file_path", "empty"}}), window("empty", "", 1, 1, 1));
    EXPECT_EQ(chunk(101, nullptr), window("many", lines(101, 200), 101, 200, 250) + prev +
                                       "1, 100)\n" + next + "201, 100)\n");
    EXPECT_EQ(chunk(51, nullptr).substr(chunk(51, nullptr).find("Previous")),
              prev + "1, 100)\n" + next + "151, 100)\n");
    EXPECT_EQ(chunk(201, nullptr),
              window("many", lines(201, 250), 201, 250, 250) + prev + "101, 100)\n");
    for (long long start : {0LL, -5LL})
        EXPECT_EQ(chunk(start, 2), window("many", lines(1, 2), 1, 2, 250) + next + "3, 2)\n");
    EXPECT_EQ(chunk(250, nullptr), window("many", "line250", 250, 250, 250) + prev + "150, 100)\n");
    EXPECT_EQ(chunk(251, nullptr), "Error: start_line 251 is beyond file length (250 lines)");
    std::string thousands;
    for (int i = 1; i <= 1500; ++i)
        thousands += std::to_string(i) + "\n";
    write("thousands", thousands);
    const std::string capped =
        call("read_file_chunked", {{"file_path", "thousands"}, {"max_lines", 5000}});
    EXPECT_NE(capped.find("Lines: 1-1000 of 1501"), std::string::npos);
    EXPECT_NE(capped.find("Next chunk: read_file_chunked('thousands', 1001, 1000)"),
              std::string::npos);
    EXPECT_NE(chunk(5, 0).find("Lines: 5-4 of 250"), std::string::npos) << "no line is read";
    EXPECT_NE(chunk(5, -3).find("Lines: 5-4 of 250"), std::string::npos);
    EXPECT_EQ(chunk(Json("3"), nullptr),
              "Error reading file chunk 'many': start_line must be a whole number");
    EXPECT_EQ(call("read_file_chunked", {{"file_path", "many"}, {"max_lines", nullptr}}),
              "Error reading file chunk 'many': max_lines must be a whole number");
    EXPECT_EQ(chunk(2.0, 1.0),
              window("many", "line2", 2, 2, 250) + prev + "1, 1)\n" + next + "3, 1)\n");
    write("crlf", "x\r\ny\rz");
    EXPECT_EQ(call("read_file_chunked", {{"file_path", "crlf"}}),
              window("crlf", "x\ny\nz", 1, 3, 3));
    // Lines are found on the raw bytes as the file streams in: a CR LF pair split between two
    // reads is one line end, and bytes that are not UTF-8 are decoded in the window alone.
    write("split", std::string(65535, 'a') + "\r\nb\xff\rc\r");
    EXPECT_EQ(call("read_file_chunked", {{"file_path", "split"}, {"start_line", 2}}),
              window("split", "b\uFFFD\nc\n", 2, 4, 4) +
                  "Previous chunk: read_file_chunked('split', 1, 100)\n");
    const std::string whole_split = call("read_file", {{"file_path", "split"}});
    EXPECT_EQ(whole_split.substr(whole_split.size() - 9), "a\nb\uFFFD\nc\n");
    write("over_chunk", std::string(MAX_CHUNKED_FILE_BYTES + 1, 'a'));
    EXPECT_EQ(call("read_file_chunked", {{"file_path", "over_chunk"}}),
              "Error: File 'over_chunk' is too large (50000001 bytes, max: 50000000) even for "
              "chunked reading.");
    write("five_million", std::string(MAX_FILE_BYTES + 1, 'b'));
    EXPECT_NE(call("read_file_chunked", {{"file_path", "five_million"}}).find("Lines: 1-1 of 1"),
              std::string::npos);
}

// ---- writing -------------------------------------------------------------------------------

TEST_F(RepoFixture, StateWritersReplaceWholeFilesAtomically) {
    const auto platform = root_ / ".korvid/.platform";
    const auto& ex = executor();
    EXPECT_EQ(call("write_state", {{"content", "a: 1\n"}}),
              "Wrote 5 chars to .korvid/.platform/korvidstate.yaml");
    EXPECT_EQ(testkit::read_file(platform / "korvidstate.yaml"), "a: 1\n");
    EXPECT_EQ(call("write_state", {{"content", "b"}}),
              "Wrote 1 chars to .korvid/.platform/korvidstate.yaml");
    EXPECT_EQ(testkit::read_file(platform / "korvidstate.yaml"), "b") << "replaced, never appended";
    EXPECT_EQ(call("write_rules", {{"content", "é"}}),
              "Wrote 1 chars to .korvid/.platform/korvidrules.yaml");
    EXPECT_EQ(call("write_map", {{"content", ""}}),
              "Wrote 0 chars to .korvid/.platform/korvidmap.yaml");
    EXPECT_EQ(call("write_map", {{"content", "{not: [yaml"}}),
              "Wrote 11 chars to .korvid/.platform/korvidmap.yaml");

    EXPECT_EQ(call("write_state", {{"content", std::string(MAX_WRITE_BYTES, 'a')}}),
              "Wrote 10000000 chars to .korvid/.platform/korvidstate.yaml");
    EXPECT_EQ(call("write_state", {{"content", repeat("é", 5000001)}}),
              "Error: Content too large (10000002 bytes, max 10000000). Reduce output size.");
    EXPECT_EQ(stdfs::file_size(platform / "korvidstate.yaml"), MAX_WRITE_BYTES)
        << "a refused write leaves the file as it was";

    // A link at a file's place is replaced, never written through.
    testkit::write_file(dir_ / "victim.txt", "keep");
    stdfs::remove(platform / "korvidrules.yaml");
    stdfs::create_symlink(dir_ / "victim.txt", platform / "korvidrules.yaml");
    EXPECT_EQ(call("write_rules", {{"content", "rules"}}),
              "Wrote 5 chars to .korvid/.platform/korvidrules.yaml");
    EXPECT_EQ(testkit::read_file(dir_ / "victim.txt"), "keep");
    EXPECT_FALSE(stdfs::is_symlink(platform / "korvidrules.yaml"));
    for (const auto& entry : stdfs::directory_iterator(platform))
        EXPECT_NE(entry.path().extension(), ".tmp") << "a temporary file stayed behind";

    EXPECT_EQ(call("write_state", {{"content", 5}}),
              "Tool 'write_state' failed: content must be a text");
    stdfs::remove_all(root_ / ".korvid");
    EXPECT_EQ(ex.write_rules(Json("x")),
              "Error writing korvidrules.yaml: No such file or directory");
    EXPECT_FALSE(stdfs::exists(platform)) << "a removed platform directory is not made again";
}

TEST_F(RepoFixture, APlatformDirectoryLeadingOutsideIsNeverWritten) {
    stdfs::create_directories(dir_ / "elsewhere/.platform");
    stdfs::create_symlink(dir_ / "elsewhere", root_ / ".korvid");
    BootstrapToolExecutor ex(root_);
    EXPECT_EQ(
        ex.write_state(Json("x: 1")),
        "Error writing korvidstate.yaml: the platform directory leads outside the repository");
    EXPECT_FALSE(stdfs::exists(dir_ / "elsewhere/.platform/korvidstate.yaml"));

    testkit::TempDir other;
    testkit::TempDir repo;
    stdfs::create_symlink(other / "made-here", repo / ".korvid");
    BootstrapToolExecutor dangling(repo.path());
    EXPECT_FALSE(stdfs::exists(other / "made-here")) << "the executor creates nothing outside";
}

// ---- dispatch ------------------------------------------------------------------------------

TEST_F(RepoFixture, DispatchFillsDefaultsAndAnswersEveryFailure) {
    write("f.txt", "one\ntwo\n");
    struct Case {
        std::string name;
        Json args;
        std::string answer_prefix;
    };
    const Case cases[] = {
        {"list_directory", Json::object(), "Contents of '.':"},
        {"Read_File", {{"file_path", "f.txt"}}, "Unknown tool: Read_File"},
        {"_write_cache_file", Json::array(), "Unknown tool: _write_cache_file"},
        {"execute_tool", Json::object(), "Unknown tool: execute_tool"},
        {"grep_search",
         {{"file_pattern", "*"}},
         "Missing required argument 'pattern' for tool 'grep_search'"},
        {"read_file", Json::object(), "Missing required argument 'file_path' for tool 'read_file'"},
        {"write_map", Json::object(), "Missing required argument 'content' for tool 'write_map'"},
        {"search_files",
         {{"pattern", "*.txt"}, {"max_results", nullptr}},
         "Tool 'search_files' failed: max_results must be a number"},
        {"read_file", Json::array({"f.txt"}), "Tool 'read_file' failed: args must be an object"},
        {"read_file", Json("f.txt"), "Tool 'read_file' failed: args must be an object"},
        {"read_file_chunked",
         {{"file_path", "f.txt"}, {"unused", true}},
         "File: f.txt\nLines: 1-3 of 3"},
        {"grep_search", {{"pattern", 5}}, "Tool 'grep_search' failed: pattern must be a text"},
        {"", Json::object(), "Unknown tool: "},
    };
    for (const auto& c : cases)
        EXPECT_EQ(call(c.name, c.args).rfind(c.answer_prefix, 0), 0U)
            << c.name << " " << c.args.dump() << " -> " << call(c.name, c.args);
}

} // namespace
} // namespace korvid::tool_executor::testing
