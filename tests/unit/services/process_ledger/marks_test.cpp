/*
 * Covers writing milestones and reading them back: which marks are refused, what gets stored, and
 * how review rounds stay in rising order. Tests go through the fixture's mark, which writes to a
 * ledger in a temporary repository, or through refusal, which turns a validation error into its
 * text. Several then read the ledger again to show that a refused mark left no record. The last
 * two tests cover several processes marking at once and the flattening of raw records into
 * milestone entries.
 */
#include "korvid/platform/paths.hpp"
#include "korvid/services/process_ledger/process_ledger.hpp"
#include "korvid/support/hash.hpp"
#include "testkit.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <sys/wait.h>
#include <unistd.h>

namespace mc = korvid::process_ledger;
using korvid::json::Json;
using korvid::testkit::TempDir;
using korvid::testkit::write_file;

namespace {

struct Marks : ::testing::Test {
    TempDir dir{"korvid-marks"};
    Json mark(std::string_view kind, mc::MarkOptions opt = {}, std::string_view slug = "feat-a") {
        // The agent is filled in just when a test leaves it unset, so a test can still pass its
        // own.
        if (!opt.agent)
            opt.agent = "claude-code";
        return mc::mark_milestone(dir.path(), slug, kind, opt);
    }
    // Returns the message of the validation error, or "(accepted)" when the mark went through, so
    // a missing refusal shows up as a readable mismatch. Any other exception escapes and fails the
    // test.
    std::string refusal(std::string_view kind, mc::MarkOptions opt = {},
                        std::string_view slug = "feat-a") {
        try {
            mark(kind, std::move(opt), slug);
        } catch (const mc::LedgerValidationError& e) {
            return e.what();
        }
        return "(accepted)";
    }
    std::size_t count() { return mc::read(dir.path(), "feat-a").size(); }
};

} // namespace

