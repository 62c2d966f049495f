#include "korvid/agents/registry.hpp"
#include "korvid/platform/paths.hpp"
#include "korvid/platform/staged_hash.hpp"
#include "korvid/services/commit_record/commit_record.hpp"
#include "korvid/services/process_ledger/process_ledger.hpp"
#include "korvid/support/fs/fs.hpp"
#include "korvid/utils/sidecar_lock.hpp"

#include "pending_fixture.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <ctime>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

namespace korvid::pending_test {
namespace {

using commit_record::process_pending_attestation;
namespace detail = commit_record::detail;

class PendingTest : public RepoTest {
  protected:
    [[nodiscard]] stdfs::path pending() const { return paths::commit_attestation(root()); }
    void write_pending(std::string_view body) const { testkit::write_file(pending(), body); }
    [[nodiscard]] bool exists(const stdfs::path& path) const {
        std::error_code ec;
        return stdfs::exists(stdfs::symlink_status(path, ec));
    }
    // A pending file that came with the repository: the pipeline passes it over as if there
    // were none, and `head` is recorded as any commit without an attestation.
    void expect_passed_over_and_recorded_plain(const std::string& head) const {
        const auto result = process_pending_attestation(root());
        EXPECT_FALSE(result.found);
        EXPECT_FALSE(result.error);
        const auto captured = commit_record::capture_commit(root(), head);
        EXPECT_TRUE(captured.written);
        EXPECT_FALSE(captured.attested);
    }
};

// As the attestation command writes it: between two delimiter lines.
std::string attestation(std::string_view hash, std::string_view summary,
                        std::string_view extra = "") {
    return "---\nstaged_diff_hash: '" + std::string(hash) + "'\ntimestamp: '2025-01-31T09:05:07Z'" +
           "\nagent_model: m1\nsummary: " + std::string(summary) + "\n" + std::string(extra) +
           "---\n";
}

// ---- the legacy log -------------------------------------------------------------------------

TEST_F(PendingTest, WithoutAPendingFileNothingHappensToTheLegacyLog) {
    repo_.write(".korvidlog", "{\"commit\": \"x\"}\n");
    const auto result = process_pending_attestation(root());
    EXPECT_FALSE(result.found);
    EXPECT_FALSE(result.error);
    EXPECT_TRUE(exists(root() / ".korvidlog"));
    EXPECT_FALSE(exists(log_path()));
}

TEST_F(PendingTest, UntrackedLegacyLogIsFoldedInBeforeTheRecordWithItsLastLineEnded) {
    const std::string legacy = "{\"commit\": \"legacy1\"}\n\n{\"commit\": \"legacy2\"}";
    repo_.write(".korvidlog", legacy);
    write_pending(attestation(*staged_hash::commit_diff_hash(root(), first_), "s"));
    const auto result = process_pending_attestation(root());
    ASSERT_FALSE(result.error) << *result.error;
    const std::string log = testkit::read_file(log_path());
    ASSERT_EQ(log.substr(0, legacy.size() + 1), legacy + "\n");
    EXPECT_EQ(Json::parse(testkit::lines_of(log).at(3))["commit"], first_);
    EXPECT_FALSE(exists(root() / ".korvidlog"));
}

// A clone brings the history's files: records in a tracked legacy log were never made here
// and must not be uploaded under this user's key.
TEST_F(PendingTest, TrackedLegacyLogStaysWhereItIsAndOutOfTheLog) {
    repo_.write(".korvidlog", "{\"commit\": \"forged\", \"synced\": false}\n");
    repo_.git({"add", "-f", ".korvidlog"});
    const auto head = repo_.commit_all("track it");
    write_pending(attestation(*staged_hash::commit_diff_hash(root(), head), "s"));
    const auto result = process_pending_attestation(root());
    ASSERT_FALSE(result.error) << *result.error;
    EXPECT_TRUE(exists(root() / ".korvidlog"));
    const auto lines = log_lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["commit"], head);
}

// A pending attestation that git tracks as it stands came with the clone: no trigger files
// it or deletes it, and naming a commit for it is refused; once this checkout writes its own
// there, that one is filed as any other.
TEST_F(PendingTest, TrackedPendingFileIsTheRepositorysUntilRewrittenHere) {
    const std::string theirs = attestation("", "theirs");
    write_pending(theirs);
    repo_.git({"add", "-f", ".korvid/.commit-attestation.yaml"});
    const auto head = repo_.commit_all("bring it");

    expect_passed_over_and_recorded_plain(head);
    EXPECT_EQ(commit_record::attach_pending_attestation(root(), head).reason,
              "the pending attestation file came with the repository (git tracks it unchanged)");
    EXPECT_EQ(testkit::read_file(pending()), theirs);
    EXPECT_EQ(testkit::read_file(archive_of(head)).find("theirs"), std::string::npos);
    EXPECT_EQ(lines_of_commit(head).size(), 1u);

    write_pending(attestation("", "mine"));
    const auto mine = commit_record::attach_pending_attestation(root(), head);
    EXPECT_TRUE(mine.attested) << mine.reason;
    EXPECT_EQ(archived(head)["summary"], "mine");
    EXPECT_FALSE(exists(pending()));
}

// A link git tracks at the pending attestation came with the clone: where it leads is never
// opened (a device there, /dev/zero say, would be read without end), by the record or by the
// attach.
TEST_F(PendingTest, ATrackedLinkAtThePendingFileIsNeverFollowed) {
    const testkit::TempDir elsewhere{"korvid-link-target"};
    const auto target = elsewhere.path() / "attestation.yaml";
    testkit::write_file(target, attestation("", "theirs"));
    stdfs::create_directories(pending().parent_path());
    stdfs::create_symlink(target, pending());
    repo_.git({"add", "-f", ".korvid/.commit-attestation.yaml"});
    const auto head = repo_.commit_all("bring it");

    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, target.c_str(), IN_OPEN | IN_ACCESS), 0);
    expect_passed_over_and_recorded_plain(head);
    alignas(inotify_event) char events[4096];
    EXPECT_EQ(::read(watch, events, sizeof events), -1) << "the link's target was opened";
    ::close(watch);
    EXPECT_TRUE(stdfs::is_symlink(pending()));
}

