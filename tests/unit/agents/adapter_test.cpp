#include "korvid/agents/adapter.hpp"

#include "korvid/support/process.hpp"
#include "testkit.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <stdexcept>

namespace korvid::adapter {
namespace {

using testkit::TempDir;
using testkit::write_file;

TEST(AgentTelemetry, WritesOnlyTheFieldsThatWereSetInTheirOrder) {
    AgentTelemetry t;
    EXPECT_EQ(t.to_dict(), Json::object());

    t.context_prefix = std::nullopt; // set to null: written as null
    t.completeness = "complete";
    t.tokens = Json{{"input", 3}, {"output", 1}};
    t.skills_used = std::vector<std::string>{"korvid-review"};
    t.api_call_count = 2;
    t.model = std::nullopt;
    EXPECT_EQ(json::dump_compact(t.to_dict()),
              R"({"tokens":{"input":3,"output":1},"model":null,"api_call_count":2,)"
              R"("completeness":"complete","skills_used":["korvid-review"],"prefixmix":null})");

    t.model.unset();
    EXPECT_FALSE(t.to_dict().contains("model"));
    // A fresh mapping each time: changing it leaves the record alone.
    Json once = t.to_dict();
    once["source"] = "x";
    EXPECT_FALSE(t.to_dict().contains("source"));
}

TEST(AgentTelemetry, EveryFieldInTheIssuedOrder) {
    AgentTelemetry t;
    t.context_prefix = Json::object();
    t.skills_used = std::vector<std::string>{};
    t.memory_reads = Json::object();
    t.skill_calls = Json::object();
    t.korvid_tool_usage = std::nullopt;
    t.tool_breakdown = std::nullopt;
    t.subagent_tokens = Json::object();
    t.session_id_match = "explicit";
    t.completeness = "partial";
    t.api_call_count = 0;
    t.session_id = "s";
    t.model = "m";
    t.tokens = std::nullopt;
    std::vector<std::string> keys;
    const Json dict = t.to_dict();
    for (const auto& [key, value] : dict.items())
        keys.push_back(key);
    const std::vector<std::string> expected = {
        "tokens",          "model",          "session_id",
        "api_call_count",  "completeness",   "session_id_match",
        "subagent_tokens", "tool_breakdown", "korvid_tool_usage",
        "skill_calls",     "memory_reads",   "skills_used",
        "prefixmix"};
    EXPECT_EQ(keys, expected);
}

TEST(SafeInt, ReadsAnyValueLeniently) {
    const std::pair<Json, std::int64_t> cases[] = {
        {Json(12), 12},
        {Json(-3), -3},
        {Json(7.9), 7},
        {Json(-7.9), -7},
        {Json(nullptr), 0},
        {Json(true), 0},
        {Json("12"), 0},
        {Json::array({1}), 0},
        {Json::object(), 0},
        {Json(18446744073709551615ULL), std::numeric_limits<std::int64_t>::max()},
        {Json(1e300), std::numeric_limits<std::int64_t>::max()},
    };
    for (const auto& [value, expected] : cases)
        EXPECT_EQ(safe_int(value), expected) << value.dump();
    EXPECT_EQ(safe_int(static_cast<const Json*>(nullptr)), 0);
}

TEST(ParseIsoTime, TranscriptTimestamps) {
    EXPECT_DOUBLE_EQ(*parse_iso_time(Json("1970-01-01T00:02:00Z")), 120.0);
    EXPECT_DOUBLE_EQ(*parse_iso_time(Json("2025-06-01T12:00:00.500Z")), 1748779200.5);
    EXPECT_DOUBLE_EQ(*parse_iso_time("2025-06-01T14:00:00+02:00"), 1748779200.0);
    EXPECT_DOUBLE_EQ(*parse_iso_time("2025-06-01T12:00:00"), 1748779200.0); // naive is UTC
    EXPECT_FALSE(parse_iso_time(Json(1748779200)));
    EXPECT_FALSE(parse_iso_time(Json(nullptr)));
    EXPECT_FALSE(parse_iso_time("yesterday"));
    EXPECT_FALSE(parse_iso_time(""));
}

const std::string SHA_A = "0123456789abcdef0123456789abcdef01234567";
const std::string SHA_B = "89abcdef0123456789abcdef0123456789abcdef";
const std::string SHA_F = "fedcba9876543210fedcba9876543210fedcba98";

TEST(ShaMatcher, TruthValueAndPrefixes) {
    EXPECT_FALSE(ShaMatcher({}));
    EXPECT_FALSE(ShaMatcher({"", "abc", "not-a-sha-at-all", "0123456z"}));
    const ShaMatcher m({SHA_A, "0123456FFFF", SHA_A, SHA_B});
    EXPECT_TRUE(m);
    EXPECT_EQ(m.prefixes(), (std::vector<std::string>{"0123456", "89abcde"}));
    EXPECT_EQ(m.shas(), (std::vector<std::string>{SHA_A, "0123456ffff", SHA_B}));
}

// Shas no text below mentions: with them a batch has enough prefixes to be searched in one
// pass over the text's tokens instead of prefix by prefix; the answers must not differ.
std::vector<std::string> with_fillers(std::vector<std::string> shas) {
    for (const char c : {'a', 'b', 'c', 'd', 'e'})
        shas.push_back(std::string(40, c));
    return shas;
}

TEST(ShaMatcher, MentionsAreWholeTokensOfSevenCharactersOrMore) {
    using V = std::vector<std::string>;
    const std::pair<std::string, V> cases[] = {
        {"[main 0123456] fix", V{SHA_A}},
        {"commit " + SHA_A, V{SHA_A}},
        {"0123456789ab", V{SHA_A}},
        {"012345 is too short", V{}},
        {"x0123456 glued to a letter", V{}},
        {"0123456x glued after", V{}},
        {"90123456 glued to a digit", V{}},
        {"0123456780 is not a prefix", V{}},
        {SHA_A + "0", V{}}, // longer than the sha
        {"(0123456)", V{SHA_A}},
        {"\"0123456\",", V{SHA_A}},
        {"0123456\n", V{SHA_A}},
        {"_0123456_", V{SHA_A}},
        {"0123456-dirty", V{SHA_A}},
        {"89ABCDE upper case", V{}},
        {"89abcde then 0123456", V{SHA_B, SHA_A}},
        {"0123456 then 89abcde then 0123456", V{SHA_A, SHA_B}},
        {"", V{}},
        // Raw JSON text: an escape for white space ends the token before it.
        {R"(log:\n0123456 fix\n89abcde feat)", V{SHA_A, SHA_B}},
        {R"(\t0123456)", V{SHA_A}},
        {R"(a\\n0123456 an escaped backslash, then a letter)", V{}},
        {R"(\q0123456)", V{}},
        // The escape's letter may be a hex digit: the sha after it starts one letter later.
        {R"(\fedcba98 a form feed, then edcba98)", V{}},
        {R"(\\fedcba98 an escaped backslash, then the sha)", V{SHA_F}},
        {R"(x\bfedcba98)", V{SHA_F}},
    };
    for (const ShaMatcher& m :
         {ShaMatcher({SHA_A, SHA_B, SHA_F}), ShaMatcher(with_fillers({SHA_A, SHA_B, SHA_F}))}) {
        for (const auto& [text, expected] : cases)
            EXPECT_EQ(m.found_in(text), expected) << text << " / " << m.prefixes().size();
    }
}

TEST(ShaMatcher, AnAbbreviationSharedByTwoShasNamesNeither) {
    const std::string twin = "0123456fffffffffffffffffffffffffffffffff";
    EXPECT_EQ(ShaMatcher({SHA_A, twin}).prefixes(), std::vector<std::string>{"0123456"});
    for (const ShaMatcher& m :
         {ShaMatcher({SHA_A, twin}), ShaMatcher(with_fillers({SHA_A, twin}))}) {
        EXPECT_TRUE(m.found_in("0123456 ambiguous").empty());
        EXPECT_EQ(m.found_in("01234567 names one"), std::vector<std::string>{SHA_A});
        EXPECT_EQ(m.found_in("0123456f names the other"), std::vector<std::string>{twin});
    }
}

// Lines carrying "at=<seconds>" count as commit calls at that time, with no id and no
// output: calls known by their timing alone.
LineCalls at_marker(std::string_view line, bool /*want_outputs*/) {
    LineCalls found;
    const auto pos = line.find("at=");
    if (pos != std::string_view::npos)
        found.commit_call = std::stod(std::string(line.substr(pos + 3)));
    return found;
}

TEST(ShaMatcher, ScanFindsMentionsAndProducersInOneRead) {
    TempDir dir;
    const auto path = dir / "t.jsonl";
    const double committed = 10000;
    const std::string long_line(300000, 'x'); // longer than the read buffer
    write_file(path, "{\"text\":\"made " + SHA_B.substr(0, 9) + "\"}\n" + long_line + " " +
                         SHA_B.substr(0, 7) + "\n" +
                         "commit call at=" + std::to_string(committed - PRODUCER_WINDOW_SECONDS) +
                         "\n" + "late call at=" + std::to_string(committed + 1) + "\n");
    const ShaMatcher m({SHA_A, SHA_B});
    // The late call's commit lies outside the batch: it is never a produced one.
    const CommitTimes times = {{SHA_A, committed}, {"ffffffffffffffff", committed + 1}};
    const ScanResult got = m.scan_transcript_calls(path, times, at_marker);
    EXPECT_EQ(got.mentioned, std::vector<std::string>{SHA_B});
    EXPECT_EQ(got.produced, std::vector<std::string>{SHA_A});

    // Without committer times there is no producer signal.
    EXPECT_TRUE(m.scan_transcript_calls(path, std::nullopt, at_marker).produced.empty());
    EXPECT_THROW((void)m.scan_transcript_calls(dir / "missing.jsonl", times, at_marker),
                 std::system_error);
}

TEST(ProducerWindow, InclusiveAtBothEnds) {
    EXPECT_TRUE(within_producer_window(1000, 1000));
    EXPECT_TRUE(within_producer_window(1000 - PRODUCER_WINDOW_SECONDS, 1000));
    EXPECT_FALSE(within_producer_window(1000 - PRODUCER_WINDOW_SECONDS - 1, 1000));
    EXPECT_FALSE(within_producer_window(1001, 1000));
    // Committer times are whole seconds: a call later in the same second counts.
    EXPECT_TRUE(within_producer_window(1000.9, 1000));
    // Where the store says when the call returned, the window ends there, but for the slack.
    EXPECT_TRUE(within_producer_window(1000, 1010 + RETURN_SLACK_SECONDS, 1010));
    EXPECT_FALSE(within_producer_window(1000, 1011 + RETURN_SLACK_SECONDS, 1010));
}

TEST(ShaMatcher, ACommitCallProducesOnlyTheFirstCommitAfterIt) {
    TempDir dir;
    const auto path = dir / "t.jsonl";
    write_file(path, "call at=1000.5\ncall at=1100\n");
    const ShaMatcher m({SHA_A, SHA_B, "fedcba9876543210fedcba9876543210fedcba98"});
    // SHA_A at 1000 (made by the first call, same second), SHA_B at 1030 (someone else's
    // commit, inside the first call's window), the third at 1101 (the second call's).
    const CommitTimes times = {
        {SHA_B, 1030}, {SHA_A, 1000}, {"fedcba9876543210fedcba9876543210fedcba98", 1101}};
    const ScanResult got = m.scan_transcript_calls(path, times, at_marker);
    EXPECT_EQ(got.produced,
              (std::vector<std::string>{SHA_A, "fedcba9876543210fedcba9876543210fedcba98"}));
}

// One commit call, one commit: the call is matched to the first commit at or after it, and
// a commit already recorded (timed, outside the batch) spends the call that made it.
TEST(MadeByCall, EachCallIsMatchedToTheFirstCommitAfterIt) {
    const std::string P = "1111111111111111111111111111111111111111"; // pending
    const std::string Q = "2222222222222222222222222222222222222222"; // pending
    const std::string R = "3333333333333333333333333333333333333333"; // recorded
    const std::vector<std::string> batch{P, Q};
    const double W = PRODUCER_WINDOW_SECONDS;
    struct Case {
        const char* what;
        double call;
        CommitTimes commits;
        std::vector<std::string> made;
    };
    const Case cases[] = {
        {"the call's own commit, pending", 1000, {{P, 1001}}, {P}},
        {"a call later in the commit's second", 1000.9, {{P, 1000}}, {P}},
        {"a commit before the call is not its", 1001, {{P, 1000}}, {}},
        {"at the window's end", 1000, {{P, 1000 + W}}, {P}},
        {"past the window's end", 1000, {{P, 1001 + W}}, {}},
        {"only the first of two pending commits", 1000, {{Q, 1030}, {P, 1002}}, {P}},
        {"its commit recorded: a person's later one is not its", 1000, {{R, 1002}, {P, 1030}}, {}},
        {"its commit recorded, the person's 90 s on", 1000, {{P, 1092}, {R, 1001}}, {}},
        {"a recorded commit before the call spends nothing", 1000, {{R, 999}, {P, 1030}}, {P}},
        {"a recorded commit after the pending one", 1000, {{P, 1030}, {R, 1040}}, {P}},
        {"one second, two pending commits: both", 1000, {{Q, 1005}, {P, 1005}}, {Q, P}},
        {"one second, pending and recorded: spent", 1000, {{P, 1005}, {R, 1005}}, {}},
        {"a sha timed twice counts once", 1000, {{P, 1005}, {P, 1005}}, {P}},
        {"nothing timed", 1000, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(made_by_call(c.call, c.commits, batch), c.made);
    }
}

// Quiet calls filed together (two filed at 1000 and 1000.017, returned at 1010 and 1020) take
// the commits after the first one's start in turn, each only within its own window's end.
TEST(MadeByCall, CallsFiledTogetherTakeTheCommitsInOrder) {
    const std::string P = "1111111111111111111111111111111111111111"; // pending
    const std::string Q = "2222222222222222222222222222222222222222"; // pending
    const std::string S = "4444444444444444444444444444444444444444"; // pending
    const std::string R = "3333333333333333333333333333333333333333"; // recorded
    const std::vector<std::string> batch{P, Q, S};
    const std::vector<TimedCall> calls{{1000, 1010}, {1000.017, 1020}};
    using Made = std::vector<std::vector<std::string>>;
    struct Case {
        const char* what;
        CommitTimes commits;
        std::vector<std::string> named;
        Made made;
    };
    const Case cases[] = {
        {"one commit each", {{Q, 1015}, {P, 1005}}, {}, {{P}, {Q}}},
        {"a third commit is nobody's", {{P, 1005}, {Q, 1015}, {S, 1017}}, {}, {{P}, {Q}}},
        {"after the second returned", {{P, 1005}, {Q, 1030}}, {}, {{P}, {}}},
        {"the first made none before it returned", {{Q, 1015}}, {}, {{}, {Q}}},
        {"before the first call", {{S, 999}, {P, 1005}, {Q, 1015}}, {}, {{P}, {Q}}},
        {"a commit another call names", {{S, 1003}, {P, 1005}, {Q, 1015}}, {S}, {{P}, {Q}}},
        {"the first's commit recorded", {{R, 1005}, {Q, 1015}}, {}, {{}, {Q}}},
        {"one second, both calls", {{P, 1005}, {Q, 1005}}, {}, {{P, Q}, {P, Q}}},
        {"nothing timed", {}, {}, {{}, {}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(made_in_order(calls, c.commits, batch, c.named), c.made);
    }
}

// Two calls of one transcript: the first is spent on the recorded commit, the second makes
// the pending one after it.
TEST(ShaMatcher, ACallSpentOnARecordedCommitClaimsNothingMore) {
    TempDir dir;
    const auto path = dir / "t.jsonl";
    write_file(path, "call at=1000\n");
    const std::string recorded = "fedcba9876543210fedcba9876543210fedcba98";
    const ShaMatcher m({SHA_A});
    EXPECT_TRUE(
        m.scan_transcript_calls(path, CommitTimes{{recorded, 1001}, {SHA_A, 1030}}, at_marker)
            .produced.empty());
    write_file(path, "call at=1000\ncall at=1010\n");
    EXPECT_EQ(m.scan_transcript_calls(path, CommitTimes{{recorded, 1001}, {SHA_A, 1030}}, at_marker)
                  .produced,
              std::vector<std::string>{SHA_A});
}

TEST(CommitsNamed, GitsSummaryLinesInEveryForm) {
    const std::string full(40, 'a');
    struct Case {
        const char* what;
        std::string output;
        std::vector<std::string> named;
    };
    const Case cases[] = {
        {"a branch", "[feature f76b30c] agent: add b\n 1 file changed", {"f76b30c"}},
        {"the first commit", "[main (root-commit) f76b30c] first", {"f76b30c"}},
        {"a detached head", "[detached HEAD f76b30c] x", {"f76b30c"}},
        {"after a tool's header lines", "Exit code: 0\nOutput:\n[main f76b30c] x\n", {"f76b30c"}},
        {"a line ending CR LF", "[main f76b30c] x\r\n", {"f76b30c"}},
        {"no subject", "[main f76b30c]", {"f76b30c"}},
        {"a full sha", "[main " + full + "] x", {full}},
        {"a branch name holding ']'", "[fix]it f76b30c] x", {"f76b30c"}},
        {"a bracket in the subject", "[main f76b30c] see [main 0123456] too", {"f76b30c"}},
        {"two commits, one named twice",
         "[main f76b30c] a\n[main 0123456] b\n[main f76b30c] a",
         {"f76b30c", "0123456"}},
        {"not at the line's start", " [main f76b30c] x", {}},
        {"no branch part", "[f76b30c] x", {}},
        {"upper case", "[main F76B30C] x", {}},
        {"shorter than git abbreviates", "[main f76b30] x", {}},
        {"longer than a sha", "[main " + std::string(65, 'a') + "] x", {}},
        {"not hexadecimal", "[main f76b30g] x", {}},
        {"text right after the bracket", "[main f76b30c]x", {}},
        {"a word of hex letters only in a list", "[STARTED] x", {}},
        {"nothing", "", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(commits_named(c.output), c.named);
        // The raw-line test lets every output that names a commit through.
        if (!c.named.empty()) {
            EXPECT_TRUE(may_name_commit(Json(c.output).dump()));
        }
    }
    EXPECT_FALSE(may_name_commit(R"({"content":"[1, 2] and [main]"})"));
}

// git ends its summary line at "\n" alone, and a branch part is a name git accepts for a
// branch: U+2028, U+0085 and the like stand inside a name or a subject, not between lines.
TEST(CommitsNamed, LinesEndAtLineFeedsAndBranchPartsAreBranchNames) {
    struct Case {
        const char* what;
        std::string output;
        std::vector<std::string> named;
    };
    const Case cases[] = {
        {"a branch holding U+2028", "[ma\u2028in 3cddb1d] Add greet helper\n", {"3cddb1d"}},
        {"a branch holding U+0085", "[ma\u0085in 3cddb1d] x", {"3cddb1d"}},
        {"a branch named @", "[@ 3cddb1d] x", {"3cddb1d"}},
        {"a detached first commit", "[detached HEAD (root-commit) 3cddb1d] x", {"3cddb1d"}},
        {"U+2028 does not start a line", "done\u2028[main 3cddb1d] x", {}},
        {"a lone CR does not start a line", "[main 3cddb1d] a\r[main 7654321] b", {"3cddb1d"}},
        {"a vertical tab does not start a line", "[main 3cddb1d] a\v[main 7654321] b", {"3cddb1d"}},
        {"a form feed does not start a line", "x\f[main 7654321] b", {}},
        {"a log line with a blank in its tag", "[worker 3 abcdef12] started", {}},
        {"two dots", "[a..b 3cddb1d] x", {}},
        {"a leading dash", "[-x 3cddb1d] x", {}},
        {"HEAD as a branch", "[HEAD 3cddb1d] x", {}},
        {"a .lock part", "[topic.lock 3cddb1d] x", {}},
        {"a hidden part", "[a/.b 3cddb1d] x", {}},
        {"a caret", "[a^b 3cddb1d] x", {}},
        {"a tab", "[a\tb 3cddb1d] x", {}},
        {"a subject right after the name", "[main 3cddb1d]x", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(commits_named(c.output), c.named);
        if (!c.named.empty()) {
            EXPECT_TRUE(may_name_commit(Json(c.output).dump()));
        }
    }
}

// The branch names git itself accepts and refuses (`git check-ref-format --branch`).
TEST(IsBranchName, AgreesWithGit) {
    const std::string names[] = {
        "main",     "feature/x",  "fix]it",   "ma\u2028in", "\u00e4",   "@x",      "a@b",
        "x.lock.y", "a{b}",       "foo/HEAD", "a..b",       "a b",      ".hidden", "a/.b",
        "a.lock",   "a/b.lock/c", "-x",       "HEAD",       "a@{b",     "a//b",    "/a",
        "a/",       "a.",         "a~b",      "a^b",        "a:b",      "a?b",     "a*b",
        "a[b",      "a\\b",       "a\x7f",    "a\tb",       "a.lock/b", "a\x01b",  "",
    };
    for (const std::string& name : names) {
        const bool git_accepts =
            process::run({"git", "check-ref-format", "--branch", name}).ok() && !name.empty();
        EXPECT_EQ(is_branch_name(name), git_accepts) << "[" << name << "]";
    }
}

// Lines "call <id> at=<seconds> [markers]" record commit calls, lines "out <id> <output>" their
// outputs (a "|" in the output stands for a line break).
LineCalls marked_calls(std::string_view line, bool want_outputs) {
    LineCalls found;
    const std::string text(line);
    if (text.rfind("call ", 0) == 0) {
        const auto at = text.find(" at=");
        found.commit_call = std::stod(text.substr(at + 4));
        found.call_id = text.substr(5, at - 5);
        // What the call's command tells: "tells" (git's refusal means no commit), "rewrites"
        // (it rewrites commits), "rewrites-after" (after a commit it made).
        found.commit.commits = true;
        found.commit.refusal_tells = text.find(" tells") != std::string::npos;
        found.commit.rewrites = text.find(" rewrites") != std::string::npos;
        found.commit.rewrites_after_commit = text.find(" rewrites-after") != std::string::npos;
    } else if ((text.rfind("out ", 0) == 0 || text.rfind("failed ", 0) == 0) && want_outputs) {
        const bool failed = text.front() == 'f';
        const std::size_t id_at = failed ? 7 : 4;
        const auto space = text.find(' ', id_at);
        std::string output = text.substr(space + 1);
        std::replace(output.begin(), output.end(), '|', '\n');
        found.outputs.push_back({text.substr(id_at, space - id_at), commits_named(output), failed,
                                 korvid::git_calls::holds_refusal(output)});
    }
    return found;
}

// A call whose output names its commit is known by it: it claims that commit when it is one
// of the batch and in the window, and no other; a call whose output names no commit is timed.
TEST(ShaMatcher, ACallWhoseOutputNamesItsCommitClaimsNoOther) {
    TempDir dir;
    const auto path = dir / "t.jsonl";
    // SHA_A at 1030: a person's commit on the walked branch; SHA_B at 1000, the agent's.
    const ShaMatcher m({SHA_A, SHA_B});
    const CommitTimes both{{SHA_A, 1030}, {SHA_B, 1000}};
    const CommitTimes person_only{{SHA_A, 1030}};
    struct Case {
        const char* what;
        std::string transcript;
        CommitTimes times;
        std::vector<std::string> produced;
    };
    const Case cases[] = {
        {"its commit on another branch",
         "call c1 at=999\nout c1 [feature f76b30c] agent: b\n",
         person_only,
         {}},
        {"its commit named after a header",
         "call c1 at=999\nout c1 Output:|[feature f76b30c] b\n",
         person_only,
         {}},
        {"its commit in the batch", "call c1 at=999\nout c1 [main 89abcde] b\n", both, {SHA_B}},
        {"named, but the batch's commit is past the window",
         "call c1 at=800\nout c1 [main 89abcde] b\n",
         both,
         {}},
        {"named, but the batch's commit is before the call",
         "call c1 at=1001\nout c1 [main 89abcde] b\n",
         both,
         {}},
        {"an output naming no commit: timed",
         "call c1 at=1020\nout c1 nothing to commit\n",
         both,
         {SHA_A}},
        {"no output: timed", "call c1 at=1020\n", both, {SHA_A}},
        {"another call's output", "call c1 at=1020\nout c2 [feature f76b30c] b\n", both, {SHA_A}},
        {"an output before its call",
         "out c1 [feature f76b30c] b\ncall c1 at=1020\n",
         both,
         {SHA_A}},
        {"a call without an id: timed", "call  at=1020\nout  [feature f76b30c] b\n", both, {SHA_A}},
        {"one call recorded twice, its output once",
         "call c1 at=999\ncall c1 at=1000\nout c1 [feature f76b30c] b\n",
         person_only,
         {}},
        {"two calls, each its own",
         "call c1 at=999\ncall c2 at=1025\nout c2 [main 0123456] a\n"
         "out c1 [feature f76b30c] b\n",
         both,
         {SHA_A}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        write_file(path, c.transcript);
        EXPECT_EQ(m.scan_transcript_calls(path, c.times, marked_calls).produced, c.produced);
    }
}

// What a call's store says beyond its names: a failed call that names no commit made none, and
// so does one git refused where its command says the refusal tells; every summary line of a
// commit made during the call counts, one quoted from an older commit in either order claims
// nothing; a name that abbreviates two commits the walk knows, of the batch or not, names none;
// a name no known commit has is followed to the commit it became only when the session rewrote
// commits after it (later in the call, or in a later call), else names nothing.
TEST(ShaMatcher, FailedCallsSummaryLinesAndNamesThatMeanOneCommit) {
    TempDir dir;
    const auto path = dir / "t.jsonl";
    // SHA_A at 1030: a person's commit; SHA_B at 1000, the agent's. A twin of SHA_B's first
    // seven digits stands on another ref.
    const std::string twin = "89abcde" + std::string(33, '0');
    const ShaMatcher m({SHA_A, SHA_B});
    const CommitTimes both{{SHA_A, 1030}, {SHA_B, 1000}};
    const CommitTimes with_twin{{SHA_A, 1030}, {SHA_B, 1000}, {twin, 1010}};
    // A rewritten commit 0000aaa became SHA_B.
    CommitTimes followed = both;
    auto lineage = std::make_shared<CommitLineage>();
    lineage->rewritten = [](std::string_view name) -> std::optional<std::string> {
        if (name == "0000aaa")
            return SHA_B;
        return std::nullopt;
    };
    followed.lineage = lineage;
    // SHA_A at 990: a commit made before a call at 999.
    const CommitTimes older_a{{SHA_A, 990}, {SHA_B, 1000}};
    struct Case {
        const char* what;
        std::string transcript;
        CommitTimes times;
        std::vector<std::string> produced;
    };
    const Case cases[] = {
        {"failed, naming nothing: no commit",
         "call c1 at=1020\nfailed c1 nothing added\n",
         both,
         {}},
        {"failed after its commit: keeps it",
         "call c1 at=999\nfailed c1 [main 89abcde] b|npm ERR!\n",
         both,
         {SHA_B}},
        {"did not fail: timed", "call c1 at=1020\nout c1 nothing added\n", both, {SHA_A}},
        {"refused where the refusal tells: no commit",
         "call c1 at=1020 tells\nout c1 On branch main|nothing to commit, working tree clean\n",
         both,
         {}},
        {"refused where it does not tell: timed",
         "call c1 at=1020\nout c1 nothing added to commit but untracked files present\n",
         both,
         {SHA_A}},
        {"refused, yet a summary line: named",
         "call c1 at=999 tells\nout c1 [main 89abcde] b|no changes added to commit\n",
         both,
         {SHA_B}},
        {"a log after the commit quotes an older line",
         "call c1 at=999\nout c1 [main 89abcde] b|b||[main 0123456] person\n",
         older_a,
         {SHA_B}},
        {"a log before the commit quotes an older line",
         "call c1 at=999\nout c1 [main 0123456] person|[main 89abcde] b\n",
         older_a,
         {SHA_B}},
        {"two commits made during the call, two lines",
         "call c1 at=999\nout c1 [main 89abcde] b|[main 0123456] a\n",
         both,
         {SHA_B, SHA_A}},
        {"a short name shared with another ref's commit",
         "call c1 at=999\nout c1 [main 89abcde] b\n",
         with_twin,
         {}},
        {"a longer name tells them apart",
         "call c1 at=999\nout c1 [main 89abcdef] b\n",
         with_twin,
         {SHA_B}},
        {"a commit rewritten later in the call followed",
         "call c1 at=999 rewrites-after\nout c1 [main 0000aaa] b\n",
         followed,
         {SHA_B}},
        {"a commit rewritten by a later call followed",
         "call c1 at=999\nout c1 [main 0000aaa] b\ncall c2 at=1040 rewrites\n",
         followed,
         {SHA_B}},
        {"a gone commit the session did not rewrite: not followed",
         "call c1 at=999\nout c1 [main 0000aaa] b\n",
         followed,
         {}},
        {"a rewrite before the call does not follow it",
         "call c0 at=700 rewrites\ncall c1 at=999\nout c1 [main 0000aaa] b\n",
         followed,
         {}},
        {"a gone commit that became none",
         "call c1 at=999 rewrites-after\nout c1 [main 0000bbb] b\n",
         followed,
         {}},
        {"a rewritten commit, then its rewrite named",
         "call c1 at=999 rewrites-after\nout c1 [main 0000bbb] b|[main 89abcde] b\n",
         followed,
         {SHA_B}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        write_file(path, c.transcript);
        EXPECT_EQ(m.scan_transcript_calls(path, c.times, marked_calls).produced, c.produced);
    }
}

// A quiet call passes over a commit of the batch that came in through a merge with another
// committer than this checkout's: a colleague's, fetched and merged, is not the call's.
TEST(MadeByCall, ACommitMergedInFromAnotherCommitterIsPassedOver) {
    const std::string C = "1111111111111111111111111111111111111111"; // the colleague's
    const std::string A = "2222222222222222222222222222222222222222"; // the agent's
    const std::string M = "3333333333333333333333333333333333333333"; // the person's merge
    const std::vector<std::string> batch{M, A, C};
    int asked = 0;
    auto lineage = [&](const std::optional<std::string>& own, std::string committer) {
        auto made = std::make_shared<CommitLineage>();
        made->merged_in = {{C, std::move(committer)}};
        made->checkout_committer = [own, &asked] {
            ++asked;
            return own;
        };
        return made;
    };
    struct Case {
        const char* what;
        std::shared_ptr<const CommitLineage> lineage;
        std::vector<std::string> made;
    };
    const Case cases[] = {
        {"no lineage: the first commit", nullptr, {C}},
        {"another committer: passed over",
         lineage("Dev <dev@example.com>", "Col <c@example.com>"),
         {A}},
        {"this checkout's committer: kept",
         lineage("Dev <dev@example.com>", "Dev <dev@example.com>"),
         {C}},
        {"no identity here: kept", lineage(std::nullopt, "Col <c@example.com>"), {C}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CommitTimes times{{C, 1005}, {A, 1010}, {M, 1050}};
        times.lineage = c.lineage;
        EXPECT_EQ(made_by_call(1000, times, batch), c.made);
    }
    // The identity is asked for only while a merged-in commit stands in a call's window.
    asked = 0;
    CommitTimes late{{C, 1500}, {A, 1010}};
    late.lineage = lineage("Dev <dev@example.com>", "Col <c@example.com>");
    EXPECT_EQ(made_by_call(1000, late, batch), std::vector<std::string>{A});
    EXPECT_EQ(asked, 0);
}

TEST(MergeScan, ProducersWinElseMentionersEachOnceInFirstFoundOrder) {
    ShaSessions mentioned;
    add_session(mentioned, "a", "s1");
    add_session(mentioned, "a", "s2");
    add_session(mentioned, "a", "s1");
    add_session(mentioned, "b", "s3");
    ShaSessions produced;
    add_session(produced, "c", "s9");
    add_session(produced, "a", "s2");
    const ShaSessions merged = merge_scan(mentioned, produced);
    const ShaSessions expected = {{"a", {"s2"}}, {"b", {"s3"}}, {"c", {"s9"}}};
    EXPECT_EQ(merged, expected);
    EXPECT_TRUE(merge_scan({}, {}).empty());
    EXPECT_EQ(*sessions_of(mentioned, "a"), (std::vector<std::string>{"s1", "s2"}));
    EXPECT_EQ(sessions_of(mentioned, "z"), nullptr);
}

class BareAdapter : public AgentAdapter {
  public:
    std::string_view name() const override { return "bare"; }
    std::string_view provider() const override { return "nobody"; }
};

class FactsAdapter : public BareAdapter {
  public:
    bool fail = false;
    std::optional<session_trace::SessionFacts>
    read_session_facts(const stdfs::path&, const SessionId& id) const override {
        if (fail)
            throw std::runtime_error("boom");
        if (id && *id == "known")
            return session_trace::SessionFacts::empty(id);
        return std::nullopt;
    }
    std::string session_facts_failure_reason(const stdfs::path&, const SessionId&) const override {
        return "session-missing";
    }
};

TEST(AgentAdapter, DefaultsAnswerNothing) {
    const BareAdapter a;
    TempDir dir;
    EXPECT_FALSE(a.detect());
    EXPECT_EQ(a.session_facts_capabilities(), Capabilities{});
    EXPECT_TRUE(a.session_id_env_vars().empty());
    EXPECT_TRUE(a.get_hook_configs().empty());
    EXPECT_FALSE(a.get_session_start_config());
    EXPECT_FALSE(a.map_attention_event(Json{{"hook_event_name", "Notification"}}));
    EXPECT_FALSE(a.get_session_id(dir.path()));
    EXPECT_TRUE(a.list_session_ids(dir.path()).empty());
    EXPECT_TRUE(a.list_sessions(dir.path()).empty());
    EXPECT_FALSE(a.get_telemetry_for_session(dir.path(), "x"));
    EXPECT_TRUE(a.sessions_mentioning(dir.path(), {SHA_A}).empty());
    EXPECT_FALSE(a.npx_covers_skills(dir.path()));
    a.write_skills(dir.path(), {Json{{"slug", "x"}}});
    EXPECT_TRUE(stdfs::is_empty(dir.path()));

    const SessionFactsResult r = a.get_session_facts_result(dir.path(), std::nullopt);
    EXPECT_FALSE(r.facts);
    EXPECT_EQ(r.reason, "unsupported");
}

TEST(AgentAdapter, SessionFactsResultDrawsOnTheAdapter) {
    FactsAdapter a;
    TempDir dir;
    auto found = a.get_session_facts_result(dir.path(), "known");
    ASSERT_TRUE(found.facts);
    EXPECT_EQ(found.facts->session_id, "known");
    EXPECT_FALSE(found.reason);
    auto missing = a.get_session_facts_result(dir.path(), "other");
    EXPECT_FALSE(missing.facts);
    EXPECT_EQ(missing.reason, "session-missing");
    a.fail = true;
    auto failed = a.get_session_facts_result(dir.path(), "known");
    EXPECT_FALSE(failed.facts);
    EXPECT_EQ(failed.reason, "parse-error");
}

TEST(AdapterRecords, JsonForms) {
    const HookRow gate{.type = "claude-code-hook",
                       .event = "PreToolUse",
                       .matcher = "Bash",
                       .condition = "Bash(git *)",
                       .command = "korvid rules context",
                       .phase = "pre_commit"};
    EXPECT_EQ(json::dump_compact(gate.to_json()),
              R"x({"type":"claude-code-hook","event":"PreToolUse","matcher":"Bash",)x"
              R"x("if":"Bash(git *)","command":"korvid rules context","phase":"pre_commit"})x");
    const HookRow start_row{
        .type = "t", .event = "SessionStart", .command = "c", .phase = "p", .user_level = true};
    EXPECT_EQ(json::dump_compact(start_row.to_json()),
              R"({"type":"t","event":"SessionStart","command":"c","phase":"p","user_level":true})");
    EXPECT_EQ(json::dump_compact(Capabilities{.tokens = true}.to_json()),
              R"({"tokens":true,"trace":false,"writes":false,"steps":false,"makeup":false})");
    EXPECT_EQ(json::dump_compact(AttentionItem{"question", "Hi"}.to_json()),
              R"({"kind":"question","text":"Hi"})");
    EXPECT_EQ(json::dump_compact(SessionRecord{"s", "", std::nullopt}.to_json()),
              R"({"id":"s","title":"","updated_at":null})");
}

} // namespace
} // namespace korvid::adapter

#include "korvid/agents/claude_code/claude_code.hpp"
#include "korvid/agents/codex_cli/codex_cli.hpp"

namespace korvid::adapter {
namespace {

// The sessions of the real Claude Code store mention and made the commits of the
// repository they worked in (its bundle beside the store).
TEST(ShaMatcher, RealClaudeTranscriptsAndTheirCommits) {
    const auto stores = testkit::real_agent_stores();
    if (!stores)
        GTEST_SKIP() << "../shared/fixtures/agents is absent";
    TempDir dir;
    testkit::must_run(
        {"git", "clone", "-q", (*stores / "repo.bundle").string(), (dir / "repo").string()});
    const std::string log = testkit::must_run({"git", "log", "--format=%H %ct"}, dir / "repo");
    std::vector<std::string> shas;
    CommitTimes times;
    std::istringstream lines(log);
    for (std::string sha, when; lines >> sha >> when;) {
        shas.push_back(sha);
        times.emplace_back(sha, std::stod(when));
    }
    ASSERT_EQ(shas.size(), 9u);
    const ShaMatcher matcher(shas);
    const stdfs::path project = *stores / "claude" / ".claude" / "projects" / "-home-dev-project";
    const std::string greet = "3cddb1d0284728e07b05d9e903ec405cf7e249e7";
    const std::string usage = "6e1adb8eac6cd3bb78f9938ddda60bd039540e06";
    const ScanResult first =
        matcher.scan_transcript_calls(project / "ab30f9e5-4c85-4a63-bdb3-31f78f19fc4a.jsonl", times,
                                      claude_code::detail::line_calls);
    EXPECT_EQ(first.produced, std::vector<std::string>{greet});
    EXPECT_NE(std::find(first.mentioned.begin(), first.mentioned.end(), greet),
              first.mentioned.end());
    const ScanResult second =
        matcher.scan_transcript_calls(project / "8dda2ba7-0bc8-4f6c-939c-741b70f6df97.jsonl", times,
                                      claude_code::detail::line_calls);
    EXPECT_EQ(second.produced, std::vector<std::string>{usage});
    // The sessions ran seconds apart: the later commits of other agents, all inside the
    // window of these calls, are not credited to them.

    // Both sessions begin with the status Claude Code attached (their recent commits, the
    // first commit among them), and their commit calls print what git printed. Read as what
    // the model wrote itself, they mention nothing: it never wrote a sha. Their own commits
    // are theirs through the calls above.
    const std::string initial = "71d7983373fa6ce9f94a63ced8b8a91361925e6f";
    const auto mentions = [&](const char* file) {
        return matcher
            .scan_transcript_calls(project / file, std::nullopt, {}, claude_code::detail::own_text)
            .mentioned;
    };
    EXPECT_EQ(first.mentioned.front(), initial); // the status is there, read as text
    EXPECT_TRUE(mentions("ab30f9e5-4c85-4a63-bdb3-31f78f19fc4a.jsonl").empty());
    EXPECT_TRUE(mentions("8dda2ba7-0bc8-4f6c-939c-741b70f6df97.jsonl").empty());
}

// Each real session's commit call names its commit in the output the agent recorded. With
// that commit on another branch (not in the batch, not timed) and a person's commit 30 s
// later on the walked one, the call claims nothing; with its own commit in the batch, the
// call claims that one.
TEST(ShaMatcher, RealCommitCallsAreKnownByTheCommitTheirOutputNames) {
    const auto stores = testkit::real_agent_stores();
    if (!stores)
        GTEST_SKIP() << "../shared/fixtures/agents is absent";
    // A fresh reader for each scan: Codex's keeps the calls of the rollout it read.
    const auto claude_calls = [] { return LineCallsFn(claude_code::detail::line_calls); };
    const auto codex_calls = [] { return codex_cli::detail::rollout_calls(); };
    struct Case {
        const char* what;
        stdfs::path file;
        std::function<LineCallsFn()> calls;
        std::string own;
    };
    const stdfs::path claude = *stores / "claude" / ".claude" / "projects" / "-home-dev-project";
    const stdfs::path codex = *stores / "codex" / ".codex" / "sessions" / "2026" / "12" / "17";
    const Case cases[] = {
        {"Claude Code", claude / "ab30f9e5-4c85-4a63-bdb3-31f78f19fc4a.jsonl", claude_calls,
         "3cddb1d0284728e07b05d9e903ec405cf7e249e7"},
        {"Codex CLI, a function call",
         codex / "rollout-2026-12-17T20-14-03-01a285a3-f046-7671-8cce-cf1ef167994d.jsonl",
         codex_calls, "cff82987e3da105e400fcfa727aa71761be20209"},
        {"Codex CLI, a command run from a code cell",
         codex / "rollout-2026-12-17T20-14-10-01a285a4-0cbd-7ba1-800b-ee606b18d142.jsonl",
         codex_calls, "e1c9e12211c0fa3e01a526ce94616f75b18c3b73"},
    };
    TempDir dir;
    testkit::must_run(
        {"git", "clone", "-q", (*stores / "repo.bundle").string(), (dir / "repo").string()});
    const std::string person = "fedcba9876543210fedcba9876543210fedcba98";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const double own_time =
            std::stod(testkit::must_run({"git", "log", "-1", "--format=%ct", c.own}, dir / "repo"));
        const ShaMatcher away({person});
        EXPECT_TRUE(
            away.scan_transcript_calls(c.file, CommitTimes{{person, own_time + 30}}, c.calls())
                .produced.empty());
        const ShaMatcher here({person, c.own});
        EXPECT_EQ(
            here.scan_transcript_calls(
                    c.file, CommitTimes{{person, own_time + 30}, {c.own, own_time}}, c.calls())
                .produced,
            std::vector<std::string>{c.own});
    }
}

} // namespace
} // namespace korvid::adapter
