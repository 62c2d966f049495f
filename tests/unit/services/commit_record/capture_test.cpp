// Commit capture, the deterministic record, task-type inference, telemetry attachment,
// backfill and attach, against real repositories, the real log and archive, and the stores
// the real agents wrote.

#include "git_count.hpp"
#include "korvid/platform/paths.hpp"
#include "korvid/platform/staged_hash.hpp"
#include "korvid/services/commit_record/commit_record.hpp"
#include "korvid/support/json/json.hpp"
#include "korvid/support/yaml/yaml.hpp"
#include "korvid/utils/sidecar_lock.hpp"
#include "lock_holder.hpp"
#include "testkit.hpp"
#include "unit/services/commit_record/pending_fixture.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace rr = korvid::commit_record;
namespace paths = korvid::paths;
namespace stdfs = std::filesystem;
using korvid::json::Json;
using korvid::testkit::GitRepo;

namespace {

// Codex CLI sessions of the real store: both made commits and name their models.
const std::string CODEX_CALLS = "01a285a3-f046-7671-8cce-cf1ef167994d";
const std::string CODEX_CODE = "01a285a4-0cbd-7ba1-800b-ee606b18d142";

// A real repository with a first commit under a throwaway HOME, no agent around the test
// process, and readers for the log and the archive (the pipeline suites' fixture).
class Capture : public korvid::pending_test::RepoTest {
  protected:
    void SetUp() override {
        // The shared set-up has to come first: the loop below removes markers that it leaves in
        // place.
        RepoTest::SetUp();
        // Markers the shared set-up leaves: any of them would make an agent the running one.
        for (const char* name : {"CODEX_ENV", "GEMINI_CLI", "CURSOR_SESSION_ID", "OPENCODE"})
            env_.unset(name);
    }

    std::vector<Json> lines() const { return log_lines(); }
    std::vector<Json> lines_of(const std::string& sha) const { return lines_of_commit(sha); }
    stdfs::path archive_file(const std::string& sha) const { return archive_of(sha); }
    // The message is also the file's new content, so a commit has something to record as long as
    // its message differs from the last one written to that file. A second file name keeps
    // branches that are merged later from conflicting.
    std::string commit(std::string_view message, std::string_view file = "a.txt") {
        repo_.write(file, std::string(message) + "\n");
        return repo_.commit_all(message);
    }
    // The body is written as given, without a check, so tests can also plant pending files that
    // are no valid record.
    void write_pending(std::string_view body) {
        korvid::testkit::write_file(paths::commit_attestation(root()), body);
    }
    // Points the Codex adapter at the store Codex CLI wrote; false when it is absent.
    bool use_codex_store() {
        const auto stores = korvid::testkit::real_agent_stores();
        if (!stores || !stdfs::is_directory(*stores / "codex" / ".codex"))
            return false;
        env_.set("CODEX_HOME", (*stores / "codex" / ".codex").string());
        return true;
    }
};

// This is a macro because GTEST_SKIP returns from the function it stands in: inside a helper it
// would leave the helper and the test would run on. The do/while makes it a single statement.
#define REQUIRE_CODEX_STORE()                                                                      \
    do {                                                                                           \
        if (!use_codex_store())                                                                    \
            GTEST_SKIP() << "../shared/fixtures/agents/codex is absent";                           \
    } while (false)

} // namespace

// ---- task-type inference -----------------------------------------------------------------

