#include "korvid/platform/paths.hpp"
#include "korvid/services/commit_record/commit_record.hpp"
#include "korvid/services/process_ledger/process_ledger.hpp"
#include "korvid/support/errors.hpp"
#include "korvid/utils/sidecar_lock.hpp"

#include "pending_fixture.hpp"
#include "testkit/paused_writer.hpp"
#include "unit/support/python_oracle.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <system_error>

#include <sys/stat.h>

namespace korvid::pending_test {
namespace {

namespace detail = commit_record::detail;

class ArchiveTest : public RepoTest {
  protected:
    void file(const Json& record, detail::LogAttestationOptions options) const {
        if (!options.repo_root)
            options.repo_root = root();
        detail::log_attestation(log_path(), paths::attestations_dir(root()), record, options);
    }
    [[nodiscard]] bool exists(const stdfs::path& path) const {
        std::error_code ec;
        return stdfs::exists(stdfs::symlink_status(path, ec));
    }
    // A change with a live ledger (one record) and a session pointer bound to it.
    void start_change(const std::string& slug) const {
        (void)process_ledger::append(root(), slug, "milestone", Json{{"kind", "tests-run"}});
        process_ledger::detail::write_pointer(root(), "k-" + slug, slug, "sess");
    }
    [[nodiscard]] std::vector<std::string> kinds_in(const stdfs::path& ledger) const {
        std::vector<std::string> kinds;
        for (const auto& line : testkit::lines_of(testkit::read_file(ledger))) {
            if (!line.empty())
                kinds.push_back(Json::parse(line)["data"].value("kind", ""));
        }
        return kinds;
    }
};

// Every reader of the archive parses it as YAML: what python's safe loader reads back is the
// record, key order, nulls and non-ASCII text included.
TEST_F(ArchiveTest, ArchiveFileReadsBackAsTheRecord) {
    const Json record = Json::parse(R"({"timestamp":"2025-01-31T09:05:07Z","agent":"codex-cli",
        "summary":"Grüße — 日本 \"quoted\": yes","rules":{"available":null,"checked":true},
        "changes":{"architecture":{"elements":[{"name":"x","change":"added"}]}},
        "task_type":"on","n":"0x1f","empty":{},"list":[]})");
    file(record, {.commit_override = first_});
    const auto oracle = testing::run_python(R"(
import json, sys
try:
    import yaml
except ImportError:
    sys.exit(3)
docs = list(yaml.safe_load_all(open(sys.argv[1], encoding="utf-8")))
open(sys.argv[2], "w").write(json.dumps(docs))
)",
                                            testkit::read_file(archive_of(first_)));
    if (!oracle.available)
        GTEST_SKIP() << "python3 with yaml is not available";
    EXPECT_EQ(Json::parse(oracle.output), Json::array({record}));
}

TEST_F(ArchiveTest, LogLineCarriesTheRecordsKeysInOrder) {
    struct Case {
        Json record;
        std::optional<std::string> event;
        std::string line;
    };
    const std::string c = "\"commit\": \"" + first_ + "\", \"branch\": \"main\", ";
    const Case cases[] = {
        {Json::object(), std::nullopt,
         c + R"("timestamp": "", "agent": "unknown", "summary": "", "synced": false})"},
        {Json::parse(R"({"summary":"é","timestamp":null,"agent_provider":"","agent":"a",
            "telemetry":{"model":"m"},"developer":{"n":"d"},"agent_id":7,"agent_session_id":"s",
            "other":1})"),
         "commit_unattested",
         c + R"("timestamp": null, "agent": "a", "summary": "\u00e9", "synced": false, )"
             R"("event": "commit_unattested", "agent_id": 7, "agent_session_id": "s", )"
             R"("developer": {"n": "d"}, "telemetry": {"model": "m"}})"},
        {Json{{"telemetry", Json::object()}, {"developer", ""}}, "",
         c + R"("timestamp": "", "agent": "unknown", "summary": "", "synced": false})"},
    };
    for (const auto& one : cases) {
        stdfs::remove(log_path());
        file(one.record, {.commit_override = first_, .event = one.event});
        // The checkout's mark comes last, after the record's keys.
        const std::string got = testkit::read_file(log_path());
        const std::size_t mark = got.find(R"(, "checkout_mark": ")");
        ASSERT_NE(mark, std::string::npos) << got;
        EXPECT_EQ(got.substr(0, mark) + "}\n", "{" + one.line + "\n");
        EXPECT_EQ(got.size() - mark, std::string(R"(, "checkout_mark": ""})").size() + 64 + 1);
    }
}