// ---- choosing the commit --------------------------------------------------------------------

TEST_F(PendingTest, FiledUnderTheCommitWhoseDiffHasTheHash) {
    const auto third = commit_change("two\n", "second");
    commit_change("three\n", "third");
    const auto head = commit_change("four\n", "fourth");
    const auto digest = staged_hash::commit_diff_hash(root(), third);
    ASSERT_TRUE(digest);
    struct Case {
        std::string body;
        std::optional<std::string> override_;
        std::optional<std::string> matched; // absent: filed nowhere, kept pending
    };
    const Case cases[] = {
        {attestation(*digest, "matched"), head, third},
        // An empty staged_diff_hash gives way to the older key.
        {"staged_diff_hash: ''\ndiff_hash: " + *digest + "\nsummary: old key\n", std::nullopt,
         third},
        // No match: the commit the caller names on purpose.
        {attestation(std::string(64, 'a'), "caller's"), first_, first_},
        // No match and none named: written for a change no commit holds, so it goes with none
        // (not HEAD, which someone else may have made), and waits for its own commit.
        {attestation(std::string(64, 'a'), "uncommitted"), std::nullopt, std::nullopt},
        {attestation("", "no hash"), std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        std::error_code ec;
        stdfs::remove_all(paths::attestations_dir(root()), ec);
        stdfs::remove(log_path(), ec);
        write_pending(c.body);
        const auto result = process_pending_attestation(root(), c.override_);
        ASSERT_FALSE(result.error) << *result.error;
        EXPECT_TRUE(result.found);
        EXPECT_EQ(result.matched_commit, c.matched) << c.body;
        EXPECT_EQ(result.kept, !c.matched) << c.body;
        if (c.matched) {
            EXPECT_TRUE(exists(archive_of(*c.matched))) << c.body;
            EXPECT_EQ(lines_of_commit(*c.matched).size(), 1u) << c.body;
            EXPECT_FALSE(exists(pending()));
        } else {
            EXPECT_EQ(testkit::read_file(pending()), c.body);
            EXPECT_FALSE(exists(log_path())) << c.body;
            EXPECT_FALSE(exists(paths::attestations_dir(root()))) << c.body;
        }
    }
}

TEST_F(PendingTest, WithoutACommitNothingIsFiledAndThePendingFileStays) {
    testkit::GitRepo empty; // no commit yet: HEAD names nothing
    const auto file = paths::commit_attestation(empty.root());
    testkit::write_file(file, attestation("", "no head"));
    const auto result = process_pending_attestation(empty.root());
    EXPECT_TRUE(result.found);
    EXPECT_TRUE(result.kept);
    EXPECT_TRUE(stdfs::exists(file));
    EXPECT_FALSE(stdfs::exists(paths::attestations_dir(empty.root())));
    EXPECT_FALSE(stdfs::exists(paths::log_jsonl(empty.root())));
}

// A commit that already has a line (an unattested capture, already uploaded) is upgraded in
// place: one line, no event any more, pending upload again.
TEST_F(PendingTest, CommitWithALineIsRewrittenNotLoggedTwice) {
    testkit::write_file(log_path(), "{\"commit\": \"" + first_ +
                                        "\", \"branch\": \"topic\", \"event\": "
                                        "\"commit_unattested\", \"synced\": true}\n");
    write_pending(attestation("", "upgrade"));
    const auto result = process_pending_attestation(root(), first_);
    ASSERT_FALSE(result.error) << *result.error;
    const auto lines = lines_of_commit(first_);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["summary"], "upgrade");
    EXPECT_EQ(lines[0]["synced"], false);
    EXPECT_FALSE(lines[0].contains("event"));
    EXPECT_EQ(lines[0]["branch"], "topic"); // the branch it was made on, not today's
}

