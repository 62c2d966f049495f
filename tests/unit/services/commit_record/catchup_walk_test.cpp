// The catch-up walk end to end: real repositories, the real capture, the real log lock, the
// agents' real stores.

#include "korvid/platform/git_folder.hpp"
#include "korvid/platform/paths.hpp"
#include "korvid/services/commit_record/commit_record.hpp"
#include "korvid/support/process.hpp"
#include "korvid/utils/sidecar_lock.hpp"

#include "git_count.hpp"
#include "pending_fixture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <csignal>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <sys/file.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace korvid::pending_test {
namespace {

using commit_record::CaptureOptions;
using commit_record::CaptureResult;
using commit_record::catch_up_commits;
namespace detail = commit_record::detail;

// A time well before any commit the tests make: no commit is skipped for its age.
constexpr const char* EARLY_SETUP = "installed_at: 2000-01-01T00:00:00Z\n";

std::vector<std::string> commits_of(const std::vector<CaptureResult>& results) {
    std::vector<std::string> shas;
    for (const auto& result : results)
        shas.push_back(result.commit);
    return shas;
}

class CatchupTest : public RepoTest {
  protected:
    void set_up_here(const std::string& config = EARLY_SETUP) const {
        testkit::write_file(paths::config_yaml(root()), config);
    }
    // A commit whose committer (and author) time is `when`, seconds since the epoch.
    std::string commit_at(long when, const std::string& message) {
        const std::string stamp = "@" + std::to_string(when) + " +0000";
        env_.set("GIT_COMMITTER_DATE", stamp);
        env_.set("GIT_AUTHOR_DATE", stamp);
        const auto sha = commit_change(message + "\n", message);
        env_.unset("GIT_COMMITTER_DATE");
        env_.unset("GIT_AUTHOR_DATE");
        return sha;
    }
    std::vector<std::string> make_commits(int count) {
        std::vector<std::string> shas;
        for (int i = 0; i < count; ++i)
            shas.push_back(commit_change("change " + std::to_string(i) + "\n", "change"));
        return shas;
    }
    void record(const std::string& sha) const {
        const auto done = commit_record::capture_commit(
            root(), sha, {.source = "post_commit", .consume_pending = false});
        ASSERT_TRUE(done.written) << done.reason;
    }
    [[nodiscard]] bool recorded(const std::string& sha) const {
        return detail::already_recorded(root(), sha);
    }
};

TEST_F(CatchupTest, NeverSetUpHereMeansNoWalkAndNoFiles) {
    (void)make_commits(2);
    EXPECT_TRUE(catch_up_commits(root()).empty());
    EXPECT_TRUE(detail::walk_and_record(root(), 50).empty());
    EXPECT_FALSE(stdfs::exists(root() / ".korvid"));
}

TEST_F(CatchupTest, WalksNewestFirstAndRecordsEveryCommitWithoutARecord) {
    set_up_here();
    const auto below = make_commits(2);
    record(below[1]);
    const auto above = make_commits(3);
    const auto results = catch_up_commits(root());
    // Behind the recorded commit the walk goes on: the commits there without a record are
    // recorded too.
    EXPECT_EQ(commits_of(results),
              (std::vector<std::string>{above[2], above[1], above[0], below[0], first_}));
    for (const auto& result : results) {
        EXPECT_TRUE(result.written) << result.reason;
        EXPECT_FALSE(result.attested);
        const Json record = archived(result.commit);
        EXPECT_EQ(record["agent"], "unknown");
        EXPECT_EQ(record["source"], "catch_up");
        const auto date = repo_.git({"show", "-s", "--format=%aI", result.commit});
        EXPECT_EQ(record["timestamp"], date.substr(0, date.find('\n')));
        EXPECT_EQ(lines_of_commit(result.commit).size(), 1u);
    }
    // The facts gathered with the listing are what git answers for the commit alone.
    EXPECT_EQ(archived(above[0])["summary"], "change");
    EXPECT_EQ(lines_of_commit(below[1]).size(), 1u);
    // Up to date now: the next walk asks git where HEAD is, finds it walked, and lists nothing.
    const auto lines_before = log_lines().size();
    testkit::TempDir wrapper_dir{"korvid-git-count"};
    const testkit::GitCount git_count(env_, wrapper_dir.path());
    EXPECT_TRUE(catch_up_commits(root()).empty());
    EXPECT_EQ(git_count.starts().size(), 1u) << ::testing::PrintToString(git_count.starts());
    EXPECT_EQ(log_lines().size(), lines_before);
}

// The commits that got no record and left no note, behind a commit recorded after them: one
// made with the hooks off (as Gemini CLI's shell makes every commit), a merge git completed by
// itself, one whose record was killed before it noted it (or read HEAD once another commit had
// moved it). The next walk records each once, and the walk after it lists only what came since
// the one before. A list of walked commits that names a commit with no record here (a template
// of `git init` put it there) hides nothing.
TEST_F(CatchupTest, ACommitWithoutARecordBehindARecordedOneIsWalked) {
    set_up_here();
    record(first_);
    const std::string planted = commit_change("unseen\n", "made with the hooks off");
    repo_.git({"checkout", "-q", "-b", "side"});
    const std::string side = commit_change("side\n", "side work");
    record(side);
    repo_.git({"checkout", "-q", "main"});
    repo_.git({"merge", "-q", "--no-ff", "-m", "merge side", "side"});
    const std::string merge = repo_.head();
    const auto stamped = korvid::git_folder::file(root(), "caught-up");
    ASSERT_TRUE(stamped);
    testkit::write_file(*stamped, merge + "\n" + planted + "\n");
    const std::string person = commit_change("by hand\n", "by hand");
    record(person);

    auto shas = commits_of(catch_up_commits(root()));
    std::sort(shas.begin(), shas.end());
    std::vector<std::string> expected{planted, merge};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(shas, expected);
    for (const auto& sha : {first_, planted, side, merge, person})
        EXPECT_EQ(lines_of_commit(sha).size(), 1u) << sha;

    // Only what came since is listed: one commit, recorded already.
    const std::string later = commit_change("later\n", "later");
    record(later);
    testkit::TempDir wrapper_dir{"korvid-git-count"};
    const testkit::GitCount git_count(env_, wrapper_dir.path());
    EXPECT_TRUE(catch_up_commits(root()).empty());
    const auto starts = git_count.starts();
    EXPECT_EQ(std::count_if(starts.begin(), starts.end(),
                            [](const std::string& one) {
                                return one.find("log") == 0 ||
                                       one.find(" log ") != std::string::npos;
                            }),
              1)
        << ::testing::PrintToString(starts);
}

// A commit whose own record did not complete is walked however far behind the newest recorded
// one it lies, even off HEAD's history, with the event its note kept; its note then goes. A
// note of a commit the repository no longer holds goes too.
TEST_F(CatchupTest, NotedCommitsAreWalkedWhateverWasRecordedAfterThem) {
    set_up_here();
    const auto noted = make_commits(2);
    ASSERT_TRUE(detail::note_unrecorded(root(), noted[0], "attestation_skipped"));
    ASSERT_TRUE(detail::note_unrecorded(root(), noted[1], "commit_unattested"));
    repo_.git({"checkout", "-q", "-b", "aside"});
    const std::string aside = commit_change("aside\n", "aside");
    ASSERT_TRUE(detail::note_unrecorded(root(), aside, "commit_unattested"));
    repo_.git({"checkout", "-q", "main"});
    const std::string gone(40, 'a');
    ASSERT_TRUE(detail::note_unrecorded(root(), gone, "commit_unattested"));
    const auto newest = make_commits(1);
    record(newest[0]);

    (void)catch_up_commits(root());
    for (const auto& sha : {noted[0], noted[1], aside}) {
        ASSERT_TRUE(recorded(sha)) << sha;
        EXPECT_EQ(lines_of_commit(sha).size(), 1u);
        EXPECT_EQ(archived(sha)["source"], "catch_up");
    }
    EXPECT_EQ(lines_of_commit(noted[0])[0]["event"], "attestation_skipped");
    EXPECT_EQ(lines_of_commit(noted[1])[0]["event"], "commit_unattested");
    EXPECT_EQ(lines_of_commit(newest[0]).size(), 1u);
    EXPECT_EQ(lines_of_commit(first_).size(), 1u) << "the history since the set-up is walked too";
    EXPECT_TRUE(detail::unrecorded_commits(root()).empty());
    EXPECT_TRUE(catch_up_commits(root()).empty());
}

// A walk captures at most its bound, the newest first, and keeps no checked tip while commits
// are left: the next walk reaches past the bound and records the rest, and only then is HEAD
// kept.
TEST_F(CatchupTest, ABacklogBeyondTheLimitIsRecordedByTheNextWalks) {
    set_up_here();
    record(first_);
    const auto shas = make_commits(6);
    const auto tips_file = korvid::git_folder::file(root(), "caught-up");
    ASSERT_TRUE(tips_file);
    const auto results = catch_up_commits(root(), 4);
    // The oldest first: the newest left then lie above the records this walk wrote.
    EXPECT_EQ(commits_of(results), (std::vector<std::string>{shas[3], shas[2], shas[1], shas[0]}));
    EXPECT_FALSE(recorded(shas[5]));
    EXPECT_FALSE(recorded(shas[4]));
    EXPECT_FALSE(stdfs::exists(*tips_file));
    EXPECT_EQ(commits_of(catch_up_commits(root(), 4)),
              (std::vector<std::string>{shas[5], shas[4]}));
    ASSERT_TRUE(stdfs::exists(*tips_file));
    EXPECT_EQ(testkit::lines_of(testkit::read_file(*tips_file)).at(0), repo_.head());
    EXPECT_TRUE(catch_up_commits(root()).empty());
}

TEST_F(CatchupTest, HistoryFromBeforeTheSetUpIsNeverWalked) {
    const long anchor = 2000000000; // after the set-up's own first commit, made now
    set_up_here("installed_at: '2033-05-18T03:33:20Z'\n");
    ASSERT_EQ(detail::config_anchor(root()), static_cast<double>(anchor));
    const auto older = commit_at(anchor - 100, "older");
    const auto same_second = commit_at(anchor, "same second");
    const auto one_second_older = commit_at(anchor - 1, "one second older");
    const auto newer = commit_at(anchor + 50, "newer");
    const auto results = catch_up_commits(root());
    // A skipped commit does not end the walk; a commit in the anchor's second is kept.
    EXPECT_EQ(commits_of(results), (std::vector<std::string>{newer, same_second}));
    for (const auto& skipped : {one_second_older, older, first_})
        EXPECT_FALSE(recorded(skipped));
    // The set-up's stamp stays a floor once something is recorded; a commit after it on top
    // of an older one is walked.
    const auto old_on_top = commit_at(anchor - 500, "old on top");
    const auto new_on_top = commit_at(anchor + 60, "new on top");
    EXPECT_EQ(commits_of(catch_up_commits(root())), std::vector<std::string>{new_on_top});
    EXPECT_FALSE(recorded(old_on_top));
}

TEST_F(CatchupTest, PendingAttestationIsLeftForItsOwnCommit) {
    set_up_here();
    record(first_);
    const auto shas = make_commits(2);
    const std::string attestation = "---\nstaged_diff_hash: ''\nsummary: waiting\n---\n";
    testkit::write_file(paths::commit_attestation(root()), attestation);
    const auto results = catch_up_commits(root());
    ASSERT_EQ(results.size(), 2u);
    for (const auto& result : results) {
        EXPECT_TRUE(result.written);
        EXPECT_FALSE(result.attested);
        EXPECT_EQ(archived(result.commit)["summary"], "change");
    }
    EXPECT_EQ(testkit::read_file(paths::commit_attestation(root())), attestation);
}

// Repositories of unusual shape: each walk records exactly the commits above the recorded
// one that HEAD reaches, and nothing when HEAD names no commit.
TEST_F(CatchupTest, RepositoryShapesWalkWhatHeadReaches) {
    set_up_here();
    record(first_);
    {
        // Detached HEAD: the walk follows HEAD, and the line names no branch.
        const auto on_top = make_commits(2);
        repo_.git({"checkout", "-q", "--detach", on_top[1]});
        const auto results = catch_up_commits(root());
        EXPECT_EQ(commits_of(results), (std::vector<std::string>{on_top[1], on_top[0]}));
        for (const auto& line : lines_of_commit(on_top[1]))
            EXPECT_EQ(line["branch"], "HEAD");
    }
    {
        // Merges: the side branch's commits and the merge itself, each once.
        const std::string base = repo_.head();
        repo_.git({"checkout", "-q", "-b", "side"});
        repo_.write("b.txt", "side\n");
        const auto side = repo_.commit_all("side work");
        repo_.git({"checkout", "-q", base});
        const auto main_line = commit_change("main line\n", "main work");
        repo_.git({"merge", "-q", "--no-ff", "-m", "merge side", side});
        const auto merge = repo_.head();
        const auto results = catch_up_commits(root());
        auto shas = commits_of(results);
        ASSERT_EQ(shas.size(), 3u) << ::testing::PrintToString(shas);
        EXPECT_EQ(shas.front(), merge);
        std::sort(shas.begin(), shas.end());
        std::vector<std::string> expected{merge, side, main_line};
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(shas, expected);
        for (const auto& sha : expected)
            EXPECT_EQ(lines_of_commit(sha).size(), 1u) << sha;
        EXPECT_EQ(archived(merge)["summary"], "merge side");
    }
    {
        // An unborn branch: HEAD names no commit, so nothing is walked.
        repo_.git({"checkout", "-q", "--orphan", "empty"});
        const auto lines = log_lines().size();
        EXPECT_TRUE(catch_up_commits(root()).empty());
        EXPECT_EQ(log_lines().size(), lines);
    }
}

TEST_F(CatchupTest, EmptyAndShallowRepositories) {
    {
        testkit::GitRepo empty;
        testkit::write_file(paths::config_yaml(empty.root()), EARLY_SETUP);
        EXPECT_TRUE(catch_up_commits(empty.root()).empty());
        EXPECT_FALSE(stdfs::exists(paths::attestations_dir(empty.root())));
    }
    // A shallow clone: the walk ends where the clone's history ends.
    const auto shas = make_commits(4);
    testkit::TempDir clone_dir{"korvid-shallow"};
    const auto clone = clone_dir.path() / "c";
    testkit::must_run(
        {"git", "clone", "-q", "--depth", "2", "file://" + root().string(), clone.string()});
    testkit::write_file(paths::config_yaml(clone), EARLY_SETUP);
    const auto results = catch_up_commits(clone);
    EXPECT_EQ(commits_of(results), (std::vector<std::string>{shas[3], shas[2]}));
    for (const auto& result : results)
        EXPECT_TRUE(result.written) << result.reason;
}

// A commit whose committer clock ran ahead sits below one its session made: the adapters are
// still asked for sessions from the earliest pending commit on, so the session written before
// the skewed time still claims its commit.
TEST_F(CatchupTest, ACommitDatedAheadDoesNotHideTheSessionsOfTheOthers) {
    set_up_here();
    record(first_);
    const long now = static_cast<long>(::time(nullptr));
    const auto ahead = commit_at(now + 10 * 86400, "made on a machine whose clock ran ahead");
    const auto made = commit_at(now - 100, "made by the session");
    // A Claude Code session of this repository, written now, that names the commit it made.
    std::string key;
    for (const char c : stdfs::weakly_canonical(root()).string())
        key += std::isalnum(static_cast<unsigned char>(c)) ? c : '-';
    const std::string session = "0f0f0f0f-0000-4000-8000-00000000c10c";
    testkit::write_file(home() / ".claude" / "projects" / key / (session + ".jsonl"),
                        "{\"type\":\"assistant\",\"message\":{\"role\":\"assistant\","
                        "\"content\":[{\"type\":\"text\",\"text\":\"committed " +
                            made + "\"}]}}\n");
    const auto results = catch_up_commits(root());
    ASSERT_EQ(commits_of(results), (std::vector<std::string>{made, ahead}));
    EXPECT_EQ(archived(made)["agent"], "claude-code");
    EXPECT_EQ(archived(made)["agent_session_id"], session);
    EXPECT_EQ(archived(ahead)["agent"], "unknown");
}

// A Claude Code session of the repository, written now, that names the given commits.
void claude_session_naming(const stdfs::path& home, const stdfs::path& root,
                           const std::string& session, const std::vector<std::string>& shas) {
    std::string key;
    for (const char c : stdfs::weakly_canonical(root).string())
        key += std::isalnum(static_cast<unsigned char>(c)) ? c : '-';
    std::string text;
    for (const auto& sha : shas)
        text += "{\"type\":\"assistant\",\"message\":{\"role\":\"assistant\","
                "\"content\":[{\"type\":\"text\",\"text\":\"committed " +
                sha + "\"}]}}\n";
    testkit::write_file(home / ".claude" / "projects" / key / (session + ".jsonl"), text);
}

// A noted commit is recorded as its own record would have been, whichever record takes it: for
// the agent its note names, with the session of that agent the scan finds for it; for that
// agent alone when none of its sessions claims it; to the scan's one session when the note
// names no agent. The post-commit record takes none of them; the walk takes them all.
TEST_F(CatchupTest, ANotedCommitGoesToTheAgentItsNoteNames) {
    set_up_here();
    record(first_);
    const auto made = make_commits(5);
    const std::string session = "0f0f0f0f-0000-4000-8000-00000000c10d";
    claude_session_naming(home(), root(), session, made);
    const std::optional<std::string> noted_for[] = {"claude-code", "codex-cli", std::nullopt,
                                                    "claude-code", "codex-cli"};
    for (std::size_t i = 0; i < made.size(); ++i)
        ASSERT_TRUE(detail::note_unrecorded(root(), made[i], "attestation_skipped", noted_for[i]));
    const std::string head = commit_change("head\n", "head");

    // The post-commit record takes only its own.
    EXPECT_TRUE(commit_record::record_head(root()).written);
    for (const auto& sha : made)
        EXPECT_FALSE(recorded(sha));
    (void)catch_up_commits(root());

    for (std::size_t i = 0; i < made.size(); ++i) {
        SCOPED_TRACE(i);
        ASSERT_EQ(lines_of_commit(made[i]).size(), 1u);
        EXPECT_EQ(lines_of_commit(made[i])[0]["event"], "attestation_skipped");
        const Json record = archived(made[i]);
        const bool codex = noted_for[i] == std::optional<std::string>("codex-cli");
        EXPECT_EQ(record["agent"], codex ? "codex-cli" : "claude-code");
        EXPECT_EQ(record.value("agent_session_id", ""), codex ? "" : session);
    }
    EXPECT_EQ(lines_of_commit(head).size(), 1u);
    EXPECT_TRUE(detail::unrecorded_commits(root()).empty());
}

// What a session did with a commit: made it (a `git commit` call just before it), printed
// its sha (a `git log` call), or wrote the sha in its own message.
enum class Did { Made, Printed, Wrote };

// A Claude Code session of the repository in `root` and a Codex CLI session of it.
class CrossAgentClaims {
  public:
    CrossAgentClaims(const stdfs::path& home, const stdfs::path& root) : home_(home), root_(root) {}

