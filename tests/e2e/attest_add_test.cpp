// `korvid attest add` end to end: its usage rules and the hook path's silent stops, the real
// binary in real git repositories, with a git on PATH that logs every call it gets.

#include "fakeservice/fake_service.hpp"
#include "korvid/platform/staged_hash.hpp"
#include "korvid/support/json/json.hpp"
#include "lock_holder.hpp"
#include "testkit.hpp"

#include <gtest/gtest.h>

#include <ctime>

using namespace korvid;
using namespace korvid::testkit;

namespace {

class AttestAdd : public ::testing::Test {
  protected:
    GitRepo repo;
    TempDir home{"korvid-home"};
    TempDir shim{"korvid-gitshim"};

    void SetUp() override {
        std::string real_git = must_run({"sh", "-c", "command -v git"});
        while (!real_git.empty() && real_git.back() == '\n')
            real_git.pop_back();
        write_file(shim / "git", "#!/bin/sh\necho \"$*\" >> \"" + git_log().string() + "\"\nexec " +
                                     real_git + " \"$@\"\n");
        std::filesystem::permissions(shim / "git", std::filesystem::perms::owner_all);
    }

    [[nodiscard]] std::filesystem::path git_log() const { return shim.path() / "calls.log"; }
    [[nodiscard]] std::string git_calls() const {
        return std::filesystem::exists(git_log()) ? read_file(git_log()) : std::string();
    }

    RunOutput korvid(std::vector<std::string> args, std::optional<std::string> input = {},
                     const std::filesystem::path& cwd = {},
                     std::map<std::string, std::string> env = {}) const {
        const char* path = std::getenv("PATH");
        env["PATH"] = shim.path().string() + ":" + (path ? path : "");
        return run_korvid({.args = std::move(args),
                           .cwd = cwd.empty() ? repo.root() : cwd,
                           .input = std::move(input),
                           .env = std::move(env),
                           .home = home.path(),
                           .timeout_seconds = 30});
    }

    RunOutput hook(const std::string& payload, const std::filesystem::path& cwd = {},
                   std::map<std::string, std::string> env = {}) const {
        return korvid({"attest", "add", "--from-hook", "--agent", "claude-code", "--user"}, payload,
                      cwd, std::move(env));
    }

    // A new commit made `age` seconds ago (committer time).
    void commit_aged(long age) const {
        static int counter = 0;
        repo.write("b.txt", std::to_string(++counter) + "\n");
        repo.git({"add", "b.txt"});
        const std::string when = "@" + std::to_string(std::time(nullptr) - age) + " +0000";
        must_run({"env", "GIT_COMMITTER_DATE=" + when, "git", "-c", "user.name=T", "-c",
                  "user.email=t@example.com", "commit", "-q", "-m", "change"},
                 repo.root());
    }

    // The repository as `korvid setup` leaves it, with a commit made `age` seconds ago.
    void set_up_with_commit(long age) const {
        write_file(repo.root() / ".korvid" / ".platform" / "config.yaml", "project_name: demo\n");
        commit_aged(age);
    }

    // The repository linked to project 7, whose uploads `service` accepts; the environment
    // that connects a run to it.
    [[nodiscard]] std::map<std::string, std::string> link_to(FakeService& service) const {
        service.route("POST", "/api/agent/projects/7/attestations", {.body = R"({"accepted": 1})"});
        write_file(repo.root() / ".korvid" / ".platform" / "config.yaml", "project_id: 7\n");
        return {{"KORVID_API_KEY", "k-test"}, {"KORVID_API_URL", service.base_url()}};
    }

    static std::string bash_event(const std::string& command, const json::Json& extra = {}) {
        json::Json event = {{"tool_name", "Bash"}, {"tool_input", {{"command", command}}}};
        for (const auto& [key, value] : extra.items())
            event[key] = value;
        return json::dump_compact(event);
    }
};

bool has(const std::string& text, std::string_view part) {
    return text.find(part) != std::string::npos;
}

} // namespace

