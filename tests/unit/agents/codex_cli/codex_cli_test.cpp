/*
 * Pins down how the Codex adapter reads rollouts, the JSONL session logs, using three kinds of
 * input: logs Codex itself wrote, a hand-written store, and lines built inside each test. A
 * fixture first points CODEX_HOME at a store. The adapter or the detail functions then find a
 * rollout there and fold its lines into a SessionWalk, from which telemetry, facts and commit
 * claims come. Many walk tests compare that result with a slower reading that parses each line
 * whole, so a shortcut in the walk must not change the record. State lives in environment
 * variables, file times and sometimes the working directory, so these have to be set before the
 * adapter is called.
 */
#include "korvid/agents/codex_cli/codex_cli.hpp"

#include "korvid/agents/registry.hpp"
#include "korvid/support/json/json.hpp"
#include "korvid/support/text/text.hpp"

#include "../claude_code/fixture.hpp"
#include "testkit.hpp"
#include "unit/platform/platform_fixture.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

namespace korvid::codex_test {
namespace {

namespace stdfs = std::filesystem;
using claude_test::LogCapture;
using claude_test::set_mtime;
using claude_test::uuid;
using json::Json;

// One constant instance serves all the fixtures although each points CODEX_HOME at another
// directory. The tests therefore rely on the adapter looking up the store at call time and keeping
// nothing from an earlier call.
const codex_cli::CodexCliAdapter adapter_;

// Matched as text against the `cwd` of a rollout's header. The same path with a trailing slash, a
// parent directory or a subdirectory counts as another repository in the tests below.
const std::string PROJECT = "/home/dev/project";
// The id under which the hand-written store's rollout is looked up; it must agree with the files
// under tests/fixtures/codex.
const std::string RICH = "0000000a-0000-4000-8000-00000000000a";

// One rollout line as Codex writes it: compact, timestamp, type, payload.
std::string line(const std::string& type, const Json& payload,
                 const std::string& ts = "2026-12-01T10:00:00.000Z") {
    // The default `ts` is 1796119200 in epoch seconds, the value the commit-call table expects
    // back, so changing one means changing the other.
    return json::dump_compact(Json{{"timestamp", ts}, {"type", type}, {"payload", payload}}, false);
}

std::string meta(const std::string& id, const std::string& cwd) {
    // `cwd` ties a rollout to a repository and `id` becomes the session id. The tie holds only if
    // this header is the first JSON object of the file: blank or unparsable lines may come before
    // it, another record may not.
    return line("session_meta", {{"id", id}, {"cwd", cwd}, {"cli_version", "0.177.3"}});
}

std::string token_count(int input, int cached, int output) {
    // The same usage serves as running total and as last turn, so a line built here cannot show
    // which of the two a result came from. Tests that need to tell them apart write their own line
    // with different numbers.
    const Json usage = {
        {"input_tokens", input}, {"cached_input_tokens", cached}, {"output_tokens", output}};
    return line("event_msg", {{"type", "token_count"},
                              {"info",
                               {{"total_token_usage", usage},
                                {"last_token_usage", usage},
                                {"model_context_window", 200000}}},
                              {"rate_limits", {{"primary", nullptr}}}});
}

Json snapshot(const codex_cli::SessionWalk& w) {
    // Comparing this one JSON value covers the model, token totals, breakdown, trace, written
    // files, milestones and the patch calls still pending, so a difference in any of them fails a
    // single equality.
    return codex_cli::detail::walk_record(w);
}

// The record a parse of every line gives: each line trimmed, parsed whole and handed to the
// walk's dispatch.
codex_cli::SessionWalk parse_every_line(const stdfs::path& path) {
    // Feeding the dispatch directly goes round the walk's own line handling, which is what makes
    // this a reference for it. Both share handle_record, though, so a mistake inside the dispatch
    // shows up only against literal expectations.
    codex_cli::SessionWalk oracle;
    for (const auto& text : testkit::lines_of(testkit::read_file(path))) {
        // Stripping matters for lines set off by a vertical tab or a no-break space. JSON does not
        // count those as white space, so the parse would refuse the line if they stayed.
        const auto record = json::parse_lenient(text::strip(text));
        // A line such as `[1,2]` parses well but is no record, so it is dropped here just as
        // unparsable text is.
        if (record && record->is_object())
            codex_cli::detail::handle_record(oracle, *record);
    }
    return oracle;
}

// Returns the first row whose tool matches, as a pointer into `rows`. It stays valid only while
// the facts that own the vector live and the vector is unchanged. A missing tool gives null, which
// callers assert against before they dereference.
const Json* find_row(const std::vector<Json>& rows, std::string_view tool) {
    for (const auto& row : rows) {
        if (row["tool"] == tool)
            return &row;
    }
    return nullptr;
}

// Gives each test its own empty store in a temporary home. CODEX_HOME is a sibling named
// codex-home and not HOME/.codex, so a test can tell which of the two locations was consulted.
class CodexStoreTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // HOME is redirected as well because an empty CODEX_HOME falls back to HOME/.codex.
        // Without this the fallback would reach the store of whoever runs the tests.
        env_.set("HOME", home_.path().string());
        env_.set("CODEX_HOME", codex_home().string());
        // The directory has to exist even with no rollouts in it: a missing one is reported as
        // "store-missing", an empty one as "session-missing".
        stdfs::create_directories(sessions());
    }

    [[nodiscard]] stdfs::path codex_home() const { return home_.path() / "codex-home"; }
    [[nodiscard]] stdfs::path sessions() const { return codex_home() / "sessions"; }

    // Copies the hand-written store of tests/fixtures/codex into the store.
    void copy_fixture_store() const {
        // The target already exists with its sessions directory, so the fixture's tree is merged
        // into it. Without `recursive` the nested day folders would be left behind, and
        // `overwrite_existing` keeps a file that is already there from raising an error.
        stdfs::copy(testkit::fixtures_dir() / "codex", codex_home(),
                    stdfs::copy_options::recursive | stdfs::copy_options::overwrite_existing);
    }

    // Writes a rollout named for `id` under sessions/2026/12/<day>/ and dates it `mtime`.
    stdfs::path write_rollout(const std::string& id, const std::vector<std::string>& lines,
                              double mtime = 1.7e9, int day = 1) const {
        std::string body;
        // Every line gets a line break, the last one too. A test that needs an unterminated last
        // line has to write its file itself.
        for (const auto& l : lines)
            body += l + "\n";
        // Day 1 with id X gives sessions/2026/12/01/rollout-2026-12-01T10-00-00-X.jsonl. Some
        // tests rebuild this path by hand, so the format must stay in step with them. The dated
        // folders are not created here, which leaves that to write_file.
        const auto path = sessions() / "2026" / "12" / fmt::format("{:02d}", day) /
                          fmt::format("rollout-2026-12-{:02d}T10-00-00-{}.jsonl", day, id);
        testkit::write_file(path, body);
        // Has to come after the write, which would otherwise reset the time to now. The
        // modification time decides which rollout is newest, and since the default is the same for
        // all of them, tests about order pass their own.
        set_mtime(path, mtime);
        return path;
    }

    // Declared before `env_` so that it is destroyed after it: members go in reverse order, and
    // the directory outlasts the environment that points into it.
    testkit::TempDir home_{"korvid-codex-home"};
    platform_test::ScopedEnv env_;
};

// ---- the rollouts Codex CLI itself wrote ---------------------------------------------------

class CodexRealRolloutTest : public ::testing::Test {
  protected:
    // GTEST_SKIP returns from SetUp and the test body does not run, so `root_` and CODEX_HOME may
    // be left unset on that path. The check of `stores` comes first because the second operand
    // dereferences it.
    void SetUp() override {
        const auto stores = testkit::real_agent_stores();
        if (!stores || !stdfs::is_directory(*stores / "codex" / ".codex"))
            GTEST_SKIP() << "../shared/fixtures/agents/codex is absent";
        root_ = *stores;
        env_.set("CODEX_HOME", (*stores / "codex" / ".codex").string());
    }
    stdfs::path root_;
    platform_test::ScopedEnv env_;
};

const std::string CALLS = "01a285a3-f046-7671-8cce-cf1ef167994d"; // function calls
// The newer of the two rollouts: a lookup by repository without an id is expected to return this
// one.
const std::string CODE = "01a285a4-0cbd-7ba1-800b-ee606b18d142";  // code mode only

TEST_F(CodexRealRolloutTest, TelemetryCountsEachCallOnceInBothModes) {
    // "/elsewhere" matches no rollout's directory. The call still succeeds because an explicit id
    // selects the rollout without regard to the repository passed in.
    const auto calls = adapter_.get_telemetry_for_session("/elsewhere", CALLS);
    ASSERT_TRUE(calls);
    // Uncached input is the difference between the totals: 35404 - 25856 = 9548. The four API
    // calls are the four token_count entries, while the three tool calls are counted separately in
    // the breakdown.
    EXPECT_EQ(calls->to_dict(),
              Json::parse(R"({"tokens":{"input":35404,"output":328,"cache_read":25856,
                "cache_creation":0,"input_uncached":9548},"model":"gpt-5.5","api_call_count":4,
                "completeness":"complete","tool_breakdown":{"sh:cat":1,"apply_patch":1,"sh:git":1},
                "korvid_tool_usage":null})"));
    // In code mode the shell and patch calls are known only from Codex's items.
    const auto code = adapter_.get_telemetry_for_session("/elsewhere", CODE);
    ASSERT_TRUE(code);
    EXPECT_EQ(code->to_dict()["model"], "gpt-6.2-sol");
    EXPECT_EQ(code->to_dict()["tokens"]["input"], 34346);
    // The same subtraction with this session's 25088 cached tokens: 34346 - 25088 = 9258.
    EXPECT_EQ(code->to_dict()["tokens"]["input_uncached"], 9258);
    // A code-mode cell counts under "exec", and the commands and the patch recorded as items count
    // under keys of their own, so three cells and three items make six entries in all.
    EXPECT_EQ(code->to_dict()["tool_breakdown"],
              Json::parse(R"({"exec":3,"sh:sed":1,"apply_patch":1,"sh:git":1})"));
}