    void claude(const std::string& session, const std::string& sha, long commit_time,
                Did did) const {
        std::string key;
        for (const char c : stdfs::weakly_canonical(root_).string())
            key += std::isalnum(static_cast<unsigned char>(c)) ? c : '-';
        const Json user = {{"type", "user"},
                           {"cwd", root_.string()},
                           {"timestamp", testkit::iso_utc(commit_time - 30)},
                           {"message", {{"role", "user"}, {"content", "go"}}}};
        const Json block = did == Did::Wrote
                               ? Json{{"type", "text"}, {"text", "made " + sha.substr(0, 7)}}
                               : Json{{"type", "tool_use"},
                                      {"id", "toolu_1"},
                                      {"name", "Bash"},
                                      {"input",
                                       {{"command", did == Did::Made ? "git commit -q -m x"
                                                                     : "git log --oneline"}}}};
        const Json call = {{"type", "assistant"},
                           {"cwd", root_.string()},
                           {"timestamp", testkit::iso_utc(commit_time - 5)},
                           {"message", {{"role", "assistant"}, {"content", Json::array({block})}}}};
        // Each result is filed once its call returned, after the commit the call made.
        const Json output = {
            {"type", "user"},
            {"cwd", root_.string()},
            {"timestamp", testkit::iso_utc(commit_time + 1)},
            {"message",
             {{"role", "user"},
              {"content", Json::array({{{"type", "tool_result"},
                                        {"tool_use_id", "toolu_1"},
                                        {"content", did == Did::Printed ? sha.substr(0, 7) + " x"
                                                                        : std::string()}}})}}}};
        testkit::write_file(home_ / ".claude" / "projects" / key / (session + ".jsonl"),
                            user.dump() + "\n" + call.dump() + "\n" + output.dump() + "\n");
    }