TEST_F(Marks, RefusalsNameTheProblemAndWriteNothing) {
    // Creates the docs folder, so that docs/missing.md is refused for the file alone.
    write_file(dir / "docs/present.md", "x");
    const std::string outside_abs = (dir.path().parent_path() / "elsewhere.md").string();
    struct Case {
        std::string kind;
        mc::MarkOptions options;
        std::string message;
    };
    // An empty ledger has 0 as its last round, which is why the first review round must be at
    // least 1.
    const std::vector<Case> cases = {
        {"deploy",
         {},
         "unknown milestone kind 'deploy' (valid: bypassed-control, dod-checked, gate-yield, "
         "human-approved, released, review-clean, review-round, rules-evaluated, scope-changed, "
         "sealed, spec-approved, tests-run, wave-verified)"},
        {"spec-approved",
         {.ref = "../outside.md"},
         "invalid ref: Error: Path outside repository: ../outside.md"},
        {"spec-approved",
         {.ref = outside_abs},
         "invalid ref: Error: Absolute path outside repository: " + outside_abs},
        {"spec-approved", {.ref = "docs/missing.md"}, "ref does not exist: docs/missing.md"},
        {"review-round", {.round = 0}, "review round must be monotonic: got 0, last was 0"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(refusal(c.kind, c.options), c.message);
    EXPECT_EQ(refusal("tests-run", {}, "Bad Slug"), "invalid slug: 'Bad Slug'");
    // Counts the records of feat-a, the slug used by the whole table above.
    EXPECT_EQ(count(), 0u);
}

TEST_F(Marks, ReferenceIsStoredAsPassedWithTheFileHash) {
    write_file(dir / "docs/spec.md", "approved text\n");
    const Json rel = mark("spec-approved", {.ref = "docs/spec.md"});
    EXPECT_EQ(rel["data"]["ref"], "docs/spec.md");
    EXPECT_EQ(rel["data"]["ref_hash"], korvid::hash::sha256_hex("approved text\n"));
    // An absolute path that points inside the repository is accepted and stays absolute in the
    // record; it is not rewritten to the relative form.
    const std::string abs = (dir / "docs/spec.md").string();
    const Json absolute = mark("spec-approved", {.ref = abs});
    EXPECT_EQ(absolute["data"]["ref"], abs);
    // A link inside the repository that leads out of it is refused like any outside path.
    std::filesystem::create_symlink("/etc/hostname", dir / "link.md");
    // rfind with position 0 tests for a prefix, which leaves the path details at the end of the
    // message open.
    EXPECT_EQ(refusal("spec-approved", {.ref = "link.md"}).rfind("invalid ref: Error: ", 0), 0u);
}

TEST_F(Marks, ReferenceThatIsNoRegularFileFailsAndWritesNothing) {
    std::filesystem::create_directories(dir / "docs");
    ASSERT_EQ(::mkfifo((dir / "docs" / "pipe").c_str(), 0600), 0);
    // The repository root itself (an empty reference) and a folder inside it have no bytes
    // to hash, and a named pipe without a writer would be read for ever: the mark fails
    // rather than record the hash of nothing, or wait.
    for (const std::string ref : {"", "docs", "docs/pipe"}) {
        // For the empty reference the message ends right after the colon and space.
        EXPECT_EQ(refusal("spec-approved", {.ref = ref}), "ref is not a regular file: " + ref);
        EXPECT_EQ(count(), 0u) << ref;
    }
}

TEST_F(Marks, ReviewRoundsOnlyGoUp) {
    EXPECT_EQ(mark("review-round", {.round = 1})["data"]["round"], 1);
    mark("review-round", {.round = 3});
    // After round 3 both a lower and an equal number are refused; the next accepted round must be
    // greater than 3.
    EXPECT_EQ(refusal("review-round", {.round = 2}),
              "review round must be monotonic: got 2, last was 3");
    EXPECT_EQ(refusal("review-round", {.round = 3}),
              "review round must be monotonic: got 3, last was 3");
    // Other kinds store a round without raising the last one.
    EXPECT_EQ(mark("review-clean", {.round = 1})["data"]["round"], 1);
    mark("review-round"); // no round: stored without one, plays no part
    EXPECT_EQ(mark("review-round", {.round = 4})["data"]["round"], 4);
    // Hand-edited rounds that are text or fractions are ignored by the scan.
    std::vector<Json> records = mc::read(dir.path(), "feat-a");
    records.push_back({{"data", {{"kind", "review-round"}, {"round", "50"}}}});
    records.push_back({{"data", {{"kind", "review-round"}, {"round", 20.5}}}});
    records.push_back({{"data", {{"kind", "review-round"}, {"round", true}}}});
    records.push_back({{"data", Json::array({1})}});
    EXPECT_EQ(mc::detail::last_review_round(records), 4);
}

TEST_F(Marks, EmptyEvidenceIsNotStored) {
    // An empty object counts as no evidence: the key is left out of the data, not stored with an
    // empty value.
    EXPECT_FALSE(mark("tests-run", {.evidence = Json::object()})["data"].contains("evidence"));
    const Json r = mark("tests-run", {.evidence = Json{{"exit", 0}, {"cmd", "make test"}}});
    EXPECT_EQ(r["data"]["evidence"]["cmd"], "make test");
    EXPECT_EQ(r["event"], "milestone");
}

// Review rounds marked by several processes at once: the check is repeated under the lock,
// so no two of them can record the same round.
TEST_F(Marks, ConcurrentReviewRoundsNeverRepeatARound) {
    // Six processes each try rounds 1 to 10 on one ledger. Most attempts lose to another process
    // and are refused, which is expected, so the child swallows the validation error and goes on
    // to its next round.
    constexpr int PROCESSES = 6;
    std::vector<pid_t> children;
    for (int p = 0; p < PROCESSES; ++p) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        // The child must end with _exit: returning would carry on with the test run in a second
        // process and run the fixture's destructors on a directory that the parent still uses.
        if (pid == 0) {
            for (int round = 1; round <= 10; ++round) {
                try {
                    mc::mark_milestone(dir.path(), "feat-a", "review-round",
                                       {.round = round, .agent = "claude-code"});
                } catch (const mc::LedgerValidationError&) {
                }
            }
            ::_exit(0);
        }
        children.push_back(pid);
    }
    // Wait for the children before reading, so the ledger is no longer growing. Their exit status
    // is ignored; the verdict comes from the recorded rounds.
    for (const pid_t pid : children)
        ::waitpid(pid, nullptr, 0);
    std::vector<std::int64_t> rounds;
    for (const Json& m : mc::milestones(mc::read(dir.path(), "feat-a")))
        rounds.push_back(m["round"].get<std::int64_t>());
    // With no rounds at all the loop below would compare nothing and pass.
    ASSERT_FALSE(rounds.empty());
    // A strict comparison in ledger order rules out both a repeated round and one that was written
    // late.
    for (std::size_t i = 1; i < rounds.size(); ++i)
        EXPECT_GT(rounds[i], rounds[i - 1]);
}

TEST_F(Marks, MilestoneEntriesLayRecordFieldsOverData) {
    // Three of the six records survive. Dropped are seq 1 for its event, seq 4 because its data is
    // an array, and seq 5 because its kind is a number. Null data (seq 3) and a null kind (seq 6)
    // are tolerated.
    const std::vector<Json> records = {
        {{"seq", 1}, {"event", "other"}, {"data", {{"kind", "sealed"}}}},
        {{"seq", 2},
         {"ts", "T2"},
         {"session_id", "s"},
         {"event", "milestone"},
         {"data", {{"kind", "tests-run"}, {"ts", "data-ts"}, {"evidence", "passed"}}}},
        {{"seq", 3}, {"event", "milestone"}, {"data", nullptr}, {"provenance", nullptr}},
        {{"seq", 4}, {"event", "milestone"}, {"data", Json::array({1})}},
        {{"seq", 5}, {"event", "milestone"}, {"data", {{"kind", 7}}}},
        {{"seq", 6},
         {"event", "milestone"},
         {"data", {{"kind", nullptr}}},
         {"provenance", "harness"}},
    };
    const auto entries = mc::milestones(records);
    ASSERT_EQ(entries.size(), 3u);
    // The record's ts T2 replaces the data-ts held in the data, and evidence that is not an object
    // becomes an empty one. A record without a provenance counts as self.
    EXPECT_EQ(entries[0], (Json{{"kind", "tests-run"},
                                {"ts", "T2"},
                                {"evidence", Json::object()},
                                {"seq", 2},
                                {"session_id", "s"},
                                {"provenance", "self"}}));
    // Null data yields an entry without a kind. Absent ts and session_id become null, and a
    // provenance that is present but null stays null instead of turning into self.
    EXPECT_EQ(entries[1], (Json{{"evidence", Json::object()},
                                {"ts", nullptr},
                                {"seq", 3},
                                {"session_id", nullptr},
                                {"provenance", nullptr}}));
    EXPECT_EQ(entries[2]["provenance"], "harness");
    EXPECT_TRUE(mc::milestones({records[0]}).empty());
}