TEST_F(ArchiveTest, ReplaceRewritesTheOneLineOrAppendsTheFirst) {
    file(Json{{"summary", "first"}}, {.commit_override = first_, .replace_existing = true});
    ASSERT_EQ(lines_of_commit(first_).size(), 1u);

    const auto line = testkit::read_file(log_path());
    testkit::write_file(log_path(),
                        line.substr(0, line.find("false")) + "true}\n{\"commit\": \"other\"}\n");
    file(Json{{"summary", "second"}},
         {.commit_override = first_, .replace_existing = true, .branch = "topic"});
    const auto lines = log_lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0]["summary"], "second");
    EXPECT_EQ(lines[0]["synced"], false);
    EXPECT_EQ(lines[0]["branch"], "topic");
    EXPECT_EQ(archived(first_)["summary"], "second");
}

// A record filed under "unknown" would be overwritten by every later one that misses its
// commit, and the commit names the archive file.
TEST_F(ArchiveTest, RecordWithoutAFullCommitIdIsRefusedBeforeAnythingIsWritten) {
    testkit::TempDir not_a_repo;
    for (const std::optional<std::string>& commit :
         {std::optional<std::string>(), std::optional<std::string>("../../escape"),
          std::optional<std::string>(first_.substr(0, 12)), std::optional<std::string>("HEAD")}) {
        EXPECT_THROW(detail::log_attestation(
                         log_path(), paths::attestations_dir(root()), Json{{"summary", "x"}},
                         {.commit_override = commit, .repo_root = not_a_repo.path()}),
                     ValueError);
    }
    EXPECT_FALSE(exists(paths::attestations_dir(root())));
    EXPECT_FALSE(exists(log_path()));
}

TEST_F(ArchiveTest, ArchiveFileOfALineThatCouldNotBeWrittenIsRemoved) {
    stdfs::create_directories(log_path()); // the log's place is taken: no line can be written
    EXPECT_ANY_THROW(file(Json{{"summary", "x"}}, {.commit_override = first_}));
    EXPECT_FALSE(exists(archive_of(first_)));
    // An earlier record of the sha stays as the line still describes it.
    testkit::write_file(archive_of(first_), "summary: earlier\n");
    EXPECT_ANY_THROW(file(Json{{"summary", "x"}}, {.commit_override = first_}));
    EXPECT_EQ(testkit::read_file(archive_of(first_)), "summary: earlier\n");
}

// The log and the archives are written under the log's lock: what writers killed mid-write
// left of them goes with the next record filed, and nothing a living writer or another file
// owns. The log's own temporary file is the lock's to remove, the archives' the filer's.
TEST_F(ArchiveTest, FilingARecordRemovesWhatKilledWritersLeftOfTheLogAndArchives) {
    const std::string second = commit_change("two\n", "second");
    const auto attestations = paths::attestations_dir(root());
    stdfs::create_directories(attestations);
    testkit::PausedWriter killed_log(log_path(), "{}\n");
    testkit::PausedWriter killed_archive(archive_of(second), "summary: half\n");
    testkit::PausedWriter killed_other(attestations / "notes.yaml", "x");
    testkit::PausedWriter living_archive(archive_of(second), "summary: living\n");
    for (auto* writer : {&killed_log, &killed_archive, &killed_other})
        writer->kill();

    file(Json{{"summary", "x"}}, {.commit_override = first_});
    EXPECT_FALSE(exists(killed_log.temp_file()));
    EXPECT_FALSE(exists(killed_archive.temp_file()));
    EXPECT_TRUE(exists(killed_other.temp_file()));
    EXPECT_TRUE(exists(living_archive.temp_file()));
    EXPECT_TRUE(living_archive.finish());
    EXPECT_EQ(archived(second)["summary"], "living");
}

TEST_F(ArchiveTest, WritesLeadingOutOfTheRepositoryAreRefused) {
    testkit::TempDir outside;
    stdfs::create_directories(paths::platform_dir(root()));
    stdfs::create_directory_symlink(outside.path(), paths::attestations_dir(root()));
    EXPECT_THROW(file(Json{{"summary", "x"}}, {.commit_override = first_}), std::system_error);
    EXPECT_TRUE(stdfs::is_empty(outside.path()));
    EXPECT_FALSE(exists(log_path()));
}

// ---- the ledger segment ----------------------------------------------------------------------