TEST_F(CodexRealRolloutTest, FactsGiveTheWrittenFilesAndShellRunsOfBothModes) {
    const auto calls = adapter_.get_session_facts(PROJECT, CALLS);
    ASSERT_TRUE(calls);
    EXPECT_EQ(Json(calls->written_files), Json::parse(R"([
        {"path":"/home/dev/project/src/app.py","change":"modified"},
        {"path":"/home/dev/project/CHANGELOG.md","change":"added"}])"));
    const auto code = adapter_.get_session_facts(PROJECT, CODE);
    ASSERT_TRUE(code);
    EXPECT_EQ(Json(code->written_files), Json::parse(R"([
        {"path":"/home/dev/project/tests/test_app.py","change":"added"},
        {"path":"/home/dev/project/notes.txt","change":"modified"}])"));
    // Both modes must look alike from here on, whether a shell run was recorded as a function call
    // or only as an item. Pointers are used so that the two facts objects are not copied into the
    // list.
    for (const auto* facts : {&*calls, &*code}) {
        EXPECT_TRUE(facts->trace_supported);
        const Json* bash = find_row(facts->trace, "Bash");
        ASSERT_NE(bash, nullptr);
        EXPECT_EQ((*bash)["count"], 2); // the read and the commit, once each
        EXPECT_EQ(Json(facts->steps), Json::parse(R"([{"kind":"edit","text":"Edited 2 files"}])"));
    }
    EXPECT_EQ(code->trace.front()["tool"], "Exec");
    // The window shows the last turn's input, 9104, and not the session's running total of 34346,
    // which adds up earlier turns.
    EXPECT_EQ(code->context_window["used"], 9104);
    EXPECT_EQ(code->context_window["window"], 475000);
    // Without an id, the repository's newest rollout, carrying its own id.
    const auto newest = adapter_.get_session_facts(PROJECT);
    ASSERT_TRUE(newest);
    EXPECT_EQ(newest->session_id, CODE);
    EXPECT_EQ(adapter_.get_session_id(PROJECT), CODE);
    // One trailing slash is enough to lose the match, so callers must pass the repository path in
    // the form the rollout's header has.
    EXPECT_EQ(adapter_.get_session_id(PROJECT + "/"), std::nullopt);
}

TEST_F(CodexRealRolloutTest, ProducersOfTheRepositorysCommitsFromBothModes) {
    testkit::TempDir clone("korvid-codex-bundle");
    // The bundle is cloned to obtain real hashes and commit times. The two hashes expected below
    // are literals, so a rebuilt bundle with any other content, author or date would no longer
    // match them.
    testkit::must_run(
        {"git", "clone", "-q", (root_ / "repo.bundle").string(), (clone.path() / "r").string()});
    // %H is the full hash and %ct the committer time in epoch seconds, so each output line is one
    // pair for the loop below.
    const std::string log =
        testkit::must_run({"git", "log", "--format=%H %ct"}, clone.path() / "r");
    std::vector<std::string> shas;
    adapter::CommitTimes times;
    std::istringstream in(log);
    std::string sha;
    double ct = 0;
    // The loop stops at the first pair it cannot read, which is the end of the output. `shas` and
    // `times` thus stay parallel and hold the same commits.
    while (in >> sha >> ct) {
        shas.push_back(sha);
        times.emplace_back(sha, ct);
    }
    // The null third argument sets no lower bound on a rollout's age. The times matter: without
    // them no session can be named as a commit's producer.
    const auto found = adapter_.sessions_mentioning(PROJECT, shas, std::nullopt, times);
    const std::string by_calls = "cff82987e3da105e400fcfa727aa71761be20209";
    const std::string by_code = "e1c9e12211c0fa3e01a526ce94616f75b18c3b73";
    // A commit without any session gives a null pointer, so the assertion has to come before the
    // comparison that dereferences it.
    ASSERT_NE(adapter::sessions_of(found, by_calls), nullptr);
    EXPECT_EQ(*adapter::sessions_of(found, by_calls), std::vector<std::string>{CALLS});
    ASSERT_NE(adapter::sessions_of(found, by_code), nullptr);
    EXPECT_EQ(*adapter::sessions_of(found, by_code), std::vector<std::string>{CODE});
    // The rollouts record another directory: nothing is attributed there.
    EXPECT_TRUE(adapter_.sessions_mentioning("/home/dev/other", shas, std::nullopt, times).empty());
}

// Each rollout's header records the commit checked out when the session began: the second
// session started from the first one's commit, the first from Claude Code's. Neither is a
// mention, nor is the first session's own commit in what git printed for its call: that
// output counts only for the call that made the commit, and the model never wrote a sha.
TEST_F(CodexRealRolloutTest, TheStartingCommitInTheHeaderIsNoMention) {
    const std::string claude_made = "6e1adb8eac6cd3bb78f9938ddda60bd039540e06";
    const std::string calls_made = "cff82987e3da105e400fcfa727aa71761be20209";
    // Leaving out the commit times rules out producers, so an entry in `mentioned` could only come
    // from the hash having been read as text somewhere in a rollout.
    const adapter::CommitClaims claims =
        adapter_.commit_claims(PROJECT, {claude_made, calls_made}, std::nullopt, std::nullopt);
    EXPECT_TRUE(claims.mentioned.empty());
    EXPECT_TRUE(claims.produced.empty()) << "no commit times, no producers";
}

// Everything the walk's record holds for each real rollout, as the walk reported it before
// its lines were parsed with simdjson, and as a parse of every line gives it.
TEST_F(CodexRealRolloutTest, WalkRecordOfEachRolloutIsUnchanged) {
    const struct {
        const std::string& id;
        // Totals and last turn sit side by side in the record: CALLS ends on 35404 input tokens in
        // total but 9420 in its last turn. An empty "pending" means every proposed patch met its
        // outcome. Key order in this text should not matter for understanding it, but the order of
        // list entries does, as lists compare element by element.
        const char* record;
    } cases[] = {
        {CALLS, R"({"model":"gpt-5.5",
        "last_total_token_usage":{"input_tokens":35404,"cached_input_tokens":25856,"cache_write_input_tokens":0,"output_tokens":328,"reasoning_output_tokens":80,"total_tokens":35732},
        "token_count_entries":4,
        "last_turn_usage":{"input_tokens":9420,"cached_input_tokens":9088,"cache_write_input_tokens":0,"output_tokens":41,"reasoning_output_tokens":0,"total_tokens":9461},
        "last_context_window":258400,
        "context_instruction_tokens":null,
        "context_skill_tokens":766,
        "breakdown":{"sh:cat":1,"apply_patch":1,"sh:git":1},
        "usage":null,
        "trace":[{"tool":"Bash","count":2,"children":[{"label":"cat","count":1},{"label":"git","count":1}]}],
        "saw_tool_event":true,
        "written":[{"path":"/home/dev/project/src/app.py","change":"modified"},{"path":"/home/dev/project/CHANGELOG.md","change":"added"}],
        "milestones":{},
        "pending":[]})"},
        {CODE, R"({"model":"gpt-6.2-sol",
        "last_total_token_usage":{"input_tokens":34346,"cached_input_tokens":25088,"cache_write_input_tokens":0,"output_tokens":340,"reasoning_output_tokens":64,"total_tokens":34686},
        "token_count_entries":4,
        "last_turn_usage":{"input_tokens":9104,"cached_input_tokens":8832,"cache_write_input_tokens":0,"output_tokens":39,"reasoning_output_tokens":0,"total_tokens":9143},
        "last_context_window":475000,
        "context_instruction_tokens":null,
        "context_skill_tokens":133,
        "breakdown":{"exec":3,"sh:sed":1,"apply_patch":1,"sh:git":1},
        "usage":null,
        "trace":[{"tool":"Exec","count":3,"children":[{"label":"code-mode cell","count":3}]},{"tool":"Bash","count":2,"children":[{"label":"sed","count":1},{"label":"git","count":1}]}],
        "saw_tool_event":true,
        "written":[{"path":"/home/dev/project/tests/test_app.py","change":"added"},{"path":"/home/dev/project/notes.txt","change":"modified"}],
        "milestones":{},
        "pending":[]})"},
    };
    for (const auto& c : cases) {
        const auto path = codex_cli::detail::find_session_file_by_id(c.id);
        ASSERT_TRUE(path) << c.id;
        const auto walk = codex_cli::detail::walk_session(*path);
        ASSERT_TRUE(walk) << c.id;
        // The literal record catches a change that the walk and the full parse make together; the
        // comparison after it catches one that only the walk's shortcuts make. Neither check
        // replaces the other.
        EXPECT_EQ(snapshot(*walk), Json::parse(c.record)) << c.id;
        EXPECT_EQ(snapshot(*walk), snapshot(parse_every_line(*path))) << c.id;
    }
}

// ---- a hand-written rollout with every record kind -----------------------------------------

class CodexRecordKindsTest : public CodexStoreTest {
  protected:
    void SetUp() override {
        // This override hides the base version, so it must call it explicitly; otherwise
        // CODEX_HOME would not point at the store that the next line fills.
        CodexStoreTest::SetUp();
        copy_fixture_store();
    }
};

