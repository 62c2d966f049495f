// `korvid state impact` outside the live view: the option conflicts in the order they are
// checked, the working-tree, staged and plan reports, the plan file's failures, and the
// contract line read back by python3's json module. Real git repositories in temp dirs.

#include "testkit.hpp"

#include "korvid/platform/paths.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <string>
#include <vector>

namespace {

using namespace korvid::testkit;
namespace paths = korvid::paths;
namespace stdfs = std::filesystem;

// Two elements with one file each. src/api holds only one mapped file, which lets the tests check
// that a new file beside it falls under architecture.api-server.
const char* MAP = R"(
architecture.api-server:
  - {file: src/api/server.py, methods: [start, stop], role: request router}
architecture.db: [{file: src/db.py}]
)";

const char* RULES = R"(
checks:
  typed: {title: Typed code, applicable_files: ["src/*"]}
)";

// Of the two facts, the first shares its words with the text a later test writes to server.py and
// the second does not, so a report can show whether facts are filtered.
const char* STATE = R"(
architecture:
  api-server: {facts: ["server handles request routing", "unrelated billing ledger fact"]}
)";

// Every test starts from a new repository with one commit and no korvid cache. A test calls sync()
// or cache() to lay down the map, rules and state, changes the working tree, and reads the report
// through impact() or json_line().
class StateImpact : public ::testing::Test {
  protected:
    GitRepo repo;
    TempDir home{"korvid-home"};

    void SetUp() override {
        repo.write("src/api/server.py", "x\n");
        repo.write("src/db.py", "y\n");
        // Ignoring .korvid/ keeps the cache files that sync() writes from showing up as
        // uncommitted changes in the reports.
        repo.write(".gitignore", ".korvid/\n");
        repo.commit_all("init");
    }
    // Writes the cache files directly and does not run `korvid sync`, so no service is needed. It
    // replaces only these three files.
    void sync() const {
        cache("korvidmap.yaml", MAP);
        cache("korvidrules.yaml", RULES);
        cache("korvidstate.yaml", STATE);
    }
    void cache(const char* name, std::string_view text) const {
        write_file(paths::platform_dir(repo.root()) / name, text);
    }
    // An empty cwd stands for the repository root; tests pass another directory to check how
    // relative plan paths are resolved.
    [[nodiscard]] RunOutput impact(std::vector<std::string> args,
                                   const stdfs::path& cwd = {}) const {
        args.insert(args.begin(), {"state", "impact"});
        return run_korvid(
            {.args = args, .cwd = cwd.empty() ? repo.root() : cwd, .home = home.path()});
    }
    // The contract line as python3 reads it, keys sorted.
    [[nodiscard]] std::string json_line(const std::vector<std::string>& args) const {
        const auto out = impact(args);
        EXPECT_EQ(out.exit_code, 0) << out.err;
        // Python asserts that the output holds exactly one newline, so the contract stays a single
        // line, and sorts the keys so that the comparison does not depend on korvid's key order.
        return must_run({"python3", "-c",
                         "import json,sys; t=sys.argv[1]; assert t.count('\\n')==1, t; "
                         "print(json.dumps(json.loads(t), sort_keys=True))",
                         out.out});
    }
};