TEST_F(ArchiveTest, CommitsChangeIsSealedMovedAndReleased) {
    start_change("alpha");
    start_change("other");
    const auto live = paths::ledger_jsonl(root(), "alpha");
    testkit::write_file(sidecar_lock::lock_path(live), "");
    testkit::write_file(sidecar_lock::waiting_path(live), "");
    file(Json{{"process", Json{{"slug", "alpha"}}}}, {.commit_override = first_});

    const auto segment = paths::archived_ledger(root(), first_);
    ASSERT_TRUE(exists(segment));
    EXPECT_EQ(kinds_in(segment), (std::vector<std::string>{"tests-run", "sealed"}));
    const auto sealed = Json::parse(testkit::lines_of(testkit::read_file(segment)).at(1));
    EXPECT_EQ(sealed["data"]["evidence"], Json({{"commit", first_}}));
    EXPECT_FALSE(exists(live));
    EXPECT_FALSE(exists(sidecar_lock::lock_path(live)));
    EXPECT_FALSE(exists(sidecar_lock::waiting_path(live)));
    EXPECT_FALSE(process_ledger::detail::read_pointer(root(), "k-alpha"));
    // Other changes in flight are not touched.
    EXPECT_TRUE(exists(paths::ledger_jsonl(root(), "other")));
    EXPECT_TRUE(process_ledger::detail::read_pointer(root(), "k-other"));
}

TEST_F(ArchiveTest, WhichLedgerMovesWithTheCommit) {
    const std::string provenance = R"({"type":"spec","korvid_change_specs":["beta"]})";
    struct Case {
        std::string name;
        Json record;
        std::optional<std::string> moved; // the slug whose ledger became the segment
    };
    const Case cases[] = {
        {"process slug",
         Json::parse(R"({"process":{"slug":"alpha"},"provenance":)" + provenance + "}"), "alpha"},
        {"process is text", Json::parse(R"({"process":"alpha","provenance":)" + provenance + "}"),
         "beta"},
        {"no slug at all", Json::parse(R"({"summary":"x"})"), std::nullopt},
        // A slug that is not a whole change slug is never joined into a path.
        {"bad process slug",
         Json::parse(R"({"process":{"slug":"../alpha"},"provenance":)" + provenance + "}"),
         std::nullopt},
    };
    for (const auto& c : cases) {
        const auto sha = commit_change(c.name, c.name);
        start_change("alpha");
        start_change("beta");
        file(c.record, {.commit_override = sha});
        EXPECT_EQ(exists(paths::archived_ledger(root(), sha)), c.moved.has_value()) << c.name;
        for (const char* slug : {"alpha", "beta"})
            EXPECT_EQ(exists(paths::ledger_jsonl(root(), slug)), c.moved != slug) << c.name;
        for (const char* slug : {"alpha", "beta"})
            stdfs::remove(paths::ledger_jsonl(root(), slug));
    }
}

TEST_F(ArchiveTest, LedgerSegmentMovesOnceOnlyWithARootAndNeverThroughALink) {
    const auto live = paths::ledger_jsonl(root(), "alpha");
    const Json record = Json{{"process", Json{{"slug", "alpha"}}}};
    const auto segment = paths::archived_ledger(root(), first_);

    // Without a repository root nothing moves.
    start_change("alpha");
    detail::log_attestation(log_path(), paths::attestations_dir(root()), record,
                            {.commit_override = first_});
    EXPECT_TRUE(exists(live));
    // Not archived when the caller says so.
    file(record, {.commit_override = first_, .archive_ledger = false});
    EXPECT_TRUE(exists(live));

    // Already sealed: no second seal; an older segment of the sha is replaced.
    (void)process_ledger::mark_milestone(root(), "alpha", "sealed",
                                         {.evidence = Json{{"commit", "earlier"}}});
    testkit::write_file(segment, "old\n");
    file(record, {.commit_override = first_});
    EXPECT_EQ(kinds_in(segment), (std::vector<std::string>{"tests-run", "sealed"}));

    // No live ledger: its stale lock goes and its pointers are released all the same.
    process_ledger::detail::write_pointer(root(), "k", "alpha", "s");
    testkit::write_file(sidecar_lock::lock_path(live), "");
    const auto second = commit_change("two\n", "second");
    file(record, {.commit_override = second});
    EXPECT_FALSE(exists(paths::archived_ledger(root(), second)));
    EXPECT_FALSE(exists(sidecar_lock::lock_path(live)));
    EXPECT_FALSE(process_ledger::detail::read_pointer(root(), "k"));

    // The segment is uploaded with the record: a link in the ledger's place stays where it is.
    testkit::TempDir outside;
    testkit::write_file(outside / "secret", "not a ledger\n");
    stdfs::create_directories(live.parent_path());
    stdfs::create_symlink(outside / "secret", live);
    const auto third = commit_change("three\n", "third");
    file(record, {.commit_override = third});
    EXPECT_FALSE(exists(paths::archived_ledger(root(), third)));
    EXPECT_TRUE(stdfs::is_symlink(live));
    EXPECT_EQ(lines_of_commit(third).size(), 1u);
}

