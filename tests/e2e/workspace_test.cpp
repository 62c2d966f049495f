/*
 * Runs the built korvid binary against a throwaway home folder and checks how its workspace
 * commands read and write .korvid/config.yaml. Most cases seed or inspect that file directly, run
 * a command through the fixture, then compare the exit code, printed text or JSON with what the
 * file should hold. The last case starts many processes at once to check that no registration is
 * lost.
 */
#include "korvid/support/json/json.hpp"
#include "korvid/support/yaml/yaml.hpp"
#include "testkit.hpp"

#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>

#include <set>

// POSIX leaves this declaration to the program, and the concurrent test reads it to build the
// environment of its children.
extern char** environ;

namespace {

using namespace korvid::testkit;
using korvid::json::Json;
namespace stdfs = std::filesystem;

// GoogleTest builds a new fixture for each test, so every test starts with its own home and
// folders and no configuration carries over.
struct Workspaces : ::testing::Test {
    RunOutput korvid(std::vector<std::string> args, const stdfs::path& cwd = {}) {
        return run_korvid({.args = std::move(args), .cwd = cwd, .home = home.path()});
    }
    // Reads the file itself rather than asking the command, so a test can tell what was saved from
    // what was printed.
    Json stored() const { return korvid::yaml::load(read_file(home / ".korvid/config.yaml")); }
    // Output that does not parse becomes a null Json, which fails the comparison with the expected
    // array.
    Json listed(const std::string& line) const {
        auto document = korvid::json::parse(line);
        return document ? (*document)["data"]["workspaces"] : Json();
    }

