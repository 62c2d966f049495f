// `korvid ledger`: the real binary on ledgers written by the ledger services in real
// repositories: marks by hand and from Claude Code's plan-approval hook, the process
// section, and the raw records with their chain check after hand edits.

#include "pty_dialogue.hpp"
#include "testkit.hpp"

#include "korvid/platform/paths.hpp"
#include "korvid/services/process_ledger/process_ledger.hpp"
#include "korvid/support/hash.hpp"
#include "korvid/support/json/json.hpp"
#include "korvid/support/text/text.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

using namespace korvid::testkit;
namespace chain = korvid::process_ledger;
using korvid::json::Json;

// A repository and a home per instance. Tests that need another state of changes in flight create
// a second instance, since ledgers and the default pointer stay in the repository between runs.
struct LedgerRepo {
    GitRepo repo;
    TempDir home{"korvid-home"};

    // Runs the real binary in the repository. The args are taken by value because "ledger" is put
    // in front of them, so callers can reuse their own vector.
    RunOutput ledger(std::vector<std::string> args, std::optional<std::string> input = {},
                     std::map<std::string, std::string> env = {}) {
        args.insert(args.begin(), "ledger");
        return run_korvid({.args = std::move(args),
                           .cwd = repo.root(),
                           .input = std::move(input),
                           .env = std::move(env),
                           .home = home.path()});
    }
    stdfs::path ledger_file(const std::string& slug) const {
        return korvid::paths::ledger_jsonl(repo.root(), slug);
    }
    // Reads through the ledger service instead of the command's output, so a test can compare what
    // was printed with what was stored.
    std::vector<Json> records(const std::string& slug) const {
        return chain::read(repo.root(), slug);
    }
    // A change in flight through its change-spec folder alone.
    void change_folder(const std::string& slug) const {
        write_file(repo.root() / ".korvid" / "changes" / slug / "design.md", "# design\n");
    }
    // The error_code overload turns a missing folder into an empty range instead of an exception.
    // An empty result therefore covers both "no folder" and "nothing in it", which is how tests
    // state that a run wrote nothing.
    std::vector<std::string> ledger_dir_entries() const {
        std::vector<std::string> out;
        std::error_code ec;
        for (const auto& e : stdfs::directory_iterator(korvid::paths::ledger_dir(repo.root()), ec))
            out.push_back(e.path().filename().string());
        return out;
    }
};

// Output that is not JSON gives a null document, not an exception.
Json parse_line(const std::string& out) {
    auto doc = korvid::json::parse(out);
    return doc ? *doc : Json();
}

// Claude Code's PostToolUse event for an approved plan, as its hook receives it.
std::string plan_payload(const std::string& plan, const std::string& session = "sess-1",
                         const std::string& tool = "ExitPlanMode") {
    // The plan appears in both tool_input and tool_response, as in a real event. Tests vary the
    // plan, the session and the tool name, and the other fields are fixed.
    Json p = {
        {"session_id", session},
        {"transcript_path", "/home/dev/.claude/projects/-home-dev-project/" + session + ".jsonl"},
        {"cwd", "/home/dev/project"},
        {"permission_mode", "plan"},
        {"hook_event_name", "PostToolUse"},
        {"tool_name", tool},
        {"tool_input", {{"plan", plan}}},
        {"tool_response", {{"plan", plan}, {"isAgent", false}}}};
    return p.dump();
}

} // namespace