// A commit made (well) before the attestation was written cannot hold its change, unless its
// own record did not complete (noted under the git folder): only then is it the attestation's.
// A digest once made is kept under the git folder for the window's commits.
TEST_F(PendingTest, OnlyCommitsMadeSinceTheAttestationOrNotedAreItsOwn) {
    env_.set("GIT_COMMITTER_DATE", "@" + std::to_string(::time(nullptr) - 3600) + " +0000");
    const std::string earlier = commit_change("earlier\n", "an hour ago");
    env_.unset("GIT_COMMITTER_DATE");
    const std::string digest = *staged_hash::commit_diff_hash(root(), earlier);
    const std::string newer = commit_change("newer\n", "now");
    write_pending(attestation(digest, "s"));
    const auto kept = process_pending_attestation(root());
    EXPECT_TRUE(kept.kept);
    EXPECT_TRUE(exists(paths::commit_attestation(root())));
    const std::string digests = testkit::read_file(root() / ".git/korvid/patch-digests");
    EXPECT_NE(digests.find(newer + " "), std::string::npos) << digests;
    EXPECT_EQ(digests.find(earlier), std::string::npos) << digests;

    // Noted as its own record notes it, at the commit.
    ASSERT_TRUE(commit_record::detail::note_unrecorded(root(), earlier, "commit_unattested"));
    const stdfs::path note = root() / ".git/korvid/unrecorded/tree-1" / earlier;
    stdfs::last_write_time(note, stdfs::last_write_time(note) - std::chrono::hours(1));
    const auto filed = process_pending_attestation(root());
    ASSERT_FALSE(filed.error) << *filed.error;
    EXPECT_EQ(filed.matched_commit, earlier);
    EXPECT_FALSE(exists(paths::commit_attestation(root())));
}

// The kept digests lie under the git folder, where a template of `git init` puts what it
// holds: a digest there that is the attestation's never makes a commit of another change the
// attestation's, and the digest made in its place is kept.
TEST_F(PendingTest, KeptDigestNamingTheAttestationsChangeIsMadeAgain) {
    const std::string head = commit_change("head's own change\n", "now");
    const std::string real = *staged_hash::commit_diff_hash(root(), head);
    const std::string forged = std::string(64, 'a');
    testkit::write_file(root() / ".git/korvid/patch-digests", head + " " + forged + "\n");
    write_pending(attestation(forged, "s"));

    const auto result = process_pending_attestation(root());
    EXPECT_TRUE(result.kept);
    EXPECT_EQ(result.matched_commit, std::nullopt);
    EXPECT_TRUE(exists(pending()));
    const std::string digests = testkit::read_file(root() / ".git/korvid/patch-digests");
    EXPECT_NE(digests.find(head + " " + real + "\n"), std::string::npos) << digests;
    EXPECT_EQ(digests.find(forged), std::string::npos) << digests;
}