// Rows that break several rules at once show which check comes first: --brief with -v, --staged
// and --file gives the --brief message, not the --staged one.
TEST_F(StateImpact, OptionConflictsInTheOrderTheyAreChecked) {
    repo.write("plan.md", "`src/db.py`\n");
    struct Case {
        std::vector<std::string> args;
        bool synced;
        int code;
        std::string message;
    };
    const std::string brief = "Cannot use --brief with --verbose.";
    const std::string staged = "Cannot combine --staged with --file, --plan, or --live.";
    const std::string as_json =
        "--json emits working-tree impact; not combinable with --file/--plan/--live.";
    const std::string live = "Cannot use --live with --file.";
    // Option conflicts end with 2 and a missing map with 1. The pair of --file --live rows fixes
    // the order between them: with a map the conflict is reported, without one the missing map is.
    // --plan with --live is no conflict, so that row gets as far as the search for plans.
    const std::vector<Case> cases = {
        {{"--brief", "-v", "--json"}, true, 2, brief},
        {{"--brief", "-v", "--staged", "--file", "plan.md"}, true, 2, brief},
        {{"--staged", "--live"}, true, 2, staged},
        {{"--staged", "--plan"}, true, 2, staged},
        {{"--staged", "--file", "plan.md", "--json"}, true, 2, staged},
        {{"--json", "--plan"}, true, 2, as_json},
        {{"--json", "--live"}, true, 2, as_json},
        {{"--plan", "--file", "plan.md"}, true, 2, "Cannot use --plan with --file."},
        {{"--plan", "--live"}, true, 2, "No plan files found. Checked:"},
        {{"--file", "plan.md", "--live"}, true, 2, live},
        {{"--file", "plan.md", "--live"}, false, 1, "Error: korvidmap not found at "},
        {{}, false, 1, "Run 'korvid sync' to populate the cache."},
        {{"--file", "missing.md"}, true, 2, "missing.md"},
    };
    for (const auto& c : cases) {
        // Clears the cache each time, so that a row with synced set to false really runs without a
        // map.
        stdfs::remove_all(paths::platform_dir(repo.root()));
        if (c.synced)
            sync();
        const auto out = impact(c.args);
        EXPECT_EQ(out.exit_code, c.code) << testing::PrintToString(c.args) << out.err;
        EXPECT_NE(out.err.find(c.message), std::string::npos)
            << testing::PrintToString(c.args) << "\n"
            << out.err;
    }
}

TEST_F(StateImpact, JsonAnswersForTheWorkingTreeOrTheStagedFiles) {
    // The keys are in sorted order because json_line() sorts them. The "%s" is filled in by
    // with_map, which replaces it in a copy, so the template can be used again.
    const std::string empty_impact = "{\"data\": {\"affected_elements\": {}, "
                                     "\"applicable_rules\": {}, \"has_map\": %s, "
                                     "\"unmapped_files\": []}, \"v\": 1}\n";
    const auto with_map = [&](const char* has_map) {
        std::string text = empty_impact;
        return text.replace(text.find("%s"), 2, has_map);
    };
    // No cache at all, then a synced map with nothing changed.
    EXPECT_EQ(json_line({"--json"}), with_map("false"));
    sync();
    // --diff and --debounce are accepted next to --json and leave the answer unchanged.
    EXPECT_EQ(json_line({"--json", "--diff", "--debounce", "7"}), with_map("true"));
    // An empty map counts as no map.
    cache("korvidmap.yaml", "{}\n");
    EXPECT_EQ(json_line({"--json"}), with_map("false"));
    sync();
    // Sets up three kinds of change: an unstaged edit, a staged edit and an untracked file. The
    // working-tree answer must hold all three, and the staged one only src/db.py.
    repo.write("src/api/server.py", "changed\n");
    repo.write("src/db.py", "staged\n");
    repo.git({"add", "src/db.py"});
    repo.write("notes.txt", "new\n");
    // notes.txt belongs to no element, so it appears under unmapped_files and not under an
    // element.
    EXPECT_EQ(json_line({"--json"}),
              "{\"data\": {\"affected_elements\": {\"architecture.api-server\": "
              "[\"src/api/server.py\"], \"architecture.db\": [\"src/db.py\"]}, "
              "\"applicable_rules\": {\"typed\": {\"label\": \"Typed code\", \"slug\": \"typed\", "
              "\"type\": \"check\"}}, \"has_map\": true, \"unmapped_files\": [\"notes.txt\"]}, "
              "\"v\": 1}\n");
    EXPECT_EQ(json_line({"--json", "--staged"}),
              "{\"data\": {\"affected_elements\": {\"architecture.db\": [\"src/db.py\"]}, "
              "\"applicable_rules\": {\"typed\": {\"label\": \"Typed code\", \"slug\": \"typed\", "
              "\"type\": \"check\"}}, \"has_map\": true, \"unmapped_files\": []}, \"v\": 1}\n");
    // Changes without a map: an empty impact, where the report would end with 1.
    stdfs::remove_all(paths::platform_dir(repo.root()));
    // json_line() also checks for exit code 0, so this covers the exit code as well as the empty
    // answer.
    EXPECT_EQ(json_line({"--json"}), with_map("false"));
}

