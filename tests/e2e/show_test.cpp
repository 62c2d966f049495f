// `korvid show`: the older read-only views of the cache, the real binary in a temporary
// repository with a throwaway HOME.

#include "testkit.hpp"

#include "korvid/platform/hook_scripts.hpp"
#include "korvid/platform/paths.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace korvid::testkit;
namespace paths = korvid::paths;
namespace stdfs = std::filesystem;

// Each Show test gets a repository whose config links project 7, plants cache files where it needs
// them, runs one view at a time and checks the exit code and both output streams. SetUp writes
// that config before the test body, so a test about an unlinked repository overwrites it. Files
// stay in place between the runs of one test, which makes the order of writes and runs part of
// what is tested. CacheReaders stands apart from the fixture: it builds a new repository per case,
// plants a symlink at a cache file's name and checks that nothing behind it is printed or changed.
class Show : public ::testing::Test {
  protected:
    void SetUp() override { write_file(paths::config_yaml(repo.root()), "project_id: 7\n"); }
    void cache(const char* name, std::string_view text) const {
        write_file(paths::platform_dir(repo.root()) / name, text);
    }
    // Takes the arguments by value because "show" is put in front of them before they are moved
    // on: {"state", "-v"} runs `korvid show state -v`. NO_COLOR keeps colour codes out of the text
    // that the tests search.
    RunOutput korvid(std::vector<std::string> args) const {
        args.insert(args.begin(), "show");
        return run_korvid({.args = std::move(args),
                           .cwd = repo.root(),
                           .env = {{"NO_COLOR", "1"}},
                           .home = home.path()});
    }
    GitRepo repo;
    TempDir home{"korvid-home"};
};

TEST_F(Show, MissingCacheFilesEndWithTheirMessage) {
    struct Case {
        const char* view;
        const char* message;
    };
    // The project is linked here, so exit 1 stands for "linked but not cached"; an unlinked
    // repository exits 0, as the next test checks.
    for (const Case& c : std::vector<Case>{
             {"rules", "No rules cached. Run korvid sync."},
             {"arch", "No architecture cached. Run korvid sync."},
             {"map", "No map cached. Run korvid sync."},
             {"state", "No project state found. Run korvid state bootstrap --help to get started."},
         }) {
        SCOPED_TRACE(c.view);
        const auto run = korvid({c.view});
        EXPECT_EQ(run.exit_code, 1);
        EXPECT_NE(run.out.find(c.message), std::string::npos) << run.out;
    }
}

// A repository that links no project has nothing to show: the view says so, as `project show`
// does, and ends there (exit 0), even with a cached file left behind.
TEST_F(Show, WithoutAProjectTheViewSaysSoAndStops) {
    write_file(paths::config_yaml(repo.root()), "team_id: 1\n");
    // With a map in place, the missing project is what has to stop the map view, not a missing
    // file.
    cache("korvidmap.yaml", "a.b: [x.py]\n");
    struct Case {
        const char* view;
        const char* label;
    };
    for (const Case& c : std::vector<Case>{{"rules", "Rules"},
                                           {"arch", "Architecture"},
                                           {"map", "The code map"},
                                           {"state", "State"}}) {
        SCOPED_TRACE(c.view);
        const auto run = korvid({c.view});
        EXPECT_EQ(run.exit_code, 0);
        EXPECT_NE(run.out.find(std::string(c.label) + ": no project is linked to this repository"),
                  std::string::npos)
            << run.out;
        // Nothing of the cached map is shown.
        EXPECT_EQ(run.out.find("a.b"), std::string::npos) << run.out;
    }
}

TEST_F(Show, StateNotesItsDeprecationOnStderrWhateverHappens) {
    const std::string note =
        "Note: 'korvid show state' is deprecated. Use 'korvid state show' instead.\n";
    const auto missing = korvid({"state"});
    // Equality, not a search: the note is the whole of stderr even when no state is cached, so the
    // message about the missing state has to be on stdout.
    EXPECT_EQ(missing.err, note);
    cache("korvidstate.yaml", "metadata: {version: 3}\nelements:\n  api: {type: service}\n");
    const auto plain = korvid({"state"});
    EXPECT_EQ(plain.exit_code, 0);
    EXPECT_EQ(plain.err, note);
    EXPECT_NE(plain.out.find("api"), std::string::npos) << plain.out;
    // Both flags are accepted and change nothing in the output; the help below does not name the
    // long one.
    for (const char* flag : {"-v", "--verbose"})
        EXPECT_EQ(korvid({"state", flag}).out, plain.out);
    EXPECT_EQ(korvid({"state", "--help"}).out.find("--verbose"), std::string::npos);
}