// An attestation that matches no commit is never filed with HEAD, whatever HEAD's line says
// (the person who made HEAD may have committed around the gate): the line and the archive stay
// as they were and so does the pending file. A commit the hash matched, or the caller named,
// is upgraded or replaced.
TEST_F(PendingTest, UnmatchedAttestationIsNeverFiledWithHead) {
    const auto digest = staged_hash::commit_diff_hash(root(), first_);
    ASSERT_TRUE(digest);
    const std::string unmatched = std::string(64, 'a');
    struct Case {
        const char* name;
        std::optional<std::string> event; // of HEAD's line; "" for no line at all
        std::string hash;
        std::optional<std::string> override_;
        bool filed;
    };
    const Case cases[] = {
        {"no line", "", unmatched, std::nullopt, false},
        {"unattested", "commit_unattested", unmatched, std::nullopt, false},
        {"skipped", "attestation_skipped", unmatched, std::nullopt, false},
        {"attested", std::nullopt, unmatched, std::nullopt, false},
        {"unattested, hash matches", "commit_unattested", *digest, std::nullopt, true},
        {"attested, hash matches", std::nullopt, *digest, std::nullopt, true},
        {"attested, caller names it", std::nullopt, unmatched, first_, true},
    };
    for (const auto& c : cases) {
        std::error_code ec;
        stdfs::remove_all(paths::attestations_dir(root()), ec);
        stdfs::remove(log_path(), ec);
        std::string before_log;
        if (c.event != "") {
            Json line = {
                {"commit", first_}, {"branch", "main"}, {"summary", "earlier"}, {"synced", true}};
            if (c.event)
                line["event"] = *c.event;
            before_log = line.dump() + "\n";
            testkit::write_file(log_path(), before_log);
            testkit::write_file(archive_of(first_), "summary: earlier\n");
        }
        const std::string body = attestation(c.hash, "later");
        write_pending(body);

        const auto result = process_pending_attestation(root(), c.override_);
        EXPECT_TRUE(result.found) << c.name;
        EXPECT_EQ(result.error, std::nullopt) << c.name;
        EXPECT_EQ(result.kept, !c.filed) << c.name;
        if (c.filed) {
            const auto lines = lines_of_commit(first_);
            ASSERT_EQ(lines.size(), 1u) << c.name;
            EXPECT_EQ(lines[0]["summary"], "later") << c.name;
            EXPECT_FALSE(lines[0].contains("event")) << c.name;
            EXPECT_EQ(archived(first_)["summary"], "later") << c.name;
            EXPECT_FALSE(exists(pending())) << c.name;
        } else {
            EXPECT_EQ(exists(log_path()) ? testkit::read_file(log_path()) : "", before_log)
                << c.name;
            if (!before_log.empty()) {
                EXPECT_EQ(testkit::read_file(archive_of(first_)), "summary: earlier\n") << c.name;
            }
            EXPECT_EQ(testkit::read_file(pending()), body) << c.name;
        }
    }
}

// ---- pending files that hold no attestation --------------------------------------------------

TEST_F(PendingTest, PendingFileWithoutAMappingIsKeptAndNamedInTheError) {
    for (const std::string& body :
         std::vector<std::string>{"---\n---\n", "", "summary: [unclosed\n", "- a\n- b\n",
                                  "just text\n", "42\n", "{}\n"}) {
        write_pending(body);
        const auto result = process_pending_attestation(root(), first_);
        EXPECT_TRUE(result.found) << body;
        EXPECT_EQ(result.error, detail::invalid_pending_error(root())) << body;
        EXPECT_NE(result.error->find(pending().string()), std::string::npos);
        EXPECT_EQ(testkit::read_file(pending()), body);
        EXPECT_FALSE(exists(archive_of(first_))) << body;
        EXPECT_FALSE(exists(log_path())) << body;
    }
}

TEST_F(PendingTest, ParsedAttestationText) {
    EXPECT_EQ(detail::parse_attestation_yaml("---\nsummary: s\nn: 1\n---\n"),
              Json::parse(R"({"summary":"s","n":1})"));
    EXPECT_EQ(detail::parse_attestation_yaml("key: [broken"), Json::object());
    EXPECT_EQ(detail::parse_attestation_yaml("---\n---\n"), Json::object());
    EXPECT_EQ(detail::parse_attestation_yaml("- a\n"), Json::parse(R"(["a"])"));
}