TEST(InferTaskType, SubjectPrefixFirstThenBranchPrefix) {
    using Opt = std::optional<std::string>;
    struct Case {
        Opt subject;
        Opt branch;
        Opt expected;
    };
    // The subject is asked first and the branch speaks when the subject gives no type: "style:
    // format" on fix/login gives bug-fix, while "refactor: split module" on the same branch stays
    // refactor. A scope needs its colon, and for a branch the first path segment has to be the
    // type, so user/fix/login gives none.
    const std::vector<Case> cases = {
        {"feat(auth): add login", {}, "feature"},
        {"Fix: typo", {}, "bug-fix"},
        {"  docs: readme", {}, "docs"},
        {"feat!: drop the old API", {}, "feature"},
        {"feat(api)!: drop the old API", {}, "feature"},
        {"perf: faster start", {}, "chore"},
        {"ci(build): pin the runner", {}, "chore"},
        {"style: format", "fix/login", "bug-fix"},
        {"refactor: split module", "fix/login", "refactor"},
        {"feat(auth) add login", "main", {}},
        {"feat-x: y", "main", {}},
        {"", "Feature/login", "feature"},
        {"", "user/fix/login", {}},
        {"", "HEAD", {}},
        {"", "unknown", {}},
        {{}, {}, {}},
        {"hotfix:", {}, "bug-fix"},           // nothing needed after the colon
        {"tests(x)(y): z", {}, {}},           // one scope only
        {"wip: half", "chore/deps", "chore"}, // an unknown word lets the branch speak
        {"\xe3\x80\x80"
         "test: wide space",
         {},
         "test"}, // Unicode white space leads
        {"FEATURE: loud", {}, "feature"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(rr::infer_task_type(c.subject, c.branch), c.expected)
            << "subject=" << c.subject.value_or("(none)")
            << " branch=" << c.branch.value_or("(none)");
}

// ---- resolving references ----------------------------------------------------------------

TEST_F(Capture, ReferencesResolveToFullCommitIdsOnly) {
    commit("first");
    const std::string sha = commit("fix: second");
    // The output of git ends in a newline; the first 40 characters are the bare SHA-1 id.
    const std::string tree = repo_.git({"rev-parse", "HEAD^{tree}"}).substr(0, 40);
    const std::string blob = repo_.git({"rev-parse", "HEAD:a.txt"}).substr(0, 40);
    const std::string out = (home() / "out").string();
    // Both readers of a reference: the bare resolver and the one that reads the facts too.
    for (const std::string& good : {std::string("HEAD"), sha.substr(0, 8), std::string("main")}) {
        EXPECT_EQ(rr::detail::resolve_full_sha(root(), good), sha) << good;
        const auto facts = rr::detail::read_commit(root(), good);
        ASSERT_TRUE(facts) << good;
        EXPECT_EQ(facts->sha, sha);
        EXPECT_EQ(facts->subject, "fix: second");
    }
    // Tree and blob ids name real objects that are not commits, ranges name more than one commit,
    // and the words with leading dashes would be options if git were handed them unguarded.
    for (const std::string& bad :
         {tree, blob, std::string("no-such-branch"), std::string("HEAD~5"), std::string("--all"),
          std::string("HEAD~1..HEAD"), std::string("HEAD~1...HEAD"), std::string("--output=") + out,
          std::string("a.txt")}) {
        EXPECT_EQ(rr::detail::resolve_full_sha(root(), bad), std::nullopt) << bad;
        EXPECT_EQ(rr::detail::read_commit(root(), bad), std::nullopt) << bad;
    }
    // Had git taken "--output=" as an option, it could have created this file, so its absence
    // shows that the word was treated as a reference.
    EXPECT_FALSE(stdfs::exists(out));
}

TEST_F(Capture, ReferenceThatNamesNoCommitWritesNothing) {
    commit("first");
    const std::string tree = repo_.git({"rev-parse", "HEAD^{tree}"}).substr(0, 40);
    // A tree id resolves to an object and the branch name to nothing, yet both get the same
    // reason. With no commit id to report, the result hands back the reference as it was given.
    for (const std::string& ref : {tree, std::string("typo-branch")}) {
        const rr::CaptureResult result = rr::capture_commit(root(), ref);
        EXPECT_FALSE(result.written);
        EXPECT_EQ(result.reason, "no such commit in this repo");
        EXPECT_EQ(result.commit, ref);
    }
    // The reference is resolved before any folder is made, so a typing mistake leaves no trace in
    // the repository.
    EXPECT_FALSE(stdfs::exists(paths::platform_dir(root())));
}

TEST_F(Capture, RepositoryWithoutCommitsRecordsNothing) {
    // HEAD of a new repository points to a branch with no commit yet, so there is no id to record
    // and the answer is empty rather than an error.
    const GitRepo empty;
    EXPECT_EQ(rr::record_commit(empty.root()), std::nullopt);
    EXPECT_FALSE(stdfs::exists(paths::platform_dir(empty.root())));
}

// ---- the deterministic record --------------------------------------------------------------

TEST_F(Capture, CommitGetsOneDeterministicRecordAndOneLine) {
    const std::string sha = commit("feat(cli): first command");
    // The commit is named by ten characters, but the result, the archive file and the log line all
    // go by the full id.
    const rr::CaptureResult first = rr::capture_commit(root(), sha.substr(0, 10));
    EXPECT_TRUE(first.written);
    EXPECT_EQ(first.commit, sha);
    EXPECT_EQ(first.reason, "");
    EXPECT_FALSE(first.attested);
    EXPECT_FALSE(first.tokens);

    const Json record = archived(sha);
    // The author date comes from git itself, so the test does not depend on the clock; the substr
    // below drops the newline at the end of the output.
    const std::string date = repo_.git({"show", "-s", "--format=%aI", sha});
    // The whole record is compared, so an additional key fails the test as surely as a missing
    // one. The type "feature" follows from the "feat" prefix, hence the source "inferred".
    EXPECT_EQ(
        record,
        Json::parse(R"({"source":"harness","timestamp":")" + date.substr(0, date.size() - 1) +
                    R"(","agent":"unknown","developer":{"git_author_name":"Test Author",)"
                    R"("git_author_email":"author@example.com"},"task_type":"feature",)"
                    R"("task_type_source":"inferred","summary":"feat(cli): first command"})"));
    // The log line carries what the archive record does not: the branch, the event and the synced
    // flag.
    const auto logged = lines_of(sha);
    ASSERT_EQ(logged.size(), 1U);
    EXPECT_EQ(logged[0]["branch"], "main");
    EXPECT_EQ(logged[0]["event"], "commit_unattested");
    EXPECT_EQ(logged[0]["synced"], false);
    EXPECT_EQ(logged[0]["agent"], "unknown");

    // "HEAD" and the abbreviated id lead to the same commit, so the second capture finds the
    // record of the first, reports the full id and adds no line.
    const rr::CaptureResult again = rr::capture_commit(root(), "HEAD");
    EXPECT_FALSE(again.written);
    EXPECT_EQ(again.reason, "already recorded");
    EXPECT_EQ(again.commit, sha);
    EXPECT_EQ(lines().size(), 1U);
}

TEST_F(Capture, RootMergeEmptyAmendedAndDetachedCommitsEachGetTheirOwnLine) {
    commit("base");
    repo_.git({"checkout", "-q", "-b", "fix/side"});
    // The side branch changes a file of its own, so the merge below goes through without a
    // conflict.
    const std::string side = commit("side work", "side.txt");
    repo_.git({"checkout", "-q", "main"});
    commit("main work", "main.txt");
    repo_.git({"merge", "-q", "--no-ff", "-m", "Merge side", "fix/side"});
    const std::string merge = repo_.head();
    repo_.git({"commit", "-q", "--allow-empty", "-m", "empty"});
    const std::string empty = repo_.head();
    // Amending makes a new commit; the replaced one is no longer on the branch but is still an
    // object in the repository, so both ids can be recorded.
    repo_.git({"commit", "-q", "--allow-empty", "--amend", "-m", "empty, amended"});
    const std::string amended = repo_.head();
    // HEAD now stands on the side commit without a branch, so `detached` equals `side` and that
    // commit is captured once, under this name.
    repo_.git({"checkout", "-q", "--detach", side});
    const std::string detached = repo_.head();

    for (const std::string& sha : {first_, merge, empty, amended, detached})
        EXPECT_TRUE(rr::capture_commit(root(), sha).written) << sha;
    // Five captures give five lines: the root, the merge, the empty commit, its amended successor
    // and the detached one. The other commits were not captured, and capturing a merge does not
    // pull in its parents.
    EXPECT_EQ(lines().size(), 5U);
    for (const std::string& sha : {first_, merge, empty, amended, detached})
        EXPECT_EQ(lines_of(sha).size(), 1U) << sha;
    EXPECT_EQ(archived(merge)["summary"], "Merge side");
    EXPECT_EQ(archived(amended)["summary"], "empty, amended");
    // A detached HEAD names no branch; its name gives no task type either.
    EXPECT_EQ(lines_of(detached)[0]["branch"], "HEAD");
    EXPECT_FALSE(archived(detached).contains("task_type"));
}

TEST_F(Capture, BranchIsATaskTypeSignalOnlyForTriggersAtTheCommit) {
    commit("base");
    repo_.git({"checkout", "-q", "-b", "chore/deps"});
    // The subject has no type prefix, so a task type on this commit could come from nothing but
    // the branch name chore/deps.
    const std::string sha = commit("bump things");
    rr::CaptureOptions walk{
        .source = "catch_up", .consume_pending = false, .attribute_ambient = false};
    // A hint without a session id is not enough to credit an agent: the record below still says
    // "unknown".
    walk.agent = "claude-code";
    ASSERT_TRUE(rr::capture_commit(root(), sha, walk).written);
    const Json walked = archived(sha);
    EXPECT_EQ(walked["source"], "catch_up");
    EXPECT_EQ(walked["agent"], "unknown");
    // The walk may visit a commit long after it was made, when the branch checked out says nothing
    // about it, so chore/deps is not used here.
    EXPECT_FALSE(walked.contains("task_type"));
    EXPECT_FALSE(walked.contains("agent_session_id"));
    // Not ambient: the developer is the commit's author, not this machine's git identity.
    EXPECT_EQ(walked["developer"],
              Json::parse(
                  R"({"git_author_name":"Test Author","git_author_email":"author@example.com"})"));

    // The same branch and the same kind of subject with default options: now the branch counts and
    // gives "chore".
    const std::string next = commit("bump more");
    ASSERT_TRUE(rr::capture_commit(root(), next).written);
    EXPECT_EQ(archived(next)["task_type"], "chore");
    EXPECT_EQ(archived(next)["task_type_source"], "inferred");
}

TEST_F(Capture, DeveloperFromTheCommitKeepsOnlyWhatTheAuthorHas) {
    repo_.write("a.txt", "x\n");
    repo_.git({"add", "-A"});
    // The author has a name and an empty mail address. The record then leaves the address out
    // instead of storing an empty string.
    repo_.git({"commit", "-q", "--author=Test Author <>", "-m", "no mail"});
    const std::string sha = repo_.head();
    ASSERT_TRUE(rr::capture_commit(root(), sha, {.attribute_ambient = false}).written);
    EXPECT_EQ(archived(sha)["developer"], Json::parse(R"({"git_author_name":"Test Author"})"));
}

TEST_F(Capture, CommitRecordFieldsFollowWhatTheCallerGives) {
    const std::string sha = commit("fix: crash on start");
    Json telemetry = Json::parse(R"({"tokens":{"input":0},"model":"m-1"})");
    // The record writer is called directly, without the lookup of agent and session that
    // capture_commit does, so the fields below depend on these options and the facts of the commit
    // alone.
    const rr::CaptureResult result =
        rr::detail::write_commit_record(root(), *rr::detail::read_commit(root(), sha),
                                        {.source = "Backfill",
                                         .agent_name = "codex-cli",
                                         .agent_provider = "",
                                         .session_id = "s-1",
                                         .telemetry = telemetry,
                                         .task_type = "docs",
                                         .archive_ledger = false});
    EXPECT_TRUE(result.written);
    EXPECT_TRUE(result.tokens); // a token map, even of zeros, is a token count
    const Json record = archived(sha);
    EXPECT_FALSE(record.contains("provenance")); // only the exact source "backfill"
    // An empty provider is treated like an absent one and its key is left out.
    EXPECT_FALSE(record.contains("agent_provider"));
    // No model is passed as an option: it is taken from the telemetry.
    EXPECT_EQ(record["agent_model"], "m-1");
    // A type given by the caller wins over the subject: "fix: crash on start" would be inferred as
    // bug-fix, yet the record says docs and marks it as declared.
    EXPECT_EQ(record["task_type"], "docs");
    EXPECT_EQ(record["task_type_source"], "declared");
    // The telemetry came without a session id, so the session of the options is written into it.
    EXPECT_EQ(record["telemetry"]["session_id"], "s-1");
    EXPECT_FALSE(lines_of(sha)[0].contains("event"));

    // Telemetry that names its own session keeps it; empty telemetry adds nothing.
    const std::string other = commit("second");
    const rr::CaptureResult bare =
        rr::detail::write_commit_record(root(), *rr::detail::read_commit(root(), other),
                                        {.source = "backfill",
                                         .agent_name = "a",
                                         .session_id = "mine",
                                         .telemetry = Json::object(),
                                         .archive_ledger = false});
    // An empty telemetry object is the same as none: no token count, no telemetry key and no model
    // in the record, even though a session was given.
    EXPECT_FALSE(bare.tokens);
    const Json plain = archived(other);
    EXPECT_FALSE(plain.contains("telemetry"));
    EXPECT_FALSE(plain.contains("agent_model"));
    // With the source spelled exactly "backfill" the record gets its provenance; the capitalised
    // spelling above did not.
    EXPECT_EQ(plain["provenance"], Json::parse(R"({"type":"ad-hoc","ref":"backfill"})"));
    EXPECT_EQ(plain["summary"], "second");

    const std::string third = commit("third");
    ASSERT_TRUE(rr::detail::write_commit_record(
                    root(), *rr::detail::read_commit(root(), third),
                    {.source = "harness",
                     .agent_name = "a",
                     .session_id = "given",
                     .telemetry = Json::parse(R"({"session_id":"own","tokens":0})"),
                     .archive_ledger = false})
                    .written);
    EXPECT_EQ(archived(third)["telemetry"]["session_id"], "own");
}

TEST_F(Capture, CommitGitCannotDescribeIsStillRecorded) {
    commit("first");
    const std::string ghost(40, 'a');
    // The facts hold an id and nothing else, as if git had told nothing about the commit. The
    // record is written with an empty timestamp and summary, and without keys for developer and
    // task type.
    const rr::CaptureResult result = rr::detail::write_commit_record(
        root(), {.sha = ghost},
        {.source = "harness", .agent_name = "unknown", .archive_ledger = false});
    EXPECT_TRUE(result.written);
    EXPECT_EQ(archived(ghost),
              Json::parse(R"({"source":"harness","timestamp":"","agent":"unknown","summary":""})"));
}

TEST_F(Capture, Sha256RepositoryRecordsItsLongCommitIds) {
    const korvid::testkit::TempDir dir("korvid-capture-sha256");
    const stdfs::path repo = dir / "r";
    // Object ids in this format have 64 hex digits instead of 40, so code that expects 40 would
    // refuse or cut them.
    korvid::testkit::must_run({"git", "init", "-q", "--object-format=sha256", repo.string()});
    korvid::testkit::write_file(repo / "a.txt", "a\n");
    korvid::testkit::must_run({"git", "add", "-A"}, repo);
    // This repository is separate from the fixture's, so the author identity is passed on the
    // command line.
    korvid::testkit::must_run({"git", "-c", "user.name=T", "-c", "user.email=t@example.com",
                               "commit", "-q", "-m", "test: long ids"},
                              repo);
    const auto sha = rr::record_commit(repo);
    ASSERT_TRUE(sha);
    EXPECT_EQ(sha->size(), 64U);
    // A shortened id must find the record filed under the long one, so resolving has to work with
    // this format too.
    EXPECT_EQ(rr::capture_commit(repo, sha->substr(0, 12)).reason, "already recorded");
    // The archive file is named after all 64 digits, and the type comes from the "test:" prefix of
    // the subject.
    EXPECT_EQ(korvid::yaml::load(korvid::testkit::read_file(paths::attestations_dir(repo) /
                                                            (*sha + ".yaml")))["task_type"],
              "test");
}

TEST_F(Capture, WithoutGitNothingIsRecordedAndNothingFails) {
    const std::string sha = commit("made while git was there");
    // The commit is made first because making it needs git as well; after this line no program can
    // be found through PATH.
    env_.set("PATH", (home() / "no-programs-here").string());
    const rr::CaptureResult result = rr::capture_commit(root(), sha);
    EXPECT_FALSE(result.written);
    // Without git a reference cannot be resolved, so capture, post-commit record and backfill
    // answer as they do for an unknown commit, with a reason or an empty result and no exception.
    EXPECT_EQ(result.reason, "no such commit in this repo");
    EXPECT_EQ(rr::record_commit(root()), std::nullopt);
    EXPECT_EQ(rr::record_backfill(root(), sha, "s", "chore").reason, "no such commit in this repo");
    EXPECT_FALSE(stdfs::exists(paths::platform_dir(root())));
}

// ---- what counts as recorded -----------------------------------------------------------------

TEST_F(Capture, LineAloneOrArchiveAloneMeansRecorded) {
    const std::string logged_only = commit("one");
    // The line is written by hand with no archive file beside it, so the answer below rests on the
    // log alone.
    korvid::testkit::write_file(log_path(), R"({"commit": ")" + logged_only +
                                                R"(", "branch": "main", "synced": true})"
                                                "\n");
    const rr::CaptureResult by_line = rr::capture_commit(root(), logged_only);
    EXPECT_EQ(by_line.reason, "already recorded");

    // An archive file whose line never reached the log gets its line back from the record.
    const std::string archived_only = commit("two");
    // The reverse case: an archive file and no line. Its source is post_commit and its agent
    // unknown, from which the restored line gets the event commit_unattested.
    korvid::testkit::write_file(
        archive_file(archived_only),
        "source: post_commit\ntimestamp: ''\nagent: unknown\nsummary: two\n");
    const rr::CaptureResult by_archive = rr::capture_commit(root(), archived_only);
    EXPECT_EQ(by_archive.reason, "already recorded");
    const auto restored = lines_of(archived_only);
    ASSERT_EQ(restored.size(), 1U);
    EXPECT_EQ(restored[0]["summary"], "two");
    EXPECT_EQ(restored[0]["event"], "commit_unattested");
    EXPECT_EQ(restored[0]["synced"], false);
    // Asking about a commit can itself write the missing line, so it is asked once more: the line
    // is there by now and must not be added a second time.
    EXPECT_TRUE(rr::detail::already_recorded(root(), archived_only));
    EXPECT_EQ(lines_of(archived_only).size(), 1U);

    // An archived attestation (no `source`) comes back without an event: it is attested.
    const std::string attested = commit("three");
    korvid::testkit::write_file(archive_file(attested), "agent: claude-code\nsummary: three\n");
    EXPECT_TRUE(rr::detail::already_recorded(root(), attested));
    ASSERT_EQ(lines_of(attested).size(), 1U);
    EXPECT_FALSE(lines_of(attested)[0].contains("event"));
    const std::string backfilled = commit("four");
    korvid::testkit::write_file(archive_file(backfilled), "source: backfill\nagent: codex-cli\n");
    EXPECT_TRUE(rr::detail::already_recorded(root(), backfilled));
    ASSERT_EQ(lines_of(backfilled).size(), 1U);
    EXPECT_FALSE(lines_of(backfilled)[0].contains("event"));
    // With neither a line nor an archive file the commit counts as not recorded.
    EXPECT_FALSE(rr::detail::already_recorded(root(), commit("five")));
}

