// `korvid state`: the real binary in temporary repositories with a cached map, rules and
// state; the live impact view on a real pseudo-terminal (python3's pty module presses the
// keys and changes the files).

#include "pty_dialogue.hpp"
#include "testkit.hpp"

#include "korvid/platform/paths.hpp"
#include "korvid/services/state_index/state_index.hpp"
#include "korvid/support/json/json.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace {

using namespace korvid::testkit;
namespace paths = korvid::paths;
namespace stdfs = std::filesystem;
using korvid::json::Json;

// The server file stands twice under one element, once with details and once as a bare path, so
// lookups name that element twice. The web entry is a directory and covers the files below it. The
// bracketed role checks that such text is printed literally.
const char* MAP = R"(
metadata: {generated: today}
architecture.api-server:
  - {file: src/api/server.py, methods: [start, stop], role: request router}
  - src/api/server.py
architecture.db: [{file: src/db.py, role: "[red]storage[/red]"}]
architecture.web: [web/]
)";

const char* RULES = R"(
checks:
  typed: {title: Typed code, applicable_files: ["src/*"]}
principles:
  small: {description: Keep handlers small, scope: [architecture.api-server]}
)";

// Facts come in both shapes the context command prints: a list gives bare lines, a mapping gives
// "key: value" lines.
const char* STATE = R"(
metadata: {version: 1}
architecture:
  api-server: {facts: [Uses FastAPI, "[bold]not mark-up[/bold]"]}
  db: {facts: {engine: postgres, pool: 5}}
)";

// Every test starts from the same map, rules and state, and a test that needs another map
// overwrites or removes the file before it runs the binary. Plain commands go through korvid(),
// which captures their output; the live view goes through live(), which describes a terminal
// session as JSON and has it played step by step.
class StateCommand : public ::testing::Test {
  protected:
    GitRepo repo;
    TempDir home{"korvid-home"};

    void SetUp() override {
        cache("korvidmap.yaml", MAP);
        cache("korvidrules.yaml", RULES);
        cache("korvidstate.yaml", STATE);
    }
    void cache(const char* name, std::string_view text) const {
        write_file(paths::platform_dir(repo.root()) / name, text);
    }
    // An empty cwd stands for the repository root; tests pass another one to show that the answer
    // does not depend on where the command is run.
    RunOutput korvid(std::vector<std::string> args, const stdfs::path& cwd = {}) const {
        args.insert(args.begin(), "state");
        return run_korvid(
            {.args = args, .cwd = cwd.empty() ? repo.root() : cwd, .home = home.path()});
    }

    // `korvid state impact --live ...` on a terminal of its own, playing the steps.
    PtyDialogue live(const std::vector<std::string>& options, const Json& steps,
                     std::map<std::string, std::string> env = {}, bool stdin_pipe = false) const {
        Json spec = Json::object();
        Json argv = Json::array({korvid_binary().string(), "state", "impact", "--live"});
        for (const auto& option : options)
            argv.push_back(option);
        spec["argv"] = argv;
        spec["cwd"] = repo.root().string();
        // Neither merge nor emplace replaces a key that is already there, so what the caller
        // passed in env wins over these defaults. The test with its own git on PATH depends on
        // that.
        env.merge(terminal_env(home.path()));
        env.emplace("COLUMNS", "200");
        // An empty global configuration keeps the git settings of the machine out of the result.
        env.emplace("GIT_CONFIG_GLOBAL", "/dev/null");
        spec["env"] = Json(env);
        spec["timeout"] = 60;
        spec["steps"] = steps;
        // Only set on request, since the view reads keys when its standard input is the terminal
        // and does without them when it is a pipe.
        if (stdin_pipe)
            spec["stdin"] = "pipe";
        return play_on_terminal(spec, 240);
    }

    // A python3 command that creates, changes or removes files in the repository.
    static Json python(const std::string& code) { return Json::array({"python3", "-c", code}); }
};

bool has(const std::string& text, std::string_view part) {
    return text.find(part) != std::string::npos;
}

