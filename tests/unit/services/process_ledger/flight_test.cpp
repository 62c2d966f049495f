/*
 * Checks which slugs count as work in progress and when a ledger counts as sealed, using real
 * files in a temporary repository. Change folders and ledgers both feed in_flight_slugs, and a
 * sealed milestone takes a slug out again. The last test writes raw ledger lines and holds the
 * quick is_sealed answer against a full parse through read and milestones, so the two must change
 * together.
 */
#include "korvid/platform/paths.hpp"
#include "korvid/services/process_ledger/process_ledger.hpp"
#include "testkit.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace mc = korvid::process_ledger;
namespace paths = korvid::paths;
using korvid::json::Json;
using korvid::testkit::TempDir;
using korvid::testkit::write_file;

namespace {

struct Flight : ::testing::Test {
    TempDir dir{"korvid-flight"};
    void mark(std::string_view slug, std::string_view kind) {
        mc::mark_milestone(dir.path(), slug, kind, {.agent = "claude-code"});
    }
    void change_dir(std::string_view name) {
        std::filesystem::create_directories(paths::changes_dir(dir.path()) / name);
    }
    std::vector<std::string> in_flight() { return mc::in_flight_slugs(dir.path()); }
};

} // namespace

TEST_F(Flight, NothingOnDiskMeansNothingInFlight) {
    EXPECT_TRUE(in_flight().empty());
    EXPECT_FALSE(mc::is_sealed(dir.path(), "feat-a"));
    // A slug that tries to climb out of the ledger directory gets a plain false, not an exception.
    EXPECT_FALSE(mc::is_sealed(dir.path(), "../x"));
}

TEST_F(Flight, ChangeFoldersAndLedgersCountUntilSealed) {
    change_dir("zeta");
    change_dir(".hidden");
    write_file(paths::changes_dir(dir.path()) / "plain-file", "x");
    mark("alpha", "spec-approved");
    mark("zeta", "tests-run");
    mark("done", "sealed"); // self-reported, still seals
    change_dir("done");
    write_file(paths::ledger_dir(dir.path()) / "Bad Name.jsonl", "not read\n");
    write_file(paths::ledger_dir(dir.path()) / ".active-default", "slug: alpha\n");
    // alpha has just a ledger and zeta has both a folder and a ledger, yet zeta is listed once.
    // The hidden folder, the plain file, the ledger with an invalid slug as its name and the
    // pointer file add nothing, and done stays out although its change folder still exists.
    EXPECT_EQ(in_flight(), (std::vector<std::string>{"alpha", "zeta"}));
    EXPECT_TRUE(mc::is_sealed(dir.path(), "done"));
    EXPECT_FALSE(mc::is_sealed(dir.path(), "alpha"));
}

TEST_F(Flight, SealedIsSeenWhateverTheLineLooksLike) {
    const auto ledger = paths::ledger_jsonl(dir.path(), "feat-a");
    struct Case {
        std::string line;
        bool seals;
    };
    const std::vector<Case> cases = {
        {R"({"event":"milestone","data":{"kind":"sealed"}})", true},
        {R"({"event":"milestone","data":{"kind":"seal\u0065d"}})", true},
        {R"({"ev\u0065nt":"milestone","data":{"kind":"sealed"}})", true},
        {"  {\"event\":\"milestone\",\"data\":{\"kind\":\"sealed\"}}\r", true},
        {R"({"event":"note","data":{"kind":"sealed"}})", false},
        {R"({"event":"milestone","data":{"kind":"Sealed"}})", false},
        {R"({"event":"milestone","data":{"note":"sealed"}})", false},
        {R"({"event":"milestone","data":["sealed"]})", false},
        {"{\"event\":\"milestone\",\"data\":{\"kind\":\"sealed\",\"x\":\"\xff\"}}", false},
        {R"({"event":"milestone","data":{"kind":"sealed"})", false},
    };
    for (const auto& c : cases) {
        // The tested line sits between two harmless records, so a seal must be found away from the
        // end of the ledger.
        write_file(ledger, "{\"seq\":1}\n" + c.line + "\n{\"seq\":3,\"note\":\"\\u00e9\"}\n");
        EXPECT_EQ(mc::is_sealed(dir.path(), "feat-a"), c.seals) << c.line;
        bool full = false;
        for (const Json& m : mc::milestones(mc::read(dir.path(), "feat-a")))
            full = full || (m.contains("kind") && m["kind"] == "sealed");
        EXPECT_EQ(full, c.seals) << "the fast test agrees with a full read: " << c.line;
    }
}