TEST_F(CodexRecordKindsTest, TelemetryFromTheLastTotalsAndEveryToolCallOnce) {
    const auto telemetry = adapter_.get_telemetry_for_session(PROJECT, RICH);
    ASSERT_TRUE(telemetry);
    const Json dict = telemetry->to_dict();
    // Totals come from the last readable token count and are not summed over entries: 3000 input
    // less 1200 cached leaves 1800 uncached.
    EXPECT_EQ(dict["tokens"], Json::parse(R"({"input":3000,"output":300,"cache_read":1200,
        "cache_creation":0,"input_uncached":1800})"));
    EXPECT_EQ(dict["api_call_count"], 2); // a null info and the cut-short last line count not
    EXPECT_EQ(dict["model"], "gpt-5.5");
    EXPECT_EQ(dict["completeness"], "complete");
    const Json& breakdown = dict["tool_breakdown"];
    EXPECT_EQ(breakdown["apply_patch"], 4); // three calls and one patch from a code cell
    EXPECT_EQ(breakdown["sh:pytest"], 1);   // the paired item does not count again
    EXPECT_EQ(breakdown["korvid:mcp:get_memories"], 1);
    // Either label is accepted, so the test does not depend on whether the subcommand becomes part
    // of the key.
    EXPECT_TRUE(breakdown.contains("korvid:cli:rules") ||
                breakdown.contains("korvid:cli:rules show"))
        << breakdown.dump();
    // "run" reads its command; the local shell call is not counted; the item commit is.
    EXPECT_EQ(breakdown["sh:git"], 2) << breakdown.dump();
    // Keys name programs and tools. A slash would mean that part of a path had leaked from a
    // command or file name into the telemetry.
    for (const auto& [key, count] : breakdown.items())
        EXPECT_EQ(key.find('/'), std::string::npos) << key;
}

TEST_F(CodexRecordKindsTest, FactsFromEveryRecordKind) {
    const auto facts = adapter_.get_session_facts(PROJECT, std::string());
    ASSERT_TRUE(facts);
    EXPECT_EQ(facts->session_id, RICH); // an empty id is none: the rollout's own
    // Paths stay as the rollout recorded them, relative or absolute, and are not resolved against
    // the project. The six entries here are what the "Edited 6 files" step further down counts.
    EXPECT_EQ(Json(facts->written_files), Json::parse(R"([
        {"path":"src/a.py","change":"modified"},
        {"path":"docs/b.md","change":"added"},
        {"path":"src/c.py","change":"deleted"},
        {"path":"src/d.py","change":"added"},
        {"path":"/home/dev/project/e.txt","change":"deleted"},
        {"path":"src/f.py","change":"modified"}])"));
    EXPECT_FALSE(facts->writes_in_trace);
    // The two segments add up to the figure used: 1500 cached + 500 new = 2000 of 200000. That is
    // the latest turn, while the session's totals for the same rollout stand at 3000 input tokens.
    EXPECT_EQ(facts->context_window, Json::parse(R"({"used":2000,"window":200000,"segments":[
        {"kind":"cache-read","label":"Cache read","tokens":1500},
        {"kind":"uncached","label":"New input","tokens":500}]})"));
    EXPECT_EQ(facts->context_sources, Json::parse(R"({"rows":[
        {"kind":"instructions","label":"Instructions","tokens":2,"confidence":"approx"},
        {"kind":"skills","label":"Skills instructions & menu","tokens":12,"confidence":"approx"}]})"));
    const Json* korvid = find_row(facts->trace, "korvid");
    ASSERT_NE(korvid, nullptr);
    EXPECT_EQ((*korvid)["count"], 2);
    const Json* other = find_row(facts->trace, "Other");
    ASSERT_NE(other, nullptr);
    // A tool without a row of its own is gathered under "Other" and keeps its name as the child's
    // label.
    EXPECT_EQ((*other)["children"][0]["label"], "run");
    const Json* bash = find_row(facts->trace, "Bash");
    ASSERT_NE(bash, nullptr);
    // Trace and breakdown count differently. "sh:git" is 2 there, from "run" and the code cell's
    // commit, with the local shell call left out; this row includes the local shell call but
    // leaves "run" to "Other".
    EXPECT_EQ((*bash)["count"], 3); // pytest once, the local commit, the code-cell commit
    // The failing test run and the two commits (a local shell call, a code cell).
    EXPECT_EQ(Json(facts->steps), Json::parse(R"j([
        {"kind":"korvid","text":"Checked korvid rules/context (2×)"},
        {"kind":"test","text":"Ran tests/checks (1×, last failed)","failed":true},
        {"kind":"commit","text":"Committed (2×)"},
        {"kind":"edit","text":"Edited 6 files"}])j"));
    // The code cell's commit outcome comes from the item's exit code.
    const auto walk =
        codex_cli::detail::walk_session(codex_cli::detail::find_session_file_by_id(RICH).value());
    ASSERT_TRUE(walk);
    // A reference into the walk's own aggregator, so `walk` has to stay alive while the summary is
    // read. The size is asserted first because the checks after it index entry 1.
    const auto& summary = walk->milestones.summary();
    ASSERT_EQ(summary.size(), 2u);
    EXPECT_EQ(summary[1].first, "commit");
    EXPECT_EQ(summary[1].second.last_failed, false);
}

TEST_F(CodexRecordKindsTest, CodeCellCommitIsAProducerOnlyInItsOwnRepository) {
    const std::string sha = "abcdef1234567890abcdef1234567890abcdef12";
    // The code-cell commit ran at 10:00:08; the local shell call is no producer.
    const double commit_time = 1796119208; // 2026-12-01T10:00:08Z
    const adapter::CommitTimes times{{sha, commit_time}};
    const auto here = adapter_.sessions_mentioning(PROJECT, {sha}, std::nullopt, times);
    ASSERT_NE(adapter::sessions_of(here, sha), nullptr);
    EXPECT_EQ(*adapter::sessions_of(here, sha), std::vector<std::string>{RICH});
    // "/home/dev" contains the project, yet the session is not attributed to it: a parent
    // directory is a different repository.
    EXPECT_TRUE(adapter_.sessions_mentioning("/home/dev", {sha}, std::nullopt, times).empty());
    // With no commits asked about there is nothing to attribute, even though `times` still lists
    // one.
    EXPECT_TRUE(adapter_.sessions_mentioning(PROJECT, {}, std::nullopt, times).empty());
}

// Which raw rollout line is a commit call, and when: a function call whose command runs a
// commit as the shell and git read it, read as a parse of the whole line reads it once it
// names a function call.
TEST(CodexCommitCalls, ATableOfLines) {
    const std::optional<double> at = 1796119200; // 2026-12-01T10:00:00Z
    // `arguments` is itself JSON text stored inside a JSON string, so a command is reached only by
    // a second parse. The case "git commit -m x" fails at that second parse and yields no call.
    const auto call = [](const std::string& args) {
        return line("response_item",
                    {{"type", "function_call"}, {"name", "exec_command"}, {"arguments", args}});
    };
    // Already escaped for pasting between the quotes of a hand-written line: the backslashes are
    // part of the text. The lines that use it cannot go through `line`, which would write the keys
    // in their plain form.
    const std::string commit = R"({\"cmd\":\"git commit\"})";
    const struct {
        const char* name;
        std::string line;
        std::optional<double> time;
    } cases[] = {
        {"commit", call(R"({"cmd":"git commit -m fix"})"), at},
        {"chain ending in a commit", call(R"({"cmd":"git add -A && git commit -m x"})"), at},
        {"amend", call(R"({"cmd":"git commit --amend"})"), at},
        {"two spaces", call(R"({"cmd":"git  commit -m x"})"), at},
        {"option between", call(R"({"cmd":"git -C dir commit"})"), at},
        {"words as list elements", call(R"({"command":["git","commit"]})"), at},
        {"the words echoed", call(R"({"cmd":"echo git commit"})"), std::nullopt},
        {"arguments that are no JSON", call("git commit -m x"), std::nullopt},
        {"output echoing a commit",
         line("response_item", {{"type", "function_call_output"}, {"output", "git commit -m x"}}),
         std::nullopt},
        {"arguments as an object",
         line("response_item", {{"type", "function_call"}, {"arguments", {{"cmd", "git commit"}}}}),
         std::nullopt},
        {"record type not examined",
         line("event_msg", {{"type", "function_call"}, {"arguments", R"({"cmd":"git commit"})"}}),
         at},
        {"no timestamp",
         R"({"type":"response_item","payload":{"type":"function_call","arguments":")" + commit +
             R"("}})",
         std::nullopt},
        {"payload type key with an escape",
         R"({"timestamp":"2026-12-01T10:00:00Z","payload":{"\u0074ype":"function_call","arguments":")" +
             commit + R"("}})",
         at},
        {"arguments key with an escape",
         R"({"timestamp":"2026-12-01T10:00:00Z","payload":{"type":"function_call","\u0061rguments":")" +
             commit + R"("}})",
         at},
        {"timestamp key with an escape",
         R"({"t\u0069mestamp":"2026-12-01T10:00:00Z","payload":{"type":"function_call","arguments":")" +
             commit + R"("}})",
         at},
        {"cut short",
         R"({"timestamp":"2026-12-01T10:00:00Z","payload":{"type":"function_call","arguments":")" +
             commit,
         std::nullopt},
    };
    // The flag is false here, where only `commit_call` is compared, and true in the test of
    // outputs, which reads `outputs`. The case name is attached because all the cases share this
    // one expectation.
    for (const auto& c : cases)
        EXPECT_EQ(codex_cli::detail::rollout_calls()(c.line, false).commit_call, c.time) << c.name;
}