// The last drawing of the live view in the output.
std::string last_view(const std::string& output) {
    // Earlier drawings stay in the recorded output, so the search runs from the end. Without any
    // drawing the result is empty, and a check for a file name in it fails as it should.
    const auto at = output.rfind("korvid state impact — live:");
    return at == std::string::npos ? std::string() : output.substr(at);
}

// ---- lookup and context ---------------------------------------------------------------------

TEST_F(StateCommand, LookupAnswersInTheNormalisedPath) {
    // Four spellings of one file: plain, with "./" and a doubled slash, absolute, and with
    // backslashes. All must give the same two lines, one for each map entry of the file.
    const std::string absolute = (repo.root() / "src/api/server.py").string();
    for (const std::string& typed :
         {std::string("src/api/server.py"), std::string("./src//api/server.py"), absolute,
          std::string("src\\api\\server.py")}) {
        const auto brief = korvid({"lookup", "-f", typed});
        EXPECT_EQ(brief.exit_code, 0) << typed;
        EXPECT_EQ(brief.out, "architecture.api-server\narchitecture.api-server\n") << typed;
    }
    const auto full = korvid({"lookup", "-f", "src/db.py", "--format", "full"});
    EXPECT_EQ(full.out, "✦ Db (architecture.db)\n  role: [red]storage[/red]\n");
    // A suffix hit names each element once and shows no details of another path's entries.
    const auto detailed = korvid({"lookup", "-f", "api/server.py", "--format", "full"});
    EXPECT_EQ(detailed.out, "✦ Api Server (architecture.api-server)\n");
    // With the exact path both entries are shown, and the block of the bare entry carries the
    // methods and the role as well.
    const auto repeated = korvid({"lookup", "-f", "src/api/server.py", "--format", "full"});
    EXPECT_EQ(repeated.out, "✦ Api Server (architecture.api-server)\n"
                            "  methods: start, stop\n  role: request router\n"
                            "✦ Api Server (architecture.api-server)\n"
                            "  methods: start, stop\n  role: request router\n");
    // A file the map does not know is an answer and not an error, and its path is printed without
    // the leading "./".
    const auto missing = korvid({"lookup", "-f", "./src/new.py"});
    EXPECT_EQ(missing.exit_code, 0);
    EXPECT_EQ(missing.out, "src/new.py: not tracked in map\n");
    // Run from .korvid, the path is still taken from the repository root, and the mapped directory
    // web/ covers the file.
    const auto from_sub = korvid({"lookup", "-f", "web/index.html"}, repo.root() / ".korvid");
    EXPECT_EQ(from_sub.out, "architecture.web\n");
}

TEST_F(StateCommand, ContextShowsElementsFactsAndTheFilesOwnRules) {
    // The element appears twice, as in lookup, but each rule is listed once. The facts come from
    // the state, found by the element's name.
    const auto api = korvid({"context", "-f", "src/api/server.py"});
    EXPECT_EQ(api.exit_code, 0);
    EXPECT_EQ(api.out, "src/api/server.py\n\nElements:\n"
                       "  ✦ Api Server (architecture.api-server)\n"
                       "    Uses FastAPI\n    [bold]not mark-up[/bold]\n"
                       "  ✦ Api Server (architecture.api-server)\n"
                       "    Uses FastAPI\n    [bold]not mark-up[/bold]\n\n"
                       "Rules:\n  PRINCIPLE: Keep handlers small\n  CHECK: Typed code\n");
    EXPECT_EQ(korvid({"context", "-f", "src/db.py"}).out,
              "src/db.py\n\nElements:\n  ✦ Db (architecture.db)\n    engine: postgres\n"
              "    pool: 5\n\nRules:\n  CHECK: Typed code\n");
    // Under a mapped directory: elements, but no rules of the directory.
    EXPECT_EQ(korvid({"context", "-f", "web/app.js"}).out,
              "web/app.js\n\nElements:\n  ✦ Web (architecture.web)\n");
    EXPECT_EQ(korvid({"context", "-f", "other.py"}).out, "other.py: not tracked in map\n");
}

