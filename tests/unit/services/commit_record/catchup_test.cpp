/*
 * Tests the parts a catch-up walk rests on: whether anything has been recorded yet, which time
 * counts as the set-up's, and how git answers held in advance stand in for running git. The window
 * tests write files into a fresh directory or repository, pin modification times where a fallback
 * to them is expected, and compare what the detail functions return. The prefetch tests hold
 * answers git would not give itself, so the text that comes back shows who answered. Scopes act on
 * the thread that made them, so the order in which they begin and end is part of what is tested.
 */
#include "korvid/services/commit_record/catchup.hpp"

#include "korvid/platform/paths.hpp"
#include "korvid/services/commit_record/git.hpp"

#include "testkit.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <utime.h>

namespace korvid::commit_record {
namespace {

using testkit::TempDir;
using testkit::write_file;

// Sets both times to a whole second, so a test can compare the file's time exactly. A failed
// ASSERT returns from this helper alone: the calling test is marked failed but runs on.
void set_mtime(const stdfs::path& file, long seconds) {
    struct utimbuf times {};
    times.actime = seconds;
    times.modtime = seconds;
    ASSERT_EQ(::utime(file.c_str(), &times), 0) << file;
}

TEST(CommitRecordCatchupWindow, NothingRecordedYetLooksAtTheLogSizeAndArchivedRecordsOnly) {
    // `make` puts one state on disk under the root it is given; `nothing` is the answer expected
    // for that state.
    struct Case {
        const char* name;
        std::function<void(const stdfs::path&)> make;
        bool nothing;
    };
    const std::vector<Case> cases = {
        {"no files at all", [](const stdfs::path&) {}, true},
        {"an empty log", [](const stdfs::path& r) { write_file(paths::log_jsonl(r), ""); }, true},
        {"a log with a line", [](const stdfs::path& r) { write_file(paths::log_jsonl(r), "{}\n"); },
         false},
        {"a log holding only a line feed",
         [](const stdfs::path& r) { write_file(paths::log_jsonl(r), "\n"); }, false},
        {"an archived record",
         [](const stdfs::path& r) {
             // The log is absent here, so the archived record alone must turn the answer to false.
             write_file(paths::attestations_dir(r) / "abc.yaml", "a: 1\n");
         },
         false},
        {"only a ledger segment and other files in the archive",
         [](const stdfs::path& r) {
             // Neither name ends in `.yaml`: a `.jsonl` segment and a `.yml` file do not count as
             // records, even with content in them.
             write_file(paths::attestations_dir(r) / "abc.ledger.jsonl", "{}\n");
             write_file(paths::attestations_dir(r) / "notes.yml", "x\n");
         },
         true},
        {"a log that is a directory",
         [](const stdfs::path& r) { stdfs::create_directories(paths::log_jsonl(r)); }, true},
    };
    for (const auto& c : cases) {
        // A new directory for each case, so no file of an earlier case can sway the answer.
        TempDir root;
        c.make(root.path());
        EXPECT_EQ(detail::nothing_recorded_yet(root.path()), c.nothing) << c.name;
    }
}

TEST(CommitRecordCatchupWindow, AnchorStampsReadAsWholeSecondsSinceTheEpoch) {
    struct Case {
        const char* text;
        // `nullopt` means the text is refused, which differs from a stamp that reads as zero.
        std::optional<double> seconds;
    };
    // The offset is subtracted before the fraction is cut: 10:20:30 at +05:30:15.000001 is
    // 1714558830 - 19815.000001 = 1714539014.999999, which gives 1714539014. Half a second before
    // the epoch is -0.5 and gives zero, where rounding down would give -1. Since -0.0 equals 0.0,
    // the sign of that zero is not checked.
    const Case cases[] = {
        {"2024-05-01T10:20:30Z", 1714558830},
        {"2024-05-01T10:20:30.999Z", 1714558830}, // the fraction is cut, never rounded up
        {"2024-05-01T10:20:30.123456+02:00", 1714551630},
        {"2024-05-01T10:20:30-01:30", 1714564230},
        {"2024-05-01 10:20:30", 1714558830}, // no offset: UTC; any separator
        {"2024-05-01T10:20", 1714558800},
        {"2024-05-01T10", 1714557600},
        {"2024-05-01", 1714521600},         // a date alone is midnight
        {"1969-12-31T23:59:59.500Z", -0.0}, // towards zero, not down
        {"2024-05-01T10:20:30+05:30:15.000001", 1714539014},
        {"", std::nullopt},
        {"yesterday", std::nullopt},
        {"2024-5-01", std::nullopt},
        {"2024-02-30T10:00:00Z", std::nullopt}, // no such day
        {"2024-05-01T24:00:00Z", std::nullopt},
        {"2024-05-01T10:20:30.12Z", std::nullopt}, // 3 or 6 fraction digits only
        {"2024-05-01T10:20:30+0200", std::nullopt},
        {"2024-05-01T10:20:30+02", std::nullopt},
        {"2024-05-01T10:20:30Z trailing", std::nullopt},
        {"2024-05-01T", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(detail::parse_anchor_stamp(c.text), c.seconds) << '"' << c.text << '"';
}

TEST(CommitRecordCatchupWindow, AnchorIsTheInstalledStampElseTheFirstReadableConfigTime) {
    {
        TempDir root;
        EXPECT_EQ(detail::config_anchor(root.path()), std::nullopt) << "no configuration";
    }
    {
        const testkit::GitRepo repo;
        write_file(paths::config_yaml(repo.root()), "installed_at: 2024-05-01T10:20:30Z\n");
        // Far from the stamp's 1714558830, so the value returned tells whether the stamp or the
        // file time was used.
        set_mtime(paths::config_yaml(repo.root()), 1800000000);
        EXPECT_EQ(detail::installed_at(repo.root()), 1714558830.0);
        EXPECT_EQ(detail::config_anchor(repo.root()), 1714558830.0);
        // A configuration git tracks came with the repository: its stamp is no one's set-up
        // here.
        repo.git({"add", "-f", ".korvid/.platform/config.yaml"});
        // Being in the index is enough to count as tracked; nothing has been committed. The stamp
        // is still in the file, yet it is no longer used.
        EXPECT_EQ(detail::installed_at(repo.root()), std::nullopt) << "tracked";
        // Staging leaves the working file's modification time alone, so the time set above is what
        // comes back.
        EXPECT_EQ(detail::config_anchor(repo.root()), 1800000000.0) << "tracked";
    }
    {
        const testkit::GitRepo repo;
        // Quotes make the value a plain YAML string; it must read as the same second as the
        // unquoted form.
        write_file(paths::config_yaml(repo.root()), "installed_at: '2024-05-01T10:20:30Z'\n");
        EXPECT_EQ(detail::installed_at(repo.root()), 1714558830.0) << "quoted text";
    }
    // A configuration whose content yields no stamp, so that the anchor has to come from the
    // file's modification time.
    struct Fallback {
        const char* name;
        const char* file;
        const char* content;
    };
    // A bare number is not taken as seconds since the epoch: `12` falls back like `soon` does.
    const Fallback fallbacks[] = {
        {"no stamp", ".korvid/.platform/config.yaml", "project_id: 7\n"},
        {"a stamp that is no time", ".korvid/.platform/config.yaml", "installed_at: soon\n"},
        {"a stamp that is a number", ".korvid/.platform/config.yaml", "installed_at: 12\n"},
        {"a configuration that is no mapping", ".korvid/.platform/config.yaml", "- a\n- b\n"},
        {"the older layout's YAML", ".korvid/config.yaml", "project_id: 7\n"},
        {"the older layout's JSON", ".korvid/config.json", "{\"project_id\": 7}\n"},
    };
    for (const auto& f : fallbacks) {
        // A plain directory, not a git repository: the fallback must work there too.
        TempDir root;
        write_file(root / f.file, f.content);
        set_mtime(root / f.file, 1700000000);
        EXPECT_EQ(detail::installed_at(root.path()), std::nullopt) << f.name;
        EXPECT_EQ(detail::config_anchor(root.path()), 1700000000.0) << f.name;
    }
}

TEST(CommitRecordGitPrefetch, AnswersHeldQueriesWithoutGitAndOthersFromGit) {
    testkit::GitRepo repo;
    repo.write("a.txt", "one\n");
    const auto head = repo.commit_all("first");
    {
        detail::PrefetchedGit outer;
        // Held under the full argument list, `rev-parse` included; `git_rev_parse` is called
        // without that word below and must still find it.
        outer.add(repo.root(), {"rev-parse", "--abbrev-ref", "HEAD"}, "from-outer");
        {
            detail::PrefetchedGit inner;
            inner.add(repo.root(), {"show", "-s", "--format=%s", head}, "held subject");
            // Git itself would answer "first", so this text can come from the held answer alone.
            EXPECT_EQ(detail::git({"show", "-s", "--format=%s", head}, repo.root()),
                      "held subject");
            // The inner scope holds no answer to this query, so the lookup goes on to the scope
            // around it.
            EXPECT_EQ(detail::git_rev_parse({"--abbrev-ref", "HEAD"}, repo.root()), "from-outer");
            // Another directory or other arguments go to git.
            EXPECT_EQ(detail::git({"show", "-s", "--format=%s", head}, repo.root() / "nowhere"),
                      "");
            EXPECT_EQ(detail::git({"rev-parse", "HEAD"}, repo.root()), head);
        }
        // The inner scope has ended and the outer one never held this query, so git answers with
        // the real subject.
        EXPECT_EQ(detail::git({"show", "-s", "--format=%s", head}, repo.root()), "first");
        // Another thread has scopes of its own.
        std::string elsewhere;
        // Joined at once, so `elsewhere` is written before it is read, and `outer` is still alive
        // on this thread while the other one asks.
        std::thread([&] {
            elsewhere = detail::git_rev_parse({"--abbrev-ref", "HEAD"}, repo.root());
        }).join();
        // Compared with the held text rather than a branch name, so the check does not depend on
        // what the branch is called.
        EXPECT_NE(elsewhere, "from-outer");
    }
    EXPECT_NE(detail::git_rev_parse({"--abbrev-ref", "HEAD"}, repo.root()), "from-outer");
}

// Scopes kept in holders of their own (an optional, a pointer) may end in any order: a scope
// that ends first takes only its own answers away, and once all have ended git answers again.
TEST(CommitRecordGitPrefetch, ScopesEndingOutOfOrderLeaveNoAnswerBehind) {
    testkit::GitRepo repo;
    repo.write("a.txt", "one\n");
    const auto head = repo.commit_all("first");
    const std::vector<std::string> subject{"show", "-s", "--format=%s", head};
    const std::vector<std::string> branch{"rev-parse", "--abbrev-ref", "HEAD"};
    // Asked before any scope exists, so this is git's own answer to compare with later.
    const std::string real_branch = detail::git(branch, repo.root());
    // Both orders run in one process and thread, so an answer left behind by the first round could
    // also show up in the second.
    for (const bool outer_first : {true, false}) {
        // Optionals let `reset()` end either scope first; plain locals would always end in reverse
        // order of their making.
        std::optional<detail::PrefetchedGit> outer;
        std::optional<detail::PrefetchedGit> inner;
        outer.emplace();
        outer->add(repo.root(), subject, "held by the outer scope");
        inner.emplace();
        inner->add(repo.root(), branch, "held by the inner scope");
        if (outer_first) {
            outer.reset();
            // The inner scope still answers; the outer one's answer is gone with it.
            ASSERT_EQ(detail::git(branch, repo.root()), "held by the inner scope");
            ASSERT_EQ(detail::git(subject, repo.root()), "first");
            inner.reset();
        } else {
            // The usual nested order: the inner answer goes, and the outer one must still be
            // found.
            inner.reset();
            ASSERT_EQ(detail::git(branch, repo.root()), real_branch);
            ASSERT_EQ(detail::git(subject, repo.root()), "held by the outer scope");
            outer.reset();
        }
        // Both scopes have ended by now, whichever went first, so a held text here would mean an
        // answer outlived its scope.
        EXPECT_EQ(detail::git(subject, repo.root()), "first") << outer_first;
        EXPECT_EQ(detail::git(branch, repo.root()), real_branch) << outer_first;
    }
}

} // namespace
} // namespace korvid::commit_record