// A call's output in each form Codex writes it: the commits it names and whether the command
// failed, from the header of an exec_command output, the JSON text of an older `shell` call,
// the event that ends a command's run, and the item recording a code cell's command.
TEST(CodexCallOutputs, NamesAndExitStatusInEveryForm) {
    // Git's summary line after a commit puts the branch and the short hash in brackets; "3cddb1d"
    // is the part the cases expect to get back.
    const std::string named = "[main 3cddb1d] Add greet helper\n 1 file changed";
    // The exit status belongs to the lines above "Output:". What follows is the command's own
    // text, which may itself contain "Process exited with code 1" without making the call a
    // failure.
    const auto header = [](int status, const std::string& out) {
        return "Chunk ID: 010bf0\nWall time: 0.0000 seconds\nProcess exited with code " +
               std::to_string(status) + "\nOriginal token count: 9\nOutput:\n" + out;
    };
    const auto output = [](const std::string& text) {
        return line("response_item",
                    {{"type", "function_call_output"}, {"call_id", "c1"}, {"output", text}});
    };
    // The older form is a JSON document stored as text in the `output` string, with the status
    // under `metadata.exit_code`. Text that merely starts with a brace but does not parse gives
    // neither commits nor a failure.
    const auto wrapped = [](int status, const std::string& out) {
        return Json{{"output", out},
                    {"metadata", {{"exit_code", status}, {"duration_seconds", 0.1}}}}
            .dump();
    };
    // `commits` and `failed` are independent: in a chain such as a commit followed by a failing
    // test, the commit exists and the call still failed, so both must be reported.
    struct Case {
        const char* what;
        std::string line;
        std::vector<std::string> commits;
        bool failed;
    };
    const Case cases[] = {
        {"exec_command, done", output(header(0, named)), {"3cddb1d"}, false},
        {"exec_command, failed", output(header(1, "nothing to commit")), {}, true},
        {"exec_command, failed after its commit",
         output(header(1, named + "\nFAIL")),
         {"3cddb1d"},
         true},
        {"an exit line in the output is no header",
         output(header(0, "Process exited with code 1")),
         {},
         false},
        {"shell, done", output(wrapped(0, named)), {"3cddb1d"}, false},
        {"shell, failed", output(wrapped(1, "nothing to commit")), {}, true},
        {"shell text that is no wrapper", output("{not json [main 3cddb1d] x"), {}, false},
        {"a command's end",
         line("event_msg", {{"type", "exec_command_end"},
                            {"call_id", "c1"},
                            {"stdout", named},
                            {"aggregated_output", named},
                            {"exit_code", 0}}),
         {"3cddb1d"},
         false},
        {"a command's end, failed",
         line("event_msg", {{"type", "exec_command_end"},
                            {"call_id", "c1"},
                            {"aggregated_output", "error: pathspec"},
                            {"exit_code", 1}}),
         {},
         true},
        {"a code cell's command, failed",
         line("event_msg", {{"type", "item_completed"},
                            {"item",
                             {{"type", "CommandExecution"},
                              {"id", "c1"},
                              {"command", Json::array({"/bin/bash", "-lc", "git commit -m x"})},
                              {"aggregated_output", "nothing to commit"},
                              {"exit_code", 1}}}}),
         {},
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const adapter::LineCalls found = codex_cli::detail::rollout_calls()(c.line, true);
        ASSERT_EQ(found.outputs.size(), 1u);
        // The id links an output to its call. An item has no `call_id` field, so for the code
        // cell's command the item's own `id` has to fill this role.
        EXPECT_EQ(found.outputs[0].call_id, "c1");
        EXPECT_EQ(found.outputs[0].commits, c.commits);
        EXPECT_EQ(found.outputs[0].failed, c.failed);
    }
}

// ---- the walk's rules, record by record ----------------------------------------------------

class CodexWalkTest : public CodexStoreTest {};

TEST_F(CodexWalkTest, PatchProposalsWaitForTheirOutcome) {
    // The proposal only announces a change. The walk keeps it under its `call_id` until an output
    // or an end event with the same id decides whether the file counts as written.
    const auto patch = [](const std::string& id, const std::string& body) {
        return line("response_item", {{"type", "custom_tool_call"},
                                      {"name", "apply_patch"},
                                      {"call_id", id},
                                      {"input", body}});
    };
    const auto output = [](const std::string& id, const Json& out) {
        return line("response_item",
                    {{"type", "custom_tool_call_output"}, {"call_id", id}, {"output", out}});
    };
    // "ok" succeeds, and its path loses the carriage return. "bad" ends with 1, and "digit" with
    // "01", which is not accepted as zero. For "late" the end event has the text "true" in place
    // of a boolean, so it records neither its deletion nor, when exit code 0 follows, an update:
    // "a" stays "added". The end event without a call id leaves no trace of "z".
    const auto path = write_rollout(
        uuid(1), {meta(uuid(1), PROJECT), patch("ok", "*** Add File: a\r\n"),
                  output("ok", "Exit code: 0"), patch("bad", "*** Add File: b\n"),
                  output("bad", "Exit code: 1\n"), patch("digit", "*** Add File: c\n"),
                  output("digit", "Exit code: 01\n"), patch("late", "*** Update File: a\n"),
                  line("event_msg", {{"type", "patch_apply_end"},
                                     {"call_id", "late"},
                                     {"success", "true"},
                                     {"changes", {{"a", {{"type", "delete"}}}}}}),
                  output("late", "Exit code: 0\n"),
                  line("event_msg", {{"type", "patch_apply_end"},
                                     {"success", true},
                                     {"changes", {{"z", {{"type", "add"}}}}}}),
                  patch("never", "*** Add File: d\n")});
    const auto walk = codex_cli::detail::walk_session(path);
    ASSERT_TRUE(walk);
    EXPECT_EQ(Json(walk->written), Json::parse(R"([{"path":"a","change":"added"}])"));
    // Proposals that failed are removed as well as those that succeeded; only the call without any
    // outcome is still waiting.
    EXPECT_EQ(walk->pending_patch_changes.keys(), std::vector<std::string>{"never"});
}

TEST_F(CodexWalkTest, BoundsOfWrittenFilesAndPendingCalls) {
    std::vector<std::string> lines{meta(uuid(2), PROJECT)};
    // The ids run from c0 to c200, one more than the 200 calls kept waiting, so the oldest is
    // pushed out. Had c0 survived, its success would have put f0 at the head of the written files.
    for (int i = 0; i < 201; ++i)
        lines.push_back(line("response_item", {{"type", "custom_tool_call"},
                                               {"name", "apply_patch"},
                                               {"call_id", fmt::format("c{}", i)},
                                               {"input", fmt::format("*** Add File: f{}\n", i)}}));
    // The first call was evicted by the 201st: its success records nothing.
    lines.push_back(line(
        "response_item",
        {{"type", "custom_tool_call_output"}, {"call_id", "c0"}, {"output", "Exit code: 0\n"}}));
    // 250 changes in one event exceed the 200 files kept. The positions checked at the end rely on
    // Json keeping insertion order: with sorted keys p10 would come before p2 and index 5 would
    // not be p5.
    Json changes = Json::object();
    for (int i = 0; i < 250; ++i)
        changes[fmt::format("p{}", i)] = {{"type", "add"}};
    lines.push_back(line(
        "event_msg",
        {{"type", "patch_apply_end"}, {"call_id", "x"}, {"success", true}, {"changes", changes}}));
    lines.push_back(line(
        "event_msg", {{"type", "patch_apply_end"},
                      {"call_id", "y"},
                      {"success", true},
                      {"changes", {{"p5", {{"type", "delete"}}}, {"new", {{"type", "add"}}}}}}));
    // The last event arrives when the list is full. The path already listed, p5, is updated in
    // place, while the path "new" finds no room and is dropped.
    const auto walk = codex_cli::detail::walk_session(write_rollout(uuid(2), lines));
    ASSERT_TRUE(walk);
    // c1 to c200 remain: the two end events carry the ids x and y, which match no waiting call.
    EXPECT_EQ(walk->pending_patch_changes.size(), 200u);
    ASSERT_EQ(walk->written.size(), 200u);
    EXPECT_EQ(walk->written[5], Json::parse(R"({"path":"p5","change":"deleted"})"));
    EXPECT_EQ(walk->written.back()["path"], "p199");
}

TEST_F(CodexWalkTest, BrokenLinesAndEscapesReadAsAFullParseReadsThem) {
    const auto path = write_rollout(
        uuid(3),
        {meta(uuid(3), PROJECT), "", "   ", "not json", "[1,2]",
         // The record type written with an escape still counts.
         R"({"type":"turn_\u0063ontext","payload":{"model":"  gpt-x  "}})",
         line("turn_context", {{"model", "   "}}), token_count(100, 10, 5),
         std::string("{\"type\":\"turn_context\",\"payload\":{\"model\":\"caf\xff\"}}"),
         R"({"type":"event_msg","payload":{"type":"token_count","info":{"total_token_usage":{"input_tokens":7)"});
    // Each bad line costs only itself. Of the two token counts the second is cut off in the middle
    // and does not count, and the model comes from the last readable turn_context, even though
    // that line holds a byte which is not valid UTF-8.
    const auto walk = codex_cli::detail::walk_session(path);
    ASSERT_TRUE(walk);
    EXPECT_EQ(walk->model, "caf\xEF\xBF\xBD"); // undecodable byte replaced, line kept
    EXPECT_EQ(walk->token_count_entries, 1);
    // An unreadable rollout gives nothing, with one debug line.
    LogCapture logs;
    // Failure is an empty result and a log entry, not an exception. `logs` is created just before
    // so that it captures these reads.
    EXPECT_FALSE(codex_cli::detail::walk_session(sessions() / "missing.jsonl"));
    EXPECT_FALSE(codex_cli::detail::walk_session(sessions())); // a directory reads as an error
    EXPECT_TRUE(logs.contains("Codex session JSONL read failed"));
}

// Lines the walk passes over without a whole parse (an output nothing waits for, a shell item
// whose call was recorded, an item of another kind) would not have changed the record: the
// walk equals handing every line, parsed whole, to the walk's dispatch.
TEST_F(CodexWalkTest, LinesPassedOverWouldLeaveTheRecordUnchanged) {
    // Gives the call an id that later outputs and items can refer to. Commands such as `pytest`
    // leave the walk waiting for a result, whereas `ls` leaves nothing to wait for.
    const auto call = [](const std::string& id, const std::string& cmd) {
        return line("response_item", {{"type", "function_call"},
                                      {"name", "exec_command"},
                                      {"call_id", id},
                                      {"arguments", json::dump_compact(Json{{"cmd", cmd}})}});
    };
    const auto output = [](const std::string& kind, const std::string& id, const std::string& out) {
        return line("response_item", {{"type", kind}, {"call_id", id}, {"output", out}});
    };
    // An item whose id equals that of a recorded call describes the same run a second time. One
    // with a new id is the only trace of a command started inside a code-mode cell.
    const auto shell_item = [](const std::string& id, const std::string& cmd, int code) {
        return line("event_msg", {{"type", "item_completed"},
                                  {"item",
                                   {{"type", "CommandExecution"},
                                    {"id", id},
                                    {"command", Json::array({"/bin/bash", "-lc", cmd})},
                                    {"aggregated_output", "lots of output"},
                                    {"exit_code", code}}}});
    };
    // The item for t1 says exit 0 while the call's own output says 2. The run must end up failed,
    // so the item may not settle it. The outputs for "none" and "other" carry outcomes that would
    // change the record if they were applied to a call with a different id.
    const auto path = write_rollout(
        uuid(4),
        {meta(uuid(4), PROJECT), line("turn_context", {{"model", "gpt-x"}}),
         // Nothing waits: the output is passed over.
         output("function_call_output", "none", "Process exited with code 1"),
         call("t1", "pytest -q"), call("l1", "ls"),
         // The paired item adds nothing; the unrelated output comes first.
         shell_item("t1", "pytest -q", 0), output("function_call_output", "l1", "x"),
         // The waiting test run reads its result, its call id written with an escape.
         R"({"type":"response_item","payload":{"type":"function_call_output","call_id":"\u00741","output":"Process exited with code 2"}})",
         // A run from inside a code-mode cell has only its item; it counts.
         shell_item("cell", "git commit -m x", 0),
         line("event_msg", {{"type", "item_completed"},
                            {"item", {{"type", "AgentMessage"}, {"id", "m1"}, {"text", "hi"}}}}),
         line("response_item", {{"type", "custom_tool_call"},
                                {"name", "apply_patch"},
                                {"call_id", "p1"},
                                {"input", "*** Add File: a.txt\n+x\n"}}),
         output("custom_tool_call_output", "other", "Exit code: 0\n"),
         output("custom_tool_call_output", "p1", "Exit code: 0\n"), token_count(10, 1, 2),
         output("local_shell_call_output", "none", "Process exited with code 1")});

    const auto walk = codex_cli::detail::walk_session(path);
    ASSERT_TRUE(walk);
    // The lines go to the parser without stripping here, as none of them has white space around
    // it.
    codex_cli::SessionWalk oracle;
    for (const auto& text : testkit::lines_of(testkit::read_file(path))) {
        const auto record = json::parse_lenient(text);
        if (record && record->is_object())
            codex_cli::detail::handle_record(oracle, *record);
    }
    EXPECT_EQ(walk->model, oracle.model);
    EXPECT_EQ(walk->token_count_entries, oracle.token_count_entries);
    EXPECT_EQ(Json(walk->written), Json(oracle.written));
    EXPECT_EQ(Json(walk->trace_agg.finalize()), Json(oracle.trace_agg.finalize()));
    EXPECT_EQ(walk->histogram.result(), oracle.histogram.result());
    EXPECT_EQ(walk->milestones.summary(), oracle.milestones.summary());
    EXPECT_EQ(walk->pending_patch_changes.keys(), oracle.pending_patch_changes.keys());
    // What the record holds: the waiting test's failure, the cell's commit, the patch.
    ASSERT_FALSE(walk->milestones.summary().empty());
    EXPECT_EQ(Json(walk->written), Json::parse(R"([{"path":"a.txt","change":"added"}])"));
    bool test_failed = false;
    // Any category may hold the failure. The commit from the cell ended with 0, so a true value
    // has to come from the test run's output with code 2.
    for (const auto& [category, record] : walk->milestones.summary())
        test_failed = test_failed || record.last_failed == true;
    EXPECT_TRUE(test_failed);
}

// A key written with an escape, or a line set off by white space other than JSON's own, is
// the same record to a parse of the whole line: the walk reads it as that parse does. Each
// case is one rollout whose lines must change the record.
TEST_F(CodexWalkTest, KeysWrittenWithEscapesReadAsAWholeParseReadsThem) {
    struct Case {
        const char* name;
        std::vector<std::string> lines;
    };
    // Shared by the cases where the escaped key sits in the outcome and not in the proposal: the
    // file counts as written only if the walk recognises the id of the output that follows.
    const std::string patch = line("response_item", {{"type", "custom_tool_call"},
                                                     {"name", "apply_patch"},
                                                     {"call_id", "p1"},
                                                     {"input", "*** Add File: a.txt\n"}});
    // A run that waits for its result, so that an output passed over by mistake would show as a
    // missing failure.
    const std::string test_run = line("response_item", {{"type", "function_call"},
                                                        {"name", "exec_command"},
                                                        {"call_id", "t1"},
                                                        {"arguments", R"({"cmd":"pytest"})"}});
    const std::vector<Case> cases{
        {"record type key", {R"({"\u0074ype":"turn_context","payload":{"model":"m1"}})"}},
        {"payload key",
         {R"({"type":"event_msg","p\u0061yload":{"type":"token_count","info":{"total_token_usage":{"input_tokens":5}}}})"}},
        {"payload key of a model", {R"({"type":"turn_context","\u0070ayload":{"model":"m2"}})"}},
        {"payload type key of a call",
         {R"({"type":"response_item","payload":{"\u0074ype":"function_call","name":"exec_command","call_id":"c1","arguments":"{\"cmd\":\"pytest -q\"}"}})"}},
        {"item type key",
         {R"({"type":"event_msg","payload":{"type":"item_completed","item":{"\u0074ype":"CommandExecution","id":"x1","command":"git commit -m x","exit_code":0}}})"}},
        {"item id key",
         {R"({"type":"event_msg","payload":{"type":"item_completed","item":{"type":"CommandExecution","\u0069d":"x2","command":"pytest","exit_code":1}}})"}},
        {"output call id key",
         {patch,
          R"({"type":"response_item","payload":{"type":"custom_tool_call_output","c\u0061ll_id":"p1","output":"Exit code: 0\n"}})"}},
        {"output of a waiting run",
         {test_run,
          R"({"type":"response_item","payload":{"type":"function_call_output","call_\u0069d":"t1","output":"Process exited with code 3"}})"}},
        {"world state key",
         {R"({"type":"world_state","payload":{"full":true,"st\u0061te":{"agents_md":{"text":"0123456789"}}}})"}},
        {"vertical tab before the record", {"\v" + line("turn_context", {{"model", "m3"}})}},
        {"no-break space before the record",
         {"\xc2\xa0" + line("turn_context", {{"model", "m4"}}) + "\xc2\xa0"}},
    };
    // The record of a walk that has read nothing. A case that left the record in this state would
    // pass even if both readings ignored its line, hence the assertion below that they differ.
    const Json empty = snapshot(codex_cli::SessionWalk());
    int n = 10;
    for (const auto& c : cases) {
        std::vector<std::string> lines{meta(uuid(n), PROJECT)};
        lines.insert(lines.end(), c.lines.begin(), c.lines.end());
        // The increment belongs here and not in the header line above, so that the header and the
        // file name carry the same id.
        const auto path = write_rollout(uuid(n++), lines);
        const Json whole = snapshot(parse_every_line(path));
        ASSERT_NE(whole, empty) << c.name << ": the case must change the record";
        const auto walk = codex_cli::detail::walk_session(path);
        ASSERT_TRUE(walk) << c.name;
        EXPECT_EQ(snapshot(*walk), whole) << c.name;
    }
}

// Damaged and odd lines: each case is one rollout whose record must equal what a parse of
// every line gives, and hold what the case names. A line refused by the fast parser (a
// number wider than 64 bits, the JSON reader's words for infinities, a lone surrogate,
// deep nesting) is read by the JSON reader; a repeated key takes its last value, also on
// the lines the walk would pass over.
TEST_F(CodexWalkTest, DamagedAndOddLinesReadAsAWholeParseReadsThem) {
    // A well-formed line that is then cut, wrapped in a list, doubled or followed by junk. In each
    // of these forms the damaged line must add nothing to the count.
    const std::string counted = token_count(100, 10, 5);
    // The usage is pasted in as raw text so that it can hold what a JSON builder would not write:
    // repeated keys, numbers beyond 64 bits or the word Infinity. The turn usage and the window of
    // 9 stay readable, so they are recorded even when the totals are plain text.
    const auto totals = [](const std::string& usage) {
        return R"({"type":"event_msg","payload":{"type":"token_count","info":{"total_token_usage":)" +
               usage + R"(,"last_token_usage":{"input_tokens":1},"model_context_window":9}}})";
    };
    // `info` comes after the brackets, so it can be read only by getting past them. The record and
    // payload objects add two levels, giving 102 for depth 100, which is still counted, and 1003
    // for depth 1001, which is dropped with its whole line.
    const auto nested = [](int depth) {
        return R"({"type":"event_msg","payload":{"type":"token_count","rate_limits":)" +
               std::string(static_cast<std::size_t>(depth), '[') +
               std::string(static_cast<std::size_t>(depth), ']') +
               R"(,"info":{"total_token_usage":{"input_tokens":3}}}})";
    };
    // Followed in its case by three calls whose arguments give no usable command: a list, a
    // repeated `cmd` whose last value is NaN, and a text with a lone surrogate. They count under
    // plain "Bash", which makes one "sh:pytest" and three "Bash".
    const std::string exec_call = line("response_item", {{"type", "function_call"},
                                                         {"name", "exec_command"},
                                                         {"call_id", "t1"},
                                                         {"arguments", R"({"cmd":"pytest"})"}});
    struct Case {
        const char* name;
        std::vector<std::string> lines;
        // Lists just the members a case is about; the comparison with the full parse covers the
        // rest. A null here says that the odd line left the member unset, which is how a refused
        // model or window shows.
        Json expect; // members of the record
    };
    // Values keep their kind where they can: 18446744073709551615 still fits an unsigned 64-bit
    // integer, whereas 99999999999999999999 and -9223372036854775809 do not fit and become reals.
    // For repeated keys the last value wins: input 1, output 2, input 3 leaves 3 and 2. The same
    // holds for a record's type or payload, so a line may not be passed over on the strength of
    // the first one seen.
    const std::vector<Case> cases{
        {"token count cut short",
         {counted, counted.substr(0, counted.size() / 2)},
         {{"token_count_entries", 1}}},
        {"turn context cut short",
         {line("turn_context", {{"model", "m1"}}),
          R"({"type":"turn_context","payload":{"model":"m2")"},
         {{"model", "m1"}}},
        {"a line that is a JSON array", {"[" + counted + "]"}, {{"token_count_entries", 0}}},
        {"two records on one line", {counted + counted}, {{"token_count_entries", 0}}},
        {"trailing junk", {counted + " x"}, {{"token_count_entries", 0}}},
        {"raw control character in a text",
         {std::string(R"({"type":"turn_context","payload":{"model":"a)") + '\x01' + "b\"}}"},
         {{"model", nullptr}}},
        {"payload as a list",
         {R"({"type":"event_msg","payload":[{"type":"token_count"}]})"},
         {{"token_count_entries", 0}}},
        {"record type as a number",
         {R"({"type":7,"payload":{"model":"m"}})"},
         {{"model", nullptr}}},
        {"info as a list",
         {R"({"type":"event_msg","payload":{"type":"token_count","info":[1]}})"},
         {{"token_count_entries", 0}}},
        {"totals as text",
         {totals(R"("many")")},
         {{"token_count_entries", 0}, {"last_context_window", 9}}},
        {"turn usage without a number",
         {R"({"type":"event_msg","payload":{"type":"token_count","info":{"last_token_usage":{"input_tokens":"1"},"model_context_window":9}}})"},
         {{"last_turn_usage", nullptr}, {"last_context_window", nullptr}}},
        {"booleans count as numbers",
         {R"({"type":"event_msg","payload":{"type":"token_count","info":{"last_token_usage":{"input_tokens":true},"model_context_window":false}}})"},
         {{"last_turn_usage", {{"input_tokens", true}}}, {"last_context_window", false}}},
        {"window as text",
         {R"({"type":"event_msg","payload":{"type":"token_count","info":{"last_token_usage":{"input_tokens":1},"model_context_window":"9"}}})"},
         {{"last_context_window", nullptr}}},
        {"wider than 64 bits",
         {totals(R"({"input_tokens":99999999999999999999})")},
         {{"last_total_token_usage", {{"input_tokens", 1e20}}}}},
        {"largest unsigned",
         {totals(R"({"input_tokens":18446744073709551615})")},
         {{"last_total_token_usage", {{"input_tokens", 18446744073709551615ULL}}}}},
        {"below the smallest integer",
         {totals(R"({"input_tokens":-9223372036854775809})")},
         {{"last_total_token_usage", {{"input_tokens", -9223372036854775809.0}}}}},
        {"out of range real",
         {totals(R"({"input_tokens":1e400,"output_tokens":-1e400})")},
         {{"token_count_entries", 1}}},
        {"infinity words",
         {totals(R"({"input_tokens":Infinity,"output_tokens":-Infinity})")},
         {{"token_count_entries", 1}}},
        {"negative zeros",
         {totals(R"({"input_tokens":-0,"output_tokens":-0.0})")},
         {{"last_total_token_usage", {{"input_tokens", 0}, {"output_tokens", -0.0}}}}},
        {"repeated keys of the totals",
         {totals(R"({"input_tokens":1,"output_tokens":2,"input_tokens":3})")},
         {{"last_total_token_usage", {{"input_tokens", 3}, {"output_tokens", 2}}}}},
        {"totals in one shape, then another",
         {totals(R"({"input_tokens":1,"output_tokens":2})"),
          totals(R"({"output_tokens":5,"input_tokens":6})"), totals(R"({"input_tokens":7})"),
          totals(R"({"input_tokens":8,"input_tokens":9})")},
         {{"token_count_entries", 4}, {"last_total_token_usage", {{"input_tokens", 9}}}}},
        {"repeated record type: the last one counts",
         {R"({"type":"session_meta","payload":{"model":"x"},"type":"turn_context"})"},
         {{"model", "x"}}},
        {"repeated payload: the last one counts",
         {R"({"type":"response_item","payload":{"type":"reasoning"},"payload":{"type":"custom_tool_call","name":"exec","call_id":"e1","input":"x"}})"},
         {{"breakdown", {{"exec", 1}}}}},
        {"repeated payload type: the last one counts",
         {R"({"type":"event_msg","payload":{"type":"token_count","type":"agent_message","info":{"total_token_usage":{"input_tokens":1}}}})"},
         {{"token_count_entries", 0}}},
        {"repeated item: the last one counts",
         {R"({"type":"event_msg","payload":{"type":"item_completed","item":{"type":"AgentMessage","id":"a"},"item":{"type":"CommandExecution","id":"c1","command":"git status","exit_code":0}}})"},
         {{"breakdown", {{"sh:git", 1}}}}},
        {"repeated model",
         {R"({"type":"turn_context","payload":{"model":"a","model":"b"}})"},
         {{"model", "b"}}},
        {"text escapes",
         {R"({"type":"turn_context","payload":{"model":"gpt\u002d5\n"}})"},
         {{"model", "gpt-5"}}},
        {"lone surrogate",
         {R"({"type":"turn_context","payload":{"model":"\ud800x"}})"},
         {{"model", "\xEF\xBF\xBDx"}}},
        {"bytes that are not UTF-8 in a call",
         {std::string("{\"type\":\"response_item\",\"payload\":{\"type\":\"custom_tool_call\","
                      "\"name\":\"ex\xff\",\"call_id\":\"e1\",\"input\":\"x\"}}")},
         {{"breakdown", {{"ex\xEF\xBF\xBD", 1}}}}},
        {"nested deeper than the fast parser goes", {nested(100)}, {{"token_count_entries", 1}}},
        {"nested deeper than the JSON reader goes", {nested(1001)}, {{"token_count_entries", 0}}},
        {"arguments that are not an object",
         {exec_call,
          line("response_item", {{"type", "function_call"},
                                 {"name", "exec_command"},
                                 {"call_id", "t2"},
                                 {"arguments", R"(["pytest"])"}}),
          line("response_item", {{"type", "function_call"},
                                 {"name", "exec_command"},
                                 {"call_id", "t3"},
                                 {"arguments", R"({"cmd":"make", "cmd":NaN})"}}),
          line("response_item", {{"type", "function_call"},
                                 {"name", "exec_command"},
                                 {"call_id", "t4"},
                                 {"arguments", R"({"cmd":"ma\ud800ke"})"}})},
         {{"breakdown", Json::parse(R"({"sh:pytest":1,"Bash":3})")}}},
    };
    int n = 100;
    for (const auto& c : cases) {
        std::vector<std::string> lines{meta(uuid(n), PROJECT)};
        lines.insert(lines.end(), c.lines.begin(), c.lines.end());
        const auto path = write_rollout(uuid(n++), lines);
        const auto walk = codex_cli::detail::walk_session(path);
        ASSERT_TRUE(walk) << c.name;
        const Json record = snapshot(*walk);
        // Agreement with the full parse comes first; the named members are then checked against
        // literals, because both readings go through the same dispatch and could be wrong
        // together.
        EXPECT_EQ(record, snapshot(parse_every_line(path))) << c.name;
        for (const auto& [key, value] : c.expect.items())
            EXPECT_EQ(record[key], value) << c.name << ": " << key;
    }
}

// Lines reach the walk in batches read ahead of it: lines cut across batches, a line longer
// than a batch, "\r\n" endings and a last line without a line break all read as a parse of
// every line reads them.
TEST_F(CodexWalkTest, LinesAcrossReadBatches) {
    // 614400 characters in one value, used once in a record that adds nothing and once in a model
    // name, so that an oversized line has to be handled both when it is passed over and when it is
    // read.
    const std::string big(600 * 1024, 'x');
    std::string body = meta(uuid(150), PROJECT) + "\r\n";
    for (int i = 0; i < 3000; ++i) {
        // Alternating one-byte and two-byte line endings, together with numbers of growing width,
        // shift the position of the lines, so the cuts between batches fall at different places
        // within them.
        body += token_count(i, 0, 1) + (i % 2 == 0 ? "\n" : "\r\n");
        if (i == 1000) {
            body += line("response_item", {{"type", "reasoning"}, {"text", big}}) + "\n";
            body += line("turn_context", {{"model", big}}) + "\n\n";
        }
    }
    // No line break follows. Should the walk drop an unterminated last line, the model would
    // remain the huge text from the middle of the file.
    body += line("turn_context", {{"model", "last"}});
    // The path is spelled out because write_rollout would add "\n" to every line and so remove the
    // mixed endings and the open last line.
    const auto path = sessions() / "2026" / "12" / "01" /
                      fmt::format("rollout-2026-12-01T10-00-00-{}.jsonl", uuid(150));
    testkit::write_file(path, body);
    const auto walk = codex_cli::detail::walk_session(path);
    ASSERT_TRUE(walk);
    EXPECT_EQ(snapshot(*walk), snapshot(parse_every_line(path)));
    EXPECT_EQ(walk->token_count_entries, 3000);
    // `i` starts at 0, so 3000 entries end with an input of 2999, which also shows that the totals
    // are replaced and not added up.
    EXPECT_EQ((*walk->last_total_token_usage)["input_tokens"], 2999);
    EXPECT_EQ(walk->model, "last");
}

TEST_F(CodexWalkTest, UnreadableRolloutGivesNoFactsAndTheParseErrorReason) {
    const auto path = write_rollout(uuid(4), {meta(uuid(4), PROJECT), token_count(1, 0, 1)});
    ::chmod(path.c_str(), 0);
    // Root reads a file of any mode: the check runs as an unprivileged user.
    EXPECT_TRUE(testkit::unprivileged(
        [&] {
            // Mode 0 bars the reading of the file but not the listing of its directory. The
            // rollout is therefore found, and the reason is "parse-error" and not
            // "session-missing".
            return !adapter_.get_session_facts(PROJECT, uuid(4)) &&
                   !adapter_.get_telemetry_for_session(PROJECT, uuid(4)) &&
                   adapter_.session_facts_failure_reason(PROJECT, uuid(4)) == "parse-error";
        },
        {home_.path()}));
}

TEST_F(CodexWalkTest, PartialTelemetryWithoutTotalsAndNoneWithoutAnything) {
    write_rollout(uuid(5), {meta(uuid(5), PROJECT), line("turn_context", {{"model", "m"}}),
                            line("response_item", {{"type", "custom_tool_call"},
                                                   {"name", "exec"},
                                                   {"call_id", "e1"},
                                                   {"input", "text('hi')"}})});
    const auto partial = adapter_.get_telemetry_for_session(PROJECT, uuid(5));
    ASSERT_TRUE(partial);
    // Without a token count there are no "tokens" and "api_call_count" members at all, rather than
    // zeros, and the completeness drops to "partial".
    EXPECT_EQ(partial->to_dict(), Json::parse(R"({"model":"m","completeness":"partial",
        "tool_breakdown":{"exec":1},"korvid_tool_usage":null})"));
    write_rollout(uuid(6), {meta(uuid(6), PROJECT)});
    // A header alone gives neither model, tokens nor tool calls, and so no telemetry. Facts are
    // still returned for the same rollout, because it exists and can be read; their values are
    // null.
    EXPECT_FALSE(adapter_.get_telemetry_for_session(PROJECT, uuid(6)));
    const auto facts = adapter_.get_session_facts(PROJECT, uuid(6));
    ASSERT_TRUE(facts);
    EXPECT_FALSE(facts->trace_supported);
    EXPECT_EQ(facts->tokens, std::nullopt);
    EXPECT_EQ(facts->context_window, Json::parse(R"({"used":null,"window":null,"segments":null})"));
}

// The window's split into cached and new input takes only a whole number of cached tokens
// that fits inside the input; anything else shows the one total.
TEST_F(CodexWalkTest, ContextWindowSegmentsFromTheLatestTurn) {
    // 1000 input tokens with 800 of them cached leave 200 new. The one-segment form after it is
    // the fallback for each cached value that cannot be trusted to split the total.
    const Json split = Json::parse(R"([{"kind":"cache-read","label":"Cache read","tokens":800},
        {"kind":"uncached","label":"New input","tokens":200}])");
    const Json total =
        Json::parse(R"([{"kind":"total","label":"Current window usage","tokens":1000}])");
    const struct {
        const char* name;
        // A null stands for a turn without the member. The type counts as much as the value: 800.0
        // is a real and `true` a boolean, so neither is taken as a number of cached tokens.
        Json cached;
        Json segments;
    } cases[] = {
        {"fits", 800, split},
        {"all cached", 1000,
         Json::parse(R"([{"kind":"cache-read","label":"Cache read","tokens":1000},
            {"kind":"uncached","label":"New input","tokens":0}])")},
        {"none cached", 0, Json::parse(R"([{"kind":"cache-read","label":"Cache read","tokens":0},
            {"kind":"uncached","label":"New input","tokens":1000}])")},
        {"more than the input", 1200, total},
        {"negative", -5, total},
        {"a real", 800.5, total},
        {"a whole real", 800.0, total},
        {"a boolean", true, total},
        {"text", "800", total},
        {"missing", Json(), total},
    };
    // The first case gets id 40, which the checks after the loop use again.
    int n = 40;
    for (const auto& c : cases) {
        Json turn = {{"input_tokens", 1000}};
        // The key is left out altogether for the null case; writing it with a null value would
        // test something else.
        if (!c.cached.is_null())
            turn["cached_input_tokens"] = c.cached;
        const std::string id = uuid(n++);
        write_rollout(
            id, {meta(id, PROJECT), line("event_msg", {{"type", "token_count"},
                                                       {"info",
                                                        {{"total_token_usage",
                                                          {{"input_tokens", 5000},
                                                           {"cached_input_tokens", 6000},
                                                           {"output_tokens", 300}}},
                                                         {"last_token_usage", turn},
                                                         {"model_context_window", 272000}}}})});
        const auto facts = adapter_.get_session_facts(PROJECT, id);
        ASSERT_TRUE(facts) << c.name;
        // 1000 is the turn's input; the running total in the same line is 5000, so the wrong
        // source would show at once.
        EXPECT_EQ(facts->context_window["used"], 1000) << c.name;
        EXPECT_EQ(facts->context_window["window"], 272000) << c.name;
        EXPECT_EQ(facts->context_window["segments"], c.segments) << c.name;
    }
    // More cached than input in the running totals: no negative uncached input.
    const Json tokens = Json::parse(R"({"input":5000,"output":300,"cache_read":6000,
        "cache_creation":0,"input_uncached":0})");
    // 5000 - 6000 would be -1000, and the result is held at 0. The cached figure itself is
    // reported as recorded, even though it exceeds the input.
    EXPECT_EQ(adapter_.get_session_facts(PROJECT, uuid(40))->tokens, tokens);
    EXPECT_EQ(adapter_.get_telemetry_for_session(PROJECT, uuid(40))->to_dict()["tokens"], tokens);
}