    void codex(const std::string& session, const std::string& sha, long commit_time,
               Did did) const {
        auto line = [](long at, const std::string& type, const Json& payload) {
            return Json{{"timestamp", testkit::iso_utc(at)}, {"type", type}, {"payload", payload}}
                       .dump() +
                   "\n";
        };
        const std::string command = did == Did::Made ? "git commit -q -m x" : "git log --oneline";
        std::string text =
            line(commit_time - 30, "session_meta", {{"id", session}, {"cwd", root_.string()}});
        if (did == Did::Wrote) {
            text += line(commit_time - 4, "response_item",
                         {{"type", "message"},
                          {"role", "assistant"},
                          {"content", Json::array({{{"type", "output_text"},
                                                    {"text", "made " + sha.substr(0, 7)}}})}});
        } else {
            text += line(commit_time - 5, "response_item",
                         {{"type", "function_call"},
                          {"name", "exec_command"},
                          {"call_id", "call-1"},
                          {"arguments", Json{{"cmd", command}}.dump()}}) +
                    line(commit_time + 1, "response_item",
                         {{"type", "function_call_output"},
                          {"call_id", "call-1"},
                          {"output", did == Did::Printed ? sha.substr(0, 7) + " x" : ""}});
        }
        testkit::write_file(home_ / ".codex" / "sessions" / "2026" / "12" / "01" /
                                ("rollout-2026-12-01T10-00-00-" + session + ".jsonl"),
                            text);
    }