TEST(LedgerMark, EvidenceIsParsedIntoIntegersAndTextAsTyped) {
    LedgerRepo r;
    // One pair per rule: plain digits become an integer, so 007 is 7; a minus sign keeps "-1" as
    // text; an empty value stays an empty string; the split is at the first "=", so cmd is "a=b";
    // and a repeated key keeps its last value, so exit is 3.
    auto run = r.ledger({"mark", "tests-run", "--slug", "pay", "--json", "--evidence", "exit=0",
                         "--evidence", "zeros=007", "--evidence", "neg=-1", "--evidence",
                         "reason=", "--evidence", "cmd=a=b", "--evidence", "exit=3"});
    ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
    const Json record = parse_line(run.out);
    EXPECT_EQ(record["data"]["evidence"],
              Json::parse(R"({"exit": 3, "zeros": 7, "neg": "-1", "reason": "", "cmd": "a=b"})"));
    // A mark made by hand is "self"; the hook test expects "harness" for the same field.
    EXPECT_EQ(record["provenance"], "self");
    // The line is the record as stored, with the ", " and ": " separators.
    EXPECT_EQ(run.out, korvid::json::dump_default(r.records("pay").back()) + "\n");

    // An empty key and a missing "=" are both refused as usage errors.
    for (const std::string bad : {"=x", "novalue"}) {
        auto refused = r.ledger({"mark", "tests-run", "--slug", "pay", "--evidence", bad});
        EXPECT_EQ(refused.exit_code, 2) << bad;
        EXPECT_NE((refused.out + refused.err).find("evidence must be key=value, got '" + bad + "'"),
                  std::string::npos)
            << refused.out << refused.err;
    }
    // Just the first run's record is there: the refused marks added nothing.
    EXPECT_EQ(r.records("pay").size(), 1u);
}

TEST(LedgerMark, BypassNeedsControlAndReasonBeforeAnyChangeIsChosen) {
    LedgerRepo r;
    struct Case {
        std::vector<std::string> evidence;
        std::string missing; // empty: accepted
    };
    // A reason of spaces counts as missing. In the last case control=0 is stored as the integer 0
    // and still has to count as given. That case must stay last, because it writes a ledger and
    // the refused ones check that the folder is empty.
    const std::vector<Case> cases = {
        {{}, "--evidence control=... and --evidence reason=..."},
        {{"control=tests"}, "--evidence reason=..."},
        {{"control=tests", "reason=   "}, "--evidence reason=..."},
        {{"reason=flaky"}, "--evidence control=..."},
        {{"control=0", "reason=flaky"}, ""},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args{"mark", "bypassed-control"};
        for (const auto& e : c.evidence) {
            args.push_back("--evidence");
            args.push_back(e);
        }
        auto run = r.ledger(args);
        if (c.missing.empty()) {
            // The accepted case is checked by exit code alone; skipping the rest matters because
            // its ledger folder is no longer empty.
            EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
            continue;
        }
        EXPECT_EQ(run.exit_code, 1);
        EXPECT_NE(run.err.find("bypassed-control needs " + c.missing +
                               "\n  e.g. korvid ledger "
                               "mark bypassed-control"),
                  std::string::npos)
            << run.err;
        // Refused before a change was chosen: nothing minted, nothing bound.
        EXPECT_TRUE(r.ledger_dir_entries().empty());
    }
}

TEST(LedgerMark, UnknownKindFailsBeforeAnyChangeIsMintedOrBound) {
    LedgerRepo r;
    auto run = r.ledger({"mark", "reviewed"});
    EXPECT_EQ(run.exit_code, 1);
    // The prefix stops inside the list of valid kinds, so kinds sorting after dod-checked can be
    // added without touching this test.
    EXPECT_EQ(run.out.rfind("✘ ledger mark failed: unknown milestone kind 'reviewed' (valid: "
                            "bypassed-control, dod-checked, ",
                            0),
              0u)
        << run.out;
    EXPECT_TRUE(r.ledger_dir_entries().empty());
    // A later valid mark does not find a change bound by the failed one.
    auto next = r.ledger({"mark", "review-clean"});
    ASSERT_EQ(next.exit_code, 0) << next.out << next.err;
    // The slug ends in -1 and the record is the first of its chain, so the failed run used up
    // neither a number nor a sequence.
    EXPECT_NE(next.out.find("-1] review-clean recorded (seq 1)"), std::string::npos) << next.out;
}