// A link planted where a commit's archive file goes is no record: the commit is still captured
// (its own file replaces the link), and the link's target never becomes a record to enrich.
TEST_F(Capture, LinkInTheArchivePlaceIsNoRecord) {
    commit("base");
    const std::string sha = commit("linked");
    const auto outside = home() / "outside.yaml";
    korvid::testkit::write_file(outside, "agent: planted\nsummary: secret\n");
    // The folder has to exist before the link can be planted in it; no record has been filed yet
    // that would have created it.
    stdfs::create_directories(archive_file(sha).parent_path());
    stdfs::create_symlink(outside, archive_file(sha));
    EXPECT_FALSE(rr::detail::enrichable_record(root(), sha).has_value());
    EXPECT_FALSE(rr::detail::already_recorded(root(), sha));
    const rr::CaptureResult captured = rr::capture_commit(root(), sha);
    EXPECT_TRUE(captured.written);
    ASSERT_EQ(lines_of(sha).size(), 1U);
    // The line must come from the commit. The word "secret" stands nowhere but in the link's
    // target, so finding it here would mean the link had been followed.
    EXPECT_NE(lines_of(sha)[0]["summary"], "secret");
    EXPECT_FALSE(stdfs::is_symlink(archive_file(sha)));
    // The link was replaced, not written through: its target still holds the same bytes.
    EXPECT_EQ(korvid::testkit::read_file(outside), "agent: planted\nsummary: secret\n");
}