TEST_F(AttestAdd, UsageRulesComeBeforeAnyWork) {
    write_file(repo.root() / ".korvid" / ".commit-attestation.yaml", "---\nsummary: s\n---\n");
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    const std::vector<Case> cases{
        {{"attest", "add"}, "Missing required options: --commit, --session, --task-type"},
        // A session named is no attach, even with a pending file.
        {{"attest", "add", "--commit", "abc", "--session", "s"},
         "Missing required options: --task-type"},
        // An empty commit never selects attach mode.
        {{"attest", "add", "--commit", ""}, "Missing required options: --session, --task-type"},
        {{"attest", "add", "--agent", "x", "--commit", "abc", "--session", "s", "--task-type",
          "docs"},
         "--agent is only for hook rows (with --from-hook)"},
        {{"attest", "add", "--agent", "", "--user"},
         "--agent is only for hook rows (with --from-hook)"},
        {{"attest", "add", "--task-type", "bugfix"}, "--task-type"},
        {{"attest", "add", "extra"}, "extra"},
        // Options given to the group before `add` are ignored.
        {{"attest", "--model", "m", "--summary", "s", "add", "--user"},
         "Missing required options: --commit, --session, --task-type"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        auto run = korvid(c.args);
        EXPECT_EQ(run.exit_code, 2) << run.out << run.err;
        EXPECT_EQ(run.out, "");
        EXPECT_TRUE(has(run.err, "Usage: korvid attest add")) << run.err;
        EXPECT_TRUE(has(run.err, c.message)) << run.err;
    }
    // No git ran for any of them, and the pending file is as it was.
    EXPECT_EQ(git_calls(), "");
    EXPECT_EQ(read_file(repo.root() / ".korvid" / ".commit-attestation.yaml"),
              "---\nsummary: s\n---\n");

    auto help = korvid({"attest", "add", "--help"});
    EXPECT_EQ(help.exit_code, 0);
    EXPECT_TRUE(has(help.out, "Record a commit an agent session made before korvid was set up."));
    EXPECT_TRUE(has(help.out, "    korvid attest add --commit a81f2c0 --session 3f0c... "
                              "--task-type bug-fix\n"));
    EXPECT_TRUE(has(help.out, "WITHOUT telemetry — attested before its harness had an adapter — "
                              "gains\n"));
    EXPECT_TRUE(has(help.out, "--from-hook"));
    EXPECT_FALSE(has(help.out, "--user"));
}

// Every event the hook path turns away ends silently with 0, and turns away before any git
// process runs unless it got as far as the freshness test.
TEST_F(AttestAdd, HookStopsSilentlyCheapestFirst) {
    set_up_with_commit(1801);
    TempDir outside("korvid-outside");
    const std::string commit = "git commit -m x";
    // The one git run: HEAD's commit time (signature display off, whatever the user set).
    const std::string freshness_query = "-c log.showSignature=false log -1 --format=%ct HEAD\n";
    struct Case {
        std::string name;
        std::string payload;
        bool reaches_git; // only the freshness test runs git
    };
    const std::vector<Case> cases{
        {"empty input", "", false},
        {"not JSON", "git commit -m x", false},
        {"a list", "[1, 2]", false},
        {"huge", std::string(17 * 1024 * 1024, ' ') + bash_event(commit), false},
        {"lower-case tool", R"({"tool_name":"bash","tool_input":{"command":"git commit"}})", false},
        {"no command", R"({"tool_name":"Bash","tool_input":{"cmd":"git commit"}})", false},
        {"command not text", R"({"tool_name":"Bash","tool_input":{"command":["git","commit"]}})",
         false},
        {"capitals", bash_event("GIT COMMIT -m x"), false},
        {"across lines", bash_event("git status\ncommit"), false},
        {"interrupted", bash_event(commit, {{"tool_response", {{"interrupted", true}}}}), false},
        {"exit code", bash_event(commit, {{"tool_response", {{"exit_code", 1}}}}), false},
        {"exitCode", bash_event(commit, {{"tool_response", {{"exit_code", 0}, {"exitCode", 128}}}}),
         false},
        {"cwd outside any repository", bash_event(commit, {{"cwd", outside.path().string()}}),
         false},
        // Passes every cheap test; HEAD is 1801 s old.
        {"stale HEAD", bash_event(commit, {{"cwd", repo.root().string()}}), true},
        {"stale HEAD, text interrupted",
         bash_event(commit, {{"tool_response", {{"interrupted", "yes"}, {"exit_code", "1"}}}}),
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(git_log());
        auto run = hook(c.payload);
        EXPECT_EQ(run.exit_code, 0);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, "");
        const auto calls = git_calls();
        if (c.reaches_git)
            EXPECT_EQ(calls, freshness_query);
        else
            EXPECT_EQ(calls, "");
    }
    EXPECT_FALSE(std::filesystem::exists(repo.root() / ".korvid" / ".platform" / "log.jsonl"));

    // A repository not set up for korvid is never asked anything.
    std::filesystem::remove_all(repo.root() / ".korvid");
    std::filesystem::remove(git_log());
    auto run = hook(bash_event(commit));
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.out + run.err, "");
    EXPECT_EQ(git_calls(), "");

    // A worktree's `.git` file is found from a folder inside it.
    set_up_with_commit(1801);
    const auto worktree = outside.path() / "wt";
    repo.git({"worktree", "add", "-q", worktree.string()});
    write_file(worktree / ".korvid" / ".platform" / "config.yaml", "project_name: demo\n");
    std::filesystem::create_directories(worktree / "sub");
    std::filesystem::remove(git_log());
    run = hook(bash_event(commit, {{"cwd", (worktree / "sub").string()}}), repo.root());
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.out + run.err, "");
    EXPECT_EQ(git_calls(), freshness_query);
}