TEST_F(Show, ViewsEscapeCachedTextAndArchStaysPlain) {
    // Square brackets in cached text could be taken for style markup, so they have to come out as
    // written. The group holds one mapping and one plain string, hence the "(2)"; the metadata key
    // is not shown as a group.
    cache("korvidmap.yaml", "metadata: {x: 1}\narchitecture.api:\n"
                            "  - {file: \"src/[b]api[/b].py\", role: router}\n  - web/\n");
    const auto map = korvid({"map"});
    ASSERT_EQ(map.exit_code, 0) << map.err;
    EXPECT_NE(map.out.find("architecture.api (2)"), std::string::npos) << map.out;
    EXPECT_NE(map.out.find("src/[b]api[/b].py — router"), std::string::npos) << map.out;
    EXPECT_EQ(map.out.find("metadata"), std::string::npos);

    cache("architecture.txt", "Overview with [red]tags[/red]\n");
    const auto arch = korvid({"arch"});
    EXPECT_EQ(arch.exit_code, 0);
    EXPECT_NE(arch.out.find("Overview with [red]tags[/red]"), std::string::npos) << arch.out;

    cache("korvidrules.yaml", "");
    EXPECT_EQ(korvid({"rules"}).exit_code, 0);
    // The unclosed list makes parsing fail. Exit 1 is the same as for a missing file, but this
    // message goes to stderr.
    cache("korvidrules.yaml", "a: [\n");
    const auto broken = korvid({"rules"});
    EXPECT_EQ(broken.exit_code, 1);
    EXPECT_NE(broken.err.find("not valid YAML"), std::string::npos) << broken.err;
}

TEST_F(Show, ExamplePrintsTheTemplateByteForByte) {
    TempDir elsewhere;
    // Calls run_korvid directly because the fixture's helper would run inside the repository; the
    // template must print from a plain folder too.
    const auto run =
        run_korvid({.args = {"show", "example"}, .cwd = elsewhere.path(), .home = home.path()});
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.out, korvid::hook_scripts::example_attestation() + "\n");
}

// The readers of the cached map, rules, state and system context read nothing through a link a
// clone commits at a cache file's name, out of the repository or to one of its tracked files:
// the file counts as not cached, and the link's one line is said on standard error.
TEST(CacheReaders, ReadNothingThroughALinkAtAFilesName) {
    struct Case {
        std::vector<std::string> args;
        const char* linked; // below the platform folder
    };
    // `state impact` has two rows because it is tested once with its state file linked and once
    // with its rules file linked.
    const std::vector<Case> cases = {
        {{"show", "rules"}, "korvidrules.yaml"},
        {{"rules", "show"}, "korvidrules.yaml"},
        {{"rules", "check"}, "korvidrules.yaml"},
        {{"state", "lookup", "--file", "a.txt"}, "korvidmap.yaml"},
        {{"state", "impact", "--file", "a.txt"}, "korvidstate.yaml"},
        {{"state", "impact", "--file", "a.txt"}, "korvidrules.yaml"},
        {{"state", "show"}, "korvidstate.yaml"},
        {{"state", "show", "--system"}, "system-context.md"},
    };
    // One text with a map entry, a check and an architecture element all called SECRET, so a
    // reader that followed the link would have something to print.
    const std::string secret_text =
        "architecture.SECRET: [a.txt]\nchecks:\n  SECRET: {title: SECRET, "
        "applicable_files: ['*']}\narchitecture:\n  SECRET: {facts: [SECRET]}\n";
    for (const bool out : {true, false})
        for (const Case& c : cases) {
            SCOPED_TRACE(c.args[0] + " " + c.args[1] + " " + c.linked + (out ? " out" : " inside"));
            GitRepo repo;
            TempDir home{"korvid-home"};
            TempDir outside{"korvid-outside"};
            write_file(paths::config_yaml(repo.root()), "project_id: 7\n");
            write_file(repo.root() / "a.txt", "a\n");
            const stdfs::path platform = paths::platform_dir(repo.root());
            // The map itself must be left out when it is the linked file, as create_symlink fails
            // on a name that is taken.
            if (std::string(c.linked) != "korvidmap.yaml")
                write_file(platform / "korvidmap.yaml", "architecture.a: [a.txt]\n");
            const stdfs::path secret =
                out ? outside.path() / "secret.yaml" : repo.root() / "docs/secret.yaml";
            write_file(secret, secret_text);
            const stdfs::path link = platform / c.linked;
            // The inside link is relative to the platform folder, here ../../docs/secret.yaml, and
            // the expected message quotes it in that form.
            const stdfs::path target = out ? secret : secret.lexically_relative(platform);
            stdfs::create_symlink(target, link);
            repo.git({"add", "-A"});
            const auto run = run_korvid({.args = c.args,
                                         .cwd = repo.root(),
                                         .env = {{"NO_COLOR", "1"}},
                                         .home = home.path()});
            EXPECT_EQ(run.out.find("SECRET"), std::string::npos) << run.out;
            const std::string shown = ".korvid/.platform/" + std::string(c.linked);
            const std::string line = out ? shown + " leads outside the workspace (" +
                                               stdfs::canonical(secret).string() +
                                               "); korvid writes nothing there\n"
                                         : shown + " is a link (to " + target.string() +
                                               "); korvid writes nothing through it\n";
            EXPECT_EQ(run.err.find("SECRET"), std::string::npos) << run.err;
            EXPECT_NE(run.err.find(line), std::string::npos) << run.err;
            // The reader must neither replace the link nor write through it, so the link and the
            // target's text are both checked after the run.
            EXPECT_TRUE(stdfs::is_symlink(link));
            EXPECT_EQ(read_file(secret), secret_text);
        }
}

} // namespace