TEST(LedgerMark, ChangeChoiceFollowsSlugPointerAndInFlightList) {
    LedgerRepo r;
    // Nothing in flight: an ad-hoc change is minted, bound and named literally.
    auto minted = r.ledger({"mark", "review-clean"});
    ASSERT_EQ(minted.exit_code, 0) << minted.err;
    // Just the start of the minted slug is checked, since the test does not know the rest in
    // advance. The brackets must be printed as they are, not taken as markup.
    ASSERT_EQ(minted.out.rfind("✓ [adhoc-", 0), 0u) << minted.out;
    EXPECT_NE(minted.out.find("] review-clean recorded (seq 1)\n"), std::string::npos);
    // The default pointer now names it.
    auto again = r.ledger({"mark", "dod-checked"});
    // No slug is passed here either. Sequence 2 shows that the mark went to the change minted
    // above instead of to a new one.
    EXPECT_NE(again.out.find("] dod-checked recorded (seq 2)"), std::string::npos) << again.out;

    // Two changes in flight and no pointer: the command must refuse to guess. The folders are made
    // in reverse order, so the list "alpha, beta" also shows that the names are sorted.
    LedgerRepo two;
    two.change_folder("beta");
    two.change_folder("alpha");
    auto ambiguous = two.ledger({"mark", "review-clean"});
    EXPECT_EQ(ambiguous.exit_code, 1);
    EXPECT_NE(ambiguous.err.find("multiple changes in flight (alpha, beta) — pass --slug"),
              std::string::npos)
        << ambiguous.err;
    // An explicit slug settles the ambiguity, and --agent ends up in the stored record.
    auto chosen = two.ledger({"mark", "review-clean", "--slug", "beta", "--agent", "codex"});
    EXPECT_EQ(chosen.out, "✓ [beta] review-clean recorded (seq 1)\n");
    EXPECT_EQ(two.records("beta").at(0)["agent"], "codex");

    LedgerRepo one;
    one.change_folder("only");
    // An empty --slug is treated as not given, so the single change in flight is chosen instead of
    // an invalid slug being reported.
    auto sole = one.ledger({"mark", "review-clean", "--slug", ""});
    EXPECT_EQ(sole.out, "✓ [only] review-clean recorded (seq 1)\n");
}

TEST(LedgerMark, ServiceValidationBecomesOneErrorLine) {
    LedgerRepo r;
    r.repo.write("docs/plan.md", "plan\n");
    // A named pipe with no writer would hold a reader for ever; a folder has no bytes.
    ASSERT_EQ(::mkfifo((r.repo.root() / "docs/pipe").c_str(), 0600), 0);
    struct Case {
        std::vector<std::string> args;
        int exit_code;
        std::string out;
    };
    // The cases run in order on one ledger and depend on each other. A round must exceed the last
    // one but need not follow it directly: 2 is accepted first, a second 2 is refused, then 3
    // passes. Refused marks use no sequence number, so round 3 gets seq 2. Without --round the
    // mark is accepted as well.
    const std::vector<Case> cases = {
        {{"review-round", "--round", "0"},
         1,
         "✘ ledger mark failed: review round must be monotonic: got 0, last was 0\n"},
        {{"review-round", "--round", "2"}, 0, "✓ [c] review-round recorded (seq 1)\n"},
        {{"review-round", "--round", "2"},
         1,
         "✘ ledger mark failed: review round must be monotonic: got 2, last was 2\n"},
        {{"review-round", "--round", "3"}, 0, "✓ [c] review-round recorded (seq 2)\n"},
        {{"review-round"}, 0, "✓ [c] review-round recorded (seq 3)\n"},
        {{"spec-approved", "--ref", "docs/missing.md"},
         1,
         "✘ ledger mark failed: ref does not exist: docs/missing.md\n"},
        {{"spec-approved", "--ref", "docs/pipe"},
         1,
         "✘ ledger mark failed: ref is not a regular file: docs/pipe\n"},
        {{"spec-approved", "--ref", "docs"},
         1,
         "✘ ledger mark failed: ref is not a regular file: docs\n"},
        {{"spec-approved", "--ref", "docs/plan.md"}, 0, "✓ [c] spec-approved recorded (seq 4)\n"},
    };
    for (const auto& c : cases) {
        auto args = c.args;
        args.insert(args.begin(), "mark");
        args.insert(args.end(), {"--slug", "c"});
        auto run = r.ledger(args);
        EXPECT_EQ(run.exit_code, c.exit_code) << run.err;
        EXPECT_EQ(run.out, c.out);
    }
    // Such a slug would lead out of the ledger folder if it were used as a file name, so it is
    // refused by name.
    auto bad_slug = r.ledger({"mark", "review-clean", "--slug", "../x"});
    EXPECT_EQ(bad_slug.exit_code, 1);
    EXPECT_EQ(bad_slug.out, "✘ ledger mark failed: invalid slug: '../x'\n");
    // A round that is not a number fails while the options are parsed, hence 2 and not the 1 of a
    // service refusal.
    EXPECT_EQ(r.ledger({"mark", "review-round", "--round", "two"}).exit_code, 2);
    // The last record is the approval of docs/plan.md, and its ref_hash is the SHA-256 of the
    // file's content.
    EXPECT_EQ(r.records("c").back()["data"]["ref_hash"],
              korvid::hash::sha256_hex(read_file(r.repo.root() / "docs/plan.md")));
}