TEST_F(StateCommand, AMissingOrBrokenMapEndsTheCommandOnStandardError) {
    const stdfs::path map = paths::platform_dir(repo.root()) / "korvidmap.yaml";
    stdfs::remove(map);
    auto run = korvid({"lookup", "-f", "x.py"});
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.out, "");
    // The message names the full path of the file, and standard output stays empty for scripts
    // that read it.
    EXPECT_EQ(run.err, "Error: korvidmap not found at " + map.string() +
                           "\nRun 'korvid sync' to populate the cache.\n");
    // A file that parses but holds a list is treated like one that does not parse: a map has to be
    // a mapping.
    for (const char* broken : {"- a list\n", "a: [unclosed\n"}) {
        cache("korvidmap.yaml", broken);
        run = korvid({"context", "-f", "x.py"});
        EXPECT_EQ(run.exit_code, 1);
        EXPECT_EQ(run.err, "Error: korvidmap at " + map.string() +
                               " is corrupt or unparseable.\nRun 'korvid sync' to regenerate the "
                               "cache.\n");
    }
    // An empty document counts as a map without elements, so the lookup succeeds and finds
    // nothing.
    cache("korvidmap.yaml", "---\n");
    run = korvid({"lookup", "-f", "x.py"});
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.out, "x.py: not tracked in map\n");
}

TEST_F(StateCommand, GroupHelpAndUsageErrors) {
    // The group without a subcommand prints its help and ends with 0.
    const auto help = korvid({});
    EXPECT_EQ(help.exit_code, 0);
    EXPECT_TRUE(has(help.out, "    korvid state show -e architecture.api-server    # Drill into a "
                              "single entry\n"))
        << help.out;
    EXPECT_TRUE(has(help.out, "lookup     Look up which architecture elements a file belongs to."));
    // Usage errors end with 2, which sets them apart from the 1 of a missing map: a format that is
    // not offered, a missing -f, a file that does not exist, a debounce that is no number or is
    // negative, and options that exclude each other.
    EXPECT_EQ(korvid({"lookup", "--format", "xml", "-f", "a.py"}).exit_code, 2);
    EXPECT_EQ(korvid({"lookup"}).exit_code, 2);
    EXPECT_EQ(korvid({"impact", "--file", "missing.md"}).exit_code, 2);
    EXPECT_EQ(korvid({"impact", "--live", "--debounce", "soon"}).exit_code, 2);
    EXPECT_EQ(korvid({"impact", "--live", "--debounce", "-1"}).exit_code, 2);
    EXPECT_EQ(korvid({"impact", "--brief", "-v"}).exit_code, 2);
    EXPECT_EQ(korvid({"impact", "--staged", "--live"}).exit_code, 2);
    // The impact command takes --debounce, as the live tests show, but its help does not list it.
    EXPECT_FALSE(has(korvid({"impact", "--help"}).out, "--debounce"));
}

// ---- the staged impact ----------------------------------------------------------------------

// The digest of the staged impact (what the live session view reads) is the one `korvid
// attest` checks: the attestation it is passed to is accepted.
TEST_F(StateCommand, TheStagedDigestIsTheOneAttestAccepts) {
    // CRLF line ends, and below a file name with a space and a non-ASCII letter, are content on
    // which two separate computations of the digest could easily differ.
    repo.write("src/api/server.py", "one\r\ntwo\r\n");
    repo.commit_all("seed");
    repo.write("src/api/server.py", "one\r\nthree\r\n");
    repo.write("caf\xc3\xa9 file.py", "new\n");
    repo.git({"add", "-A"});
    // This calls the library in the test's own process, while attest runs in the real binary, so
    // the two meet only in the digest.
    const auto staged = korvid::state_index::derive_staged_impact(repo.root());
    // The value is dereferenced below, so the test has to end here when there is none.
    ASSERT_TRUE(staged.staged_diff_hash.has_value());
    // The names come sorted and as raw UTF-8, without the quoting git uses for such paths by
    // default.
    EXPECT_EQ(staged.staged_files,
              (std::vector<std::string>{"caf\xc3\xa9 file.py", "src/api/server.py"}));
    const auto attest =
        run_korvid({.args = {"attest", "--staged-diff-hash", *staged.staged_diff_hash, "--model",
                             "claude-opus-4-6", "--summary", "Change it"},
                    .cwd = repo.root(),
                    .home = home.path()});
    EXPECT_EQ(attest.exit_code, 0) << attest.out << attest.err;
    EXPECT_TRUE(stdfs::exists(repo.root() / ".korvid/.commit-attestation.yaml"));
    // Same repository and same options, but a made-up digest: without this run, an attest that
    // took any digest would pass the test.
    const auto refused = run_korvid({.args = {"attest", "--staged-diff-hash", std::string(64, 'a'),
                                              "--model", "claude-opus-4-6", "--summary", "Change"},
                                     .cwd = repo.root(),
                                     .home = home.path()});
    EXPECT_NE(refused.exit_code, 0); // the check is real
}