// An agent or the tool server may leave a time stamp unquoted: the log line and the archive
// then carry it as date, blank, time and offset, never as the text the agent typed.
TEST_F(PendingTest, UnquotedTimeStampsAreFiledInTheLogsTextForm) {
    struct Case {
        std::string written;
        Json filed;
    };
    const Case cases[] = {
        {"2025-01-31T09:05:07Z", "2025-01-31 09:05:07+00:00"},
        {"2024-05-01 10:20:30.5 -02:00", "2024-05-01 10:20:30.500000-02:00"},
        {"2024-05-01t10:20:30", "2024-05-01 10:20:30"},
        {"2024-05-01", "2024-05-01"},
        {"'2025-01-31T09:05:07Z'", "2025-01-31T09:05:07Z"}, // text stays text
    };
    for (const auto& c : cases) {
        const auto sha = commit_change(c.written, c.written);
        write_pending("---\nstaged_diff_hash: ''\ntimestamp: " + c.written +
                      "\nsummary: s\ndeveloper:\n  seen: 2024-05-01T00:00:00Z\n---\n");
        const auto result = process_pending_attestation(root(), sha);
        ASSERT_FALSE(result.error) << *result.error;
        const auto lines = lines_of_commit(sha);
        ASSERT_EQ(lines.size(), 1u) << c.written;
        EXPECT_EQ(lines[0]["timestamp"], c.filed) << c.written;
        EXPECT_EQ(lines[0]["developer"]["seen"], Json("2024-05-01 00:00:00+00:00")) << c.written;
        EXPECT_EQ(archived(sha)["timestamp"], c.filed) << c.written;
    }
    // A stamp naming no real day is no attestation: the file waits to be fixed.
    write_pending("timestamp: 2024-02-30T10:00:00Z\nsummary: s\n");
    const auto result = process_pending_attestation(root(), first_);
    EXPECT_EQ(result.error, detail::invalid_pending_error(root()));
    EXPECT_TRUE(exists(pending()));
    EXPECT_TRUE(lines_of_commit(first_).empty());
}

// ---- the process section ---------------------------------------------------------------------

TEST_F(PendingTest, ProcessSectionComesFromTheFirstChangeLedger) {
    for (const char* slug : {"alpha", "gamma"})
        (void)process_ledger::append(root(), slug, "milestone",
                                     Json{{"kind", "tests-run"}, {"slug", slug}});
    const auto alpha = process_ledger::derive_process_section(root(), "alpha");
    const auto gamma = process_ledger::derive_process_section(root(), "gamma");
    ASSERT_TRUE(alpha && gamma);
    ASSERT_NE(*alpha, *gamma);

    write_pending(attestation("", "both",
                              "provenance:\n  type: spec\n  korvid_change_specs: [alpha, beta]\n"
                              "process:\n  slug: gamma\n"));
    auto result = process_pending_attestation(root(), first_);
    ASSERT_FALSE(result.error) << *result.error;
    EXPECT_EQ(result.change_spec_slugs, (std::vector<std::string>{"alpha", "beta"}));
    EXPECT_EQ(archived(first_)["process"], *alpha);

    const auto second = commit_change("two\n", "second");
    write_pending(attestation("", "own slug", "process:\n  slug: gamma\n"));
    result = process_pending_attestation(root(), second);
    ASSERT_FALSE(result.error) << *result.error;
    EXPECT_TRUE(result.change_spec_slugs.empty());
    EXPECT_EQ(archived(second)["process"], *gamma);
}

TEST_F(PendingTest, ProcessEntryWithoutLedgerRecordsGoesUnlessTheSegmentWasArchived) {
    const std::string written = "process:\n  slug: idle\n  note: kept\n";
    write_pending(attestation("", "no ledger", written));
    ASSERT_FALSE(process_pending_attestation(root(), first_).error);
    EXPECT_FALSE(archived(first_).contains("process"));

    const auto second = commit_change("two\n", "second");
    testkit::write_file(paths::archived_ledger(root(), second), "");
    write_pending(attestation("", "segment there", written));
    ASSERT_FALSE(process_pending_attestation(root(), second).error);
    EXPECT_EQ(archived(second)["process"], Json::parse(R"({"slug":"idle","note":"kept"})"));

    // A slug that is no change slug has no ledger records either: its self-reported entry
    // goes, and no path is made of it.
    const auto third = commit_change("three\n", "third");
    write_pending(attestation("", "odd slug", "process:\n  slug: ../../etc\n"));
    ASSERT_FALSE(process_pending_attestation(root(), third).error);
    EXPECT_FALSE(archived(third).contains("process"));
}