// ---- a line lost between the archive file and the log ----------------------------------------

TEST_F(ArchiveTest, ArchivedRecordWithoutALineGetsItsLineOnce) {
    struct Case {
        std::string archive;
        std::optional<std::string> event;
        Json timestamp;
    };
    const Case cases[] = {
        {"source: post_commit\nagent: unknown\nsummary: s\n", "commit_unattested", ""},
        {"source: backfill\nagent: codex-cli\n", std::nullopt, ""},
        {"summary: attested\nagent_session_id: s1\n", std::nullopt, ""},
        {"- not a mapping\n", std::nullopt, ""},
        // An unquoted time stamp is written as the log writes one, a false one as it stands.
        {"timestamp: 2025-01-31T09:05:07Z\nsummary: s\n", std::nullopt,
         "2025-01-31 09:05:07+00:00"},
        {"timestamp: 2024-02-30 10:00:00\nsummary: s\n", std::nullopt, "2024-02-30 10:00:00"},
    };
    for (const auto& c : cases) {
        const auto sha = commit_change(c.archive, "commit");
        testkit::write_file(archive_of(sha), c.archive);
        EXPECT_TRUE(detail::restore_log_line(root(), sha)) << c.archive;
        EXPECT_TRUE(detail::restore_log_line(root(), sha)) << c.archive;
        const auto lines = lines_of_commit(sha);
        ASSERT_EQ(lines.size(), 1u) << c.archive;
        EXPECT_EQ(lines[0].contains("event"), c.event.has_value()) << c.archive;
        if (c.event) {
            EXPECT_EQ(lines[0]["event"], *c.event);
        }
        EXPECT_EQ(lines[0]["branch"], "main");
        EXPECT_EQ(lines[0]["synced"], false);
        EXPECT_EQ(lines[0]["timestamp"], c.timestamp) << c.archive;
    }
    const auto bare = commit_change("bare", "no archive");
    EXPECT_FALSE(detail::restore_log_line(root(), bare));
    EXPECT_FALSE(detail::restore_log_line(root(), "../x"));
    EXPECT_TRUE(lines_of_commit(bare).empty());
}

// Only a regular file is an archived record: a link planted where the archive file belongs
// (or anything else but a file) never lends its target's content to a line or to the archive.
TEST_F(ArchiveTest, ArchivePlaceHoldingNoRegularFileGivesNoRecord) {
    testkit::TempDir outside;
    const auto secret = outside.path() / "private.yaml";
    testkit::write_file(secret, "summary: hunter2\nagent_session_id: hunter2\n");
    struct Case {
        const char* name;
        std::function<void(const stdfs::path&)> plant;
    };
    const std::vector<Case> cases = {
        {"link", [&](const stdfs::path& at) { stdfs::create_symlink(secret, at); }},
        {"fifo", [](const stdfs::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }},
        {"directory", [](const stdfs::path& at) { stdfs::create_directories(at); }},
    };
    for (const auto& c : cases) {
        const auto sha = commit_change(c.name, c.name);
        stdfs::create_directories(paths::attestations_dir(root()));
        c.plant(archive_of(sha));
        EXPECT_FALSE(detail::restore_log_line(root(), sha)) << c.name;
        EXPECT_TRUE(lines_of_commit(sha).empty()) << c.name;
    }
    EXPECT_FALSE(exists(log_path()) &&
                 testkit::read_file(log_path()).find("hunter2") != std::string::npos);

    // A write whose line fails puts back only a regular file it found, never a link's target.
    stdfs::create_symlink(secret, archive_of(first_));
    stdfs::create_directories(log_path()); // the log's place is taken: no line can be written
    EXPECT_ANY_THROW(file(Json{{"summary", "x"}}, {.commit_override = first_}));
    EXPECT_EQ(testkit::read_file(archive_of(first_)).find("hunter2"), std::string::npos);
    EXPECT_EQ(testkit::read_file(secret), "summary: hunter2\nagent_session_id: hunter2\n");
}

} // namespace
} // namespace korvid::pending_test