// ---- the pending attestation -----------------------------------------------------------------

TEST_F(Capture, PendingAttestationMatchingThisCommitIsFiledInsteadOfARecord) {
    commit("base");
    repo_.write("b.txt", "attested work\n");
    repo_.git({"add", "-A"});
    // The hash is taken while the change is staged. After the commit the index equals HEAD and
    // there would be no staged difference left to hash.
    const auto staged = korvid::staged_hash::get_staged_diff_hash(root());
    ASSERT_TRUE(staged);
    write_pending("---\nagent: claude-code\nsummary: attested work\nstaged_diff_hash: " + *staged +
                  "\n---\n");
    // Plain git is used here because the commit() helper would also change a.txt, and the commit
    // would no longer match the hash in the pending file.
    repo_.git({"commit", "-q", "-m", "attested work"});
    const std::string sha = repo_.head();

    const rr::CaptureResult result = rr::capture_commit(root(), "HEAD");
    EXPECT_TRUE(result.written);
    // A matching attestation takes the place of the generated record; `attested` tells the caller
    // which of the two was filed.
    EXPECT_TRUE(result.attested);
    // The pending file is gone once it is filed, so it cannot be attached to a later commit too.
    EXPECT_FALSE(stdfs::exists(paths::commit_attestation(root())));
    const auto logged = lines_of(sha);
    ASSERT_EQ(logged.size(), 1U);
    EXPECT_FALSE(logged[0].contains("event"));
    EXPECT_EQ(archived(sha)["summary"], "attested work");
}

TEST_F(Capture, PendingAttestationOfAnEarlierCommitGoesThereAndThisOneGetsARecord) {
    commit("base");
    repo_.write("b.txt", "earlier\n");
    repo_.git({"add", "-A"});
    // This hash belongs to the commit made two lines below, not to the one on top of it, and is
    // what leads the pending file back to its own commit.
    const auto staged = korvid::staged_hash::get_staged_diff_hash(root());
    ASSERT_TRUE(staged);
    repo_.git({"commit", "-q", "-m", "earlier"});
    const std::string earlier = repo_.head();
    const std::string later = commit("later");
    write_pending("agent: claude-code\nsummary: earlier work\nstaged_diff_hash: " + *staged + "\n");

    // One call files two things: the attestation at the earlier commit and a generated record at
    // HEAD. `attested` speaks of the commit that was asked about, so it is false.
    const rr::CaptureResult result = rr::capture_commit(root(), "HEAD");
    EXPECT_TRUE(result.written);
    EXPECT_FALSE(result.attested);
    EXPECT_EQ(archived(earlier)["summary"], "earlier work");
    EXPECT_EQ(archived(later)["source"], "harness");
    EXPECT_EQ(lines_of(earlier).size(), 1U);
    EXPECT_EQ(lines_of(later).size(), 1U);
}

TEST_F(Capture, PendingFileStaysWhenCaptureMayNotConsumeItOrCannotReadIt) {
    commit("base");
    const std::string walked = commit("walked");
    // Without consume_pending the file must be left alone whatever it says; the comparison below
    // is byte for byte.
    write_pending("agent: claude-code\nsummary: not yet\n");
    const rr::CaptureResult skip = rr::capture_commit(
        root(), walked,
        {.source = "catch_up", .consume_pending = false, .attribute_ambient = false});
    EXPECT_TRUE(skip.written);
    EXPECT_FALSE(skip.attested);
    EXPECT_EQ(korvid::testkit::read_file(paths::commit_attestation(root())),
              "agent: claude-code\nsummary: not yet\n");

    // A pending file that is no record waits to be mended; the commit is still recorded.
    for (const std::string& invalid : {std::string("- just\n- a list\n"), std::string("---\n---\n"),
                                       std::string("key: [unclosed\n")}) {
        // The lengths 16, 8 and 15 differ, so each round has its own message and file content, and
        // git has something to commit.
        const std::string sha = commit("after " + std::to_string(invalid.size()));
        write_pending(invalid);
        const rr::CaptureResult result = rr::capture_commit(root(), "HEAD");
        EXPECT_TRUE(result.written) << invalid << result.reason;
        EXPECT_FALSE(result.attested);
        // The broken pending file does not hold up the record: the commit gets the generated one,
        // with source "harness".
        EXPECT_EQ(archived(sha)["source"], "harness");
        EXPECT_EQ(korvid::testkit::read_file(paths::commit_attestation(root())), invalid);
    }
}