  private:
    stdfs::path home_;
    stdfs::path root_;
};

// Across agents as within one: a session that made the commit outranks any number of sessions
// that mention it; mentions decide only when nobody made it; a tie stays "unknown". A mention
// is what the model wrote itself: a sha a tool printed is none.
TEST_F(CatchupTest, ProducersOutrankMentionsAcrossAgents) {
    const std::string claude_session = "0f0f0f0f-0000-4000-8000-00000000c1a0";
    const std::string codex_session = "0f0f0f0f-0000-4000-8000-00000000c0de";
    struct Case {
        const char* what;
        std::optional<Did> claude;
        Did codex;
        std::string agent;
        std::string session;
    };
    const Case cases[] = {
        {"claude made it, codex printed it", Did::Made, Did::Printed, "claude-code",
         claude_session},
        {"claude made it, codex wrote it", Did::Made, Did::Wrote, "claude-code", claude_session},
        {"codex made it, claude printed it", Did::Printed, Did::Made, "codex-cli", codex_session},
        {"codex made it, claude wrote it", Did::Wrote, Did::Made, "codex-cli", codex_session},
        {"both made it", Did::Made, Did::Made, "unknown", ""},
        {"both wrote it", Did::Wrote, Did::Wrote, "unknown", ""},
        {"both printed it", Did::Printed, Did::Printed, "unknown", ""},
        {"only codex printed it", std::nullopt, Did::Printed, "unknown", ""},
        {"only codex wrote it", std::nullopt, Did::Wrote, "codex-cli", codex_session},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testkit::TempDir home("korvid-claims-home");
        env_.set("HOME", home.path().string());
        testkit::GitRepo repo;
        const long now = static_cast<long>(::time(nullptr));
        const std::string stamp = "@" + std::to_string(now - 100) + " +0000";
        env_.set("GIT_COMMITTER_DATE", stamp);
        repo.write("b.txt", c.what);
        const std::string sha = repo.commit_all("claimed");
        env_.unset("GIT_COMMITTER_DATE");
        // Set up after the commit, as a set-up's configuration is no file git tracks.
        testkit::write_file(paths::config_yaml(repo.root()), EARLY_SETUP);

        const CrossAgentClaims claims(home.path(), repo.root());
        if (c.claude)
            claims.claude(claude_session, sha, now - 100, *c.claude);
        claims.codex(codex_session, sha, now - 100, c.codex);
        (void)catch_up_commits(repo.root());
        const Json record = yaml::load_all(testkit::read_file(paths::attestations_dir(repo.root()) /
                                                              (sha + ".yaml")))
                                .at(0);
        EXPECT_EQ(record["agent"], c.agent);
        if (c.session.empty()) {
            EXPECT_FALSE(record.contains("agent_session_id"));
        } else {
            EXPECT_EQ(record["agent_session_id"], c.session);
        }
    }
}

// A session whose commit calls print nothing (`git commit -q`): the first made its commit on
// `feature`, the second on `main` after a person's. The walk of `main` times the first call's
// commit from the other branch, so that call is spent on it; the second still claims its own.
TEST_F(CatchupTest, ACallWhoseCommitIsOnAnotherBranchClaimsNoneOnTheWalkedOne) {
    set_up_here();
    record(first_);
    const long t = static_cast<long>(::time(nullptr)) - 1000;
    (void)repo_.git({"checkout", "-q", "-b", "feature"});
    const auto agents_elsewhere = commit_at(t, "the agent's, on feature");
    (void)repo_.git({"checkout", "-q", "main"});
    const auto persons = commit_at(t + 30, "the person's");
    const auto agents_here = commit_at(t + 200, "the agent's, on main");

    std::string key;
    for (const char c : stdfs::weakly_canonical(root()).string())
        key += std::isalnum(static_cast<unsigned char>(c)) ? c : '-';
    const std::string session = "0f0f0f0f-0000-4000-8000-00000000fea7";
    auto call = [&](long at) {
        return Json{
                   {"type", "assistant"},
                   {"cwd", root().string()},
                   {"timestamp", testkit::iso_utc(at)},
                   {"message",
                    {{"role", "assistant"},
                     {"content", Json::array({{{"type", "tool_use"},
                                               {"name", "Bash"},
                                               {"input", {{"command", "git commit -q -m x"}}}}})}}}}
                   .dump() +
               "\n";
    };
    testkit::write_file(home() / ".claude" / "projects" / key / (session + ".jsonl"),
                        call(t - 5) + call(t + 195));
    const auto results = catch_up_commits(root());
    ASSERT_EQ(commits_of(results), (std::vector<std::string>{agents_here, persons}));
    EXPECT_EQ(archived(persons)["agent"], "unknown");
    EXPECT_EQ(archived(agents_here)["agent"], "claude-code");
    EXPECT_EQ(archived(agents_here)["agent_session_id"], session);
    EXPECT_FALSE(recorded(agents_elsewhere));
}

// The project all the real agents' sessions committed to, cloned, with Claude Code's store
// copied into this HOME and moved to the clone's path (the store binds sessions to the
// folder they ran in).
class CatchupRealStoreTest : public CatchupTest {
  protected:
    void SetUp() override {
        CatchupTest::SetUp();
        const auto stores = testkit::real_agent_stores();
        if (!stores || !stdfs::exists(*stores / "repo.bundle") ||
            !stdfs::is_directory(*stores / "claude" / ".claude" / "projects"))
            GTEST_SKIP() << "../shared/fixtures/agents (claude, repo.bundle) is absent";
        stores_ = *stores;
        testkit::must_run(
            {"git", "clone", "-q", (stores_ / "repo.bundle").string(), project_.path().string()});
        testkit::write_file(paths::config_yaml(project()), EARLY_SETUP);
    }
    [[nodiscard]] stdfs::path project() const { return project_.path(); }