// A pending file that holds no attestation is never attached: the command names the commit as
// typed and why, exits 1, and leaves the file byte for byte and the log without a line.
TEST_F(AttestAdd, InvalidPendingFilesAreRefusedAndKept) {
    set_up_with_commit(0);
    const auto pending = repo.root() / ".korvid" / ".commit-attestation.yaml";
    struct Case {
        std::string content;
        std::string reason;
    };
    const std::vector<Case> cases{
        {"---\nsummary: [unclosed\n---\n", "the pending attestation file is not YAML"},
        {"---\n---\n", "the pending attestation file is empty"},
        {"", "the pending attestation file is empty"},
        {"---\n{}\n---\n", "the pending attestation file is empty"},
        {"---\n- a\n- b\n---\n", "the pending attestation file is not a YAML mapping"},
        {"---\njust text\n---\n", "the pending attestation file is not a YAML mapping"},
        {"---\nagent_model: m\nsummary: s\n---\n",
         "the pending attestation file has no staged_diff_hash"},
        {"---\nstaged_diff_hash: ''\nsummary: s\n---\n",
         "the pending attestation file has no staged_diff_hash"},
    };
    const std::string typed = repo.head().substr(0, 9);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reason);
        write_file(pending, c.content);
        auto run = korvid({"attest", "add", "--commit", typed});
        EXPECT_EQ(run.exit_code, 1);
        EXPECT_EQ(run.out, "✘ " + typed + ": " + c.reason + "\n");
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(read_file(pending), c.content);
        EXPECT_FALSE(std::filesystem::exists(repo.root() / ".korvid" / ".platform" / "log.jsonl"));
    }
}