TEST_F(Capture, FailuresBecomeReasonsNamingTheirKind) {
    const std::string sha = commit("base");
    // The archive directory cannot be created: a plain file stands in its way, and is named.
    korvid::testkit::write_file(paths::attestations_dir(root()), "in the way");
    write_pending("agent: claude-code\nsummary: blocked\n");
    const rr::CaptureResult pending = rr::capture_commit(root(), "HEAD");
    EXPECT_FALSE(pending.written);
    // The reason names the path that blocks and says what is not written because of it, so a user
    // can act on it without the log.
    EXPECT_EQ(pending.reason,
              ".korvid/.platform/attestations is not a folder; korvid writes no commit record "
              "there");
    // The attestation could not be filed, so its file must remain; removing it first would lose
    // what the agent wrote.
    EXPECT_TRUE(stdfs::exists(paths::commit_attestation(root())));
    EXPECT_TRUE(lines().empty());

    // The archive file cannot be written: a folder stands in its place.
    stdfs::remove(paths::attestations_dir(root()));
    // The plain file had to go first. Now the folder exists and the failure moves on to the
    // archive file of this one commit.
    stdfs::create_directories(paths::attestations_dir(root()) / (sha + ".yaml"));
    // With no pending file left, the capture takes the path of the generated record, and the
    // failure is reported from there.
    stdfs::remove(paths::commit_attestation(root()));
    // Log lines are collected from here on, so this object must exist before the call whose
    // message is checked.
    const korvid::pending_test::LogCapture logs;
    const rr::CaptureResult plain = rr::capture_commit(root(), "HEAD");
    EXPECT_EQ(logs.starting_with("debug capture_commit failed for HEAD (best-effort)").size(), 1U);
    EXPECT_FALSE(plain.written);
    // On this failure the result carries the reference as given, not the resolved id.
    EXPECT_EQ(plain.commit, "HEAD");
    EXPECT_TRUE(plain.reason.starts_with("OSError: ")) << plain.reason;
    // The post-commit entry point has no reason to return; the same failure becomes an empty
    // result and does not throw.
    EXPECT_EQ(rr::record_commit(root()), std::nullopt);
}

TEST_F(Capture, KorvidDirectoryLinkedOutsideTheRepositoryGetsNoFileThere) {
    // A clone can bring `.korvid` as a link: nothing of the record, not even the log's lock
    // file, may be created where it points.
    const korvid::testkit::TempDir outside("korvid-capture-outside");
    stdfs::create_directory_symlink(outside.path(), root() / ".korvid");
    const std::string sha = commit("linked away");
    const rr::CaptureResult result = rr::capture_commit(root(), sha);
    EXPECT_FALSE(result.written);
    // The reference was resolved before the write was refused, so the result names the full
    // commit.
    EXPECT_EQ(result.commit, sha);
    EXPECT_FALSE(result.reason.empty());
    EXPECT_TRUE(stdfs::is_empty(outside.path()));
}

// ---- post-commit recording -------------------------------------------------------------------

TEST_F(Capture, PostCommitRecordsHeadOnceWithItsEvent) {
    const std::string sha = commit("first");
    EXPECT_EQ(rr::record_commit(root(), "attestation_skipped"), sha);
    EXPECT_EQ(rr::record_commit(root()), sha); // already recorded: still its sha
    const auto logged = lines_of(sha);
    ASSERT_EQ(logged.size(), 1U);
    // The second call came without an event. It found the record in place and left the event of
    // the first call as it was.
    EXPECT_EQ(logged[0]["event"], "attestation_skipped");
    EXPECT_EQ(archived(sha)["source"], "post_commit");
    const std::string next = commit("second");
    EXPECT_EQ(rr::record_commit(root()), next);
    // Called without an event, the post-commit record uses commit_unattested.
    EXPECT_EQ(lines_of(next)[0]["event"], "commit_unattested");
}

// The post-commit record notes its commit before it records it and takes the note back once
// the line is written; the commits noted by records that did not complete, when no more than a
// few wait, are recorded then, whatever was recorded after them, each with its own event, as
// nobody's; a note of a commit the repository does not hold goes. While HEAD's own record is
// refused the notes stay, HEAD's among them.
TEST_F(Capture, PostCommitRecordsTheCommitsWhoseRecordDidNotComplete) {
    const std::string refused = commit("refused");
    const std::string waived = commit("waived");
    // Notes are made by hand here, as if the hooks of two commits had noted them and then stopped.
    // The two events differ so that a mix-up would show.
    ASSERT_TRUE(rr::detail::note_unrecorded(root(), refused, "commit_unattested"));
    ASSERT_TRUE(rr::detail::note_unrecorded(root(), waived, "attestation_skipped"));
    // This id belongs to no commit of the repository. Its note counts among the four below and
    // must go in the end without leaving a line.
    ASSERT_TRUE(rr::detail::note_unrecorded(root(), std::string(40, 'b'), "commit_unattested"));

    const stdfs::path platform = paths::platform_dir(root());
    stdfs::create_directories(platform.parent_path());
    const korvid::testkit::TempDir outside("korvid-outside");
    // With a link to the outside in place of the platform folder, records are refused. Notes can
    // still be added meanwhile, so they are not kept under that folder.
    stdfs::create_directory_symlink(outside.path(), platform);
    const std::string blocked = commit("blocked");
    EXPECT_EQ(rr::record_commit(root()), std::nullopt);
    // Three notes made by hand and the one for `blocked`, which was noted before its record was
    // refused.
    EXPECT_EQ(rr::detail::unrecorded_commits(root()).size(), 4u);
    EXPECT_TRUE(stdfs::is_empty(outside.path()));

    // This removes the link itself, not the folder it points to, so the next record can create a
    // real folder.
    stdfs::remove(platform);
    const std::string mended = commit("mended");
    EXPECT_EQ(rr::record_commit(root(), "attestation_skipped"), mended);
    // The record takes its own commit alone; the sync its hook starts takes the noted ones.
    EXPECT_EQ(rr::detail::unrecorded_commits(root()).size(), 4u);
    (void)rr::catch_up_noted(root(), 0.0);
    for (const auto& [sha, event] :
         std::vector<std::pair<std::string, std::string>>{{mended, "attestation_skipped"},
                                                          {blocked, "commit_unattested"},
                                                          {refused, "commit_unattested"},
                                                          {waived, "attestation_skipped"}}) {
        const auto logged = lines_of(sha);
        ASSERT_EQ(logged.size(), 1U) << sha;
        EXPECT_EQ(logged[0]["event"], event) << sha;
        // The commit recorded by its own hook has the source post_commit; those taken from the
        // notes have catch_up but keep the event they were noted with.
        EXPECT_EQ(archived(sha)["source"], sha == mended ? "post_commit" : "catch_up");
    }
    EXPECT_EQ(archived(refused)["agent"], "unknown");
    EXPECT_EQ(archived(refused)["developer"]["git_author_email"], "author@example.com");
    // All notes are gone, that of the unknown commit included, so a later run does not try it
    // again.
    EXPECT_TRUE(rr::detail::unrecorded_commits(root()).empty());
    // Four lines for four commits: the unknown id got none, and the fixture's first commit was
    // neither noted nor recorded.
    EXPECT_EQ(lines().size(), 4U);
}

TEST_F(Capture, PostCommitRecordStartsAtMostThreeGitProcesses) {
    commit("first");
    const std::string sha = commit("feat: second");
    const korvid::testkit::TempDir wrapper_dir("korvid-git-count");
    // Counting begins after the commits are made, so the git processes of the test itself are not
    // included.
    const korvid::testkit::GitCount git_count(env_, wrapper_dir.path());
    EXPECT_EQ(rr::record_commit(root()), sha);
    const auto starts = git_count.starts();
    // The limit is an upper bound, so fewer starts pass too. The hook runs at each commit, so its
    // cost is felt there; on failure the message lists the starts.
    EXPECT_LE(starts.size(), 3U) << ::testing::PrintToString(starts);
    EXPECT_EQ(lines_of(sha)[0]["branch"], "main");
}