// ---- the store and session identity --------------------------------------------------------

class CodexIdentityTest : public CodexStoreTest {};

TEST_F(CodexIdentityTest, OnlyTheRepositorysOwnNewestRolloutAndExactIds) {
    // The times put uuid(2) first, then uuid(3), then uuid(1). The newest was started in a
    // subdirectory and does not count, so uuid(3) wins, in spite of the blank and the unreadable
    // line before its header.
    write_rollout(uuid(1), {meta(uuid(1), PROJECT)}, 1000);
    write_rollout(uuid(2), {meta(uuid(2), PROJECT + "/src")}, 3000);
    write_rollout(uuid(3), {"", "garbage", meta(uuid(3), PROJECT)}, 2000);
    EXPECT_EQ(adapter_.get_session_id(PROJECT), uuid(3));
    // A rollout whose first object is no header records no directory.
    write_rollout(uuid(4), {line("event_msg", {{"type", "task_started"}}), meta(uuid(4), PROJECT)},
                  4000);
    // The newest file, dated 4000, does contain a header naming the project, but as its second
    // object. It is passed over and the answer stays the same.
    EXPECT_EQ(adapter_.get_session_id(PROJECT), uuid(3));
    // Such a rollout loses only its tie to the repository: it can still be found by its id, and
    // that id can be read from it.
    EXPECT_EQ(codex_cli::detail::extract_session_id_from_file(
                  codex_cli::detail::find_session_file_by_id(uuid(4)).value()),
              uuid(4));
    // The newest rollout of the repository has an empty id: none, no older fallback.
    write_rollout(uuid(5), {meta("", PROJECT)}, 5000);
    // The search settles on the newest matching rollout before it looks at the id. Falling back to
    // uuid(3) would report an older session as the current one.
    EXPECT_EQ(adapter_.get_session_id(PROJECT), std::nullopt);
    // An explicit id is that rollout or nothing; ids that are no UUID never reach a pattern.
    LogCapture logs;
    // The store holds rollouts of this very project, yet an unknown id does not fall back to the
    // newest of them.
    EXPECT_EQ(codex_cli::detail::resolve_session_file(PROJECT, uuid(9)), std::nullopt);
    EXPECT_EQ(codex_cli::detail::resolve_session_file(PROJECT, std::string("../x")), std::nullopt);
    EXPECT_TRUE(logs.contains("Rejecting non-UUID codex session_id"));
    // Upper-case hexadecimal passes the check; the file name is then matched exactly.
    write_rollout(uuid(0xab), {meta(uuid(0xab), "/x")});
    // The number 0xab is chosen for its letters: an id of digits alone would be the same after the
    // change to upper case and the next check could not fail.
    std::string upper = uuid(0xab);
    std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
    EXPECT_EQ(codex_cli::detail::resolve_session_file(PROJECT, upper), std::nullopt);
    // This rollout records "/x" as its directory and is still returned for the project, since an
    // explicit id skips the directory check.
    EXPECT_TRUE(codex_cli::detail::resolve_session_file(PROJECT, uuid(0xab)));
    EXPECT_EQ(adapter_.session_facts_failure_reason(PROJECT, uuid(9)), "session-missing");
    // Comes last because it takes the whole store away. From here on the missing store is
    // reported, with or without an id.
    stdfs::remove_all(sessions());
    EXPECT_EQ(adapter_.session_facts_failure_reason(PROJECT, uuid(9)), "store-missing");
    EXPECT_EQ(adapter_.session_facts_failure_reason(PROJECT, std::nullopt), "store-missing");
}