// ---- failures --------------------------------------------------------------------------------

TEST_F(PendingTest, ArchiveFailureKeepsThePendingFileForTheNextTrigger) {
    // A folder where the archive file goes: the write fails (a file at the archive's folder is
    // refused before any write, as a place of the wrong kind).
    const auto dir = paths::attestations_dir(root()) / (first_ + ".yaml");
    stdfs::create_directories(dir);
    write_pending(
        attestation("", "blocked", "provenance:\n  type: spec\n  korvid_change_specs: [alpha]\n"));
    LogCapture logs;
    auto result = process_pending_attestation(root(), first_);
    EXPECT_TRUE(result.found);
    ASSERT_TRUE(result.error);
    EXPECT_FALSE(result.matched_commit);
    EXPECT_EQ(result.change_spec_slugs, std::vector<std::string>{"alpha"});
    EXPECT_EQ(logs.starting_with("warning Could not archive attestation: ").size(), 1u);
    EXPECT_TRUE(exists(pending()));
    EXPECT_TRUE(lines_of_commit(first_).empty());

    stdfs::remove(dir);
    result = process_pending_attestation(root(), first_);
    ASSERT_FALSE(result.error) << *result.error;
    EXPECT_EQ(lines_of_commit(first_).size(), 1u);
    EXPECT_FALSE(process_pending_attestation(root(), first_).found);
}

TEST_F(PendingTest, PlatformDirectoryLeadingOutOfTheRepositoryIsRefused) {
    testkit::TempDir outside;
    stdfs::create_directories(root() / ".korvid");
    stdfs::create_directory_symlink(outside.path(), paths::platform_dir(root()));
    write_pending(attestation("", "escape"));
    const auto result = process_pending_attestation(root(), first_);
    ASSERT_TRUE(result.error);
    EXPECT_TRUE(exists(pending()));
    EXPECT_TRUE(stdfs::is_empty(outside.path()));
}

TEST_F(PendingTest, UnreadablePendingFileIsReportedAndLeftInPlace) {
    stdfs::create_directories(pending()); // exists, but cannot be read as a file
    LogCapture logs;
    const auto result = process_pending_attestation(root(), first_);
    EXPECT_TRUE(result.found);
    ASSERT_TRUE(result.error);
    EXPECT_EQ(logs.starting_with("warning Could not read attestation file: ").size(), 1u);
    EXPECT_TRUE(stdfs::is_directory(pending()));
    EXPECT_FALSE(exists(log_path()));
}

// Another process keeps the log's lock past the writers' 5 s: an append still lands, late;
// the rewrite of a line refuses, and its pending file waits for the next trigger.
TEST_F(PendingTest, LogLockHeldElsewhere) {
    testkit::write_file(log_path(), "{\"commit\": \"" + first_ + "\", \"branch\": \"main\"}\n");
    const auto second = commit_change("two\n", "second");
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t holder = ::fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        sidecar_lock::Guard hold(log_path(), 0);
        (void)!::write(ready[1], hold.acquired() ? "1" : "0", 1);
        ::sleep(30);
        ::_exit(0);
    }
    struct Reaper {
        pid_t pid;
        ~Reaper() {
            if (pid > 0) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, nullptr, 0);
            }
        }
    } reaper{holder};
    char flag = 0;
    ASSERT_EQ(::read(ready[0], &flag, 1), 1);
    ::close(ready[0]);
    ::close(ready[1]);
    ASSERT_EQ(flag, '1');

    write_pending(attestation("", "late append"));
    auto result = process_pending_attestation(root(), second);
    EXPECT_FALSE(result.error) << *result.error;
    EXPECT_EQ(lines_of_commit(second).size(), 1u);

    write_pending(attestation("", "upgrade"));
    result = process_pending_attestation(root(), first_);
    ASSERT_TRUE(result.error);
    EXPECT_TRUE(exists(pending()));
    EXPECT_FALSE(lines_of_commit(first_).at(0).contains("summary"));

    ::kill(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);
    reaper.pid = 0;
    result = process_pending_attestation(root(), first_);
    ASSERT_FALSE(result.error) << *result.error;
    EXPECT_EQ(lines_of_commit(first_).at(0)["summary"], "upgrade");
    EXPECT_FALSE(exists(pending()));
}