TEST(LedgerHook, PlanApprovalsAreMarkedOnceAndNeverFailTheAgent) {
    LedgerRepo r;
    // Kept as a constant and copied for each step, so extra options from one step do not leak into
    // the next.
    const std::vector<std::string> hook{"mark", "spec-approved", "--from-hook", "--agent",
                                        "claude-code"};
    auto first = r.ledger(hook, plan_payload("## Plan\n1. do it\n"));
    EXPECT_EQ(first.exit_code, 0);
    // A hook run prints nothing on success unless --json is given, so the slug it minted has to be
    // found on disk.
    EXPECT_EQ(first.out, "");
    auto entries = r.ledger_dir_entries();
    std::string slug;
    // The slug is the name of the .jsonl file without its six-character ending. Other entries in
    // the folder are skipped.
    for (const auto& e : entries)
        if (e.size() > 6 && e.substr(e.size() - 6) == ".jsonl")
            slug = e.substr(0, e.size() - 6);
    ASSERT_FALSE(slug.empty());
    auto recs = r.records(slug);
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0]["provenance"], "harness");
    EXPECT_EQ(recs[0]["session_id"], "sess-1");
    EXPECT_EQ(recs[0]["agent"], "claude-code");
    // The source names the tool the approval came from, and the hash covers the plan text with its
    // final newline, so a plan differing by one character counts as another plan.
    EXPECT_EQ(recs[0]["data"]["evidence"]["source"], "ExitPlanMode");
    EXPECT_EQ(recs[0]["data"]["evidence"]["plan_hash"],
              korvid::hash::sha256_hex("## Plan\n1. do it\n"));

    struct Step {
        std::string what;
        std::optional<std::string> input;
        std::vector<std::string> extra;
        std::size_t records_after;
    };
    // All steps share one ledger, and records_after is its running total. Repeating the latest
    // plan adds nothing, but the first plan is recorded again once another came between, so the
    // comparison is with the latest approval and not with the whole history. The tool name must
    // match in case. The remaining inputs, from a blank plan to evidence without "=", record
    // nothing.
    const std::vector<Step> steps = {
        {"same plan again", plan_payload("## Plan\n1. do it\n"), {}, 1},
        {"another plan", plan_payload("## Plan\n1. do it!\n"), {}, 2},
        {"the first plan again", plan_payload("## Plan\n1. do it\n"), {}, 3},
        {"other tool", plan_payload("x", "sess-1", "exitplanmode"), {}, 3},
        {"blank plan", plan_payload("  \n"), {}, 3},
        {"no payload", std::string(), {}, 3},
        {"not an object", std::string("[1, 2]"), {}, 3},
        {"bad evidence", plan_payload("new"), {"--evidence", "novalue"}, 3},
        {"tool_input not a mapping",
         std::string(R"({"session_id": "sess-1", "tool_name": "ExitPlanMode", "tool_input": "p"})"),
         {},
         3},
    };
    for (const auto& s : steps) {
        auto args = hook;
        args.insert(args.end(), s.extra.begin(), s.extra.end());
        auto run = r.ledger(args, s.input);
        // Even the malformed evidence, which exits with 2 when marked by hand, has to end with 0
        // and no output here, so that the hook does not disturb the agent.
        EXPECT_EQ(run.exit_code, 0) << s.what;
        EXPECT_EQ(run.out, "") << s.what;
        EXPECT_EQ(r.records(slug).size(), s.records_after) << s.what;
    }
    // Another kind from a hook records nothing; --json prints the record on success.
    EXPECT_EQ(r.ledger({"mark", "review-clean", "--from-hook", "--agent", "claude-code"},
                       plan_payload("p"))
                  .out,
              "");
    // Evidence given on the command line may replace the source, but not plan_hash: the "x" is
    // overridden by the hash of the actual plan.
    auto json = r.ledger({"mark", "spec-approved", "--from-hook", "--agent", "claude-code",
                          "--json", "--evidence", "source=review", "--evidence", "plan_hash=x"},
                         plan_payload("json plan"));
    const Json record = parse_line(json.out);
    EXPECT_EQ(record["data"]["evidence"]["source"], "review");
    EXPECT_EQ(record["data"]["evidence"]["plan_hash"], korvid::hash::sha256_hex("json plan"));
}