    // Copies the Claude Code sessions, each under its own name or under `renamed`.
    void copy_claude_sessions(const std::map<std::string, std::string>& renamed = {}) const {
        const std::string real = stdfs::weakly_canonical(project()).string();
        std::string key;
        for (const char c : real)
            key += std::isalnum(static_cast<unsigned char>(c)) ? c : '-';
        const auto source = stores_ / "claude" / ".claude" / "projects" / "-home-dev-project";
        const auto target = home() / ".claude" / "projects" / key;
        for (const auto& entry : stdfs::directory_iterator(source)) {
            if (entry.path().extension() != ".jsonl")
                continue;
            std::string text = testkit::read_file(entry.path());
            for (auto at = text.find("/home/dev/project"); at != std::string::npos;
                 at = text.find("/home/dev/project", at + real.size()))
                text.replace(at, 17, real);
            const auto stem = entry.path().stem().string();
            testkit::write_file(target / (stem + ".jsonl"), text);
            if (const auto again = renamed.find(stem); again != renamed.end())
                testkit::write_file(target / (again->second + ".jsonl"), text);
        }
    }
    [[nodiscard]] Json archived_in_project(const std::string& sha) const {
        return yaml::load_all(
                   testkit::read_file(paths::attestations_dir(project()) / (sha + ".yaml")))
            .at(0);
    }