TEST_F(Capture, ManyProcessesCapturingHeadLeaveOneLine) {
    const std::string sha = commit("contended");
    constexpr int CHILDREN = 12;
    int gate[2];
    // The pipe serves as a starting gate. Nothing is written to it: a child's read returns at end
    // of file, which comes when the last copy of the write end is closed.
    ASSERT_EQ(::pipe(gate), 0);
    std::vector<pid_t> children;
    for (int i = 0; i < CHILDREN; ++i) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        // A child also inherits the write end and must close its own copy; with that still open,
        // its read would wait for an end of file that cannot come.
        if (pid == 0) {
            ::close(gate[1]);
            char byte = 0;
            // Every child starts when the gate opens (the write end closes).
            [[maybe_unused]] const auto n = ::read(gate[0], &byte, 1);
            // The child leaves through _exit with a code for the parent. A normal exit could run
            // clean-up that belongs to the parent, such as the removal of the shared repository.
            const auto result = rr::record_commit(root());
            ::_exit(result == sha ? 0 : 1);
        }
        children.push_back(pid);
    }
    ::close(gate[0]);
    ::close(gate[1]);
    for (const pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        // Exit code 0 means the child got the commit's id back, whether it wrote the record or
        // found the one another process had written.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    // Twelve writers and a single line: the check for an existing record and the writing of a new
    // one have to work as one step across processes.
    EXPECT_EQ(lines().size(), 1U);
    EXPECT_EQ(lines_of(sha).size(), 1U);
}

// ---- attribution -----------------------------------------------------------------------------

TEST_F(Capture, NamedSessionIsCreditedToTheAdapterWhoseStoreKnowsIt) {
    REQUIRE_CODEX_STORE();
    commit("base");
    struct Case {
        std::string session;
        std::optional<std::string> hint;
        std::string agent;
        std::optional<std::string> session_on_record;
        bool telemetry;
    };
    // When no store knows the session, a hint decides: "codex" is resolved to codex-cli and the
    // session id is kept without telemetry, while an unknown or absent hint gives "unknown" and
    // drops the id. A malformed or empty id is refused even with a good hint.
    const std::vector<Case> cases = {
        {CODEX_CALLS, "claude-code", "codex-cli", CODEX_CALLS, true}, // hint asked first, in vain
        {CODEX_CODE, std::nullopt, "codex-cli", CODEX_CODE, true},
        {"00000000-0000-0000-0000-000000000000", "codex", "codex-cli",
         "00000000-0000-0000-0000-000000000000", false},
        {"00000000-0000-0000-0000-000000000000", "no-such-agent", "unknown", std::nullopt, false},
        {"00000000-0000-0000-0000-000000000000", std::nullopt, "unknown", std::nullopt, false},
        {"../" + CODEX_CALLS, "codex-cli", "unknown", std::nullopt, false}, // not a session id
        {"", "codex-cli", "unknown", std::nullopt, false},
    };
    int n = 0;
    for (const Case& c : cases) {
        const std::string sha = commit("change " + std::to_string(n++));
        rr::CaptureOptions options{.session_id = c.session};
        options.agent = c.hint;
        const rr::CaptureResult result = rr::capture_commit(root(), sha, options);
        // The lookup of the session may fail, but the commit is recorded in all of these cases;
        // the assert stops before reading an archive file that is not there.
        ASSERT_TRUE(result.written) << result.reason;
        EXPECT_EQ(result.tokens, c.telemetry) << c.session;
        const Json record = archived(sha);
        EXPECT_EQ(record["agent"], c.agent) << c.session;
        EXPECT_EQ(record.contains("agent_session_id"), c.session_on_record.has_value());
        if (c.session_on_record) {
            EXPECT_EQ(record["agent_session_id"], *c.session_on_record);
        }
        EXPECT_EQ(record.contains("telemetry"), c.telemetry) << c.session;
        if (c.telemetry) {
            EXPECT_EQ(record["agent_provider"], "openai");
            EXPECT_EQ(record["telemetry"]["source"], "harness");
            EXPECT_EQ(record["telemetry"]["agent_runtime"], "codex-cli");
            EXPECT_EQ(record["telemetry"]["session_id"], c.session);
            // The model at the top of the record is the one the telemetry names, so the two cannot
            // disagree.
            EXPECT_EQ(record["agent_model"], record["telemetry"]["model"]);
            // The log line carries the same telemetry as the archive, so a reader of the log does
            // not need the archive file for it.
            EXPECT_EQ(lines_of(sha)[0]["telemetry"], record["telemetry"]);
        }
    }
}

TEST_F(Capture, RunningAgentAndItsOwnSessionAreCreditedAtTheCommit) {
    REQUIRE_CODEX_STORE();
    // Codex runs this process: its configuration is in HOME and it names its thread.
    korvid::testkit::write_file(home() / ".codex" / "config.toml", "model = \"gpt-5.5\"\n");
    env_.set("CODEX_CLI_SESSION", "1");
    // The thread id names a session that is in the store, so no session has to be passed to
    // capture_commit and the options stay at their defaults.
    env_.set("CODEX_THREAD_ID", CODEX_CALLS);
    const std::string sha = commit("docs: usage");
    const rr::CaptureResult result = rr::capture_commit(root(), "HEAD");
    ASSERT_TRUE(result.written) << result.reason;
    EXPECT_TRUE(result.tokens);
    const Json record = archived(sha);
    EXPECT_EQ(record["agent"], "codex-cli");
    EXPECT_EQ(record["agent_session_id"], CODEX_CALLS);
    EXPECT_EQ(record["agent_model"], "gpt-5.5");
    EXPECT_EQ(record["task_type"], "docs");
    // An ambient capture also records the developer, whose name here is the test author's.
    EXPECT_EQ(record["developer"]["git_author_name"], "Test Author");

    // The walk never credits the agent whose session start runs it.
    const std::string walked = commit("walked");
    // The markers of the running agent are still set in the environment, so "unknown" below comes
    // from attribute_ambient being false.
    ASSERT_TRUE(rr::capture_commit(
                    root(), walked,
                    {.source = "catch_up", .consume_pending = false, .attribute_ambient = false})
                    .written);
    EXPECT_EQ(archived(walked)["agent"], "unknown");
    EXPECT_FALSE(archived(walked).contains("telemetry"));
}

TEST_F(Capture, RunningAgentThatCannotNameItsSessionIsStillCredited) {
    // Codex runs this process, but its store holds no session of this repository.
    korvid::testkit::write_file(home() / ".codex" / "config.toml", "model = \"gpt-5.5\"\n");
    // The marker says which agent runs, but no thread id is set, so the agent is known and its
    // session is not.
    env_.set("CODEX_CLI_SESSION", "1");
    const std::string sha = commit("unnamed session");
    const rr::CaptureResult result = rr::capture_commit(root(), "HEAD");
    ASSERT_TRUE(result.written) << result.reason;
    EXPECT_FALSE(result.tokens);
    const Json record = archived(sha);
    EXPECT_EQ(record["agent"], "codex-cli");
    EXPECT_EQ(record["agent_provider"], "openai");
    // Without a session there is no transcript to read, so the record has neither a session id nor
    // telemetry, though the agent and its provider remain.
    EXPECT_FALSE(record.contains("agent_session_id"));
    EXPECT_FALSE(record.contains("telemetry"));
}