TEST(LedgerHook, TheLoopsSwitchAndTheHarnessSection) {
    struct Case {
        std::string config;
        bool records;
    };
    // Just the boolean false under harness.loops switches recording off. A 0, the quoted string
    // 'false', an empty section or a section that is not a mapping leaves it on.
    const std::vector<Case> cases = {
        {"harness:\n  loops: false\n", false},
        {"harness:\n", true},
        {"harness: []\n", true},
        {"harness: off\n", true},
        {"harness:\n  loops: 0\n", true},
        {"harness:\n  loops: 'false'\n", true},
        {"project_id: 1\n", true},
    };
    for (const auto& c : cases) {
        // A new repository for each case, because a record left by one case would make the folder
        // check of the next meaningless.
        LedgerRepo r;
        write_file(korvid::paths::config_yaml(r.repo.root()), c.config);
        auto run = r.ledger({"mark", "spec-approved", "--from-hook", "--agent", "claude-code"},
                            plan_payload("plan"));
        // Being switched off is not a failure: the exit code stays 0 and the folder is what tells
        // the cases apart.
        EXPECT_EQ(run.exit_code, 0);
        EXPECT_EQ(r.ledger_dir_entries().empty(), !c.records) << c.config;
    }
}

TEST(LedgerShow, LimitsVerifyAndHandEditedLedgers) {
    LedgerRepo r;
    // Writes sequences 1 to 5. Number 2 is a review-clean with round 0, number 3 has a command and
    // an exit code as evidence, and the other three are bare tests-run marks.
    for (int i = 1; i <= 5; ++i)
        chain::mark_milestone(r.repo.root(), "c", i == 2 ? "review-clean" : "tests-run",
                              {.round = i == 2 ? std::optional<std::int64_t>(0) : std::nullopt,
                               .evidence = i == 3 ? std::optional<Json>(Json::parse(
                                                        R"({"cmd": "make [test]", "exit": 0})"))
                                                  : std::nullopt});
    // Takes the single character after the first "#" of each line, which is enough while sequences
    // stay below 10.
    auto seqs = [](const std::string& out) {
        std::vector<std::string> s;
        for (const auto& line : lines_of(out)) {
            auto at = line.find('#');
            if (at != std::string::npos)
                s.push_back(line.substr(at + 1, 1));
        }
        return s;
    };
    using V = std::vector<std::string>;
    struct Case {
        std::string limit;
        V shown;
    };
    // A positive limit keeps that many records from the end, so 2 shows 4 and 5. Zero shows all of
    // them. A negative limit skips from the start, so -2 leaves 3, 4 and 5, and -9 skips more than
    // there are and shows none.
    for (const auto& c : std::vector<Case>{{"0", V{"1", "2", "3", "4", "5"}},
                                           {"2", V{"4", "5"}},
                                           {"-2", V{"3", "4", "5"}},
                                           {"9", V{"1", "2", "3", "4", "5"}},
                                           {"-9", V{}},
                                           // The extremes: the most negative value has no
                                           // positive counterpart to cut with.
                                           {"9223372036854775807", V{"1", "2", "3", "4", "5"}},
                                           {"-9223372036854775808", V{}}}) {
        auto run = r.ledger({"show", "--slug", "c", "--limit", c.limit});
        EXPECT_EQ(run.exit_code, 0);
        EXPECT_EQ(seqs(run.out), c.shown) << c.limit;
    }
    auto all = lines_of(r.ledger({"show", "--slug", "c"}).out);
    ASSERT_EQ(all.size(), 5u);
    const std::string ts = r.records("c")[0]["ts"];
    EXPECT_EQ(all[0], "  · #1  " + ts + "  tests-run");
    // A round of 0 must be printed, not mistaken for an absent one.
    EXPECT_NE(all[1].find("  review-clean  round=0"), std::string::npos) << all[1];
    EXPECT_NE(all[2].find("  tests-run  `make [test]`  exit=0"), std::string::npos) << all[2];

    // The limit cuts the listing, not the check: all five records are verified, then one is shown,
    // which makes two lines.
    auto verified = r.ledger({"show", "--slug", "c", "--verify", "--limit", "1"});
    EXPECT_EQ(lines_of(verified.out).at(0), "✓ [c] chain verified (5 records)");
    EXPECT_EQ(lines_of(verified.out).size(), 2u);
    auto verified_json = r.ledger({"show", "--slug", "c", "--verify", "--json", "--limit", "1"});
    // With --verify the verdict stays a plain text line ahead of the JSON record, so the output as
    // a whole is not JSON.
    EXPECT_EQ(verified_json.out, "✓ [c] chain verified (5 records)\n" +
                                     korvid::json::dump_default(r.records("c")[4]) + "\n");

    // Hand edits: a changed record, a removed line, a non-integer seq, a torn last line.
    const std::string original = read_file(r.ledger_file("c"));
    auto lines = lines_of(original);
    auto rewrite = [&](std::vector<std::string> ls) {
        std::string text;
        for (const auto& l : ls)
            text += l + "\n";
        write_file(r.ledger_file("c"), text);
    };
    struct Edit {
        std::string what;
        std::function<void()> apply;
        std::string verdict;
        std::size_t listed;
    };
    // The changed third record is reported at its own sequence, 3. With the second line gone, the
    // break is reported at 3 as well, the first record after the gap. The torn line is the first
    // 20 characters of a record without a line end: it is ignored, and the five whole records
    // still verify.
    const std::vector<Edit> edits = {
        {"changed record",
         [&] {
             auto ls = lines;
             ls[2] = korvid::text::replace_all(ls[2], "make [test]", "make check");
             rewrite(ls);
         },
         "✘ [c] chain BROKEN at seq 3", 5},
        {"removed line",
         [&] {
             auto ls = lines;
             ls.erase(ls.begin() + 1);
             rewrite(ls);
         },
         "✘ [c] chain BROKEN at seq 3", 4},
        {"non-integer seq",
         [&] {
             auto ls = lines;
             // The pattern relies on the compact form on disk, without a space after the colon. If
             // the stored form changed, the replacement would match nothing and the case would
             // test an intact ledger.
             ls[0] = korvid::text::replace_all(ls[0], "\"seq\":1,", "\"seq\":\"one\",");
             rewrite(ls);
         },
         "✘ [c] chain BROKEN at seq 1", 5},
        {"torn last line",
         [&] { write_file(r.ledger_file("c"), original + lines[4].substr(0, 20)); },
         "✓ [c] chain verified (5 records)", 5},
    };
    for (const auto& e : edits) {
        e.apply();
        auto run = r.ledger({"show", "--slug", "c", "--verify"});
        // A broken chain is a finding to print, not a failure of the command, so scripts have to
        // read the verdict line.
        EXPECT_EQ(run.exit_code, 0) << e.what;
        auto out = lines_of(run.out);
        ASSERT_FALSE(out.empty());
        EXPECT_EQ(out[0], e.verdict) << e.what;
        // One line is the verdict; the others are records. Even damaged records are still listed,
        // and the removed one is the only reason for 4.
        EXPECT_EQ(out.size() - 1, e.listed) << e.what;
    }

    // A change without a ledger verifies as zero records and says that it is empty. Without
    // --verify the same request prints nothing at all.
    auto empty = r.ledger({"show", "--slug", "none", "--verify"});
    EXPECT_EQ(empty.out, "✓ [none] chain verified (0 records)\n  (empty ledger)\n");
    EXPECT_EQ(r.ledger({"show", "--slug", "none"}).out, "");
}