// ---- several triggers at once ------------------------------------------------------------

// Hooks of several agents file the same commit at the same moment: the sha keeps one line.
TEST_F(PendingTest, ConcurrentFilersOfOneCommitLeaveOneLine) {
    constexpr int children = 6;
    std::vector<pid_t> pids;
    for (int i = 0; i < children; ++i) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            int status = 0;
            try {
                for (int round = 0; round < 3; ++round) {
                    fs::atomic_write(pending(), attestation("", "child " + std::to_string(i)));
                    const auto result = process_pending_attestation(root(), first_);
                    if (result.error)
                        status = 1;
                }
            } catch (...) {
                status = 2;
            }
            ::_exit(status);
        }
        pids.push_back(pid);
    }
    for (const pid_t pid : pids) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    EXPECT_EQ(lines_of_commit(first_).size(), 1u);
    EXPECT_EQ(log_lines().size(), 1u);
}

// ---- enrichment ------------------------------------------------------------------------------

class EnrichTest : public RepoTest {
  protected:
    void write_rules_cache(std::string_view rules, std::optional<int> status) const {
        testkit::write_file(paths::rules_yaml(root()), rules);
        if (status)
            testkit::write_file(
                paths::config_yaml(root()),
                "cache:\n  fetch_status:\n    korvidrules: " + std::to_string(*status) + "\n");
    }
};

TEST_F(EnrichTest, WithoutAnAgentOnlyRulesAndDeveloperAreFilled) {
    LogCapture logs;
    Json record = Json::parse(R"({"agent":"Claude","rules":["a"],"agent_session_id":"s1"})");
    detail::enrich_attestation(record, root());
    EXPECT_EQ(record, Json::parse(R"({"agent":"Claude","rules":{"available":null},
        "agent_session_id":"s1","developer":{"git_author_name":"Test Author",
        "git_author_email":"author@example.com"}})"));
    EXPECT_TRUE(logs.starting_with("warning").empty());
}

// A count of zero must not stand for "never synced" or "the last fetch failed".
TEST_F(EnrichTest, RulesAvailableIsTheCountOnlyWhenTheCacheIsTrustworthy) {
    struct Case {
        std::string rules;
        std::optional<int> status;
        Json available;
    };
    const Case cases[] = {
        {"principles:\n  p1: a\n  p2: b\nchecks:\n  c1: c\n", 200, 3},
        {"", std::nullopt, 0},
        {"principles:\n  p1: a\n", 500, nullptr},
        {"principles: [unclosed\n", 200, nullptr},
    };
    for (const auto& c : cases) {
        write_rules_cache(c.rules, c.status);
        Json record = Json::parse(R"({"rules":{"checked":true},"developer":"kept"})");
        detail::enrich_attestation(record, root());
        EXPECT_EQ(record["rules"], (Json{{"checked", true}, {"available", c.available}}))
            << c.rules;
        EXPECT_EQ(record["developer"], "kept");
    }
}

TEST(SessionIds, OnlyShortPrintableIdsWithoutSeparatorsCount) {
    for (const std::string& id :
         std::vector<std::string>{"s", "ab30f9e5-4c85-4a63-bdb3-31f78f19fc4a", "ses_x.y",
                                  std::string(256, 'a'), "séance"})
        EXPECT_TRUE(commit_record::is_valid_session_id(id)) << id;
    for (const std::string& id :
         std::vector<std::string>{"", "../x", "a/b", "a\\b", "a\nb", "a\tb", std::string("a\0b", 3),
                                  std::string(257, 'a'), "a\x7f", "\xc2\x85", "\xff"})
        EXPECT_FALSE(commit_record::is_valid_session_id(id)) << id;
}

// Codex CLI's own rollouts: the running agent, its session and its telemetry.
class CodexEnrichTest : public EnrichTest {
  protected:
    void SetUp() override {
        EnrichTest::SetUp();
        const auto stores = testkit::real_agent_stores();
        if (!stores || !stdfs::is_directory(*stores / "codex" / ".codex"))
            GTEST_SKIP() << "../shared/fixtures/agents/codex is absent";
        // Detected as the running agent; its store read where it lies.
        testkit::write_file(home() / ".codex" / "config.toml", "");
        env_.set("CODEX_HOME", (*stores / "codex" / ".codex").string());
        env_.set("CODEX_CLI_SESSION", "1");
        env_.set("CODEX_THREAD_ID", CALLS);
    }
    const std::string CALLS = "01a285a3-f046-7671-8cce-cf1ef167994d";
    const std::string CODE = "01a285a4-0cbd-7ba1-800b-ee606b18d142";
};