// The hook path records the commit the agent just made, uploads it when the repository is
// connected (within the hook's network budget, however slow the service), and nudges the
// agent once when the commit went in without an attestation.
TEST_F(AttestAdd, HookRecordsUploadsAndNudgesOnce) {
    FakeService service;
    const auto connected = link_to(service);
    const auto event = bash_event("git commit -m x", {{"session_id", 42}});
    const auto log = repo.root() / ".korvid" / ".platform" / "log.jsonl";
    const auto nudge_for = [](const std::string& sha) {
        const std::string s = sha.substr(0, 7);
        return "{\"hookSpecificOutput\": {\"hookEventName\": \"PostToolUse\", "
               "\"additionalContext\": "
               "\"korvid recorded commit " +
               s +
               " without an attestation. Write .korvid/.commit-attestation.yaml for it (format: "
               "`korvid attest --example`), then run `korvid attest add --commit " +
               s + "` to attach it. Skip if this commit was intentionally unattested.\"}}\n";
    };

    commit_aged(60);
    auto run = hook(event, {}, connected);
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.out, nudge_for(repo.head()));
    EXPECT_EQ(lines_of(read_file(log)).size(), 1u);
    ASSERT_EQ(service.request_count(), 1u);
    EXPECT_EQ(service.last_request().header("x-api-key"), "k-test");

    // The commit is recorded now: no second record, upload or nudge.
    run = hook(event, {}, connected);
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.out + run.err, "");
    EXPECT_EQ(lines_of(read_file(log)).size(), 1u);
    EXPECT_EQ(service.request_count(), 1u);

    // A pending attestation is filed for the commit it was written for: uploaded, and nothing
    // to nudge about.
    commit_aged(0);
    write_file(repo.root() / ".korvid" / ".commit-attestation.yaml",
               "---\nstaged_diff_hash: " + *staged_hash::commit_diff_hash(repo.root(), "HEAD") +
                   "\nagent_model: m\nsummary: s\n---\n");
    run = hook(event, {}, connected);
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.out + run.err, "");
    EXPECT_FALSE(std::filesystem::exists(repo.root() / ".korvid" / ".commit-attestation.yaml"));
    EXPECT_EQ(lines_of(read_file(log)).size(), 2u);
    EXPECT_EQ(service.request_count(), 2u);

    // A service that does not answer within the budget: the hook still ends and nudges.
    service.route("POST", "/api/agent/projects/7/attestations",
                  {.body = "{}", .delay = std::chrono::seconds(60)});
    commit_aged(0);
    run = hook(event, {}, connected);
    EXPECT_EQ(run.exit_code, 0); // a hook held past the run's limit would report -1
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.out, nudge_for(repo.head()));

    // Set up but not linked: recorded and nudged, nothing sent.
    write_file(repo.root() / ".korvid" / ".platform" / "config.yaml", "project_name: demo\n");
    const auto sent = service.request_count();
    commit_aged(0);
    run = hook(event, {}, connected);
    EXPECT_EQ(run.out, nudge_for(repo.head()));
    EXPECT_EQ(service.request_count(), sent);
}

// The agent waits for its hook: where another upload has the turn (the sync the commit's own
// hook started, a person's), the hook does not wait for it. The commit is recorded and stays
// pending, with no wait announced, and the next sync sends it.
TEST_F(AttestAdd, HookLeavesItsUploadToOneUnderway) {
    FakeService service;
    const auto connected = link_to(service);
    const auto platform = repo.root() / ".korvid" / ".platform";
    auto underway = std::make_unique<LockHolder>(platform / "upload.lock");

    commit_aged(0);
    const auto run = hook(bash_event("git commit -m x", {{"session_id", 42}}), {}, connected);
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.err, "");
    EXPECT_FALSE(std::filesystem::exists(platform / "upload.waiting")) << "the hook waited";
    EXPECT_EQ(service.request_count(), 0u);
    const auto lines = lines_of(read_file(platform / "log.jsonl"));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(json::parse_or_throw(lines[0]).value("synced", false), true);

    underway.reset();
    const auto sync = korvid({"sync"}, {}, {}, connected);
    EXPECT_EQ(sync.exit_code, 0) << sync.out << sync.err;
    std::vector<std::string> uploads;
    for (const auto& request : service.requests())
        if (request.method == "POST" && request.path == "/api/agent/projects/7/attestations")
            uploads.push_back(request.body);
    ASSERT_EQ(uploads.size(), 1u);
    EXPECT_NE(uploads[0].find(repo.head()), std::string::npos);
}

