// `korvid state show`: the real binary in temporary repositories with a cached state; the
// overview, the order in which the options are checked, the cache's failures, and the
// category answer for tools read back by python3's json module.

#include "testkit.hpp"

#include "korvid/platform/paths.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace korvid::testkit;
namespace paths = korvid::paths;
namespace stdfs = std::filesystem;

// Each test gets its own repository and home directory, so nothing cached by one test reaches
// another. A test first puts files where the binary keeps its cache, with cache(), and then runs
// the binary in that repository with show(). The files are the only state between runs, which is
// why a test can call both several times and each run answers from what was written last.
class StateShow : public ::testing::Test {
  protected:
    GitRepo repo;
    TempDir home{"korvid-home"};

    void cache(const char* name, std::string_view text) const {
        write_file(paths::platform_dir(repo.root()) / name, text);
    }
    // The arguments come by value so that the subcommand can be put in front of them; show({}) is
    // therefore the bare overview.
    [[nodiscard]] RunOutput show(std::vector<std::string> args) const {
        args.insert(args.begin(), {"state", "show"});
        return run_korvid({.args = args, .cwd = repo.root(), .home = home.path()});
    }
};

TEST_F(StateShow, OverviewCountsEachCategoryInDocumentOrder) {
    // The keys are deliberately not in alphabetical order, so a sorted listing would fail. The
    // metadata feeds the header line and is not listed: a null serial prints as None and the
    // 16-character commit is cut to 8. For data_model the entities are counted, a plain string
    // such as notes gets no count, and the bracketed words must come out as they stand.
    cache("korvidstate.yaml", R"(
zeta: {one: 1}
metadata: {version: 3, serial: null, commit_sha: 0123456789abcdef}
data_model: {entities: {user: {}}}
architecture: {}
tech_stack: [a, b]
notes: "[red]plain[/red]"
"[bold]odd": {}
)");
    cache("system-context.md", "intro\n# System:   Payments  \n");
    const auto out = show({});
    EXPECT_EQ(out.exit_code, 0) << out.err;
    // One search for the whole block checks the order and the blank lines as well as the counts.
    EXPECT_NE(out.out.find("Version: 3  Serial: None  Commit: 01234567\n\n"
                           "  zeta (1 entry)\n"
                           "  data_model (1 entity)\n"
                           "  architecture (0 entries)\n"
                           "  tech_stack (2 entries)\n"
                           "  notes\n"
                           "  [bold]odd (0 entries)\n\n"
                           "Part of system: Payments\n"
                           "Run korvid state show --system for cross-project context."),
              std::string::npos)
        << out.out;
    // -v changes nothing on the overview; -e wins over -c.
    EXPECT_EQ(show({"-v"}).out, out.out);
    const auto entry = show({"-c", "tech_stack", "-e", "zeta.one"});
    EXPECT_NE(entry.out.find("zeta.one"), std::string::npos) << entry.out;
    EXPECT_EQ(entry.out.find("tech_stack"), std::string::npos) << entry.out;
}

TEST_F(StateShow, EmptyMappingShortCommitAndDataModelForms) {
    // An empty mapping is a valid state: fields that are absent print as a question mark, unlike
    // the null serial above, which prints as None.
    cache("korvidstate.yaml", "{}\n");
    EXPECT_NE(show({}).out.find("Version: ?  Serial: ?  Commit: ?\n"), std::string::npos);
    cache("korvidstate.yaml", "metadata: {commit_sha: abcde}\ndata_model: {}\nother: {k: v}\n");
    // An empty category counts as no category, so this is still the overview. A commit shorter
    // than 8 characters is shown whole, and data_model without entities keeps its own wording with
    // a count of 0.
    const auto out = show({"-c", ""});
    EXPECT_NE(out.out.find("Commit: abcde\n\n  data_model (0 entities)\n  other (1 entry)\n"),
              std::string::npos)
        << out.out;
    EXPECT_EQ(out.out.find("Part of system"), std::string::npos);
    // As a list, data_model has no entities to count and is worded like the other categories.
    cache("korvidstate.yaml", "data_model: [x]\n");
    EXPECT_NE(show({}).out.find("  data_model (1 entry)\n"), std::string::npos);
}