TEST_F(CodexIdentityTest, LinksIntoTheStoreCountAndLinksOutOfItDoNot) {
    const auto inside = write_rollout(uuid(1), {meta(uuid(1), PROJECT)}, 1000);
    testkit::TempDir outside("korvid-codex-outside");
    // The link name used later keeps this file name, with an id in it, so the lookup by id would
    // find the foreign file if links were not checked.
    const auto foreign = outside.path() / fmt::format("rollout-x-{}.jsonl", uuid(2));
    testkit::write_file(foreign, meta(uuid(2), PROJECT) + "\n");
    // Newer than the inside rollout, so it would head the list if it were accepted.
    set_mtime(foreign, 9000);
    stdfs::create_directories(sessions() / "links");
    stdfs::create_symlink(foreign, sessions() / "links" / foreign.filename());
    // The link has an id of its own in its name while its target's header carries uuid(1); the
    // lookup goes by the link's name.
    stdfs::create_symlink(inside,
                          sessions() / "links" / fmt::format("rollout-y-{}.jsonl", uuid(3)));
    // A directory whose name has the form of a rollout; it must not be listed.
    stdfs::create_directories(sessions() / "rollout-dir.jsonl");
    const auto listed = codex_cli::detail::rollouts_newest_first();
    // The inside file and the link to it count as two entries: a target reached twice is not
    // merged.
    ASSERT_EQ(listed.size(), 2u);
    for (const auto& path : listed)
        EXPECT_NE(path.filename(), foreign.filename());
    EXPECT_EQ(codex_cli::detail::find_session_file_by_id(uuid(2)), std::nullopt);
    // The path returned is that of the link, not the resolved target.
    EXPECT_EQ(codex_cli::detail::find_session_file_by_id(uuid(3)),
              sessions() / "links" / fmt::format("rollout-y-{}.jsonl", uuid(3)));
}