// ---- the live view --------------------------------------------------------------------------

TEST_F(StateCommand, LiveViewFollowsChangesResetsAndListsABurst) {
    repo.write("src/api/server.py", "one\n");
    repo.write("src/gone.py", "bye\n");
    repo.write("src/old.py", "moving\n");
    repo.commit_all("seed");
    // Each step waits for its text before it acts, so no file changes until the view is watching.
    // The first script touches six paths: server.py, new.py, page.js, gone.py, and both old.py and
    // moved.py, since a rename counts under the old and the new name. After the reset the count
    // starts from 0, so the burst must give exactly 10000 and not 10006.
    const Json steps = Json::array({
        {{"expect", "Press Ctrl+C to stop, 'r' to reset."},
         {"run", python("import os\n"
                        "open('src/api/server.py', 'a').write('two\\n')\n"
                        "open('src/new.py', 'w').write('new\\n')\n"
                        "os.rename('src/old.py', 'src/moved.py')\n"
                        "os.remove('src/gone.py')\n"
                        "os.makedirs('web/deep', exist_ok=True)\n"
                        "open('web/deep/page.js', 'w').write('x')\n")}},
        {{"expect", "live: 6 changed files"}, {"send", "r"}},
        {{"expect", "live: 0 changed files"},
         {"run", python("import os\n"
                        "os.makedirs('burst/a/b', exist_ok=True)\n"
                        "for i in range(10000):\n"
                        "    open('burst/a/b/f%05d.py' % i, 'w').write('x')\n")}},
        {{"expect", "live: 10000 changed files"}, {"sleep", 0.5}, {"interrupt", true}},
    });
    const auto run = live({"--debounce", "50"}, steps);
    // A step is recorded here when its text never came, and the later checks would then mean
    // little. The output is cut because the burst makes it very long.
    ASSERT_TRUE(run.stopped_at.is_null()) << "stopped at step " << run.stopped_at << "\n"
                                          << run.output.substr(0, 4000);
    EXPECT_EQ(run.status, 0);
    EXPECT_TRUE(has(run.output, "Stopped."));
    // The view takes the 'r' key without Enter, so it has to change the terminal's modes; echo and
    // line input must both be back on when it has ended.
    EXPECT_EQ(run.echo, true);
    EXPECT_EQ(run.canonical, true);
    EXPECT_TRUE(has(run.output, "Api Server (architecture.api-server)"));
    EXPECT_TRUE(has(run.output, "src/moved.py"));
    EXPECT_TRUE(has(run.output, "src/gone.py"));
    EXPECT_TRUE(has(run.output, "PRINCIPLE small — Keep handlers small"));
    // Only the last drawing counts: a name seen in an earlier one would not prove that the final
    // list is complete.
    const std::string view = last_view(run.output);
    for (int i = 0; i < 10000; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "burst/a/b/f%05d.py", i);
        // An ASSERT ends the test at the first missing name, where an EXPECT could print up to
        // 10000 failures.
        ASSERT_TRUE(has(view, name)) << name;
    }
}