TEST(LedgerProcess, SectionLineJsonAndNoActiveChange) {
    LedgerRepo r;
    auto none = r.ledger({"process"});
    EXPECT_EQ(none.exit_code, 1);
    EXPECT_EQ(none.out, "✘ no active change\n");
    r.change_folder("beta");
    r.change_folder("alpha");
    // Without a slug and with two changes in flight, process and show refuse with the same text,
    // and --json does not turn that text into JSON.
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"process"}, {"process", "--json"}, {"show", "--json"}}) {
        auto two = r.ledger(args);
        EXPECT_EQ(two.exit_code, 1);
        EXPECT_EQ(two.out, "✘ no active change — in flight: alpha, beta\n");
    }
    // The change exists through its folder but has no ledger yet, which is a different answer from
    // having no active change.
    auto missing = r.ledger({"process", "--slug", "alpha"});
    EXPECT_EQ(missing.out, "  no ledger for alpha\n");
    auto missing_json = r.ledger({"process", "--slug", "alpha", "--json"});
    // With no ledger the document keeps its full shape with nulls, so a reader can rely on the
    // keys. Even the slug is null, although alpha was asked for.
    EXPECT_EQ(missing_json.out,
              R"({"v":1,"data":{"has_ledger":false,"tier":null,"slug":null,"ledger":null,)"
              R"("milestones":[],"review_rounds":null,"tests":null,"spec":null}})"
              "\n");

    // The rounds leave a gap so that a count and a maximum differ: the line says review_rounds=3,
    // the number of records, not 5, the highest round.
    for (int round : {1, 2, 5})
        chain::mark_milestone(r.repo.root(), "alpha", "review-round", {.round = round});
    auto line = r.ledger({"process", "--slug", "alpha"});
    EXPECT_EQ(line.out, "  · alpha  records=3  chain=✓  review_rounds=3\n");
    const Json doc = parse_line(r.ledger({"process", "--slug", "alpha", "--json"}).out);
    EXPECT_EQ(doc["data"]["has_ledger"], true);
    EXPECT_EQ(doc["data"]["ledger"]["records"], 3);
    EXPECT_EQ(doc["data"]["milestones"].size(), 3u);
    // No tests or spec milestone was marked, so these stay null instead of becoming empty objects.
    EXPECT_TRUE(doc["data"]["tests"].is_null());
    EXPECT_TRUE(doc["data"]["spec"].is_null());
    EXPECT_EQ(doc["data"]["ledger"]["head"], r.records("alpha").back()["hash"]);

    // Changes the second record's round from 2 to 4 without touching its hash. The chain mark must
    // turn to ✗ while the counts stay at 3, since they come from the records as they stand.
    write_file(r.ledger_file("alpha"), korvid::text::replace_all(read_file(r.ledger_file("alpha")),
                                                                 "\"round\":2", "\"round\":4"));
    EXPECT_EQ(r.ledger({"process", "--slug", "alpha"}).out,
              "  · alpha  records=3  chain=✗  review_rounds=3\n");
}

TEST(LedgerHook, ATerminalOnStandardInputIsNoPayload) {
    LedgerRepo r;
    // There are no steps, so nothing is typed on the terminal. A command that tried to read its
    // payload from there would wait until the timeout instead of ending at once.
    const Json spec = {{"argv",
                        {korvid_binary().string(), "ledger", "mark", "spec-approved", "--from-hook",
                         "--agent", "claude-code"}},
                       {"cwd", r.repo.root().string()},
                       {"env", terminal_env(r.home.path())},
                       {"timeout", 30},
                       {"steps", Json::array()}};
    const auto run = play_on_terminal(spec);
    // A person running the hook command by hand gets the same result as an empty payload: exit 0,
    // no output and no ledger.
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(run.output, "");
    EXPECT_TRUE(r.ledger_dir_entries().empty());
}
