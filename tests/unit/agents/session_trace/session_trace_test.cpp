/*
 * Checks how recorded tool calls become a session summary. Calls go through classify_tool into a
 * TraceAgg, whose finalize() gives JSON rows; shell commands are sorted into milestone categories;
 * MilestoneTracker joins a command to its later result by call id, so observe_command has to come
 * before resolve. derive_activity_steps then combines rows, written files, commands and an
 * optional milestone summary into labelled steps. Many expectations are compact JSON text, which
 * pins key order and omitted keys as well as values.
 */
#include "korvid/agents/session_trace/session_trace.hpp"

#include "testkit.hpp"

#include <gtest/gtest.h>

namespace korvid::session_trace {
namespace {

// Comparing the dumped text rather than Json values is what pins the key order. Unset values stay
// in the output as null or an empty container, so a reader can count on the key being there.
TEST(SessionFacts, EmptyFormInItsFixedKeyOrder) {
    EXPECT_EQ(json::dump_compact(SessionFacts::empty().to_dict()),
              R"({"version":1,"session_id":null,"context_window":{"used":null,"window":null},)"
              R"("trace":[],"trace_supported":false,"written_files":[],"writes_in_trace":false,)"
              R"("first_stable_tokens":null,"steps":[],"tokens":null,"korvid_usage":null,)"
              R"("prefixmix":null,"context_sources":null})");
    EXPECT_EQ(SessionFacts::empty("abc").to_dict()["session_id"], "abc");
}

// Guards against containers shared between records, and against a dict that aliases the record it
// came from.
TEST(SessionFacts, RecordsOwnTheirContainers) {
    SessionFacts one;
    SessionFacts two;
    one.trace.push_back(Json{{"tool", "Read"}});
    one.context_window["segments"] = Json::array();
    EXPECT_TRUE(two.trace.empty());
    EXPECT_FALSE(two.context_window.contains("segments"));

    // to_dict() hands out a copy: the push below reaches the dict, while the record's trace keeps
    // its one entry. The context window has three keys here: used, window and the segments added
    // above.
    Json dict = one.to_dict();
    dict["trace"].push_back(Json{{"tool", "Edit"}});
    EXPECT_EQ(one.trace.size(), 1u);
    EXPECT_EQ(dict["context_window"].size(), 3u);

    // An empty object must come out as {} and not fall back to null, which is the form of tokens
    // that were never set.
    one.tokens = Json::object();
    EXPECT_EQ(one.to_dict()["tokens"], Json::object());
}

TEST(ToolVocabulary, ClaudeDefaults) {
    const ToolVocabulary& v = CLAUDE_VOCAB();
    EXPECT_EQ(v.name, "claude");
    EXPECT_TRUE(v.delete_tools.empty());
    EXPECT_EQ(v.shell_tools, std::vector<std::string>{"Bash"});
    EXPECT_FALSE(v.strip_cd);
    // Naming a vocabulary and nothing else yields the Claude tool lists, so the defaults live in
    // the struct itself. A custom vocabulary that leaves a list out therefore inherits Claude's.
    EXPECT_EQ(v, ToolVocabulary{.name = "claude"});
    EXPECT_NE(v, (ToolVocabulary{.name = "claude", .strip_cd = true}));
    // Tool names are matched with their case: "Grep" is a read tool, "grep" is not.
    EXPECT_TRUE(contains(v.read_tools, "Grep"));
    EXPECT_FALSE(contains(v.read_tools, "grep"));
}

// The id must start with a known model name, in lower case, and then end or go on with a hyphen:
// "claude-sonnet-4-6" passes, "claude-sonnet-4-60" and "claude-sonnet-4-6x" do not. Models outside
// the table give nullopt rather than a default size; claude-haiku-4-5 has a window while
// claude-opus-4-5 has none.
TEST(ClaudeWindowFor, KnownModelsOnly) {
    const std::pair<std::optional<std::string_view>, std::optional<std::int64_t>> cases[] = {
        {"claude-sonnet-4-6", 1000000},        {"claude-opus-4-6-20260101", 1000000},
        {"claude-opus-4-9", 1000000},          {"claude-opus-5", 1000000},
        {"claude-sonnet-5-x", 1000000},        {"claude-fable-5", 1000000},
        {"claude-mythos-5-2026", 1000000},     {"claude-haiku-4-5", 200000},
        {"claude-haiku-4-5-20251001", 200000}, {"claude-opus-4-5", std::nullopt},
        {"claude-sonnet-4-5", std::nullopt},   {"claude-haiku-4-6", std::nullopt},
        {"claude-sonnet-4-60", std::nullopt},  {"claude-sonnet-4-6x", std::nullopt},
        {"Claude-Sonnet-4-6", std::nullopt},   {" claude-sonnet-4-6", std::nullopt},
        {"x-claude-sonnet-4-6", std::nullopt}, {"", std::nullopt},
        {std::nullopt, std::nullopt},
    };
    for (const auto& [model, window] : cases)
        EXPECT_EQ(claude_window_for(model), window) << model.value_or("(null)");
}

} // namespace
} // namespace korvid::session_trace