TEST_F(StateShow, FailuresInTheirOrder) {
    struct Case {
        std::vector<std::string> args;
        std::string state; // written when not empty; "-" leaves the file out
        int code;
        std::string err_part;
    };
    const std::string usage =
        "--json requires -c/--category and is not combinable with -e, -v, or --system.";
    // The usage cases leave the state file out: if the state were read first, they would end with
    // code 1 and the "No project state found" text instead of 2. Bytes that are not UTF-8 are
    // reported like broken YAML, while a comment, a list or a bare text can be parsed but give no
    // mapping, which has a message of its own.
    const std::vector<Case> cases = {
        {{"--json"}, "-", 2, usage},
        {{"--json", "-c", ""}, "-", 2, usage},
        {{"--json", "-c", "a", "-v"}, "-", 2, usage},
        {{"--json", "-c", "a", "-e", "x"}, "-", 2, usage},
        {{"--json", "-c", "a", "--system"}, "-", 2, usage},
        {{"--system", "-c", "a"}, "a: {}\n", 1, "--system cannot be combined with -c, -e, or -v."},
        {{}, "-", 1, "No project state found. Run korvid state bootstrap --help to get started."},
        {{}, "a: [unclosed\n", 1, "State cache is corrupt. Run korvid sync to refresh."},
        {{}, "\xff\xfe: x\n", 1, "State cache is corrupt. Run korvid sync to refresh."},
        {{}, "# only a comment\n", 1, "State cache is empty or corrupt."},
        {{}, "[a, b]\n", 1, "State cache is empty or corrupt."},
        {{}, "just text\n", 1, "State cache is empty or corrupt."},
        {{"-c", "nope"}, "a: {}\n", 1, "Unknown category: nope"},
        {{"-e", "a.b"}, "a: {}\n", 1, "Entry not found: a.b"},
    };
    for (const auto& c : cases) {
        // A map keeps the cache "synced" when the state file is left out.
        cache("korvidmap.yaml", "{}\n");
        const auto state_path = paths::platform_dir(repo.root()) / "korvidstate.yaml";
        // The file of the previous case would otherwise answer for a case that leaves it out.
        // Removing a file that is not there is no error, so the first round passes too.
        stdfs::remove(state_path);
        if (c.state != "-")
            cache("korvidstate.yaml", c.state);
        const auto out = show(c.args);
        EXPECT_EQ(out.exit_code, c.code) << testing::PrintToString(c.args) << out.err;
        EXPECT_NE((out.out + out.err).find(c.err_part), std::string::npos)
            << testing::PrintToString(c.args) << "\n"
            << out.out << out.err;
    }
}

TEST_F(StateShow, WithoutASyncedCacheItNamesSync) {
    // With a synced cache these options are refused for being combined; here the sync message must
    // come first.
    const auto out = show({"--system", "-c", "a"});
    EXPECT_EQ(out.exit_code, 1);
    EXPECT_NE((out.out + out.err).find("korvid sync"), std::string::npos) << out.out << out.err;
    EXPECT_EQ((out.out + out.err).find("--system cannot"), std::string::npos);
}

TEST_F(StateShow, JsonAnswersAreOneContractLine) {
    const auto parsed = [&](const std::vector<std::string>& args) {
        const auto out = show(args);
        EXPECT_EQ(out.exit_code, 0) << out.err;
        return must_run({"python3", "-c",
                         "import json,sys; d=json.loads(sys.argv[1]); "
                         "assert sys.argv[1].count('\\n')==1; print(json.dumps(d, sort_keys=True))",
                         out.out});
    };
    // Never synced, no credentials: no analysis, and the same again without a fetch.
    const std::string none = "{\"data\": {\"available\": false, \"category\": \"architecture\", "
                             "\"data\": null, \"reason\": \"no_analysis\"}, \"v\": 1}\n";
    EXPECT_EQ(parsed({"-c", "architecture", "--json"}), none);
    EXPECT_EQ(parsed({"-c", "architecture", "--json"}), none);
    cache("korvidstate.yaml", "metadata: {version: 2}\narchitecture: {api: {facts: [é]}}\n"
                              "nothing: null\nscalar: 5\n");
    EXPECT_EQ(parsed({"-c", "architecture", "--json"}),
              "{\"data\": {\"available\": true, \"category\": \"architecture\", \"data\": "
              "{\"api\": {\"facts\": [\"\\u00e9\"]}}, \"reason\": null}, \"v\": 1}\n");
    EXPECT_EQ(parsed({"-c", "metadata", "--json"}),
              "{\"data\": {\"available\": true, \"category\": \"metadata\", \"data\": "
              "{\"version\": 2}, \"reason\": null}, \"v\": 1}\n");
    // A null value, a name in the wrong case and a scalar get the same answer as a category that
    // does not exist, with exit code 0.
    for (const char* category : {"nothing", "Architecture", "scalar"})
        EXPECT_EQ(parsed({"-c", category, "--json"}),
                  std::string("{\"data\": {\"available\": false, \"category\": \"") + category +
                      "\", \"data\": null, \"reason\": \"unknown_category\"}, \"v\": 1}\n");
    cache("korvidstate.yaml", "a: [broken\n");
    // A broken state, which ends the overview with code 1, is an ordinary "unknown_category"
    // answer under --json.
    EXPECT_EQ(parsed({"-c", "a", "--json"}),
              "{\"data\": {\"available\": false, \"category\": \"a\", \"data\": null, "
              "\"reason\": \"unknown_category\"}, \"v\": 1}\n");
}

} // namespace