TEST_F(StateImpact, WorkingTreeAndStagedReports) {
    sync();
    const auto none = impact({});
    EXPECT_EQ(none.exit_code, 0);
    // The synced cache is already on disk here, so this exact text also shows that the ignored
    // files are not counted as changes.
    EXPECT_EQ(none.out, "  No uncommitted changes.\n");
    EXPECT_EQ(impact({"--staged"}).out, "  No staged changes.\n");

    // The new text repeats the words of the first fact in STATE. The report below must print that
    // fact and leave out the one about billing.
    repo.write("src/api/server.py", "server handles request routing now\n");
    repo.write("src/api/helper.py", "new\n");
    repo.write("src/db.py", "staged\n");
    repo.git({"add", "src/db.py"});
    // The brackets look like colour markup; the name has to reach the report unchanged.
    repo.write("[red]odd.txt", "x\n");
    const auto report = impact({});
    EXPECT_EQ(report.exit_code, 0) << report.err;
    const std::string& text = report.out;
    // rfind with position 0 can only match at the start, so this checks that the report begins
    // with the heading.
    EXPECT_EQ(text.rfind("korvid state impact — touchpoints of uncommitted changes\n", 0), 0u)
        << text;
    // The new file inherits the element of its directory's mapped file.
    EXPECT_NE(text.find("      A src/api/helper.py\n      M src/api/server.py\n"
                        "      · server handles request routing\n"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("billing"), std::string::npos) << text;
    EXPECT_NE(text.find("  A [red]odd.txt\n"), std::string::npos) << text;
    EXPECT_NE(text.find("korvid attest"), std::string::npos) << text;
    // -v and the live-only options change nothing outside the live view.
    EXPECT_EQ(impact({"-v", "--diff", "--debounce", "9"}).out, text);
    // --brief drops the facts.
    EXPECT_EQ(impact({"--brief"}).out.find("· server"), std::string::npos);

    const auto staged = impact({"--staged"});
    EXPECT_EQ(staged.out.rfind("korvid state impact — touchpoints of staged changes\n", 0), 0u);
    EXPECT_NE(staged.out.find("M src/db.py"), std::string::npos) << staged.out;
    // The unstaged edit and the untracked file are still in the tree, so their absence proves that
    // only the index was read.
    EXPECT_EQ(staged.out.find("server.py"), std::string::npos) << staged.out;
    EXPECT_EQ(staged.out.find("helper.py"), std::string::npos) << staged.out;
}

TEST_F(StateImpact, PlanReportsAndThePlanFilesFailures) {
    sync();
    const stdfs::path plans = repo.root() / "docs";
    // The plan names a mapped file, an unlisted file in a mapped directory and a path outside the
    // map. One match is enough for a normal report, unlike foreign.md, where nothing matches.
    write_file(plans / "plan.md", "Edit `src/db.py` and `src/api/extra.py` and `lib/x.py`\n");
    write_file(plans / "words.md", "nothing to name here\n");
    write_file(plans / "foreign.md", "Touch `far/away.py`\n");
    // The byte 0xFF cannot occur in valid UTF-8, so the plan is refused even though the rest of it
    // names a mapped file.
    write_file(plans / "bad.md", "\xff `src/db.py`\n");

    // The run starts inside docs, so the plain name plan.md has to be resolved against the current
    // directory and not the repository root.
    const auto plan = impact({"--file", "plan.md"}, plans);
    EXPECT_EQ(plan.exit_code, 0) << plan.err;
    EXPECT_NE(plan.out.find("      src/db.py\n"), std::string::npos) << plan.out;
    EXPECT_NE(plan.out.find("      src/api/extra.py\n"), std::string::npos) << plan.out;
    EXPECT_NE(plan.out.find("lib/x.py"), std::string::npos) << plan.out;
    EXPECT_NE(plan.out.find("plan: plan.md"), std::string::npos) << plan.out;

    // The path is given with its directory, but the heading shows only the file name.
    EXPECT_EQ(impact({"-f", "docs/words.md"}).out,
              "  plan: words.md\n\n  No file paths found in plan.\n");
    EXPECT_EQ(impact({"-f", "docs/foreign.md"}).out,
              "\n  plan: foreign.md\n\n  ⚠ No extracted paths match this project's map\n"
              "  This plan may be for a different project.\n\n");

    struct Failure {
        std::string path;
        std::string message;
    };
    // These paths exist but cannot be used as a plan, and they end with 1, while the missing file
    // in the option test ends with 2.
    for (const auto& [path, message] : std::vector<Failure>{
             {"docs", "Plan file is a directory: docs"},
             {"docs/bad.md", "Plan file is not UTF-8 text: docs/bad.md"},
         }) {
        const auto out = impact({"--file", path});
        EXPECT_EQ(out.exit_code, 1) << path;
        // Both streams together must hold a single line, so the error is neither repeated nor
        // followed by a report.
        EXPECT_EQ(lines_of(out.out + out.err).size(), 1u) << out.out << out.err;
        EXPECT_NE((out.out + out.err).find(message), std::string::npos) << out.out << out.err;
    }
}

TEST_F(StateImpact, LatestPlanOfARepositoryWhosePathHoldsADot) {
    TempDir parent{"korvid-dot"};
    const stdfs::path root = parent.path() / "my.repo";
    stdfs::create_directories(root);
    must_run({"git", "init", "-q", root.string()});
    write_file(paths::platform_dir(root) / "korvidmap.yaml", MAP);
    // The plan rule writes only "/" as "-" (the dot stays); Claude Code's store keys the same
    // path with every character that is not a letter or digit written as "-". Either folder
    // may hold the plans.
    std::string named = root.string();
    std::string keyed = root.string();
    // Both names are rewritten in place, one character for one, so they keep the same length and
    // one index serves both. For example, /tmp/x/my.repo becomes -tmp-x-my.repo in one form and
    // -tmp-x-my-repo in the other.
    for (std::size_t i = 0; i < named.size(); ++i) {
        if (named[i] == '/')
            named[i] = '-';
        // The cast matters for bytes above 127: isalnum() is undefined for negative values, which
        // a plain char can hold.
        if (std::isalnum(static_cast<unsigned char>(keyed[i])) == 0)
            keyed[i] = '-';
    }
    ASSERT_TRUE(named.ends_with("-my.repo")) << named;
    ASSERT_TRUE(keyed.ends_with("-my-repo")) << keyed;
    // This plan names a file of the other element, so choosing it would fail the check for
    // architecture.db below.
    write_file(home.path() / ".claude/plans/global.md", "`src/api/server.py`\n");
    for (const std::string& encoded : {named, keyed}) {
        SCOPED_TRACE(encoded);
        const stdfs::path project_plans = home.path() / ".claude/projects" / encoded / "plans";
        write_file(project_plans / "older.md", "`lib/none.py`\n");
        write_file(project_plans / "newest.md", "`src/db.py`\n");
        // Files written one after the other can get the same timestamp, so the age gap is set
        // explicitly to one hour.
        stdfs::last_write_time(project_plans / "older.md",
                               stdfs::last_write_time(project_plans / "newest.md") -
                                   std::chrono::hours(1));
        const auto out =
            run_korvid({.args = {"state", "impact", "--plan"}, .cwd = root, .home = home.path()});
        EXPECT_EQ(out.exit_code, 0) << out.err;
        EXPECT_NE(out.out.find("plan: newest.md"), std::string::npos) << out.out;
        EXPECT_NE(out.out.find("Db (architecture.db)"), std::string::npos) << out.out;
        // Removes this round's folder, so that the second round finds plans only under the other
        // name.
        stdfs::remove_all(home.path() / ".claude/projects" / encoded);
    }

    // Both folders are read: the newer plan of the two is the latest.
    const stdfs::path named_plan = home.path() / ".claude/projects" / named / "plans/named.md";
    const stdfs::path keyed_plan = home.path() / ".claude/projects" / keyed / "plans/keyed.md";
    write_file(named_plan, "`src/db.py`\n");
    write_file(keyed_plan, "`src/db.py`\n");
    const auto now = stdfs::last_write_time(named_plan);
    // Trying both orders makes the time stamp the only thing that can decide; a fixed preference
    // for one folder would fail one of the rounds.
    for (const auto& [newer, older] :
         {std::pair{named_plan, keyed_plan}, std::pair{keyed_plan, named_plan}}) {
        stdfs::last_write_time(newer, now);
        stdfs::last_write_time(older, now - std::chrono::hours(1));
        const auto out =
            run_korvid({.args = {"state", "impact", "--plan"}, .cwd = root, .home = home.path()});
        EXPECT_EQ(out.exit_code, 0) << out.err;
        EXPECT_NE(out.out.find("plan: " + newer.filename().string()), std::string::npos) << out.out;
    }
}

} // namespace