TEST_F(CodexIdentityTest, ScanAndLookupStopAtThe300NewestRollouts) {
    const std::string sha = "1234567abcdef1234567abcdef1234567abcdef0";
    // The oldest rollout is the repository's only one and mentions the commit.
    write_rollout(uuid(1000),
                  {meta(uuid(1000), PROJECT),
                   line("event_msg", {{"type", "agent_message"}, {"message", sha}})},
                  1000);
    // Their times run from 2000 to 2299, all later than 1000, which makes the project's rollout
    // number 301. The days spread from 02 to 21, so the limit has to apply across folders and not
    // within one.
    for (int i = 0; i < 300; ++i)
        write_rollout(uuid(i), {meta(uuid(i), "/home/dev/other")}, 2000 + i, 2 + i % 20);
    EXPECT_EQ(adapter_.get_session_id(PROJECT), std::nullopt);
    EXPECT_TRUE(adapter_.sessions_mentioning(PROJECT, {sha}).empty());
    // Once it is among the 300 newest, it counts.
    set_mtime(sessions() / "2026" / "12" / "01" /
                  fmt::format("rollout-2026-12-01T10-00-00-{}.jsonl", uuid(1000)),
              5000);
    // With its time moved to 5000 the same unchanged file is first in order. Age is thus judged by
    // modification time and not by the date in the path, which is still the earliest.
    EXPECT_EQ(adapter_.get_session_id(PROJECT), uuid(1000));
    const auto found = adapter_.sessions_mentioning(PROJECT, {sha});
    ASSERT_NE(adapter::sessions_of(found, sha), nullptr);
    // No commit times are passed, so the match rests on the full hash in the agent's message.
    EXPECT_EQ(adapter::sessions_of(found, sha)->front(), uuid(1000));
    // `since` after every rollout: nothing is read.
    EXPECT_TRUE(adapter_.sessions_mentioning(PROJECT, {sha}, 6000.0).empty());
}