// ---- backfill, enrichment, attach ----------------------------------------------------------

TEST_F(Capture, BackfillRecordsAPastCommitWithItsSessionOnce) {
    REQUIRE_CODEX_STORE();
    commit("base");
    const std::string sha = commit("Add --name option");
    const rr::CaptureResult result =
        rr::record_backfill(root(), sha.substr(0, 9), CODEX_CALLS, "feature");
    ASSERT_TRUE(result.written) << result.reason;
    EXPECT_EQ(result.commit, sha);
    EXPECT_TRUE(result.tokens);
    // No record existed before, so this is a new one; `enriched` is kept for adding to a record
    // already there.
    EXPECT_FALSE(result.enriched);
    const Json record = archived(sha);
    EXPECT_EQ(record["source"], "backfill");
    EXPECT_EQ(record["agent"], "codex-cli");
    EXPECT_EQ(record["agent_provider"], "openai");
    EXPECT_EQ(record["agent_model"], "gpt-5.5");
    EXPECT_EQ(record["agent_session_id"], CODEX_CALLS);
    EXPECT_EQ(record["provenance"], Json::parse(R"({"type":"ad-hoc","ref":"backfill"})"));
    EXPECT_EQ(record["task_type"], "feature");
    EXPECT_EQ(record["task_type_source"], "declared");
    EXPECT_EQ(record["telemetry"]["source"], "backfill");
    // A backfill describes work done earlier and leaves the developer out rather than credit
    // whoever runs the command.
    EXPECT_FALSE(record.contains("developer"));
    const auto logged = lines_of(sha);
    ASSERT_EQ(logged.size(), 1U);
    // A backfilled commit is not marked as unattested: its line has no event.
    EXPECT_FALSE(logged[0].contains("event"));

    // The first backfill already stored telemetry, so there is nothing left to enrich and the
    // second call is refused without another line.
    const rr::CaptureResult again = rr::record_backfill(root(), sha, CODEX_CALLS, "feature");
    EXPECT_FALSE(again.written);
    EXPECT_EQ(again.reason, "already recorded");
    EXPECT_EQ(lines_of(sha).size(), 1U);
}

TEST_F(Capture, BackfillRefusalsWriteNothing) {
    REQUIRE_CODEX_STORE();
    const std::string sha = commit("base");
    struct Case {
        std::string commit;
        std::string session;
        std::string reason;
        std::string answered_commit;
    };
    const std::string unknown = "11111111-2222-3333-4444-555555555555";
    // The commit is checked before the session: an unknown one hands back the text as given, while
    // refusals about the session already carry the full id. A slash or an empty text makes a
    // session id invalid, and that is told apart from a valid id with no transcript.
    const std::vector<Case> cases = {
        {"deadbeef", CODEX_CALLS, "no such commit in this repo", "deadbeef"},
        {"HEAD", unknown, "no agent transcript found for session " + unknown, sha},
        {"HEAD", "a/b", std::string(rr::REASON_INVALID_SESSION_ID), sha},
        {"HEAD", "", std::string(rr::REASON_INVALID_SESSION_ID), sha},
    };
    for (const Case& c : cases) {
        const rr::CaptureResult result = rr::record_backfill(root(), c.commit, c.session, "chore");
        EXPECT_FALSE(result.written);
        EXPECT_EQ(result.reason, c.reason);
        EXPECT_EQ(result.commit, c.answered_commit);
    }
    // All four refusals come before the first write, so not even the platform folder exists
    // afterwards.
    EXPECT_FALSE(stdfs::exists(paths::platform_dir(root())));
}

TEST_F(Capture, BackfillRefusesASessionWhoseTranscriptNamesNoModel) {
    // A Codex rollout with token counts but no model anywhere.
    const std::string id = "0000000b-0000-4000-8000-00000000000b";
    const stdfs::path store = home() / "codex-store";
    // The rollout holds a session header and one token count, 10 in and 2 out for a total of 12.
    // So the session is found and has tokens; the one thing missing is the model.
    korvid::testkit::write_file(
        store / "sessions/2026/12/01" / ("rollout-2026-12-01T10-00-00-" + id + ".jsonl"),
        R"({"timestamp":"2026-12-01T10:00:00.000Z","type":"session_meta","payload":{"id":")" + id +
            R"(","timestamp":"2026-12-01T10:00:00.000Z","cwd":"/home/dev/project"}})"
            "\n"
            R"({"timestamp":"2026-12-01T10:00:02.000Z","type":"event_msg","payload":{"type":)"
            R"("token_count","info":{"total_token_usage":{"input_tokens":10,"output_tokens":2,)"
            R"("total_tokens":12},"last_token_usage":{"input_tokens":10,"output_tokens":2,)"
            R"("total_tokens":12}}}})"
            "\n");
    env_.set("CODEX_HOME", store.string());
    const std::string sha = commit("no model");
    const rr::CaptureResult result = rr::record_backfill(root(), sha, id, "chore");
    EXPECT_FALSE(result.written);
    // The reason differs from that of a missing transcript, so the user can see that the session
    // was found.
    EXPECT_EQ(result.reason, "transcript for session " + id + " names no model");
    EXPECT_FALSE(stdfs::exists(paths::platform_dir(root())));
}

TEST_F(Capture, BackfillEnrichesAnUnattestedCaptureInPlace) {
    REQUIRE_CODEX_STORE();
    commit("base");
    repo_.git({"checkout", "-q", "-b", "topic"});
    const std::string sha = commit("Add greet test");
    // An unattested record made by the hook is what a backfill may add to; an event other than the
    // default shows below whether it is kept.
    ASSERT_EQ(rr::record_commit(root(), "attestation_skipped"), sha);
    repo_.git({"checkout", "-q", "main"}); // enrichment must keep the branch it was made on
    // Marking the line as synced makes the reset visible: without it, synced would be false before
    // and after the enrichment.
    rr::detail::mark_synced(log_path(), lines_of(sha));
    ASSERT_EQ(lines_of(sha)[0]["synced"], true);

    const rr::CaptureResult result = rr::record_backfill(root(), sha, CODEX_CODE, "test");
    ASSERT_TRUE(result.written) << result.reason;
    EXPECT_TRUE(result.enriched);
    EXPECT_TRUE(result.tokens);
    const auto logged = lines_of(sha);
    ASSERT_EQ(logged.size(), 1U);
    // The enriched line has to be sent again, so its flag goes back to false while branch and
    // event stay as they were.
    EXPECT_EQ(logged[0]["synced"], false);
    EXPECT_EQ(logged[0]["branch"], "topic");
    EXPECT_EQ(logged[0]["event"], "attestation_skipped");
    EXPECT_EQ(logged[0]["agent"], "codex-cli");
    const Json record = archived(sha);
    EXPECT_EQ(record["source"], "post_commit"); // what the record answered stays
    EXPECT_EQ(record["agent_model"], "gpt-6.2-sol");
    EXPECT_EQ(record["agent_session_id"], CODEX_CODE);
    EXPECT_EQ(record["task_type"], "test");
    EXPECT_EQ(record["task_type_source"], "declared");
    EXPECT_EQ(record["telemetry"]["session_id"], CODEX_CODE);

    // Once the record has telemetry it can no longer be enriched, so the same call ends as for any
    // recorded commit.
    EXPECT_EQ(rr::record_backfill(root(), sha, CODEX_CODE, "test").reason, "already recorded");
}

