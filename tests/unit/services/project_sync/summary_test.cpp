/*
 * Checks the session summary text against cache directories built in temporary folders. Cases
 * write state, rules, configuration, log or spec files, backdate them where age matters, then
 * compare the whole text or single lines of it. The lines come in a fixed order: header, optional
 * project, optional agent, elements, rules, specs, cache, and an optional attestation line at the
 * end. An index such as lines[2] therefore depends on whether a project was passed. The last two
 * tests call the counting helpers in rr::detail directly, without going through the text.
 */
#include "korvid/services/project_sync/summary.hpp"
#include "korvid/support/time.hpp"
#include "log_capture.hpp"
#include "testkit.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

namespace rr = korvid::project_sync;
using korvid::json::Json;
using korvid::testkit::lines_of;
using korvid::testkit::TempDir;
using korvid::testkit::write_file;

namespace {

// File ages and sync stamps are both measured back from this clock, so the two can be compared
// within one case.
double now_seconds() {
    return korvid::time::to_epoch_seconds(korvid::time::now());
}

// Backdates a file that already exists; a negative age puts it in the future, so -36000 means ten
// hours ahead. The ASSERT leaves just this helper when it fails, and the calling test runs on.
void age_file(const std::filesystem::path& path, double seconds_ago) {
    const double when = now_seconds() - seconds_ago;
    struct timespec times[2];
    // The cast drops the fraction, so a file can look up to a second older than asked. The
    // tightest case, 23.9 hours, is 360 seconds short of a day and is not affected.
    times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(when);
    times[0].tv_nsec = times[1].tv_nsec = 0;
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// Returns a cache mapping that is still open: callers append further keys indented by two spaces,
// and those land under cache next to last_synced.
std::string synced_ago(double seconds) {
    return "cache:\n  last_synced: '" +
           korvid::time::format_utc_z(korvid::time::from_epoch_seconds(now_seconds() - seconds)) +
           "'\n";
}

// Forty hex digits, the length of a full SHA-1 commit id. The three differ, so log lines built
// from them stand for three commits.
const std::string SHA_A(40, 'a');
const std::string SHA_B(40, 'b');
const std::string SHA_C(40, 'c');

// One record of the log, newline included, so records can be joined by plain concatenation. An
// unsynced record has no synced key at all rather than a false one.
std::string log_line(const std::string& sha, bool synced = false) {
    return R"({"commit":")" + sha + R"(","event":"attestation_recorded")" +
           (synced ? R"(,"synced":true})" : "}") + "\n";
}

} // namespace

// A null project and an absent agent drop their lines, which leaves five. The comparison is exact,
// so it also pins that no newline follows the last line.
TEST(SessionSummary, EmptyPlatformDirectoryGivesFiveLines) {
    TempDir dir;
    const std::string text = rr::generate_session_summary(dir.path(), Json(), std::nullopt);
    EXPECT_EQ(text, "korvid session context loaded\n"
                    "  elements: 0\n"
                    "  rules: not cached — run 'korvid sync'\n"
                    "  specs: 0\n"
                    "  cache: empty — run 'korvid sync' to populate");
    // A platform directory that does not exist reads the same.
    EXPECT_EQ(rr::generate_session_summary(dir / "missing", Json(), std::nullopt), text);
}

TEST(SessionSummary, FullTextWithProjectAgentAndPendingRecords) {
    TempDir dir;
    write_file(dir / "korvidstate.yaml",
               "architecture:\n  elements:\n    api: {kind: service}\n    db: {kind: store}\n");
    write_file(dir / "korvidrules.yaml", "principles:\n  p1: {}\n");
    // The 304 belongs to a fetch that found nothing new. It counts as a success, so the cache line
    // below stays fresh and does not turn incomplete.
    write_file(dir / "config.yaml", synced_ago(60) + "  fetch_status:\n    korvidrules: 304\n");
    write_file(dir / "specs" / "billing.md", "# billing\n");
    // None of the three records is marked as synced, hence the count of 3 in the last line.
    write_file(dir / "log.jsonl", log_line(SHA_A) + log_line(SHA_B) + log_line(SHA_C));
    EXPECT_EQ(rr::generate_session_summary(dir.path(), Json(42), std::string("claude-code")),
              "korvid session context loaded\n"
              "  project: 42\n"
              "  agent: claude-code\n"
              "  elements: 2\n"
              "  rules: 1\n"
              "  specs: 1\n"
              "  cache: fresh\n"
              "  3 attestation(s) pending upload — run 'korvid sync'");
}

// Zero, an empty string and null all count as no project: the project line is left out and the
// attestation line says the records wait for one. Records marked as synced are not counted, and
// with none left to count the cache line is the last one.
TEST(SessionSummary, ProjectAndAgentLinesAndAttestationWording) {
    struct Case {
        Json project;
        std::optional<std::string> agent;
        std::string log;
        std::string project_line; // empty: none
        std::string last_line;
    };
    // Both endings lack the indent and the number, which the table puts in front, as in "  2" for
    // two unsynced records.
    const std::string local = " attestation(s) recorded locally, waiting for a project";
    const std::string linked = " attestation(s) pending upload — run 'korvid sync'";
    const std::vector<Case> cases = {
        {Json(0), std::nullopt, log_line(SHA_A), "", "  1" + local},
        {Json(""), std::string(""), log_line(SHA_A) + log_line(SHA_B), "", "  2" + local},
        {Json(nullptr), std::nullopt, log_line(SHA_A), "", "  1" + local},
        {Json("p-17"), std::nullopt, log_line(SHA_A), "  project: p-17", "  1" + linked},
        {Json(7), std::nullopt, log_line(SHA_A, true) + log_line(SHA_B, true), "  project: 7",
         "  cache: empty — run 'korvid sync' to populate"},
        {Json(7), std::nullopt, "", "  project: 7",
         "  cache: empty — run 'korvid sync' to populate"},
    };
    for (const Case& c : cases) {
        TempDir dir;
        // An empty log text stands for a directory with no log file, not for an empty file.
        if (!c.log.empty())
            write_file(dir / "log.jsonl", c.log);
        const std::string text = rr::generate_session_summary(dir.path(), c.project, c.agent);
        SCOPED_TRACE(text);
        const auto lines = lines_of(text);
        EXPECT_EQ(lines.back(), c.last_line);
        // Both sides must agree. With no project expected, lines[1] is the elements line, which
        // differs from the empty project_line, so both sides are false.
        EXPECT_EQ(lines[1] == c.project_line, !c.project_line.empty());
        // An absent agent and an empty agent name both leave the line out.
        EXPECT_EQ(text.find("agent:"), std::string::npos);
        EXPECT_NE(text.back(), '\n');
    }
}

// Pins which verdict wins. Without cache files the answer is empty, whatever the stamp says. Age
// comes next: stale beats incomplete, as the first case shows with a failed fetch and a state file
// 25 hours old. A failed fetch makes a recent cache incomplete, and anything else is fresh.
// Without a stamp one old file is enough, even beside a rules file written a minute ago.
TEST(SessionSummary, CacheLine) {
    constexpr double HOUR = 3600;
    // Used for old rules files as well. It parses, so no case here becomes incomplete because of
    // unreadable rules.
    constexpr const char* RECENT_RULES = "principles:\n  p1: {}\n";
    struct Case {
        std::string name;
        // Ages are in seconds before now.
        std::optional<double> state_age; // absent: no state file
        std::optional<double> rules_age; // absent: no rules file
        // Whole text of the configuration file; when empty, no file is written.
        std::string config;
        std::string line;
    };
    // Starts indented, so it has to follow a cache line, either a literal one or the one from
    // synced_ago.
    const std::string failed = "  fetch_status:\n    korvidrules: 401\n";
    // The default limit shows from both sides: 23.9 hours is fresh and 25 hours is stale. With
    // stale_after_hours set to 1, a sync two hours ago is already stale although the files are 60
    // seconds old.
    const std::vector<Case> cases = {
        {"old state, recent failed rules, no stamp", 25 * HOUR, 60, "cache:\n" + failed,
         "stale — run 'korvid sync' to refresh"},
        {"old rules only, no stamp", std::nullopt, 25 * HOUR, "",
         "stale — run 'korvid sync' to refresh"},
        {"state from the future", -10 * HOUR, std::nullopt, "", "fresh"},
        {"just under a day", 23.9 * HOUR, 23.9 * HOUR, "", "fresh"},
        {"recent, last fetch failed", 60, 60, "cache:\n" + failed,
         "incomplete — run 'korvid sync' to refresh"},
        {"recent rules, no state, no failure", std::nullopt, 60, "", "fresh"},
        // The sync stamp decides when there is one: a 304 rewrites no file.
        {"old files, sync an hour ago", 30 * HOUR, 30 * HOUR, synced_ago(HOUR), "fresh"},
        {"old files, sync an hour ago, fetch failed", 30 * HOUR, 30 * HOUR,
         synced_ago(HOUR) + failed, "incomplete — run 'korvid sync' to refresh"},
        {"recent files, last sync two days ago", 60, 60, synced_ago(48 * HOUR),
         "stale — run 'korvid sync' to refresh"},
        {"threshold from the configuration", 60, 60,
         synced_ago(2 * HOUR) + "  stale_after_hours: 1\n", "stale — run 'korvid sync' to refresh"},
        {"no cache files, old stamp", std::nullopt, std::nullopt, synced_ago(48 * HOUR),
         "empty — run 'korvid sync' to populate"},
        {"configuration not YAML", 25 * HOUR, std::nullopt, "cache: [\n",
         "stale — run 'korvid sync' to refresh"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        if (c.state_age) {
            // Write first, then backdate: writing sets the modification time to now and would undo
            // the ageing.
            write_file(dir / "korvidstate.yaml", "architecture: {}\n");
            age_file(dir / "korvidstate.yaml", *c.state_age);
        }
        if (c.rules_age) {
            write_file(dir / "korvidrules.yaml", RECENT_RULES);
            age_file(dir / "korvidrules.yaml", *c.rules_age);
        }
        if (!c.config.empty())
            write_file(dir / "config.yaml", c.config);
        const auto lines = lines_of(rr::generate_session_summary(dir.path(), Json(), std::nullopt));
        EXPECT_EQ(lines.back(), "  cache: " + c.line);
    }
}

// The file is new and no fetch status is recorded, so the parse failure alone makes the cache
// incomplete.
TEST(SessionSummary, UnreadableRulesMakeTheCacheIncomplete) {
    TempDir dir;
    write_file(dir / "korvidrules.yaml", "principles: [unclosed\n");
    const auto lines = lines_of(rr::generate_session_summary(dir.path(), Json(), std::nullopt));
    EXPECT_EQ(lines[2], "  rules: unreadable — run 'korvid sync' to repair the cache");
    EXPECT_EQ(lines.back(), "  cache: incomplete — run 'korvid sync' to refresh");
}

// Whatever is broken on disk shows in the text alone: nothing is logged, at any level.
TEST(SessionSummary, BrokenFilesAreReportedOnlyThroughTheText) {
    // Has to be in place before the summary is generated, or messages logged during the call would
    // be missed.
    korvid::testkit::LogCapture logged;
    TempDir dir;
    write_file(dir / "config.yaml", "cache: [\n");
    write_file(dir / "korvidstate.yaml", "architecture: {elements: [\n");
    write_file(dir / "korvidrules.yaml", "principles: [unclosed\n");
    write_file(dir / "specs", "a file where the directory should be\n");
    const auto lines = lines_of(rr::generate_session_summary(dir.path(), Json(7), std::nullopt));
    // Project 7 takes lines[1], which moves the elements line to index 2.
    EXPECT_EQ(lines[2], "  elements: 0");
    EXPECT_EQ(lines.back(), "  cache: incomplete — run 'korvid sync' to refresh");
    EXPECT_EQ(logged.messages(), std::vector<std::string>{});
}

// When architecture has an elements key, its entries are counted even if it is empty or a list;
// otherwise the direct children of architecture are. An entry counts if its value is a mapping, so
// a, b and a scalar c give 2. Text that fails to load gives 0 as a whole: the bad !!int value also
// costs the valid entry b. A merge key adds the entries it brings in, so k and e make 2, and
// deeper levels add nothing.
TEST(SessionSummaryElements, CountsMappingEntriesOnly) {
    struct Case {
        const char* state;
        std::size_t count;
    };
    const Case cases[] = {
        {"architecture:\n  elements:\n    a: {x: 1}\n    b: {}\n    c: scalar\n", 2},
        {"architecture:\n  a: {x: 1}\n  b: {y: [1, 2]}\n  c: 3\n", 2},
        {"architecture:\n  elements: {}\n  a: {x: 1}\n", 0},
        {"architecture:\n  elements: [a, b]\n", 0},
        {"architecture:\n  elements:\n    a: [1]\n    b: ~\n", 0},
        {"architecture: [1, 2]\n", 0},
        {"architecture:\n", 0},
        {"other: {a: {}}\n", 0},
        {"- architecture\n", 0},
        {"", 0},
        {"architecture: {elements: {a: {b: [unclosed}}}\n", 0},
        {"architecture:\n  elements:\n    a: {x: !!int nope}\n    b: {}\n", 0},
        {"architecture:\n  elements:\n    a: {}\n    a: 1\n", 0}, // the later value wins
        {"base: &b {k: {deep: {deeper: 1}}}\narchitecture:\n  elements:\n    <<: *b\n    e: {}\n",
         2},
        {"shared: &m {x: 1}\narchitecture:\n  elements:\n    a: *m\n    b: *m\n", 2},
        {"architecture:\n  elements:\n    caf\xc3\xa9: {}\n", 1},
        {"architecture:\n  elements:\n    a: {x: \"\xff\"}\n", 0}, // not UTF-8
    };
    for (const Case& c : cases)
        EXPECT_EQ(rr::detail::count_state_elements(c.state), c.count) << c.state;
}

// The suffix match is case-sensitive, so E.MD is left out, and a bare .md is a hidden name without
// an extension. Nested files, directories named like a spec and dangling links do not count, while
// a link to a regular file does.
TEST(SessionSummarySpecs, CountsSpecFilesDirectlyInside) {
    TempDir dir;
    const auto specs = dir / "specs";
    for (const char* name : {"a.md", "b.yaml", "c.yml", "d.txt", "E.MD", ".md", "f.md.bak"})
        write_file(specs / name, "x\n");
    write_file(specs / "sub" / "spec.md", "# nested\n");
    std::filesystem::create_directories(specs / "dir.md");
    std::filesystem::create_symlink(specs / "a.md", specs / "link.md");
    std::filesystem::create_symlink(specs / "gone.md", specs / "dangling.md");
    EXPECT_EQ(rr::detail::count_spec_files(dir.path(), specs), 4u); // a.md b.yaml c.yml link.md
    // A missing folder, like a plain file in its place, gives zero and no exception.
    EXPECT_EQ(rr::detail::count_spec_files(dir.path(), dir / "none"), 0u);
    write_file(dir / "file", "not a directory\n");
    EXPECT_EQ(rr::detail::count_spec_files(dir.path(), dir / "file"), 0u);
    // A specs folder that is a link counts nothing, out of the root or to a folder inside it:
    // what a link leads to is no folder of the cache's.
    TempDir root;
    std::filesystem::create_directory_symlink(specs, root / "out");
    EXPECT_EQ(rr::detail::count_spec_files(root.path(), root / "out"), 0u);
    std::filesystem::create_directory_symlink(specs, dir / "inside");
    EXPECT_EQ(rr::detail::count_spec_files(dir.path(), dir / "inside"), 0u);
}