    stdfs::path stores_;
    testkit::TempDir project_{"korvid-project"};
    const std::string GREET = "3cddb1d0284728e07b05d9e903ec405cf7e249e7";
    const std::string USAGE = "6e1adb8eac6cd3bb78f9938ddda60bd039540e06";
    const std::string GREET_SESSION = "ab30f9e5-4c85-4a63-bdb3-31f78f19fc4a";
    const std::string USAGE_SESSION = "8dda2ba7-0bc8-4f6c-939c-741b70f6df97";
};

TEST_F(CatchupRealStoreTest, CommitsGoToTheOneSessionThatMadeThemAndTheRestToUnknown) {
    copy_claude_sessions();
    const auto results = catch_up_commits(project());
    ASSERT_EQ(results.size(), 9u); // the whole history, newest first
    EXPECT_EQ(results.back().commit, "71d7983373fa6ce9f94a63ced8b8a91361925e6f");
    for (const auto& [sha, session] : std::vector<std::pair<std::string, std::string>>{
             {GREET, GREET_SESSION}, {USAGE, USAGE_SESSION}}) {
        const Json record = archived_in_project(sha);
        EXPECT_EQ(record["agent"], "claude-code") << sha;
        EXPECT_EQ(record["agent_session_id"], session) << sha;
        EXPECT_EQ(record["telemetry"]["source"], "catch_up") << sha;
        EXPECT_TRUE(record["telemetry"].contains("tokens")) << sha;
    }
    // Commits Claude Code did not make (the set-up's, the other agents') name nobody.
    for (const auto& sha :
         {"71d7983373fa6ce9f94a63ced8b8a91361925e6f", "cff82987e3da105e400fcfa727aa71761be20209",
          "bdc89a26d3b5eb5d4e788bb51c8aa85499e22541"}) {
        const Json record = archived_in_project(sha);
        EXPECT_EQ(record["agent"], "unknown") << sha;
        EXPECT_FALSE(record.contains("agent_session_id")) << sha;
    }
}

TEST_F(CatchupRealStoreTest, TwoSessionsClaimingACommitLeaveItUnattributed) {
    // The greet session's transcript twice, under a second session id: two claims.
    copy_claude_sessions({{GREET_SESSION, "0f0f0f0f-0000-4000-8000-000000000001"}});
    const auto results = catch_up_commits(project());
    ASSERT_EQ(results.size(), 9u);
    EXPECT_EQ(archived_in_project(GREET)["agent"], "unknown");
    EXPECT_FALSE(archived_in_project(GREET).contains("agent_session_id"));
    EXPECT_EQ(archived_in_project(USAGE)["agent_session_id"], USAGE_SESSION);
}

// Another holder keeps the log's lock past the walk's 30 s: the walk lists nothing and
// writes nothing. The holder is flock(1), a process of its own.
TEST_F(CatchupTest, WithoutTheLogsLockWithinThirtySecondsNothingIsWalked) {
    set_up_here();
    (void)make_commits(2);
    const auto sidecar = sidecar_lock::lock_path(log_path());
    stdfs::create_directories(sidecar.parent_path());
    const pid_t holder = ::fork();
    if (holder == 0) {
        ::setpgid(0, 0);
        ::execlp("flock", "flock", "-o", sidecar.c_str(), "sleep", "120", nullptr);
        ::_exit(127);
    }
    // Until flock(1) has the lock, a probe can take it.
    bool held = false;
    for (int i = 0; i < 200 && !held; ++i) {
        const int fd = ::open(sidecar.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        held = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) != 0;
        if (fd >= 0)
            ::close(fd);
        if (!held)
            ::usleep(50000);
    }
    ASSERT_TRUE(held) << "flock(1) did not take the lock";
    const auto results = catch_up_commits(root());
    ::kill(-holder, SIGTERM);
    ::waitpid(holder, nullptr, 0);
    EXPECT_TRUE(results.empty());
    EXPECT_FALSE(stdfs::exists(log_path()));
    EXPECT_FALSE(stdfs::exists(paths::attestations_dir(root())));
}

// Another open description of a lock's sidecar taking it without waiting, as another process
// would: held while `held` is true.
class ProbeLock {
  public:
    explicit ProbeLock(const stdfs::path& sidecar)
        : fd_(::open(sidecar.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666)) {
        held = fd_ >= 0 && ::flock(fd_, LOCK_EX | LOCK_NB) == 0;
    }
    ~ProbeLock() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    ProbeLock(const ProbeLock&) = delete;
    ProbeLock& operator=(const ProbeLock&) = delete;