TEST_F(CodexEnrichTest, RunningAgentSessionAndTelemetryAreFilled) {
    LogCapture logs;
    Json record = Json::parse(R"({"summary":"s"})");
    detail::enrich_attestation(record, root());
    EXPECT_EQ(record["agent"], "codex-cli");
    EXPECT_EQ(record["agent_provider"], "openai");
    EXPECT_EQ(record["agent_session_id"], CALLS);
    const Json& telemetry = record["telemetry"];
    EXPECT_EQ(telemetry["model"], "gpt-5.5");
    EXPECT_EQ(telemetry["tokens"]["input"], 35404);
    // The trigger and the runtime close the mapping, in this order.
    ASSERT_GE(telemetry.size(), 2u);
    EXPECT_EQ(std::prev(telemetry.end(), 2).key(), "source");
    EXPECT_EQ(telemetry["source"], "adapter_direct");
    EXPECT_EQ(std::prev(telemetry.end()).key(), "agent_runtime");
    EXPECT_EQ(telemetry["agent_runtime"], "codex-cli");
    EXPECT_TRUE(logs.starting_with("warning").empty());
}

TEST_F(CodexEnrichTest, WhichSessionsTelemetryIsLookedUp) {
    struct Case {
        std::string name;
        std::optional<std::string> bound; // KORVID_SESSION_ID
        Json record;
        std::string session;
        std::string model;
    };
    const Case cases[] = {
        // The harness's bound id outranks the agent's own variable.
        {"bound", CODE, Json::object(), CODE, "gpt-6.2-sol"},
        // What the agent wrote outranks the running session.
        {"written", std::nullopt, Json{{"agent_session_id", CODE}}, CODE, "gpt-6.2-sol"},
        {"agent env", std::nullopt, Json::object(), CALLS, "gpt-5.5"},
    };
    for (const auto& c : cases) {
        if (c.bound)
            env_.set("KORVID_SESSION_ID", *c.bound);
        else
            env_.unset("KORVID_SESSION_ID");
        Json record = c.record;
        detail::enrich_attestation(record, root());
        EXPECT_EQ(record["agent_session_id"], c.session) << c.name;
        EXPECT_EQ(record["telemetry"]["model"], c.model) << c.name;
    }
}

TEST_F(CodexEnrichTest, WrittenAgentIsNormalisedAndKeepsItsOwnProvider) {
    Json record = Json::parse(R"({"agent":"Codex","telemetry":{"model":"x"},
        "agent_session_id":"mine"})");
    detail::enrich_attestation(record, root());
    EXPECT_EQ(record["agent"], "codex-cli");
    EXPECT_FALSE(record.contains("agent_provider"));
    EXPECT_EQ(record["telemetry"], Json::parse(R"({"model":"x"})"));
    EXPECT_EQ(record["agent_session_id"], "mine");
}

TEST_F(CodexEnrichTest, UnknownSessionGivesNoTelemetryAndOneWarning) {
    LogCapture logs;
    Json record = Json{{"agent_session_id", "no-such-session"}};
    detail::enrich_attestation(record, root());
    EXPECT_FALSE(record.contains("telemetry"));
    EXPECT_EQ(logs.starting_with("warning"),
              std::vector<std::string>{"warning No telemetry source for codex-cli"});
}

TEST_F(CodexEnrichTest, TelemetryIsNeverAskedForAnIdThatIsNoSessionId) {
    const auto* codex = registry::get_adapter_by_name("codex-cli");
    ASSERT_NE(codex, nullptr);
    EXPECT_TRUE(detail::adapter_telemetry(*codex, root(), CALLS, "backfill"));
    EXPECT_EQ((*detail::adapter_telemetry(*codex, root(), CALLS, "backfill"))["source"],
              "backfill");
    // A path-like id would otherwise be joined into the store's paths.
    for (const std::string& id : {"../" + CALLS, CALLS + "\n", "/" + CALLS})
        EXPECT_FALSE(detail::adapter_telemetry(*codex, root(), id, "harness")) << id;
}

} // namespace
} // namespace korvid::pending_test