    TempDir home{"korvid-home"};
    TempDir dirs{"korvid-folders"};
};

// The id is a Json rather than a string so that a folder without a project can be null, which
// differs from an empty string.
Json item(const std::string& path, const Json& id) {
    return Json{{"path", path}, {"project_id", id}};
}

TEST_F(Workspaces, AddStoresOneNormalisedPathPerFolder) {
    // The temporary folder may itself lie behind a symlink, so it is resolved first; otherwise the
    // exact path comparisons below could fail. The app folder does not exist yet, hence
    // canonical() on its parent.
    const auto folder = stdfs::canonical(dirs.path()) / "app";
    stdfs::create_directories(folder / "sub");
    stdfs::create_symlink(folder, dirs / "alias");
    auto first = korvid({"workspace", "add", "."}, folder);
    EXPECT_EQ(first.exit_code, 0) << first.err;
    EXPECT_EQ(first.out, "✓ Workspace registered: " + folder.string() + "\n");
    // One spelling goes through sub/.. and the other through a symlink. Both must print the
    // resolved folder and leave a single stored entry.
    for (const auto& spelling : {(folder / "sub/..").string(), (dirs / "alias").string()}) {
        auto again = korvid({"workspace", "add", spelling});
        EXPECT_EQ(again.out, "✓ Workspace registered: " + folder.string() + "\n");
    }
    EXPECT_EQ(stored()["workspaces"], Json::array({folder.string()}));

    // The relative name resolves against the working directory, and the JSON answer carries the
    // whole list, not just the new folder.
    auto as_json = korvid({"workspace", "add", "sub", "--json"}, folder);
    EXPECT_EQ(listed(as_json.out), Json::array({item(folder.string(), nullptr),
                                                item((folder / "sub").string(), nullptr)}));
    EXPECT_EQ(as_json.out.find("✓"), std::string::npos);

    // A missing path and a regular file are both refused with exit code 2, while an unusable
    // configuration gives 1 in a later test.
    auto file = korvid({"workspace", "add", (folder / "missing").string()});
    EXPECT_EQ(file.exit_code, 2);
    write_file(folder / "f.txt", "");
    EXPECT_EQ(korvid({"workspace", "add", (folder / "f.txt").string()}).exit_code, 2);
}

TEST_F(Workspaces, ShowIsTheUnionRegisteredFirst) {
    // The repeated /a is listed once and the number 12 is dropped. /a takes id 3 but keeps its
    // registered place, then /c, /d and /e follow from the project map. The numeric id 42 comes
    // out as the string "42", and the empty id stays "" rather than null.
    write_file(home / ".korvid/config.yaml",
               "workspaces:\n- /a\n- /b\n- /a\n- 12\nprojects:\n  /c: '7'\n  /a: '3'\n  /d: 42\n"
               "  /e: ''\n");
    auto shown = korvid({"workspace", "show", "--json"});
    EXPECT_EQ(listed(shown.out), Json::array({item("/a", "3"), item("/b", nullptr), item("/c", "7"),
                                              item("/d", "42"), item("/e", "")}));
    auto table = korvid({"workspace", "show"});
    EXPECT_EQ(table.exit_code, 0);
    for (const char* row : {"/a", "/b", "/c", "/d", "/e"})
        EXPECT_NE(table.out.find(row), std::string::npos) << row;
    EXPECT_NE(table.out.find("Workspaces"), std::string::npos);
    EXPECT_EQ(korvid({"workspace"}).out, table.out) << "the group alone shows the table";
    EXPECT_EQ(korvid({"workspace", "--json"}).exit_code, 2);

    // A folder of a mapped project is still registered, and listed once at its place.
    stdfs::create_directories(dirs / "d");
    const auto d = stdfs::canonical(dirs / "d").string();
    write_file(home / ".korvid/config.yaml",
               "workspaces:\n- /b\nprojects:\n  /c: '1'\n  " + d + ": '2'\n");
    // The folder is already known through its project, yet add must still write it to the list.
    // That moves it ahead of /c, which is only mapped.
    korvid({"workspace", "add", d});
    EXPECT_EQ(stored()["workspaces"], Json::array({"/b", d}));
    EXPECT_EQ(listed(korvid({"workspace", "show", "--json"}).out),
              Json::array({item("/b", nullptr), item(d, "2"), item("/c", "1")}));
}

// A hand-edited spelling of the folder is another entry to `add`: the list it answers holds the
// folder as registered, with its project, and the hand-written entry stays as it was.
TEST_F(Workspaces, AddKeepsAHandWrittenSpellingAndAppendsTheFolder) {
    stdfs::create_directories(dirs / "app" / "sub");
    const std::string app = stdfs::canonical(dirs / "app").string();
    // A trailing slash and a sub/.. detour both name the app folder but differ from its resolved
    // text.
    for (const std::string& written : {app + "/", app + "/sub/.."}) {
        SCOPED_TRACE(written);
        write_file(home / ".korvid/config.yaml",
                   "workspaces:\n- '" + written + "'\nprojects:\n  '" + app + "': '5'\n");
        const auto added = korvid({"workspace", "add", app, "--json"});
        ASSERT_EQ(added.exit_code, 0) << added.err;
        // The project is keyed by the resolved path, so only that entry gets id 5 and the
        // hand-written one gets null.
        EXPECT_EQ(listed(added.out), Json::array({item(written, nullptr), item(app, "5")}));
        EXPECT_EQ(stored()["workspaces"], Json::array({written, app}));
    }
}

TEST_F(Workspaces, EmptyAndMalformedConfigurations) {
    // No configuration file has been written at this point, so this also covers a first run.
    auto empty = korvid({"workspace"});
    EXPECT_EQ(empty.out, "No workspaces yet. Add one with korvid workspace add <path>.\n");
    EXPECT_EQ(korvid({"workspace", "show", "--json"}).out,
              "{\"v\":1,\"data\":{\"workspaces\":[]}}\n");

    // A string where a list belongs must stop add with exit code 1 and one line of error, leaving
    // the file unchanged to the byte.
    write_file(home / ".korvid/config.yaml", "api_key: k\nworkspaces: /not-a-list\n");
    auto refused = korvid({"workspace", "add", dirs.path().string()});
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_EQ(lines_of(refused.err).size(), 1U) << refused.err;
    EXPECT_EQ(read_file(home / ".korvid/config.yaml"), "api_key: k\nworkspaces: /not-a-list\n");
}

TEST_F(Workspaces, ConcurrentAddsAllSurvive) {
    // The unrelated key must still be there after twenty rewrites of the same file.
    write_file(home / ".korvid/config.yaml", "api_key: keep-me\n");
    std::vector<std::string> folders;
    for (int i = 0; i < 20; ++i) {
        stdfs::create_directories(dirs / std::to_string(i));
        folders.push_back(stdfs::canonical(dirs / std::to_string(i)).string());
    }
    // The inherited HOME is left out and the temporary one appended, so the children see exactly
    // one HOME.
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e)
        if (std::string_view(*e).rfind("HOME=", 0) != 0)
            env_text.emplace_back(*e);
    env_text.push_back("HOME=" + home.path().string());
    // These pointers refer into the strings of env_text, so that vector must be complete before
    // they are taken and must not change until the last spawn.
    std::vector<char*> envp;
    for (auto& e : env_text)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    const std::string binary = korvid_binary().string();
    std::vector<pid_t> pids;
    for (const auto& folder : folders) {
        const char* argv[] = {binary.c_str(), "workspace", "add", folder.c_str(), nullptr};
        pid_t pid = -1;
        // posix_spawn returns without waiting for the child, so the processes can overlap, unlike
        // runs through the fixture that finish one by one.
        ASSERT_EQ(
            ::posix_spawn(&pid, argv[0], nullptr, nullptr, const_cast<char**>(argv), envp.data()),
            0);
        pids.push_back(pid);
    }
    for (pid_t pid : pids) {
        int status = 0;
        // Each child is reaped by its own pid, and one killed by a signal counts as a failure too.
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    const Json config = stored();
    const auto list = config["workspaces"].get<std::vector<std::string>>();
    // The finishing order is not fixed, so the paths are compared as sets. The size check that
    // follows catches duplicates, which a set would hide.
    EXPECT_EQ(std::set<std::string>(list.begin(), list.end()),
              std::set<std::string>(folders.begin(), folders.end()));
    EXPECT_EQ(list.size(), folders.size());
    EXPECT_EQ(config["api_key"], "keep-me");
}

} // namespace
