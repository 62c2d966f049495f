/*
 * Checks the process section that is derived from a slug's ledger. The fixture writes milestones
 * for one slug and section() reads them back as a summary with the ledger state, milestones,
 * credited test runs, review rounds and the approved spec. The cases run from no usable records,
 * through a full ledger, to a file edited behind the ledger's back, where the summary must still
 * appear but report a broken chain.
 */
#include "korvid/platform/paths.hpp"
#include "korvid/services/process_ledger/process_ledger.hpp"
#include "testkit.hpp"

#include <gtest/gtest.h>

namespace mc = korvid::process_ledger;
namespace paths = korvid::paths;
using korvid::json::Json;
using korvid::testkit::TempDir;
using korvid::testkit::write_file;

namespace {

struct Process : ::testing::Test {
    TempDir dir{"korvid-process"};
    Json mark(std::string_view kind, mc::MarkOptions opt = {}) {
        if (!opt.agent)
            opt.agent = "claude-code";
        return mc::mark_milestone(dir.path(), "feat-a", kind, opt);
    }
    std::optional<Json> section() { return mc::derive_process_section(dir.path(), "feat-a"); }
};

} // namespace

TEST_F(Process, NoRecordsNoSection) {
    EXPECT_FALSE(section());
    EXPECT_FALSE(mc::derive_process_section(dir.path(), "../x"));
    // An array is valid JSON but no record, so a ledger holding just these two lines counts as
    // empty.
    write_file(paths::ledger_jsonl(dir.path(), "feat-a"), "[1]\nnot json\n");
    EXPECT_FALSE(section());
}

TEST_F(Process, SectionFromAFullLedger) {
    write_file(dir / "docs/spec.md", "spec");
    mark("spec-approved", {.ref = "docs/spec.md", .evidence = Json{{"source", "review"}}});
    const Json last_spec = mark("spec-approved", {.ref = "docs/spec.md", .session_id = "s1"});
    mark("review-round", {.round = 1});
    mark("review-round", {.round = 2});
    mark("tests-run", {.evidence = Json{{"exit", 0}}, .provenance = "harness"}); // not credited
    mark("tests-run", {.evidence = Json{{"cmd", ""}, {"exit", nullptr}}});
    const Json head = mark("tests-run", {.evidence = Json{{"cmd", "make test"}, {"exit", 0}}});
    // The note is the eighth record but no milestone, so it counts towards records and becomes the
    // chain head while milestones stays at 7.
    mc::append(dir.path(), "feat-a", "note", Json::object(), {.agent = "claude-code"});
    const auto records = mc::read(dir.path(), "feat-a");

    const auto s = section();
    ASSERT_TRUE(s);
    EXPECT_EQ(s->size(), 7u);
    EXPECT_EQ((*s)["tier"], "milestone");
    EXPECT_EQ((*s)["slug"], "feat-a");
    EXPECT_EQ((*s)["ledger"],
              (Json{{"records", 8}, {"head", records.back()["hash"]}, {"chain_verified", true}}));
    EXPECT_EQ((*s)["review_rounds"], 2);
    ASSERT_EQ((*s)["milestones"].size(), 7u);
    // This approval was marked with session s1, yet the section leaves the session out.
    EXPECT_FALSE((*s)["milestones"][1].contains("session_id"));
    EXPECT_EQ((*s)["milestones"][1]["ref"], "docs/spec.md");
    // The harness run is absent because it is not credited. records[5] is the sixth record, the
    // run whose empty cmd is reported as null.
    EXPECT_EQ((*s)["tests"],
              (Json::array({
                  Json{{"cmd", nullptr}, {"exit", nullptr}, {"ts", records[5]["ts"]}},
                  Json{{"cmd", "make test"}, {"exit", 0}, {"ts", head["ts"]}},
              })));
    // The last approval wins, without the earlier one's source.
    EXPECT_EQ((*s)["spec"], (Json{{"path", "docs/spec.md"},
                                  {"hash", last_spec["data"]["ref_hash"]},
                                  {"approved_at", last_spec["ts"]}}));
}

TEST_F(Process, BrokenChainStillGivesTheWholeSection) {
    mark("tests-run", {.evidence = Json{{"exit", 1}}});
    mc::append(dir.path(), "feat-a", "note", Json::object(), {.agent = "claude-code"});
    auto text = korvid::testkit::read_file(paths::ledger_jsonl(dir.path(), "feat-a"));
    // Both strings are 8 characters long, so one digit changes and the JSON stays valid while the
    // record no longer matches its stored hash.
    text.replace(text.find("\"exit\":1"), 8, "\"exit\":0");
    write_file(paths::ledger_jsonl(dir.path(), "feat-a"), text);
    const auto s = section();
    ASSERT_TRUE(s);
    EXPECT_EQ((*s)["ledger"]["chain_verified"], false);
    EXPECT_EQ((*s)["ledger"]["records"], 2);
    EXPECT_EQ((*s)["tests"].size(), 1u); // the edited exit now passes; the verdict says why
    EXPECT_FALSE(s->contains("spec"));
}