    bool held = false;

  private:
    int fd_;
};

// The hook between the catch-up's holds of the log's lock, for one test's length.
struct BetweenHolds {
    explicit BetweenHolds(std::function<void(std::size_t)> hook) {
        detail::set_between_holds_hook(std::move(hook));
    }
    ~BetweenHolds() { detail::set_between_holds_hook({}); }
    BetweenHolds(const BetweenHolds&) = delete;
    BetweenHolds& operator=(const BetweenHolds&) = delete;
};

// A walk over more commits than one hold of the log's lock records lets the lock go between its
// holds, so that a commit's own record made meanwhile waits for one hold, not for the walk; a
// second walk started meanwhile records nothing. A walk whose next hold finds the lock taken
// stops there: the holds before keep their records, no checked tip is kept, and the next walk
// records the rest.
TEST_F(CatchupTest, TheWalkLetsTheLogsLockGoBetweenItsHolds) {
    set_up_here();
    record(first_);
    const std::size_t per_hold = commit_record::NOTED_PER_HOLD;
    const auto made = make_commits(static_cast<int>(2 * per_hold + 5));
    const std::vector<std::string> newest_first(made.rbegin(), made.rend());
    const stdfs::path sidecar = sidecar_lock::lock_path(log_path());
    const auto tips_file = korvid::git_folder::file(root(), "caught-up");
    ASSERT_TRUE(tips_file);
    const std::string head = repo_.head();

    std::vector<std::size_t> free_after;
    std::optional<ProbeLock> taken;
    std::vector<CaptureResult> other_walk{CaptureResult{}};
    {
        const BetweenHolds hook([&](std::size_t recorded_so_far) {
            if (ProbeLock(sidecar).held)
                free_after.push_back(recorded_so_far);
            std::thread([&] { other_walk = catch_up_commits(root(), 500, 0.0); }).join();
            taken.emplace(sidecar);
        });
        const auto first = catch_up_commits(root(), 500, 0.0);
        EXPECT_EQ(commits_of(first),
                  std::vector<std::string>(newest_first.begin(), newest_first.begin() + per_hold));
        for (const auto& result : first)
            EXPECT_TRUE(result.written) << result.reason;
    }
    ASSERT_TRUE(taken && taken->held);
    EXPECT_EQ(free_after, std::vector<std::size_t>{per_hold});
    EXPECT_TRUE(other_walk.empty());
    for (std::size_t i = per_hold; i < newest_first.size(); ++i)
        EXPECT_FALSE(recorded(newest_first[i])) << i;
    EXPECT_TRUE(!stdfs::exists(*tips_file) ||
                testkit::read_file(*tips_file).find(head) == std::string::npos);
    taken.reset();

    free_after.clear();
    {
        const BetweenHolds hook([&](std::size_t recorded_so_far) {
            if (ProbeLock(sidecar).held)
                free_after.push_back(recorded_so_far);
        });
        const auto rest = catch_up_commits(root());
        EXPECT_EQ(commits_of(rest),
                  std::vector<std::string>(newest_first.begin() + per_hold, newest_first.end()));
    }
    EXPECT_EQ(free_after, std::vector<std::size_t>{per_hold});
    for (const auto& sha : made)
        EXPECT_EQ(lines_of_commit(sha).size(), 1u) << sha;
    ASSERT_TRUE(stdfs::exists(*tips_file));
    EXPECT_EQ(testkit::read_file(*tips_file).substr(0, head.size()), head);
    EXPECT_TRUE(catch_up_commits(root()).empty());
}

// A writer that waits for the log's lock while a walk records (a commit's own record) has it
// at the end of the walk's hold, before the walk's next: it waits for one hold, not for the
// walk, and the walk then goes on and records everything.
TEST_F(CatchupTest, AWriterWaitingForTheLogsLockHasItAfterOneHold) {
    set_up_here();
    record(first_);
    const std::size_t per_hold = commit_record::NOTED_PER_HOLD;
    const auto made = make_commits(static_cast<int>(3 * per_hold + 5));
    const stdfs::path sidecar = sidecar_lock::lock_path(log_path());
    std::vector<CaptureResult> walked;
    std::thread walk([&] { walked = catch_up_commits(root(), 500, 0.0); });
    // The walk's first hold under way: another description cannot take the lock.
    bool held_by_walk = false;
    for (int i = 0; i < 20000 && !held_by_walk; ++i) {
        held_by_walk = !ProbeLock(sidecar).held;
        if (!held_by_walk)
            std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    std::size_t recorded_before = 0;
    bool had = false;
    if (held_by_walk) {
        const sidecar_lock::Guard waiting(log_path(), 30.0);
        had = waiting.acquired();
        for (const auto& sha : made)
            recorded_before += lines_of_commit(sha).size();
    }
    walk.join();
    ASSERT_TRUE(held_by_walk);
    EXPECT_TRUE(had);
    EXPECT_GT(recorded_before, 0u);
    EXPECT_LT(recorded_before, made.size());
    EXPECT_EQ(recorded_before % per_hold, 0u) << recorded_before;
    EXPECT_EQ(walked.size(), made.size());
    for (const auto& sha : made)
        EXPECT_EQ(lines_of_commit(sha).size(), 1u) << sha;
}

// A commit in `repo` whose committer (and author) has the e-mail `email`.
std::string commit_by(const testkit::GitRepo& repo, const std::string& email,
                      const std::string& message) {
    repo.write("a.txt", message + "\n");
    repo.git({"add", "-A"});
    process::RunOptions options;
    options.cwd = repo.root();
    options.env_set = {{"GIT_AUTHOR_NAME", "Someone"},
                       {"GIT_AUTHOR_EMAIL", email},
                       {"GIT_COMMITTER_NAME", "Someone"},
                       {"GIT_COMMITTER_EMAIL", email}};
    const auto made = process::run({"git", "commit", "-q", "-m", message}, options);
    EXPECT_TRUE(made.ok()) << made.err;
    return repo.head();
}

// Behind the newest recorded commit the walk records the noted commits and those this
// checkout's identity committed (git's `user.email` here, whatever the case of either); a
// teammate's commit is passed over there, and the walk counts as complete all the same. Above
// the newest recorded commit every commit without a record is recorded, a teammate's too.
TEST_F(CatchupTest, BehindTheNewestRecordOnlyOwnAndNotedCommitsAreWalked) {
    struct Case {
        const char* what;
        std::optional<std::string> user_email;
        bool own_walked;
    };
    const Case cases[] = {
        {"user.email as committed", "author@example.com", true},
        {"user.email in another case", "Author@EXAMPLE.com", true},
        {"no user.email", std::nullopt, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testkit::GitRepo repo;
        testkit::write_file(paths::config_yaml(repo.root()), EARLY_SETUP);
        repo.write(".gitignore", ".korvid/\n");
        const std::string own_first = commit_by(repo, "AUTHOR@example.com", "own, first");
        const std::string mates = commit_by(repo, "mate@example.com", "the teammate's");
        const std::string noted_mates = commit_by(repo, "mate@example.com", "noted");
        ASSERT_TRUE(detail::note_unrecorded(repo.root(), noted_mates, "commit_unattested"));
        const std::string own = commit_by(repo, "author@example.com", "own, hooks off");
        const std::string newest_recorded = commit_by(repo, "author@example.com", "recorded");
        ASSERT_TRUE(
            commit_record::capture_commit(repo.root(), newest_recorded,
                                          {.source = "post_commit", .consume_pending = false})
                .written);
        const std::string mates_above = commit_by(repo, "mate@example.com", "above");
        if (c.user_email)
            repo.git({"config", "user.email", *c.user_email});
        else
            repo.git({"config", "--unset", "user.email"});

        auto shas = commits_of(catch_up_commits(repo.root()));
        std::sort(shas.begin(), shas.end());
        std::vector<std::string> expected{mates_above, noted_mates};
        if (c.own_walked)
            expected.insert(expected.end(), {own, own_first});
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(shas, expected);
        EXPECT_FALSE(detail::already_recorded(repo.root(), mates));
        // The walk was complete: the next one lists nothing behind HEAD again.
        EXPECT_TRUE(catch_up_commits(repo.root()).empty());
        EXPECT_FALSE(detail::already_recorded(repo.root(), mates));
    }
}

// The walk reads the log once and then only what was appended: a post-commit record that
// went on without the lock while the walk held it still keeps its sha from a second line.
TEST_F(CatchupTest, ALineAppendedWithoutTheLockBetweenTwoCapturesIsSeen) {
    set_up_here();
    record(first_);
    const auto shas = make_commits(2);
    const detail::LogIndexScope walk(log_path());
    const CaptureOptions options{
        .source = "catch_up", .consume_pending = false, .attribute_ambient = false};
    ASSERT_TRUE(commit_record::capture_commit(root(), shas[1], options).written);
    std::ofstream(log_path(), std::ios::binary | std::ios::app)
        << R"({"commit": ")" << shas[0] << R"(", "branch": "main", "synced": false})"
        << "\n";
    const auto second = commit_record::capture_commit(root(), shas[0], options);
    EXPECT_FALSE(second.written);
    EXPECT_EQ(second.reason, commit_record::REASON_ALREADY_RECORDED);
    EXPECT_EQ(lines_of_commit(shas[0]).size(), 1u);
    EXPECT_EQ(lines_of_commit(shas[1]).size(), 1u);
}

TEST_F(CatchupTest, FiftyCommitsStartAsManyGitProcessesAsTwo) {
    std::map<int, std::vector<std::string>> starts;
    for (const int count : {2, 50}) {
        testkit::GitRepo repo;
        repo.write("a.txt", "base\n");
        const auto base = repo.commit_all("base");
        testkit::write_file(paths::config_yaml(repo.root()), EARLY_SETUP);
        ASSERT_TRUE(commit_record::capture_commit(
                        repo.root(), base, {.source = "post_commit", .consume_pending = false})
                        .written);
        for (int i = 0; i < count; ++i) {
            repo.write("a.txt", std::to_string(i) + "\n");
            (void)repo.commit_all("feat: change " + std::to_string(i));
        }
        testkit::TempDir wrapper_dir;
        platform_test::ScopedEnv env;
        const testkit::GitCount git_count(env, wrapper_dir.path());
        const auto results = catch_up_commits(repo.root());
        ASSERT_EQ(results.size(), static_cast<std::size_t>(count));
        for (const auto& result : results)
            EXPECT_TRUE(result.written) << result.reason;
        starts[count] = git_count.starts();
    }
    EXPECT_EQ(starts[50].size(), starts[2].size()) << ::testing::PrintToString(starts[50]);
    // HEAD and its branch, whether git tracks the configuration (a set-up kept there alone),
    // the listing, the facts of the commits captured, the other refs.
    EXPECT_LE(starts[2].size(), 5u) << ::testing::PrintToString(starts[2]);
}

} // namespace
} // namespace korvid::pending_test