namespace korvid::session_trace {
namespace {

// Feeds the calls through one aggregator, so calls that share a row add up, and returns the
// finished rows as JSON text.
std::string trace_of(const std::vector<std::pair<std::string, Json>>& calls,
                     const ToolVocabulary& vocab = CLAUDE_VOCAB()) {
    TraceAgg agg;
    for (const auto& [name, input] : calls)
        classify_tool(name, input, agg, vocab);
    Json rows = Json::array();
    // The loop keeps the returned temporary alive until it ends, so its rows can be moved out.
    for (Json& row : agg.finalize())
        rows.push_back(std::move(row));
    return json::dump_compact(rows);
}

// Covers which row a call lands in, which input field supplies the child's label, and when the
// child carries a fullPath.
TEST(ClassifyTool, OneRowPerRoleWithItsChild) {
    const ToolVocabulary cd_vocab{.name = "x", .strip_cd = true};
    struct Case {
        std::string name;
        Json input;
        std::string trace;
    };
    // Path inputs give a base-name label plus fullPath; other labels have no fullPath. For Grep a
    // path beats the pattern. An empty or non-string field is passed over: an empty file_path
    // falls through to path, and file_path 3 leaves just the tool's name as label. Task calls are
    // filed under Agent. A Bash command "korvid rules show" moves to the korvid row under its
    // first subcommand, while bare "korvid" stays under Bash. MCP tools of the korvid server join
    // that same row, and those of another server go to Other.
    const Case cases[] = {
        {"Read",
         {{"file_path", "/a/b/app.py"}},
         R"([{"tool":"Read","count":1,"children":[{"label":"app.py","count":1,"fullPath":"/a/b/app.py"}]}])"},
        {"Grep",
         {{"pattern", "TODO"}},
         R"([{"tool":"Grep","count":1,"children":[{"label":"TODO","count":1}]}])"},
        {"Grep",
         {{"pattern", "TODO"}, {"path", "src/"}},
         R"([{"tool":"Grep","count":1,"children":[{"label":"src/","count":1,"fullPath":"src/"}]}])"},
        {"Read",
         {{"file_path", ""}, {"path", "x/y"}},
         R"([{"tool":"Read","count":1,"children":[{"label":"y","count":1,"fullPath":"x/y"}]}])"},
        {"Read",
         {{"file_path", 3}},
         R"([{"tool":"Read","count":1,"children":[{"label":"Read","count":1}]}])"},
        {"Edit", Json::object(),
         R"([{"tool":"Edit","count":1,"children":[{"label":"Edit","count":1}]}])"},
        {"NotebookEdit",
         {{"notebook_path", "n/b.ipynb"}},
         R"([{"tool":"NotebookEdit","count":1,"children":[{"label":"b.ipynb","count":1,"fullPath":"n/b.ipynb"}]}])"},
        {"Task",
         {{"description", "Find bugs"}},
         R"([{"tool":"Agent","count":1,"children":[{"label":"Find bugs","count":1}]}])"},
        {"Task",
         {{"description", ""}},
         R"([{"tool":"Agent","count":1,"children":[{"label":"Task","count":1}]}])"},
        {"WebFetch",
         {{"url", "https://x.dev"}},
         R"([{"tool":"WebFetch","count":1,"children":[{"label":"https://x.dev","count":1}]}])"},
        {"Bash",
         {{"command", "  korvid   rules  show --json"}},
         R"([{"tool":"korvid","count":1,"children":[{"label":"rules","count":1}]}])"},
        {"Bash",
         {{"command", "korvid"}},
         R"([{"tool":"Bash","count":1,"children":[{"label":"korvid","count":1}]}])"},
        {"Bash",
         {{"command", "cd app && korvid sync"}},
         R"([{"tool":"Bash","count":1,"children":[{"label":"cd","count":1}]}])"},
        {"Bash",
         {{"command", "npm run build -- --x"}},
         R"([{"tool":"Bash","count":1,"children":[{"label":"npm run build","count":1}]}])"},
        {"Bash",
         {{"command", "   "}},
         R"([{"tool":"Bash","count":1,"children":[{"label":"Bash","count":1}]}])"},
        {"Bash", Json::object(),
         R"([{"tool":"Bash","count":1,"children":[{"label":"Bash","count":1}]}])"},
        {"mcp__korvid__get_context", Json::object(),
         R"([{"tool":"korvid","count":1,"children":[{"label":"get_context","count":1}]}])"},
        {"mcp__other__x", Json::object(),
         R"([{"tool":"Other","count":1,"children":[{"label":"mcp__other__x","count":1}]}])"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(trace_of({{c.name, c.input}}), c.trace) << c.name << " " << c.input.dump();
    // With strip_cd the leading "cd app &&" is dropped before the command is classified, so this
    // is korvid/sync. The Claude vocabulary files the same command as Bash/cd in the table above.
    EXPECT_EQ(trace_of({{"Bash", {{"command", "cd app && korvid sync"}}}}, cd_vocab),
              R"([{"tool":"korvid","count":1,"children":[{"label":"sync","count":1}]}])");
    // Same base name, two directories: one child, the first full path kept.
    EXPECT_EQ(
        trace_of({{"Read", {{"file_path", "a/x.py"}}}, {"Read", {{"file_path", "b/x.py"}}}}),
        R"([{"tool":"Read","count":2,"children":[{"label":"x.py","count":2,"fullPath":"a/x.py"}]}])");
}

// Limits are 50 rows per trace and 15 children per row; counts go on rising for rows that already
// exist.
TEST(TraceAgg, CapsAndOrder) {
    TraceAgg agg;
    for (int i = 0; i < 50; ++i)
        agg.add("t" + std::to_string(i), "x");
    // The rows are full by now: t50 would be the 51st and is dropped, while t0 has a row and goes
    // to count 2.
    agg.add("t50", "x");
    agg.add("t0", "x");
    auto rows = agg.finalize();
    ASSERT_EQ(rows.size(), 50u);
    EXPECT_EQ(rows[0]["count"], 2);

    // Sixteen labels plus a repeat make 17 calls. The row counts all 17 though its list stops at
    // 15 children, so the children's counts need not add up to the row's.
    TraceAgg children;
    for (int i = 0; i < 16; ++i)
        children.add("Read", "f" + std::to_string(i));
    children.add("Read", "f15");
    rows = children.finalize();
    EXPECT_EQ(rows[0]["count"], 17);
    EXPECT_EQ(rows[0]["children"].size(), 15u);

    // Children come out by falling count: b and c have 3 each, with b seen first, and a has 1
    // despite being added before both.
    TraceAgg sorted;
    for (const char* label : {"a", "b", "c", "b", "c", "b", "c"})
        sorted.add("R", label);
    EXPECT_EQ(json::dump_compact(sorted.finalize()[0]["children"]),
              R"([{"label":"b","count":3},{"label":"c","count":3},{"label":"a","count":1}])");
    // finalize() must not use up the aggregator: a second call gives equal rows.
    EXPECT_EQ(sorted.finalize(), sorted.finalize());
    EXPECT_TRUE(TraceAgg().finalize().empty());

    // Classifying by name alone, with no input to draw a label from, makes the tool's name its own
    // child. The korvid MCP prefix is still recognised and split off.
    TraceAgg generic;
    classify_generic_tool("run", generic);
    classify_generic_tool("run", generic);
    classify_generic_tool("mcp__korvid__x", generic);
    EXPECT_EQ(json::dump_compact(generic.finalize()),
              R"([{"tool":"run","count":2,"children":[{"label":"run","count":2}]},)"
              R"({"tool":"korvid","count":1,"children":[{"label":"x","count":1}]}])");
    // A path ending in a slash is returned whole instead of as an empty name, which is why the
    // Grep case above is labelled "src/". A backslash does not separate.
    EXPECT_EQ(basename("a/b/"), "a/b/");
    EXPECT_EQ(basename(""), "");
    EXPECT_EQ(basename("a\\b"), "a\\b");
}

// Write is judged by the disk at the time of the call: a file that exists counts as added, a
// missing one as deleted. Edit and NotebookEdit are modified whatever the disk holds, and so is
// lower-case "write", which is not the Write tool.
TEST(ClassifyWrite, KindOfChange) {
    testkit::TempDir dir;
    const auto present = (dir / "here.txt").string();
    testkit::write_file(present, "x");
    const auto gone = (dir / "gone.txt").string();
    EXPECT_EQ(classify_write("Edit", gone), "modified");
    EXPECT_EQ(classify_write("NotebookEdit", present), "modified");
    EXPECT_EQ(classify_write("Write", present), "added");
    EXPECT_EQ(classify_write("Write", gone), "deleted");
    EXPECT_EQ(classify_write("write", present), "modified");
    // A tool listed in delete_tools means deleted even while the file is still there.
    EXPECT_EQ(
        classify_write("Remove", present, ToolVocabulary{.name = "d", .delete_tools = {"Remove"}}),
        "deleted");
}

// Directory names must match as a whole segment, in the same case, with forward slashes and
// something after them: "db/migrations" alone has no kind. The .test. and .spec. forms need a js,
// jsx, ts or tsx ending. A test name wins over the migrations folder, as seed.test.ts shows.
TEST(ClassifyWrittenFileKind, PathForms) {
    using K = std::optional<std::string_view>;
    const std::pair<std::string_view, K> cases[] = {
        {"src/app.test.ts", "test"},
        {"src/app.spec.jsx", "test"},
        {"app.test.js", "test"},
        {"ui/Button.spec.tsx", "test"},
        {"app.test.mjs", {}},
        {"app.test.py", {}},
        {"app.test.ts.bak", {}},
        {"src/App.Test.ts", {}},
        {"__tests__/util.ts", "test"},
        {"src/__tests__/util.ts", "test"},
        {"src/my__tests__/util.ts", {}},
        {"tests/test_app.py", {}},
        {"migrations/0001.sql", "migration"},
        {"db/migrations/0001_init.sql", "migration"},
        {"db/mymigrations/0001.sql", {}},
        {"db/Migrations/0001.sql", {}},
        {"db/migrations", {}},
        {"db/migrations/seed.test.ts", "test"},
        {"src\\__tests__\\util.ts", {}},
        {"db\\migrations\\0001.sql", {}},
    };
    for (const auto& [path, kind] : cases)
        EXPECT_EQ(classify_written_file_kind(path), kind) << path;
}

// Matching ignores case and outer blanks, and test is tried before the others: a commit message
// that mentions jest counts as test, and so does "npm install && npm test". Test commands are
// found after a "cd app &&", but an install there is not. "tsc && eslint --noemit" is lint because
// the flag does not belong to the tsc command.
TEST(ClassifyMilestoneCommand, Categories) {
    using C = std::optional<std::string_view>;
    const std::pair<std::string_view, C> cases[] = {
        {"  git commit -m 'x'  ", "commit"},
        {"GIT Push origin main", "push"},
        {"git commit -m 'make jest config stricter'", "test"},
        {"npm install && npm test", "test"},
        {"npm run test:unit", "test"},
        {"pnpm test", {}},
        {"yarn test", {}},
        {"npx tsc --noEmit", "test"},
        {"tsc --noEmit && echo ok", "test"},
        {"tsc && eslint --noemit", "lint"},
        {"cd app && npm install", {}},
        {"cd app && npm test", "test"},
        {"uv add numpy", "install"},
        {"uv pip install -r req.txt", "install"},
        {"pip3 install x", {}},
        {"sudo pip install x", {}},
        {"npx eslint .", "lint"},
        {"npm run lint", {}},
        {"", {}},
        {" \t", {}},
        {"git status", {}},
    };
    for (const auto& [cmd, category] : cases)
        EXPECT_EQ(classify_milestone_command(cmd), category) << cmd;
}

// Strips one "cd <dir> &&" and no more, so a second cd survives. Quoted directories may hold
// spaces. A semicolon or an upper-case CD leaves the command as it is, yet the result is trimmed
// even when nothing was stripped.
TEST(StripLeadingCd, OneLeadingChangeOfDirectory) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"cd src && make", "make"},
        {"cd 'my dir' && make", "make"},
        {"cd \"my dir\" && make", "make"},
        {"cd src&&make", "make"},
        {"cd a && cd b && make", "cd b && make"},
        {"cd src; make", "cd src; make"},
        {"CD src && make", "CD src && make"},
        {"  make \n", "make"},
    };
    for (const auto& [cmd, expected] : cases)
        EXPECT_EQ(strip_leading_cd(cmd), expected) << cmd;
}

// The pattern's first group captures the exit code's digits, which the tracker reads from the
// result text.
MilestoneTracker devin_tracker() {
    return MilestoneTracker(regex::Regex(R"(Exit code:\s*(\d+))"));
}

// MilestoneRecord's values are, in order, count, last_failed, first_sequence and last_sequence.
TEST(MilestoneTracker, WitnessedOutcomesOfTheLatestRun) {
    auto t = devin_tracker();
    EXPECT_EQ(t.observe_command("npm test", "c1"), "test");
    t.resolve("c1", "PASS\nExit code: 1");
    ASSERT_EQ(t.summary().size(), 1u);
    EXPECT_EQ(t.summary()[0].second, (MilestoneRecord{1, true, 1, 1}));
    // Resolving takes the call off the pending list.
    EXPECT_EQ(t.pending(), 0u);

    // Two runs before either result: only the latest sets the flag.
    auto two = devin_tracker();
    two.observe_command("pytest", "c1");
    two.observe_command("pytest", "c2");
    // c1's failure arrives after c2 was observed, so it is no longer the latest run and the flag
    // stays unset. For c2, "00" is read as zero, a success.
    two.resolve("c1", "Exit code: 1");
    EXPECT_EQ(two.summary()[0].second.last_failed, std::nullopt);
    two.resolve("c2", "Exit code: 00");
    EXPECT_EQ(two.summary()[0].second.last_failed, false);

    // A later run without an exit code keeps the last witnessed outcome.
    auto keep = devin_tracker();
    keep.observe_command("jest", "c1");
    keep.resolve("c1", "Exit code:1");
    keep.observe_command("jest", "c2");
    keep.resolve("c2", "no code here");
    // Count and last sequence move on to 2 with the second run, while the failure seen in the
    // first stays.
    EXPECT_EQ(keep.summary()[0].second, (MilestoneRecord{2, true, 1, 2}));

    // No call id: counted, never pending.
    auto anon = devin_tracker();
    anon.observe_command("git commit -m x");
    anon.observe_command("git push", "");
    EXPECT_EQ(anon.pending(), 0u);
    // Sequence numbers run across categories: the push is the second milestone observed, so it has
    // count 1 but sequence 2.
    EXPECT_EQ(anon.summary()[1].second, (MilestoneRecord{1, std::nullopt, 2, 2}));
    EXPECT_EQ(json::dump_compact(anon.summary()[1].second.to_json()),
              R"({"count":1,"last_failed":null,"first_sequence":2,"last_sequence":2})");

    // A command without a category leaves nothing pending, even with a call id.
    EXPECT_EQ(anon.observe_command("git status", "c9"), std::nullopt);
    EXPECT_EQ(anon.pending(), 0u);
}

// At most 200 calls wait for a result; the 201st pushes out the oldest, c0.
TEST(MilestoneTracker, PendingIsBoundedAndConsumed) {
    auto t = devin_tracker();
    for (int i = 0; i < 201; ++i)
        t.observe_command("git commit -m x", "c" + std::to_string(i));
    EXPECT_EQ(t.pending(), 200u);
    t.resolve("c0", "Exit code: 1"); // pushed out: changes nothing
    EXPECT_EQ(t.summary()[0].second.last_failed, std::nullopt);

    auto consumed = devin_tracker();
    consumed.observe_command("npm test", "c1");
    consumed.resolve("c1", std::nullopt); // not text: consumed all the same
    // The call id is already used up, so this failure finds no pending call and last_failed stays
    // unset.
    consumed.resolve("c1", "Exit code: 1");
    EXPECT_EQ(consumed.summary()[0].second.last_failed, std::nullopt);
    EXPECT_EQ(consumed.pending(), 0u);
}

// Turns plain paths into written-file entries, all marked modified, and dumps the derived steps as
// JSON text.
std::string steps_of(const std::vector<Json>& trace, const std::vector<std::string>& files,
                     const std::vector<CommandEntry>& commands = {},
                     const MilestoneSummary& summary = {}) {
    std::vector<Json> written;
    for (const auto& f : files)
        written.push_back(Json{{"path", f}, {"change", "modified"}});
    Json out = Json::array();
    for (Json& s : derive_activity_steps(trace, written, commands, summary))
        out.push_back(std::move(s));
    return json::dump_compact(out, false);
}

// Children stay empty because the steps checked here depend on the tool name and count alone.
Json row(std::string_view tool, int count) {
    return Json{{"tool", tool}, {"count", count}, {"children", Json::array()}};
}

TEST(DeriveActivitySteps, LabelsAndOrder) {
    EXPECT_EQ(steps_of({}, {}), "[]");
    // Read 3 and Grep 1 make the 4 reads. The edit step counts written files, not Edit calls,
    // hence 1 file for 2 calls.
    EXPECT_EQ(steps_of({row("Read", 3), row("Edit", 2), row("Grep", 1)}, {"src/app.py"}),
              R"x([{"kind":"explore","text":"Explored the codebase (4 reads)"},)x"
              R"({"kind":"edit","text":"Edited 1 file"}])");
    EXPECT_EQ(steps_of({row("Read", 1)}, {"a", "b"}),
              R"x([{"kind":"explore","text":"Explored the codebase (1 read)"},)x"
              R"({"kind":"edit","text":"Edited 2 files"}])");
    EXPECT_EQ(steps_of({row("Bash", 4), row("Other", 2)}, {}), "[]");
    // Just the Agent row is counted: classify_tool already files Task calls under that name.
    EXPECT_EQ(steps_of({row("Agent", 2), row("Task", 5)}, {}),
              R"x([{"kind":"agent","text":"Delegated to 2 subagents"}])x");
    EXPECT_EQ(steps_of({row("WebSearch", 1), row("WebFetch", 2), row("korvid", 2)}, {}),
              "[{\"kind\":\"web\",\"text\":\"Searched the web (3\xC3\x97)\"},"
              "{\"kind\":\"korvid\",\"text\":\"Checked korvid rules/context (2\xC3\x97)\"}]");
    // A written test file gets its own step and is left out of the edit count, so no edit step
    // appears.
    EXPECT_EQ(steps_of({row("Write", 1)}, {"src/app.test.ts"}),
              R"x([{"kind":"wrote-tests","text":"Wrote tests (1 file)"}])x");
    // The migration has its own step too, which leaves x.py as the 1 edited file.
    EXPECT_EQ(steps_of({row("Read", 1)}, {"migrations/1.sql", "x.py"}, {{"git commit -m x", {}}}),
              "[{\"kind\":\"explore\",\"text\":\"Explored the codebase (1 read)\"},"
              "{\"kind\":\"commit\",\"text\":\"Committed (1\xC3\x97)\"},"
              "{\"kind\":\"edit\",\"text\":\"Edited 1 file\"},"
              "{\"kind\":\"migrations\",\"text\":\"Edited migrations\"}]");
    // Commits show their number, pushes do not, and "ls" is no milestone.
    EXPECT_EQ(
        steps_of({}, {}, {{"git commit -m x", {}}, {"git push", {}}, {"git push", {}}, {"ls", {}}}),
        "[{\"kind\":\"commit\",\"text\":\"Committed (1\xC3\x97)\"},"
        "{\"kind\":\"push\",\"text\":\"Pushed\"}]");
    // A row without a count adds nothing, as if it were zero.
    Json no_count = Json{{"tool", "Read"}};
    EXPECT_EQ(steps_of({no_count}, {}), "[]");
}

TEST(DeriveActivitySteps, TestOutcomes) {
    // Left open after the count so that a case can append ", last failed" before the closing
    // bracket. The escaped bytes are the UTF-8 multiplication sign.
    const std::string three = "Ran tests/checks (3\xC3\x97";
    // The second value of a command says whether it failed. The last known one decides, so an
    // unknown outcome in between changes nothing.
    EXPECT_EQ(steps_of({}, {}, {{"pytest", true}, {"pytest", {}}, {"pytest", false}}),
              "[{\"kind\":\"test\",\"text\":\"" + three + ")\",\"failed\":false}]");
    EXPECT_EQ(steps_of({}, {}, {{"pytest", false}, {"pytest", {}}, {"pytest", true}}),
              "[{\"kind\":\"test\",\"text\":\"" + three + ", last failed)\",\"failed\":true}]");
    // With no known outcome the failed key is left out altogether, rather than written as false or
    // null.
    EXPECT_EQ(steps_of({}, {}, {{"pytest", {}}, {"pytest", {}}, {"pytest", {}}}),
              "[{\"kind\":\"test\",\"text\":\"" + three + ")\"}]");

    // The lint record has count 0 and yields no step. For tests the result shows 4 runs and a
    // failure, although the command list holds one passing run.
    const MilestoneSummary summary = {{"test", MilestoneRecord{4, true, 5, 9}},
                                      {"commit", MilestoneRecord{1, std::nullopt, 2, 2}},
                                      {"lint", MilestoneRecord{0, std::nullopt, 1, 1}}};
    // Ordered by first sequence; the summary's count and outcome replace the commands'.
    EXPECT_EQ(steps_of({}, {}, {{"pytest", false}}, summary),
              "[{\"kind\":\"test\",\"text\":\"Ran tests/checks (4\xC3\x97, last failed)\","
              "\"failed\":true},{\"kind\":\"commit\",\"text\":\"Committed (1\xC3\x97)\"}]");
    // An unset outcome in the summary also leaves the failed key out.
    const MilestoneSummary null_outcome = {{"test", MilestoneRecord{4, std::nullopt, 1, 1}}};
    EXPECT_EQ(steps_of({}, {}, {}, null_outcome),
              "[{\"kind\":\"test\",\"text\":\"Ran tests/checks (4\xC3\x97)\"}]");
}

} // namespace
} // namespace korvid::session_trace