// Events lost while the view could not read them (the process stopped while a burst passes
// the kernel's queue) are made good from git.
TEST_F(StateCommand, LiveViewRescansAfterLostEvents) {
    // The second step waits for no text, because a stopped process draws nothing. CONT has to
    // follow the writing, so that all 20000 files appear while the view cannot react. The last
    // step asks for the exact count, which fails for lost files as well as for files counted
    // twice.
    const Json steps = Json::array({
        {{"expect", "Press Ctrl+C to stop"}, {"signal", "STOP"}},
        {{"run", python("import os\n"
                        "os.makedirs('lost', exist_ok=True)\n"
                        "for i in range(20000):\n"
                        "    open('lost/f%05d.txt' % i, 'w').write('x')\n")},
         {"signal", "CONT"}},
        {{"expect", "live: 20000 changed files"}, {"interrupt", true}},
    });
    const auto run = live({"--debounce", "50"}, steps);
    ASSERT_TRUE(run.stopped_at.is_null()) << "stopped at step " << run.stopped_at;
    EXPECT_EQ(run.status, 0);
    const std::string view = last_view(run.output);
    // The first and the last name stand for the list; the count was already checked by the last
    // step.
    EXPECT_TRUE(has(view, "lost/f00000.txt"));
    EXPECT_TRUE(has(view, "lost/f19999.txt"));
}

TEST_F(StateCommand, CtrlCWhileSeedingAndSigtermStopInOrder) {
    // A git that takes its time listing untracked files: the interrupt lands in the seeding.
    TempDir bin("korvid-bin");
    // The script delays only git commands that contain ls-files and then becomes the real git with
    // the same arguments, so everything else runs at normal speed.
    write_file(bin / "git", "#!/bin/sh\ncase \"$*\" in *ls-files*) sleep 2;; esac\n"
                            "exec /usr/bin/git \"$@\"\n");
    // Without the execute bit the search along PATH would pass over this file and find the normal
    // git.
    stdfs::permissions(bin / "git", stdfs::perms::owner_all);
    // The interrupt comes after 0.8 seconds, inside the 2 seconds the listing takes. The view's
    // start text cannot be waited for here, since the point is to stop before it is printed.
    const auto seeding = live({"--diff"}, Json::array({{{"sleep", 0.8}, {"interrupt", true}}}),
                              {{"PATH", bin.path().string() + ":/usr/local/bin:/usr/bin:/bin"}});
    EXPECT_EQ(seeding.status, 0);
    EXPECT_TRUE(has(seeding.output, "Stopped."));
    // Had the interrupt come too late, the view would have announced itself, so this shows that it
    // really fell into the seeding.
    EXPECT_FALSE(has(seeding.output, "Watching"));
    EXPECT_EQ(seeding.echo, true);

    const auto terminated =
        live({}, Json::array({{{"expect", "Press Ctrl+C to stop"}, {"signal", "TERM"}}}));
    // 143 is 128 plus 15, the usual code for an end by SIGTERM, whereas Ctrl+C ends the view with
    // 0. The clean-up is the same for both.
    EXPECT_EQ(terminated.status, 143);
    EXPECT_TRUE(has(terminated.output, "Stopped."));
    EXPECT_EQ(terminated.echo, true);
    EXPECT_EQ(terminated.canonical, true);
}

TEST_F(StateCommand, LiveViewWithStandardInputAPipeLeavesTheTerminalAlone) {
    // The expected text has the line end right after "stop.", so it matches only when no hint
    // about a reset key follows. The "\r" comes from the terminal, which turns each newline into
    // CR LF. A debounce of 0 is accepted, while -1 is a usage error.
    const auto run = live({"--debounce", "0"},
                          Json::array({{{"expect", "Press Ctrl+C to stop.\r\n"},
                                        {"run", python("open('x.py', 'w').write('x')")}},
                                       {{"expect", "live: 1 changed file"}, {"interrupt", true}}}),
                          {}, true);
    ASSERT_TRUE(run.stopped_at.is_null()) << run.output;
    EXPECT_EQ(run.status, 0);
    // Keys cannot be read from a pipe, so the hint must not be offered; Ctrl+C still works,
    // because it comes as a signal from the terminal.
    EXPECT_FALSE(has(run.output, "'r' to reset"));
    EXPECT_TRUE(has(run.output, "Stopped."));
    EXPECT_EQ(run.echo, true);
}

} // namespace