TEST_F(Capture, EnrichmentFillsOnlyWhatTheRecordLeftBlank) {
    commit("base");
    const std::string sha = commit("something");
    ASSERT_TRUE(rr::capture_commit(root(), sha).written);
    const auto pair = rr::detail::enrichable_record(root(), sha);
    ASSERT_TRUE(pair);
    // The record is made by hand instead of taken from `pair`, to have filled, missing and
    // placeholder fields side by side. "unknown" as a session id counts as blank.
    Json record = Json::parse(R"({"agent":"claude-code","agent_model":"kept","task_type":"feature",
        "agent_session_id":"unknown","summary":"s"})");
    const rr::CaptureResult result = rr::detail::attach_session_telemetry(
        root(), sha, record, pair->logged,
        {.agent_name = "codex-cli",
         .agent_provider = "openai",
         .session_id = "s-9",
         .telemetry = Json::parse(R"({"session_id":"","tokens":{},"model":"other"})"),
         .task_type = "chore"});
    EXPECT_TRUE(result.written);
    EXPECT_TRUE(result.enriched);
    // An empty token map is no token count, unlike the map with a zero for input in
    // CommitRecordFieldsFollowWhatTheCallerGives.
    EXPECT_FALSE(result.tokens);
    // The record is changed in place. The agent, model and task type stay, the session id
    // "unknown" becomes s-9, and provider and telemetry are added. The empty session id inside the
    // telemetry stays empty because its key was present.
    EXPECT_EQ(record, Json::parse(R"({"agent":"claude-code","agent_model":"kept",
        "task_type":"feature","agent_session_id":"s-9","summary":"s",
        "telemetry":{"session_id":"","tokens":{},"model":"other"},"agent_provider":"openai"})"));
    EXPECT_EQ(archived(sha), record);
    EXPECT_EQ(lines_of(sha).size(), 1U);
    EXPECT_EQ(lines_of(sha)[0]["event"], "commit_unattested");
}

TEST_F(Capture, EnrichmentThatCannotRewriteTheLineLeavesTheRecordToEnrichAgain) {
    commit("base");
    const std::string sha = commit("enriched later");
    ASSERT_TRUE(rr::capture_commit(root(), sha).written);
    // The line starts out as synced, so the final check can show that the successful attempt, and
    // not the failed one, asks for it to be sent again.
    rr::detail::mark_synced(log_path(), lines_of(sha));
    const rr::detail::AttachOptions session{
        .agent_name = "codex-cli",
        .session_id = "s-1",
        .telemetry = Json::parse(R"({"tokens":{"input":5},"model":"m-1"})")};
    {
        // Another process keeps the log's lock past the writers' wait: the line cannot be
        // rewritten, so the archive must not take the telemetry either, or the commit would
        // count as enriched with its line never sent again.
        const korvid::testkit::LockHolder holder(korvid::sidecar_lock::lock_path(log_path()));
        auto pair = rr::detail::enrichable_record(root(), sha);
        ASSERT_TRUE(pair);
        // Enrichment does not go ahead without the lock, as the attention log does; it throws. A
        // caller can therefore tell that neither the line nor the archive was changed.
        EXPECT_THROW((void)rr::detail::attach_session_telemetry(root(), sha, pair->record,
                                                                pair->logged, session),
                     rr::LogLockError);
    }
    EXPECT_FALSE(archived(sha).contains("telemetry"));
    // The lock is free again at the end of the block. The pair is read afresh because the failed
    // attempt worked on its own copy of the record and may have changed it.
    auto pair = rr::detail::enrichable_record(root(), sha);
    ASSERT_TRUE(pair);
    EXPECT_TRUE(
        rr::detail::attach_session_telemetry(root(), sha, pair->record, pair->logged, session)
            .enriched);
    const auto logged = lines_of(sha);
    ASSERT_EQ(logged.size(), 1U);
    EXPECT_EQ(logged[0]["synced"], false);
    EXPECT_EQ(logged[0]["telemetry"]["model"], "m-1");
}

TEST_F(Capture, OnlyRecordsWithoutTelemetryAndWithALineCanBeEnriched) {
    commit("base");
    const std::string sha = commit("x");
    ASSERT_TRUE(rr::capture_commit(root(), sha).written);
    // Writes the archive file and asks at once whether it can be enriched. The log line stays in
    // place throughout, so the answer depends on the archive text alone.
    const auto write_archive = [&](std::string_view text) {
        korvid::testkit::write_file(archive_file(sha), text);
        return rr::detail::enrichable_record(root(), sha).has_value();
    };
    // An empty telemetry map counts as none, so this record is still open. The ones below are
    // refused for having telemetry, for not being a mapping, for being empty or for not being
    // valid YAML.
    EXPECT_TRUE(write_archive("agent: unknown\ntelemetry: {}\n"));
    EXPECT_FALSE(write_archive("agent: unknown\ntelemetry:\n  tokens: 1\n"));
    EXPECT_FALSE(write_archive("- a\n- list\n"));
    EXPECT_FALSE(write_archive("plain text\n"));
    EXPECT_FALSE(write_archive(""));
    EXPECT_FALSE(write_archive("key: [unclosed\n"));
    // Enrichment rewrites an existing line, so an archive file without one is not enough, however
    // well formed it is.
    const std::string unlogged = commit("y");
    korvid::testkit::write_file(archive_file(unlogged), "agent: unknown\n");
    EXPECT_FALSE(rr::detail::enrichable_record(root(), unlogged).has_value());
}

TEST_F(Capture, AttachUpgradesTheRecordedLineInPlace) {
    commit("base");
    const std::string sha = commit("late attestation");
    // The commit is resolved first and then the pending file is looked for, so this answer already
    // has the full id, and an unknown commit gets its own reason below.
    const rr::CaptureResult none = rr::attach_pending_attestation(root(), sha);
    EXPECT_FALSE(none.written);
    EXPECT_EQ(none.reason, "no pending attestation file");
    EXPECT_EQ(none.commit, sha);
    EXPECT_EQ(rr::attach_pending_attestation(root(), "nope").reason, "no such commit in this repo");

    ASSERT_EQ(rr::record_commit(root()), sha);
    // As in the backfill test, the line is marked as synced first so that the reset to false can
    // be seen.
    rr::detail::mark_synced(log_path(), lines_of(sha));
    ASSERT_EQ(lines_of(sha)[0]["synced"], true);
    // This attestation has no staged_diff_hash; it goes to the commit named by the caller.
    write_pending("---\nagent: claude-code\nsummary: the real story\n---\n");
    const rr::CaptureResult result = rr::attach_pending_attestation(root(), sha.substr(0, 12));
    EXPECT_TRUE(result.written) << result.reason;
    EXPECT_TRUE(result.attested);
    EXPECT_EQ(result.commit, sha);
    EXPECT_FALSE(stdfs::exists(paths::commit_attestation(root())));
    const auto logged = lines_of(sha);
    ASSERT_EQ(logged.size(), 1U);
    // The line is rewritten rather than added to: still one line, now with the attested summary
    // and due to be sent again.
    EXPECT_EQ(logged[0]["synced"], false);
    EXPECT_EQ(logged[0]["summary"], "the real story");
    // The event commit_unattested goes, because the commit now has its attestation. Enrichment by
    // a backfill keeps the event instead.
    EXPECT_FALSE(logged[0].contains("event"));
}