// The manual answer to the nudge: the pending attestation is attached to the recorded commit.
TEST_F(AttestAdd, AttachFilesThePendingAttestationForARecordedCommit) {
    set_up_with_commit(0);
    const auto sha = repo.head();
    ASSERT_EQ(hook(bash_event("git commit -m x")).exit_code, 0);
    const auto pending = repo.root() / ".korvid" / ".commit-attestation.yaml";
    write_file(pending, "---\nstaged_diff_hash: " + std::string(64, 'b') +
                            "\nagent_model: m\nsummary: after the fact\n---\n");

    auto run = korvid({"attest", "add", "--commit", "deadbeef"});
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.out, "✘ deadbeef: no such commit in this repo\n");
    EXPECT_TRUE(std::filesystem::exists(pending));

    run = korvid({"attest", "add", "--commit", sha.substr(0, 7)});
    EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
    EXPECT_EQ(run.out, "✓ Attached attestation to " + sha.substr(0, 12) + "\n");
    EXPECT_FALSE(std::filesystem::exists(pending));
    const auto log = lines_of(read_file(repo.root() / ".korvid" / ".platform" / "log.jsonl"));
    ASSERT_EQ(log.size(), 1u);
    EXPECT_TRUE(has(log[0], sha));
    EXPECT_TRUE(
        has(read_file(repo.root() / ".korvid" / ".platform" / "attestations" / (sha + ".yaml")),
            "after the fact"));
}

// A past commit recorded for a named Claude Code session, from that session's transcript.
TEST_F(AttestAdd, BackfillRecordsOnceFromTheSessionTranscript) {
    set_up_with_commit(3600);
    const auto sha = repo.head();
    const std::string session = "3f0c2a4e-8d1b-4c7a-9e5f-0b6d7c8a9e10";
    std::string project_key = repo.root().string();
    for (char& c : project_key)
        if (!std::isalnum(static_cast<unsigned char>(c)))
            c = '-';
    const auto store = home.path() / ".claude" / "projects" / project_key;
    const auto assistant = [&](const std::string& id, const json::Json& usage) {
        json::Json message = {{"id", "msg_1"},
                              {"model", "claude-opus-4-6"},
                              {"role", "assistant"},
                              {"content", json::Json::array({{{"type", "text"}, {"text", "ok"}}})}};
        message["usage"] = usage;
        return json::dump_compact({{"type", "assistant"},
                                   {"sessionId", id},
                                   {"cwd", repo.root().string()},
                                   {"timestamp", "2026-12-01T10:00:00.000Z"},
                                   {"message", message}}) +
               "\n";
    };
    write_file(store / (session + ".jsonl"),
               assistant(session, {{"input_tokens", 120},
                                   {"output_tokens", 30},
                                   {"cache_read_input_tokens", 0},
                                   {"cache_creation_input_tokens", 0}}));

    const std::string typed = sha.substr(0, 8);
    auto run = korvid(
        {"attest", "add", "--commit", typed, "--session", session, "--task-type", "bug-fix"});
    EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
    EXPECT_EQ(run.out, "✓ Recorded " + sha.substr(0, 12) + " (bug-fix)\n");

    run = korvid(
        {"attest", "add", "--commit", typed, "--session", session, "--task-type", "bug-fix"});
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.out, "⋮ " + sha.substr(0, 12) + " already recorded\n");

    // A commit the hook recorded without telemetry gains the session's.
    commit_aged(0);
    const auto hooked = repo.head();
    ASSERT_EQ(hook(bash_event("git commit -m x")).exit_code, 0);
    run = korvid(
        {"attest", "add", "--commit", hooked, "--session", session, "--task-type", "feature"});
    EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
    EXPECT_EQ(run.out, "✓ Enriched " + hooked.substr(0, 12) + " with that session's telemetry\n");

    // A session nobody knows records nothing.
    commit_aged(0);
    const std::string unknown = "00000000-0000-4000-8000-000000000000";
    run =
        korvid({"attest", "add", "--commit", "HEAD", "--session", unknown, "--task-type", "docs"});
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.out, "✘ HEAD: no agent transcript found for session " + unknown + "\n");
    EXPECT_EQ(lines_of(read_file(repo.root() / ".korvid" / ".platform" / "log.jsonl")).size(), 2u);
}