TEST_F(CodexIdentityTest, EmptyCodexHomeCountsAsUnset) {
    // A rollout planted in the working directory's "sessions" must not be found.
    testkit::TempDir cwd("korvid-codex-cwd");
    // An empty home joined with "sessions" would give the relative path "sessions", and from this
    // directory that would lead straight to the planted file.
    testkit::write_file(cwd.path() / "sessions" / fmt::format("rollout-x-{}.jsonl", uuid(7)),
                        meta(uuid(7), PROJECT) + "\n");
    // The working directory belongs to the whole process. Both results are stored and the old
    // directory is restored before anything is compared, and before the temporary one is removed.
    const auto previous = stdfs::current_path();
    stdfs::current_path(cwd.path());
    env_.set("CODEX_HOME", "");
    const auto dir = codex_cli::detail::sessions_dir();
    const auto id = adapter_.get_session_id(PROJECT);
    stdfs::current_path(previous);
    // An empty value leads to the default under HOME, just as if the variable were missing.
    EXPECT_EQ(dir, home_.path() / ".codex" / "sessions");
    EXPECT_EQ(id, std::nullopt);
}

// ---- class, detection, hook rows, skills ---------------------------------------------------

TEST(CodexAdapter, RegisteredUnderItsKeyAndTheCodexAlias) {
    const auto* found = registry::get_adapter_by_name("codex-cli");
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->name(), "codex-cli");
    // Compares pointers: the alias must lead to the same registered object and not to a second
    // adapter of the same kind.
    EXPECT_EQ(registry::get_adapter_by_name("codex"), found);
    EXPECT_EQ(found->provider(), "openai");
    EXPECT_EQ(found->session_id_env_vars(), std::vector<std::string>{"CODEX_THREAD_ID"});
}

TEST(CodexAdapter, HookRows) {
    const auto rows = adapter_.get_hook_configs();
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[0].to_json(), Json::parse(R"({"type":"codex-hook","event":"SessionStart",
        "matcher":"","command":"korvid rules context --phase session_start --event SessionStart --agent codex-cli",
        "phase":"session_start"})"));
    // Rows 1 to 3 share event and matcher and differ only in command and phase. The anchors in the
    // matcher keep it from matching tool names that merely contain "Bash".
    for (std::size_t i = 1; i < rows.size(); ++i) {
        EXPECT_EQ(rows[i].type, "codex-hook");
        EXPECT_EQ(rows[i].event, "PreToolUse");
        EXPECT_EQ(rows[i].matcher, "^Bash$");
    }
    EXPECT_EQ(rows[1].command,
              "korvid rules context --phase pre_commit --event PreToolUse --agent codex-cli");
    EXPECT_EQ(rows[1].phase, "pre_commit");
    EXPECT_EQ(rows[2].command,
              "korvid rules context --phase pre_push --event PreToolUse --agent codex-cli");
    EXPECT_EQ(rows[2].phase, "pre_push");
    // The one command without `--phase`, although the row itself has the phase "enforcement": here
    // the two do not mirror each other as they do in the other rows.
    EXPECT_EQ(rows[3].command, "korvid rules context --event PreToolUse --agent codex-cli");
    EXPECT_EQ(rows[3].phase, "enforcement");
    // Kept apart from the four rows although it reacts to the same SessionStart event: it runs a
    // sync, whereas row 0 asks for rule context.
    const auto start = adapter_.get_session_start_config();
    ASSERT_TRUE(start);
    EXPECT_EQ(start->to_json(), Json::parse(R"({"type":"codex-hook","event":"SessionStart",
        "command":"korvid sync --session-start","phase":"session_sync"})"));
}

TEST_F(CodexStoreTest, DetectNeedsTheConfigFileAndThenAnyMarker) {
    // Removes a marker that the surrounding environment might bring along. The four detections
    // that follow build on each other's state, so their order cannot be changed.
    env_.unset("CODEX_CLI_SESSION");
    testkit::TempDir cwd("korvid-codex-detect");
    const auto previous = stdfs::current_path();
    stdfs::current_path(cwd.path());
    // Detection looks here, under HOME, and not under the CODEX_HOME that the fixture has set.
    const stdfs::path codex = home_.path() / ".codex";
    stdfs::create_directories(codex / "sessions" / "2026" / "12");
    testkit::write_file(codex / "sessions" / "2026" / "12" / "rollout-a.jsonl", "");
    env_.set("CODEX_CLI_SESSION", "1");
    // A rollout and the session variable are both present at this point; the missing config file
    // alone makes the answer false.
    const bool without_config = adapter_.detect();
    testkit::write_file(codex / "config.toml", "model = \"m\"\n");
    // Emptied so that the rollout is the only marker left for the next detection. The false result
    // after it also shows that an empty value does not count as one.
    env_.set("CODEX_CLI_SESSION", "");
    const bool with_rollout = adapter_.detect();
    stdfs::remove_all(codex / "sessions");
    // A rollout under CODEX_HOME only, and the session's thread id, are no markers.
    write_rollout(uuid(1), {meta(uuid(1), PROJECT)});
    env_.set("CODEX_THREAD_ID", uuid(1));
    const bool without_marker = adapter_.detect();
    // The last marker, a .codex directory in the working directory, is enough together with the
    // config file that is still in place.
    stdfs::create_directories(cwd.path() / ".codex");
    const bool codex_dir_here = adapter_.detect();
    // Restored before the expectations and before `cwd` is destroyed, so that neither a failure
    // nor the clean-up happens inside a directory about to vanish.
    stdfs::current_path(previous);
    EXPECT_FALSE(without_config);
    EXPECT_TRUE(with_rollout);
    EXPECT_FALSE(without_marker);
    EXPECT_TRUE(codex_dir_here);
}

TEST_F(CodexStoreTest, SkillsGoToAgentsSkillsAndFailuresStayQuiet) {
    testkit::TempDir repo("korvid-codex-skills");
    const Json skill = {{"slug", "review"}, {"name", "review"}, {"content", "# Review\n"}};
    adapter_.write_skills(repo.path(), {skill});
    EXPECT_TRUE(stdfs::exists(repo.path() / ".agents" / "skills"));
    // Skills have just been written, but without a lock file they do not count as installed by
    // npx.
    EXPECT_FALSE(adapter_.npx_covers_skills(repo.path()));
    // A folder the npx skills package installed is its own: never written over.
    testkit::write_file(repo.path() / "skills-lock.json", R"({"skills":{"korvid-arch":{}}})");
    // The lock file lists "korvid-arch" while the skill's slug is "arch", so ownership is decided
    // on the prefixed folder name.
    const auto npx = repo.path() / ".agents" / "skills" / "korvid-arch" / "SKILL.md";
    testkit::write_file(npx, "---\nname: arch\ndescription: platform\n---\nPlatform\n");
    adapter_.write_skills(repo.path(), {{{"slug", "arch"}, {"name", "arch"}, {"content", "x"}}});
    // Compared byte for byte: the new content "x" would have replaced the text if the lock entry
    // had been ignored.
    EXPECT_EQ(testkit::read_file(npx), "---\nname: arch\ndescription: platform\n---\nPlatform\n");
    EXPECT_TRUE(adapter_.npx_covers_skills(repo.path()));
    LogCapture logs;
    // An ordinary file where a repository directory is expected makes it impossible to create
    // folders beneath it. The call must return normally, with the failure visible only in the log.
    testkit::write_file(repo.path() / "file", "x");
    adapter_.write_skills(repo.path() / "file", {skill});
    EXPECT_TRUE(logs.contains("Skill distribution to Codex CLI failed (best-effort)"));
}

} // namespace
} // namespace korvid::codex_test
