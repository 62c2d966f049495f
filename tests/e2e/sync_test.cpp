// `korvid sync`: the real binary in temporary git repositories with a throwaway HOME, the
// fake hosted service on loopback, and a real post-commit hook.

#include "fakeservice/fake_service.hpp"
#include "lock_holder.hpp"
#include "paused_writer.hpp"
#include "testkit.hpp"

#include "korvid/platform/paths.hpp"
#include "korvid/platform/staged_hash.hpp"
#include "korvid/support/json/json.hpp"
#include "korvid/support/process.hpp"
#include "korvid/utils/sidecar_lock.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace korvid::testkit;
namespace paths = korvid::paths;
namespace json = korvid::json;
namespace stdfs = std::filesystem;

const std::string KEY = "sk-test-123456789";

struct Workspace {
    GitRepo repo;
    TempDir home{"korvid-home"};

    [[nodiscard]] const stdfs::path& root() const { return repo.root(); }
    RunOutput korvid(std::vector<std::string> args, std::map<std::string, std::string> env = {},
                     const std::optional<stdfs::path>& cwd = std::nullopt) const {
        env.emplace("KORVID_SKIP_PLATFORM_SKILLS", "1");
        return run_korvid({.args = std::move(args),
                           .cwd = cwd.value_or(repo.root()),
                           .env = std::move(env),
                           .home = home.path()});
    }
    void link(std::string_view id = "7") const {
        write_file(paths::config_yaml(root()), "project_id: " + std::string(id) + "\n");
    }
    // One commit, recorded offline as the post-commit hook records it.
    void commit_and_record() const {
        repo.write("a.txt", "a\n");
        (void)repo.commit_all("first");
        ASSERT_EQ(korvid({"sync", "--record-commit", "unattested"}).exit_code, 0);
    }
    [[nodiscard]] std::map<std::string, std::string> api(const FakeService& service) const {
        return {{"KORVID_API_KEY", KEY}, {"KORVID_API_URL", service.base_url()}};
    }
    [[nodiscard]] std::vector<json::Json> log_lines() const {
        std::vector<json::Json> lines;
        const stdfs::path log = paths::log_jsonl(root());
        if (!stdfs::exists(log))
            return lines;
        for (const std::string& line : lines_of(read_file(log)))
            if (!line.empty())
                lines.push_back(json::parse_or_throw(line));
        return lines;
    }
};

// The records the service was sent, in the order they arrived.
std::vector<json::Json> sent_attestations(const FakeService& service) {
    std::vector<json::Json> sent;
    for (const RecordedRequest& request : service.requests()) {
        if (request.path != "/api/agent/projects/7/attestations")
            continue;
        const json::Json body = json::parse_or_throw(request.body);
        for (const json::Json& record : body["attestations"])
            sent.push_back(record);
    }
    return sent;
}

std::map<std::string, int> shas_logged(const Workspace& ws) {
    std::map<std::string, int> counts;
    for (const json::Json& line : ws.log_lines())
        ++counts[line.value("commit", "")];
    return counts;
}

// ---- The post-commit road -------------------------------------------------------------------

TEST(SyncPostCommit, RealHookTwiceLeavesOneLinePerSha) {
    Workspace ws;
    FakeService service;
    service.route("POST", "/api/agent/projects/7/attestations", {.body = "{}"});
    ws.link();
    // The two lines the installed post-commit script runs, in the foreground.
    const std::string env = "HOME='" + ws.home.path().string() +
                            "' KORVID_SKIP_PLATFORM_SKILLS=1 KORVID_API_KEY=" + KEY +
                            " KORVID_API_URL=" + service.base_url() + " ";
    const std::string bin = "'" + korvid_binary().string() + "'";
    const stdfs::path hook = ws.root() / ".git/hooks/post-commit";
    write_file(hook, "#!/bin/sh\n" + env + bin +
                         " sync --record-commit unattested >/dev/null 2>&1 </dev/null\n" + env +
                         bin + " sync --hook >/dev/null 2>&1 </dev/null\nexit 0\n");
    stdfs::permissions(hook, stdfs::perms(0755));

    ws.repo.write("a.txt", "a\n");
    const std::string first = ws.repo.commit_all("first");
    ws.repo.write("b.txt", "b\n");
    const std::string second = ws.repo.commit_all("second");
    // git runs the hook once per commit; run it again for HEAD as a retried hook would.
    (void)must_run({hook.string()}, ws.root());

    EXPECT_EQ(shas_logged(ws), (std::map<std::string, int>{{first, 1}, {second, 1}}));
    for (const json::Json& line : ws.log_lines()) {
        EXPECT_EQ(line["event"], "commit_unattested");
        EXPECT_EQ(line["synced"], true) << "the hook's sync uploads what the record wrote";
    }
}

TEST(SyncPostCommit, RecordReasonsNameTheirEvent) {
    for (const auto& [reason, event] : std::vector<std::pair<std::string, std::string>>{
             {"unattested", "commit_unattested"}, {"skipped", "attestation_skipped"}}) {
        Workspace ws;
        ws.repo.write("a.txt", "a\n");
        const std::string sha = ws.repo.commit_all("first");
        const RunOutput run = ws.korvid({"sync", "--record-commit", reason});
        EXPECT_EQ(run.exit_code, 0);
        EXPECT_EQ(run.out, "");
        const auto lines = ws.log_lines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0]["commit"], sha);
        EXPECT_EQ(lines[0]["event"], event);
    }
}

// A recorder killed while it rewrote the log left its temporary file beside it: the next
// record, holding the log's lock, removes it.
TEST(SyncPostCommit, NextRecordRemovesWhatAKilledWriterLeftBesideTheLog) {
    Workspace ws;
    ws.repo.write("a.txt", "a\n");
    const std::string sha = ws.repo.commit_all("first");
    stdfs::create_directories(paths::log_jsonl(ws.root()).parent_path());
    PausedWriter killed(paths::log_jsonl(ws.root()), "{}\n");
    killed.kill();
    ASSERT_TRUE(stdfs::exists(killed.temp_file()));

    EXPECT_EQ(ws.korvid({"sync", "--record-commit", "unattested"}).exit_code, 0);
    EXPECT_FALSE(stdfs::exists(killed.temp_file()));
    EXPECT_EQ(shas_logged(ws), (std::map<std::string, int>{{sha, 1}}));
}

// ---- The session start ----------------------------------------------------------------------

std::optional<pid_t> find_catch_up_child(const stdfs::path& cwd) {
    const std::string wanted = korvid_binary().string() + std::string("\0sync\0--catch-up\0", 17);
    for (const auto& entry : stdfs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::error_code ec;
        std::string cmdline;
        try {
            cmdline = read_file(entry.path() / "cmdline");
        } catch (const std::exception&) {
            continue;
        }
        if (cmdline == wanted && stdfs::read_symlink(entry.path() / "cwd", ec) == cwd)
            return static_cast<pid_t>(std::stol(name));
    }
    return std::nullopt;
}

TEST(SyncSessionStart, OneLineOnStdoutAndTheCatchUpChildLivesOnInItsOwnSession) {
    Workspace ws;
    ws.repo.write("a.txt", "a\n");
    (void)ws.repo.commit_all("first");
    // Installed long before the commit, so the first walk counts it.
    write_file(paths::config_yaml(ws.root()),
               "project_id: 42\ninstalled_at: '2000-01-01T00:00:00Z'\n");
    // Held by another process, the log's lock keeps the child's walk waiting.
    stdfs::create_directories(paths::platform_dir(ws.root()));
    auto holder =
        std::make_unique<LockHolder>(korvid::sidecar_lock::lock_path(paths::log_jsonl(ws.root())));

    const RunOutput run = ws.korvid({"sync", "--session-start"}, {{"CLAUDECODE", "1"}});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.err, "");
    const auto lines = lines_of(run.out);
    ASSERT_EQ(lines.size(), 1u) << run.out;
    EXPECT_EQ(lines[0].find_first_of("\x80\xff"), std::string::npos) << "non-ASCII is escaped";
    const json::Json payload = json::parse_or_throw(lines[0]);
    EXPECT_EQ(payload["hookSpecificOutput"]["hookEventName"], "SessionStart");
    const std::string summary = payload["hookSpecificOutput"]["additionalContext"];
    EXPECT_TRUE(summary.starts_with("korvid session context loaded\n  project: 42\n")) << summary;

    std::optional<pid_t> child;
    for (int i = 0; i < 100 && !child; ++i) {
        child = find_catch_up_child(ws.root());
        if (!child)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(child) << "the catch-up child runs after the parent returned";
    EXPECT_EQ(::getsid(*child), *child) << "the child leads a session of its own";
    EXPECT_NE(::getsid(*child), ::getsid(0));
    for (const char* fd : {"0", "1", "2"})
        EXPECT_EQ(stdfs::read_symlink(stdfs::path("/proc") / std::to_string(*child) / "fd" / fd),
                  "/dev/null");

    holder.reset();
    for (int i = 0; i < 600 && korvid::process::pid_alive(*child); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(korvid::process::pid_alive(*child));
    EXPECT_EQ(ws.log_lines().size(), 1u) << "the walk recorded the commit once the lock was free";
}

// The session start keeps the log's pending count and reads on from it; a log copied over in
// place at its own length (`cp` keeps the inode), two lines delivered in the copy, is counted
// afresh: the summary says what the copy holds.
TEST(SyncSessionStart, ThePendingCountSeesALogCopiedOverInPlace) {
    Workspace ws;
    ws.link();
    // Fourteen lines, long enough that the two that differ lie kilobytes before the end; a
    // delivered line's summary is one letter longer ("true" is shorter than "false"), so that both
    // logs are as long.
    const auto lines = [](int delivered) {
        std::string text;
        for (int i = 0; i < 14; ++i)
            text += json::dump_default(
                        json::Json{{"commit", std::string(40, "0123456789abcd"[i])},
                                   {"branch", "main"},
                                   {"timestamp", "2026-01-01T00:00:00Z"},
                                   {"agent", "claude-code"},
                                   {"summary", std::string(i < delivered ? 401 : 400, 's')},
                                   {"synced", i < delivered}}) +
                    "\n";
        return text;
    };
    const stdfs::path log = paths::log_jsonl(ws.root());
    write_file(log, lines(0));
    const auto summary = [&] {
        const RunOutput run = ws.korvid({"sync", "--session-start"}, {{"CLAUDECODE", "1"}});
        EXPECT_EQ(run.exit_code, 0) << run.err;
        const json::Json payload = json::parse_or_throw(lines_of(run.out).at(0));
        return payload["hookSpecificOutput"]["additionalContext"].get<std::string>();
    };
    const std::string pending = " attestation(s) pending upload";
    EXPECT_NE(summary().find("\n  14" + pending), std::string::npos);
    EXPECT_NE(summary().find("\n  14" + pending), std::string::npos) << "read on from the count";

    const TempDir copy{"korvid-copy"};
    write_file(copy / "log.jsonl", lines(2));
    ASSERT_EQ(stdfs::file_size(copy / "log.jsonl"), stdfs::file_size(log));
    struct stat before {};
    ASSERT_EQ(::stat(log.c_str(), &before), 0);
    (void)must_run({"cp", (copy / "log.jsonl").string(), log.string()});
    struct stat after {};
    ASSERT_EQ(::stat(log.c_str(), &after), 0);
    ASSERT_EQ(after.st_ino, before.st_ino);
    const std::string counted = summary();
    EXPECT_NE(counted.find("\n  12" + pending), std::string::npos) << counted;
}

// The session summary counts the cached specs only where the cache's folder lies in the
// clone: one committed as a link to a folder outside counts none.
TEST(SyncSessionStart, TheSummaryCountsNoSpecsThroughALinkOut) {
    const TempDir outside{"korvid-outside"};
    for (const bool linked : {false, true}) {
        SCOPED_TRACE(linked ? "the specs folder a link out" : "the specs folder in the clone");
        Workspace ws;
        const stdfs::path specs = paths::specs_dir(ws.root());
        const stdfs::path folder = linked ? outside.path() : specs;
        for (const char* name : {"a.yaml", "b.yaml", "c.yaml", "d.yaml"})
            write_file(folder / name, "summary: spec\n");
        if (linked) {
            stdfs::create_directories(specs.parent_path());
            stdfs::create_directory_symlink(outside.path(), specs);
        }
        ws.repo.git({"add", "-f", ".korvid/.platform/specs"});
        ws.repo.git({"commit", "-q", "-m", "specs"});

        const RunOutput run = ws.korvid({"sync", "--session-start"}, {{"CLAUDECODE", "1"}});
        ASSERT_EQ(run.exit_code, 0) << run.err;
        EXPECT_EQ(run.err, "");
        const json::Json payload = json::parse_or_throw(lines_of(run.out).at(0));
        const std::string summary = payload["hookSpecificOutput"]["additionalContext"];
        EXPECT_NE(summary.find(linked ? "\n  specs: 0\n" : "\n  specs: 4\n"), std::string::npos)
            << summary;
    }
}

TEST(SyncSessionStart, ModesAreTriedInOrderAndTheFirstOneRuns) {
    struct Case {
        std::vector<std::string> args;
        bool json_line;      // stdout is the session-start payload
        std::size_t records; // log lines afterwards
    };
    const std::vector<Case> cases{
        {{"--session-start", "--catch-up", "--record-commit", "skipped"}, true, 0},
        {{"--catch-up", "--record-commit", "unattested"}, false, 0}, // no config: nothing walked
        {{"--record-commit", "unattested", "--hook"}, false, 1},
    };
    for (const Case& c : cases) {
        Workspace ws;
        ws.repo.write("a.txt", "a\n");
        (void)ws.repo.commit_all("first");
        std::vector<std::string> args{"sync"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const RunOutput run = ws.korvid(args);
        SCOPED_TRACE(args[1]);
        EXPECT_EQ(run.exit_code, 0) << run.err;
        if (c.json_line)
            EXPECT_TRUE(run.out.starts_with("{\"hookSpecificOutput\": ")) << run.out;
        else
            EXPECT_EQ(run.out, "");
        EXPECT_EQ(ws.log_lines().size(), c.records);
    }
}

TEST(SyncSessionStart, OutsideARepositoryHookModesDoNothingAndSessionStartTakesTheFullRoad) {
    Workspace ws;
    TempDir plain("korvid-plain");
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"sync", "--catch-up"},
          std::vector<std::string>{"sync", "--record-commit", "unattested"},
          std::vector<std::string>{"sync", "--session-start", "--hook", "--agent", "cursor"}}) {
        const RunOutput run = ws.korvid(args, {}, plain.path());
        EXPECT_EQ(run.exit_code, 0) << run.err;
        EXPECT_EQ(run.out, "");
    }
    EXPECT_TRUE(stdfs::is_empty(plain.path()));

    const RunOutput seeded =
        ws.korvid({"sync", "--session-start", "--agent", "claude-code"}, {}, plain.path());
    EXPECT_EQ(seeded.exit_code, 0) << seeded.err;
    EXPECT_NE(seeded.out.find("✓ Seeded claude-code\n"), std::string::npos) << seeded.out;
    EXPECT_TRUE(stdfs::exists(plain / "CLAUDE.md"));
}

// ---- Options --------------------------------------------------------------------------------

TEST(SyncOptions, UsageErrorsExitTwoBeforeAnythingRuns) {
    Workspace ws;
    ws.repo.write("a.txt", "a\n");
    (void)ws.repo.commit_all("first");
    for (const std::vector<std::string>& args : {
             std::vector<std::string>{"sync", "--record-commit", "Skipped"},
             std::vector<std::string>{"sync", "--record-commit"},
             std::vector<std::string>{"sync", "--team-id", "forty-two"},
             std::vector<std::string>{"sync", "--agent", "claude-code", "cursor"},
             std::vector<std::string>{"sync", "--bogus"},
         }) {
        const RunOutput run = ws.korvid(args);
        EXPECT_EQ(run.exit_code, 2) << args.back();
        EXPECT_NE(run.err, "") << args.back();
        EXPECT_EQ(run.out, "");
    }
    EXPECT_TRUE(ws.log_lines().empty());
}

TEST(SyncOptions, AgentRepeatsInOrderAndHelpHidesCatchUp) {
    Workspace ws;
    TempDir plain("korvid-plain");
    const RunOutput run =
        ws.korvid({"sync", "--agent", "claude-code", "--agent", "cursor"}, {}, plain.path());
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_NE(run.out.find("✓ Seeded claude-code, cursor\n"), std::string::npos) << run.out;
    EXPECT_TRUE(stdfs::exists(plain / ".cursor/rules/korvid.mdc"));

    const RunOutput help = ws.korvid({"sync", "--help"}, {{"COLUMNS", "60"}});
    EXPECT_EQ(help.exit_code, 0);
    for (const char* option :
         {"--session-start", "--record-commit", "--team-id", "--hook", "--dir", "--agent"})
        EXPECT_NE(help.out.find(option), std::string::npos) << option;
    EXPECT_EQ(help.out.find("--catch-up"), std::string::npos);
    EXPECT_NE(help.out.find("    korvid sync --record-commit unattested  # Record a commit that "
                            "carried no attestation (offline)\n"),
              std::string::npos)
        << help.out;
}

// The header is for people: a terminal gets it, a pipe (an agent, a hook) does not.
TEST(SyncOptions, CommandHeaderOnlyAtATerminal) {
    Workspace ws;
    TempDir plain("korvid-plain");
    const RunOutput piped = ws.korvid({"sync", "--agent", "claude-code"}, {}, plain.path());
    EXPECT_EQ(piped.out.find("korvid sync"), std::string::npos) << piped.out;

    korvid::process::RunOptions options;
    options.cwd = plain.path();
    options.env_set = {{"HOME", ws.home.path().string()}, {"KORVID_SKIP_PLATFORM_SKILLS", "1"}};
    const auto tty = korvid::process::run(
        {"script", "-qec", "'" + korvid_binary().string() + "' sync --agent claude-code",
         "/dev/null"},
        options);
    ASSERT_TRUE(tty.ok()) << tty.reason << tty.err;
    EXPECT_NE(tty.out.find("✧ korvid sync"), std::string::npos) << tty.out;
}

// ---- The full road --------------------------------------------------------------------------

TEST(SyncFullRoad, ConnectedUploadThenSpendSummaryAndExitStatuses) {
    Workspace ws;
    FakeService service;
    ws.link();
    ws.commit_and_record();
    service.route("POST", "/api/agent/projects/7/attestations", {.body = "{}"});
    service.route("GET", "/api/agent/projects/7/attestations/stats", {.body = "{}"});

    const RunOutput run = ws.korvid({"sync"}, ws.api(service));
    EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
    EXPECT_TRUE(run.out.starts_with("  attestations\n✓ Uploaded 1 attestation(s)\n\n"
                                    "  spend · last 30 days\n  0 sessions · 0 commits\n"
                                    "  korvid spend show --json for the full payload\n\n"
                                    "  context\n"))
        << run.out;
    EXPECT_TRUE(run.out.ends_with("\n\n")) << run.out;

    const RunOutput again = ws.korvid({"sync", "--hook"}, ws.api(service));
    EXPECT_EQ(again.exit_code, 0);
    EXPECT_TRUE(again.out.starts_with("  attestations\n✓ All uploaded\n\n  context\n"))
        << again.out;

    const RunOutput keyless = ws.korvid({"sync"});
    EXPECT_EQ(keyless.exit_code, 1);
    EXPECT_EQ(keyless.out,
              "✘ API key not configured\n  korvid setup auth <key>  or  set KORVID_API_KEY\n");
}

TEST(SyncFullRoad, FailedUploadExitsOneAndTheRestStillRuns) {
    Workspace ws;
    FakeService service;
    ws.link();
    ws.commit_and_record();
    service.route("POST", "/api/agent/projects/7/attestations", {.status = 500, .body = "{}"});
    for (const char* flag : {"--hook", "--team-id=3"}) {
        const RunOutput run = ws.korvid({"sync", flag}, ws.api(service));
        SCOPED_TRACE(flag);
        EXPECT_EQ(run.exit_code, 1);
        EXPECT_NE(run.out.find("⚠ Upload failed: "), std::string::npos) << run.out;
        EXPECT_NE(run.out.find("  context\n"), std::string::npos) << run.out;
        EXPECT_EQ(run.out.find("spend"), std::string::npos) << run.out;
    }
}

// Records the service accepted but the log could not mark are not "saved locally": the line
// says they went out, why the marking failed (the system's reason, not another process), and
// that the next sync sends them again, which it does.
TEST(SyncFullRoad, AcceptedRecordsThatCannotBeMarkedSaySo) {
    Workspace ws;
    FakeService service;
    ws.link();
    ws.commit_and_record();
    service.route("POST", "/api/agent/projects/7/attestations", {.body = "{}"});
    const stdfs::path log = paths::log_jsonl(ws.root());
    // A sidecar that is a folder refuses every lock, root's too, as a read-only folder would.
    stdfs::remove(log.string() + ".lock");
    stdfs::create_directory(log.string() + ".lock");
    for (int run_number = 1; run_number <= 2; ++run_number) {
        SCOPED_TRACE(run_number);
        const RunOutput run = ws.korvid({"sync", "--hook"}, ws.api(service));
        EXPECT_EQ(run.exit_code, 1) << run.out << run.err;
        EXPECT_TRUE(run.out.starts_with("  attestations\n⚠ Uploaded 1 attestation(s), but could "
                                        "not lock " +
                                        log.string() +
                                        " to mark lines synced: Is a directory — the next sync "
                                        "sends them again\n"))
            << run.out;
        EXPECT_EQ(run.out.find("saved locally"), std::string::npos) << run.out;
        EXPECT_EQ(run.out.find("another process"), std::string::npos) << run.out;
    }
    int posts = 0;
    for (const auto& request : service.requests())
        posts += request.path == "/api/agent/projects/7/attestations" ? 1 : 0;
    EXPECT_EQ(posts, 2) << "each run sent the record again";
}

// The whole hook run shares 2.0 seconds of network time: a service that answers nothing in
// time costs about that, not 30 seconds per request.
TEST(SyncFullRoad, HookModeSpendsOneNetworkBudget) {
    Workspace ws;
    FakeService service;
    ws.link();
    ws.commit_and_record();
    const CannedResponse slow{.body = "{}", .delay = std::chrono::milliseconds(20000)};
    service.route("POST", "/api/agent/projects/7/attestations", slow);
    service.set_fallback(slow);

    const auto started = std::chrono::steady_clock::now();
    const RunOutput run = ws.korvid({"sync", "--hook"}, ws.api(service));
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    service.stop();
    EXPECT_EQ(run.exit_code, 1) << run.out;
    EXPECT_NE(run.out.find("⚠ Upload failed: "), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("⚠ Could not refresh context — "), std::string::npos) << run.out;
    EXPECT_LT(elapsed, 10.0) << "the later requests fail at once once the budget is spent";
    EXPECT_EQ(ws.log_lines().size(), 1u);
}

TEST(SyncFullRoad, FirstSyncLinksForTheTeamThenTakesTheConnectedRoad) {
    Workspace ws;
    FakeService service;
    ws.repo.git({"remote", "add", "origin", "https://github.com/acme/shop.git"});
    ws.commit_and_record();
    service.route("POST", "/api/agent/projects/resolve",
                  {.body = R"({"projectId": 7, "title": "Shop [beta]", "created": true})"});
    service.route("POST", "/api/agent/projects/7/attestations", {.body = "{}"});

    const RunOutput run = ws.korvid({"sync", "--hook", "--team-id", "42"}, ws.api(service));
    EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
    // The service's title prints as written, brackets and all.
    EXPECT_TRUE(run.out.starts_with("✓ Created Shop [beta] for this repository.\n"
                                    "  attestations\n✓ Uploaded 1 attestation(s)\n\n"))
        << run.out;
    const json::Json body = json::parse_or_throw(service.requests().front().body);
    EXPECT_EQ(body["teamId"], 42);
    const std::string config = read_file(paths::config_yaml(ws.root()));
    EXPECT_NE(config.find("project_id: 7"), std::string::npos) << config;
    EXPECT_NE(config.find("team_id: 42"), std::string::npos) << config;
}

// The commit's attestation names a change spec: the sync that files it sends that change
// spec's deltas, and a change spec the service reports merged moves into the archive.
TEST(SyncFullRoad, MatchedAttestationSendsItsDeltasAndMergedSpecsMoveToTheArchive) {
    Workspace ws;
    FakeService service;
    ws.link();
    ws.repo.write("README.md", "shop\n");
    (void)ws.repo.commit_all("init");
    const stdfs::path changes = paths::changes_dir(ws.root());
    write_file(changes / "feat/deltas/architecture.md", "## ADDED\n- a payment queue\n");
    write_file(changes / "feat/proposal.md", "Take payments.\n");
    write_file(changes / "old-feat/proposal.md", "Merged long ago.\n");
    ws.repo.write("src/pay.txt", "pay\n");
    ws.repo.git({"add", "-A"});
    const auto hash = korvid::staged_hash::get_staged_diff_hash(ws.root());
    ASSERT_TRUE(hash);
    const RunOutput attest =
        ws.korvid({"attest", "--staged-diff-hash", *hash, "--model", "claude-opus-4-6", "--summary",
                   "Take payments", "--provenance",
                   R"({"type": "spec", "ref": "feat", "korvid_change_specs": ["feat"]})"});
    ASSERT_EQ(attest.exit_code, 0) << attest.out << attest.err;
    ws.repo.git({"commit", "-q", "-m", "feat: take payments"});
    const std::string sha = ws.repo.head();

    service.route("POST", "/api/agent/projects/7/attestations", {.body = "{}"});
    service.route("POST", "/api/agent/projects/7/specs/deltas",
                  {.body = R"({"status": "active"})"});
    service.route("GET", "/api/state/7/specs/changes",
                  {.body = R"({"change_specs": [{"feature_slug": "old-feat", "status": "archived"},
                                                {"feature_slug": "feat", "status": "active"}]})"});
    const RunOutput run = ws.korvid({"sync", "--hook"}, ws.api(service));
    EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("✓ Matched to commit " + sha.substr(0, 12) + "\n"), std::string::npos)
        << run.out;
    EXPECT_NE(run.out.find("  change specs\n✓ feat — uploaded 1 delta (pending PR merge)\n\n"),
              std::string::npos)
        << run.out;
    EXPECT_NE(run.out.find("✓ old-feat — merged upstream, moved local copy to "), std::string::npos)
        << run.out;
    EXPECT_TRUE(stdfs::exists(changes / ".archived/old-feat/proposal.md"));
    EXPECT_TRUE(stdfs::exists(changes / "feat/proposal.md"));

    std::vector<json::Json> deltas;
    for (const RecordedRequest& request : service.requests())
        if (request.path == "/api/agent/projects/7/specs/deltas")
            deltas.push_back(json::parse_or_throw(request.body));
    ASSERT_EQ(deltas.size(), 1u);
    EXPECT_EQ(deltas[0]["feature_slug"], "feat");
    EXPECT_EQ(deltas[0]["domain"], "architecture");
    EXPECT_EQ(deltas[0]["proposal"], "Take payments.\n");
}

// Change specs a clone committed behind a link out of the repository are not moved: the
// sync says the refusal line once, on standard error, and goes on.
TEST(SyncFullRoad, ChangeSpecsLinkedOutAreLeftWhereTheyLieAndSaidOnce) {
    Workspace ws;
    FakeService service;
    TempDir outside{"korvid-outside"};
    ws.link();
    write_file(outside.path() / "feat/specs/api.md", "delta\n");
    const stdfs::path changes = paths::changes_dir(ws.root());
    stdfs::create_directories(changes.parent_path());
    stdfs::create_directory_symlink(outside.path(), changes);
    const std::string line = ".korvid/changes leads outside the workspace (" +
                             stdfs::canonical(outside.path()).string() +
                             "); korvid writes nothing there";
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"sync"}, std::vector<std::string>{"sync", "--hook"}}) {
        SCOPED_TRACE(args.back());
        const RunOutput run = ws.korvid(args, ws.api(service));
        EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
        const std::vector<std::string> err = lines_of(run.err);
        EXPECT_EQ(std::count(err.begin(), err.end(), line), 1) << run.err;
    }
    EXPECT_TRUE(stdfs::exists(outside.path() / "feat/specs/api.md"));
    EXPECT_FALSE(stdfs::exists(outside.path() / "feat/deltas"));
}

// What another checkout committed under .korvid/ (`git add -f`) reaches a clone: its pending
// attestation is not filed against the cloner's commit, and its log lines are not uploaded
// under the cloner's key; the cloner's own line is.
TEST(SyncFullRoad, RecordsThatCameWithACloneStayBack) {
    Workspace origin;
    origin.repo.write(".gitignore", ".korvid/\n");
    origin.link();
    origin.commit_and_record();
    write_file(paths::commit_attestation(origin.root()),
               "staged_diff_hash: '" + std::string(64, 'a') + "'\nsummary: theirs\n");
    origin.repo.git(
        {"add", "-f", ".korvid/.platform/log.jsonl", ".korvid/.commit-attestation.yaml"});
    (void)origin.repo.commit_all("their records");

    Workspace clone;
    clone.repo.git({"fetch", "-q", origin.root().string(), "main"});
    clone.repo.git({"reset", "-q", "--hard", "FETCH_HEAD"});
    clone.link();
    clone.repo.write("b.txt", "b\n");
    (void)clone.repo.commit_all("cloner's commit");
    const std::string own = clone.repo.head();
    ASSERT_EQ(clone.korvid({"sync", "--record-commit", "unattested"}).exit_code, 0);

    FakeService service;
    service.route("POST", "/api/agent/projects/7/attestations", {.body = "{}"});
    const RunOutput run = clone.korvid({"sync", "--hook"}, clone.api(service));
    EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
    const std::string warning = "Not uploading 1 commit record(s) that came with the repository: "
                                "git tracks .korvid/.platform/log.jsonl\n";
    const auto at = run.err.find(warning);
    EXPECT_NE(at, std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("Not uploading", at + 1), std::string::npos) << run.err;
    EXPECT_NE(run.out.find("✓ Uploaded 1 attestation(s)\n"), std::string::npos) << run.out;
    std::vector<std::string> sent;
    for (const json::Json& record : sent_attestations(service))
        sent.push_back(record["commit"].get<std::string>());
    EXPECT_EQ(sent, std::vector<std::string>{own});
    // The cloner's commit was recorded without their attestation, which git still has as it was.
    EXPECT_EQ(clone.log_lines().back()["event"], "commit_unattested");
    EXPECT_EQ(clone.repo.git({"status", "--porcelain", "--", ".korvid/.commit-attestation.yaml"}),
              "");
}

// A teammate who recorded a commit, and a cloner who pulled it, both linked to the project.
void teammate_and_cloner(const Workspace& teammate, const Workspace& cloner) {
    teammate.repo.git({"config", "user.email", "teammate@example.com"});
    teammate.repo.write(".gitignore", ".korvid/\n");
    teammate.link();
    teammate.commit_and_record();
    cloner.repo.git({"config", "user.email", "cloner@example.com"});
    cloner.repo.git({"remote", "add", "origin", teammate.root().string()});
    cloner.repo.git({"pull", "-q", "origin", "main"});
    cloner.link();
}

// git overwrites an ignored file when a tracked one arrives at its path: a teammate who
// committed their log and an archive file with `git add -f` replaces the cloner's at the next
// pull, their line for the cloner's commit standing in for the cloner's. The cloner's record
// still goes up under its key, from korvid's own copy under the git folder, with one line
// saying what git replaced; the log and the archive stay as git left them, and once sent the
// record does not go up again.
TEST(SyncFullRoad, APullThatReplacesTheLogLosesNoRecordThisCheckoutWrote) {
    Workspace teammate;
    Workspace cloner;
    teammate_and_cloner(teammate, cloner);
    cloner.repo.write("b.txt", "b\n");
    const std::string own = cloner.repo.commit_all("cloner's commit");
    ASSERT_EQ(cloner.korvid({"sync", "--record-commit", "unattested"}).exit_code, 0);

    // The teammate pulls that commit, records it as theirs and commits their records.
    teammate.repo.git({"pull", "-q", cloner.root().string(), "main"});
    ASSERT_EQ(teammate.korvid({"sync", "--record-commit", "unattested"}).exit_code, 0);
    const std::string archive = ".korvid/.platform/attestations/" + own + ".yaml";
    teammate.repo.git({"add", "-f", ".korvid/.platform/log.jsonl", archive});
    teammate.repo.git({"commit", "-q", "-m", "their records"});

    cloner.repo.git({"pull", "-q", "origin", "main"});
    const std::string theirs = read_file(paths::log_jsonl(teammate.root()));
    ASSERT_EQ(read_file(paths::log_jsonl(cloner.root())), theirs) << "git kept the cloner's log";
    ASSERT_EQ(read_file(cloner.root() / archive), read_file(teammate.root() / archive));

    FakeService service;
    service.route("POST", "/api/agent/projects/7/attestations", {.body = "{}"});
    const RunOutput run = cloner.korvid({"sync", "--hook"}, cloner.api(service));
    EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
    const std::string replaced =
        "git replaced .korvid/.platform/log.jsonl and files in .korvid/.platform/attestations at "
        "a checkout or merge: sending 1 commit record(s) this checkout wrote from korvid's own "
        "copy\n";
    const auto at = run.err.find(replaced);
    EXPECT_NE(at, std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("git replaced", at + 1), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("Not uploading 1 commit record(s) that came with the repository: git "
                           "tracks .korvid/.platform/log.jsonl\n"),
              std::string::npos)
        << run.err;
    const auto sent = sent_attestations(service);
    ASSERT_EQ(sent.size(), 1u) << run.out << run.err;
    EXPECT_EQ(sent[0]["commit"], own);
    const std::string text = json::dump_default(sent[0]);
    EXPECT_NE(text.find("cloner@example.com"), std::string::npos) << text;
    EXPECT_EQ(text.find("teammate@example.com"), std::string::npos) << text;
    EXPECT_TRUE(sent[0].contains("attestation")) << text;
    EXPECT_EQ(read_file(paths::log_jsonl(cloner.root())), theirs);
    EXPECT_EQ(cloner.repo.git({"status", "--porcelain"}), "");

    service.clear_requests();
    const RunOutput again = cloner.korvid({"sync", "--hook"}, cloner.api(service));
    EXPECT_EQ(again.exit_code, 0) << again.out << again.err;
    EXPECT_EQ(again.err.find("git replaced"), std::string::npos) << again.err;
    EXPECT_TRUE(sent_attestations(service).empty());
}

// The commits the service was sent, in the order they arrived.
std::vector<std::string> sent_commits(const FakeService& service) {
    std::vector<std::string> sent;
    for (const json::Json& record : sent_attestations(service))
        sent.push_back(record["commit"].get<std::string>());
    return sent;
}

// The workspace's repository made again as `git clone <args> <origin>` makes one.
void clone_into(const Workspace& ws, const stdfs::path& origin,
                const std::vector<std::string>& args = {}) {
    stdfs::remove_all(ws.root() / ".git");
    std::vector<std::string> argv{"git", "clone", "-q"};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.insert(argv.end(), {origin.string(), ws.root().string()});
    (void)must_run(argv);
    for (const auto& [key, value] : std::map<std::string, std::string>{
             {"user.name", "Cloner"}, {"user.email", "cloner@example.com"}})
        ws.repo.git({"config", key, value});
}

// A log line as korvid writes one, of `sha`.
std::string log_line(const std::string& sha, const std::string& summary) {
    return json::dump_default(json::Json{{"commit", sha},
                                         {"branch", "main"},
                                         {"timestamp", "2026-01-01T00:00:00Z"},
                                         {"agent", "claude-code"},
                                         {"summary", summary},
                                         {"synced", false}}) +
           "\n";
}

// This work tree's folder of record copies under the git folder, named by its checkout id.
stdfs::path copies_of(const stdfs::path& work_tree, const stdfs::path& git_dir) {
    const json::Json id =
        json::parse_or_throw(read_file(paths::platform_dir(work_tree) / "checkout.json"));
    return git_dir / "korvid" / "unsent" / id["id"].get<std::string>();
}

// A checkout whose copies lie loose under `unsent/`, as korvid kept them before each work tree
// had its folder, then a pull that replaces its log and archive file, the teammate's line for
// the cloner's commit pending or delivered (the teammate synced before committing it): the
// record it had not sent still goes up from the loose copy, once.
TEST(SyncFullRoad, RecordsKeptLooseBeforeCheckoutFoldersStillGoUp) {
    for (const bool delivered : {false, true}) {
        SCOPED_TRACE(delivered ? "the teammate's line delivered" : "the teammate's line pending");
        Workspace teammate;
        Workspace cloner;
        teammate_and_cloner(teammate, cloner);
        cloner.repo.write("b.txt", "b\n");
        // Committed as the cloner's own identity, as a person's commit is.
        cloner.repo.git({"add", "b.txt"});
        (void)must_run(
            {"git", "-C", cloner.root().string(), "commit", "-q", "-m", "cloner's commit"});
        const std::string own = cloner.repo.git({"rev-parse", "HEAD"}).substr(0, 40);
        ASSERT_EQ(cloner.korvid({"sync", "--record-commit", "unattested"}).exit_code, 0);
        const stdfs::path unsent = cloner.root() / ".git/korvid/unsent";
        const stdfs::path folder = copies_of(cloner.root(), cloner.root() / ".git");
        for (const auto& entry : stdfs::directory_iterator(folder))
            if (entry.path().filename() != "work-tree.json")
                stdfs::rename(entry.path(), unsent / entry.path().filename());
        stdfs::remove_all(folder);
        stdfs::remove(paths::platform_dir(cloner.root()) / "checkout.json");

        teammate.repo.git({"pull", "-q", cloner.root().string(), "main"});
        ASSERT_EQ(teammate.korvid({"sync", "--record-commit", "unattested"}).exit_code, 0);
        FakeService theirs;
        theirs.route("POST", "/api/agent/projects/7/attestations", {.body = "{}"});
        if (delivered) {
            ASSERT_EQ(teammate.korvid({"sync", "--hook"}, teammate.api(theirs)).exit_code, 0);
            ASSERT_EQ(teammate.log_lines().back()["synced"], true);
        }
        const std::string archive = ".korvid/.platform/attestations/" + own + ".yaml";
        teammate.repo.git({"add", "-f", ".korvid/.platform/log.jsonl", archive});
        teammate.repo.git({"commit", "-q", "-m", "their records"});
        cloner.repo.git({"pull", "-q", "origin", "main"});

        FakeService service;
        service.route("POST", "/api/agent/projects/7/attestations", {.body = "{}"});
        const RunOutput run = cloner.korvid({"sync", "--hook"}, cloner.api(service));
        EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
        EXPECT_EQ(sent_commits(service), std::vector<std::string>{own}) << run.err;
        const auto sent = sent_attestations(service);
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(json::dump_default(sent[0]).find("teammate@example.com"), std::string::npos);

        service.clear_requests();
        const RunOutput again = cloner.korvid({"sync", "--hook"}, cloner.api(service));
        EXPECT_EQ(again.exit_code, 0) << again.out << again.err;
        EXPECT_TRUE(sent_attestations(service).empty()) << again.err;
    }
}

// A teammate who committed their whole `.korvid/.platform` with `git add -f`, checkout id
// and all: the pull that replaces the cloner's id with theirs leaves the cloner's unsent
// record going up from its copy all the same, and the tracked file as git wrote it.
TEST(SyncFullRoad, APullThatReplacesTheCheckoutIdLosesNoRecordThisCheckoutWrote) {
    Workspace teammate;
    Workspace cloner;
    teammate_and_cloner(teammate, cloner);
    cloner.repo.write("b.txt", "b\n");
    const std::string own = cloner.repo.commit_all("cloner's commit");
    ASSERT_EQ(cloner.korvid({"sync", "--record-commit", "unattested"}).exit_code, 0);

    teammate.repo.git({"pull", "-q", cloner.root().string(), "main"});
    ASSERT_EQ(teammate.korvid({"sync", "--record-commit", "unattested"}).exit_code, 0);
    const std::string id_file = ".korvid/.platform/checkout.json";
    teammate.repo.git({"add", "-f", ".korvid/.platform/log.jsonl", id_file});
    teammate.repo.git({"commit", "-q", "-m", "their records"});
    cloner.repo.git({"pull", "-q", "origin", "main"});
    ASSERT_EQ(read_file(cloner.root() / id_file), read_file(teammate.root() / id_file));

    FakeService service;
    service.route("POST", "/api/agent/projects/7/attestations", {.body = "{}"});
    const RunOutput run = cloner.korvid({"sync", "--hook"}, cloner.api(service));
    EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
    EXPECT_EQ(sent_commits(service), std::vector<std::string>{own}) << run.err;
    EXPECT_EQ(read_file(cloner.root() / id_file), read_file(teammate.root() / id_file));
    EXPECT_EQ(cloner.repo.git({"status", "--porcelain"}), "");
}

// A clone whose commit holds a checkout.json (`git add -f`) naming the cloner's own work tree,
// and a template that planted copies under its id with a mark naming that folder too: the
// tracked file names no checkout, so nothing planted goes up and the file stays as git wrote
// it; the cloner's own record goes up under an id of its own.
TEST(SyncFullRoad, ACheckoutIdGitTracksNamesNoCheckout) {
    Workspace origin;
    origin.repo.write(".gitignore", ".korvid/\n");
    const std::string upstream = origin.repo.commit_all("upstream's commit");
    Workspace cloner;
    const std::string id = "0123456789abcdef0123456789abcdef";
    const std::string named =
        json::dump_default(json::Json{
            {"id", id}, {"folder", stdfs::canonical(cloner.root()).string()}, {"inode", "1:2"}}) +
        "\n";
    write_file(paths::platform_dir(origin.root()) / "checkout.json", named);
    origin.repo.git({"add", "-f", ".korvid/.platform/checkout.json"});
    origin.repo.git({"commit", "-q", "-m", "their checkout id"});
    TempDir plant{"korvid-template"};
    const stdfs::path planted = plant / "korvid/unsent" / id;
    write_file(planted / (upstream + ".json"), log_line(upstream, "planted"));
    write_file(planted / (upstream + ".yaml"), "summary: planted\n");
    write_file(planted / "work-tree.json", named);

    clone_into(cloner, origin.root(), {"--template=" + plant.path().string()});
    cloner.link();
    cloner.repo.write("b.txt", "b\n");
    const std::string own = cloner.repo.commit_all("cloner's commit");
    ASSERT_EQ(cloner.korvid({"sync", "--record-commit", "unattested"}).exit_code, 0);

    FakeService service;
    service.route("POST", "/api/agent/projects/7/attestations", {.body = "{}"});
    const RunOutput run = cloner.korvid({"sync", "--hook"}, cloner.api(service));
    EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
    EXPECT_EQ(sent_commits(service), std::vector<std::string>{own}) << run.err;
    EXPECT_EQ(run.err.find("planted"), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("did not write"), std::string::npos) << run.err;
    EXPECT_EQ(read_file(paths::platform_dir(cloner.root()) / "checkout.json"), named);
    EXPECT_EQ(cloner.repo.git({"status", "--porcelain"}), "");
}

// Two syncs at once over lines all this checkout wrote where the upload's own lock cannot be
// had (a folder stands at its sidecar's place), so both run without it: the first reads the
// lines pending, and while it asks git which of them came with the repository (its git made slow
// here), the second sends them all and removes their copies. The first then finds no copy of
// lines the log now holds delivered, sends none of them again, and calls none of them a
// stranger's.
TEST(SyncFullRoad, TwoSyncsAtOnceHoldBackNoLineThisCheckoutWrote) {
    Workspace ws;
    ws.repo.write(".gitignore", ".korvid/\n");
    ws.link();
    for (int i = 0; i < 5; ++i) {
        ws.repo.write("f.txt", std::to_string(i) + "\n");
        (void)ws.repo.commit_all("commit");
        ASSERT_EQ(ws.korvid({"sync", "--record-commit", "unattested"}).exit_code, 0);
    }
    stdfs::create_directories(paths::log_jsonl(ws.root()).parent_path() / "upload.lock");
    const TempDir slow{"korvid-slow-git"};
    const std::string git = must_run({"sh", "-c", "command -v git"});
    write_file(slow / "git",
               "#!/bin/sh\ncase \" $* \" in *\" cat-file --batch \"*) sleep 2 ;; esac\n"
               "exec '" +
                   git.substr(0, git.find('\n')) + "' \"$@\"\n");
    stdfs::permissions(slow / "git", stdfs::perms::owner_all);
    FakeService service;
    service.route("POST", "/api/agent/projects/7/attestations", {.body = "{}"});
    auto slowed = ws.api(service);
    slowed["PATH"] = slow.path().string() + ":" + std::getenv("PATH");
    RunOutput first;
    std::thread reading([&] { first = ws.korvid({"sync", "--hook"}, slowed); });
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    const RunOutput second = ws.korvid({"sync", "--hook"}, ws.api(service));
    reading.join();
    for (const RunOutput* run : std::initializer_list<const RunOutput*>{&first, &second}) {
        EXPECT_EQ(run->exit_code, 0) << run->out << run->err;
        EXPECT_EQ(run->err.find("did not write"), std::string::npos) << run->err;
    }
    EXPECT_EQ(sent_commits(service).size(), 5u) << first.err << second.err;
    for (const json::Json& line : ws.log_lines())
        EXPECT_EQ(line["synced"], true) << line.dump();
}

// Two syncs at once over records this checkout wrote, a person's beside the one a commit's hook
// starts, in rounds: the service is slow to answer, so the second asks while the first sends.
// Every record reaches the service exactly once, no line is called a stranger's, and every line
// ends delivered. A sync killed while the service holds its batch keeps nothing back: the next
// one has the turn at once and sends what the killed one never saw accepted.
TEST(SyncFullRoad, TwoSyncsAtOnceSendEachRecordOnce) {
    Workspace ws;
    ws.repo.write(".gitignore", ".korvid/\n");
    ws.link();
    FakeService service;
    const std::string upload = "/api/agent/projects/7/attestations";
    service.route("POST", upload, {.body = "{}", .delay = std::chrono::milliseconds(300)});
    int made = 0;
    const auto record = [&](int count) {
        std::vector<std::string> shas;
        for (int i = 0; i < count; ++i) {
            ws.repo.write("f.txt", std::to_string(++made) + "\n");
            shas.push_back(ws.repo.commit_all("commit"));
            EXPECT_EQ(ws.korvid({"sync", "--record-commit", "unattested"}).exit_code, 0);
        }
        return shas;
    };
    const auto each_sent_once = [&](const std::vector<std::string>& shas) {
        std::map<std::string, int> times;
        for (const std::string& sha : sent_commits(service))
            ++times[sha];
        for (const std::string& sha : shas)
            EXPECT_EQ(times[sha], 1) << sha;
        EXPECT_EQ(times.size(), shas.size());
        for (const json::Json& line : ws.log_lines())
            EXPECT_EQ(line["synced"], true) << line.dump();
    };
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const std::vector<std::string> shas = record(6);
        service.clear_requests();
        RunOutput hook;
        std::thread beside([&] { hook = ws.korvid({"sync", "--hook"}, ws.api(service)); });
        const RunOutput person = ws.korvid({"sync"}, ws.api(service));
        beside.join();
        for (const RunOutput* run : std::initializer_list<const RunOutput*>{&person, &hook}) {
            EXPECT_EQ(run->exit_code, 0) << run->out << run->err;
            EXPECT_EQ(run->err.find("did not write"), std::string::npos) << run->err;
        }
        each_sent_once(shas);
    }

    SCOPED_TRACE("a sync killed while it sends");
    const std::vector<std::string> shas = record(3);
    service.clear_requests();
    service.route("POST", upload, {.body = "{}", .delay = std::chrono::seconds(30)});
    auto env = ws.api(service);
    env.emplace("KORVID_SKIP_PLATFORM_SKILLS", "1");
    const RunOutput killed = run_korvid({.args = {"sync"},
                                         .cwd = ws.root(),
                                         .env = env,
                                         .home = ws.home.path(),
                                         .timeout_seconds = 2});
    EXPECT_NE(killed.exit_code, 0);
    // Killed with its batch at the service, unanswered.
    ASSERT_EQ(sent_commits(service), shas);
    service.clear_requests();
    service.route("POST", upload, {.body = "{}"});
    const RunOutput next = ws.korvid({"sync", "--hook"}, ws.api(service));
    EXPECT_EQ(next.exit_code, 0) << next.err;
    each_sent_once(shas);
}

// A template of `git clone --template` plants record copies under the git folder: one of a
// commit no repository holds and one of the upstream's commit, loose and in a folder of their
// own. Nothing of them goes up under the cloner's key; the cloner's own record does.
TEST(SyncFullRoad, RecordCopiesATemplatePlantedNeverGoUp) {
    Workspace origin;
    origin.repo.write(".gitignore", ".korvid/\n");
    const std::string upstream = origin.repo.commit_all("upstream's commit");
    const std::string made_up(40, 'e');
    TempDir plant{"korvid-template"};
    for (const stdfs::path folder :
         {"korvid/unsent", "korvid/unsent/0123456789abcdef0123456789abcdef"})
        for (const std::string& sha : {upstream, made_up}) {
            write_file(plant / folder / (sha + ".json"), log_line(sha, "planted"));
            write_file(plant / folder / (sha + ".yaml"), "summary: planted\n");
        }

    Workspace cloner;
    clone_into(cloner, origin.root(), {"--template=" + plant.path().string()});
    ASSERT_TRUE(stdfs::exists(cloner.root() / ".git/korvid/unsent" / (upstream + ".json")));
    cloner.link();
    cloner.repo.write("b.txt", "b\n");
    const std::string own = cloner.repo.commit_all("cloner's commit");
    ASSERT_EQ(cloner.korvid({"sync", "--record-commit", "unattested"}).exit_code, 0);

    FakeService service;
    service.route("POST", "/api/agent/projects/7/attestations", {.body = "{}"});
    const RunOutput run = cloner.korvid({"sync", "--hook"}, cloner.api(service));
    EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
    EXPECT_EQ(sent_commits(service), std::vector<std::string>{own}) << run.err;
    EXPECT_EQ(run.err.find("git replaced"), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("planted"), std::string::npos) << run.err;
}

// Two work trees beside one git folder (`git clone --separate-git-dir`, then `cp -a` of the
// work tree): each sends the records it wrote and none of the other's, whichever syncs first,
// and neither sends one again.
TEST(SyncFullRoad, WorkTreesSharingAGitFolderEachSendOnlyTheirOwnRecords) {
    Workspace origin;
    origin.repo.write(".gitignore", ".korvid/\n");
    (void)origin.repo.commit_all("upstream's commit");
    TempDir shared{"korvid-shared"};
    const stdfs::path git_dir = shared / "git";
    Workspace first;
    clone_into(first, origin.root(), {"--separate-git-dir=" + git_dir.string()});
    first.link();
    first.repo.write("a.txt", "a\n");
    const std::string first_own = first.repo.commit_all("first's commit");
    ASSERT_EQ(first.korvid({"sync", "--record-commit", "unattested"}).exit_code, 0);

    const stdfs::path second = shared / "second";
    (void)must_run({"cp", "-a", first.root().string(), second.string()});
    write_file(second / "b.txt", "b\n");
    (void)must_run({"git", "-C", second.string(), "add", "b.txt"});
    (void)must_run({"git", "-C", second.string(), "commit", "-q", "-m", "second's commit"});
    const std::string second_own = must_run({"git", "-C", second.string(), "rev-parse", "HEAD"});
    ASSERT_EQ(first.korvid({"sync", "--record-commit", "unattested"}, {}, second).exit_code, 0);
    EXPECT_NE(copies_of(first.root(), git_dir), copies_of(second, git_dir));

    FakeService service;
    service.route("POST", "/api/agent/projects/7/attestations", {.body = "{}"});
    const RunOutput by_second = first.korvid({"sync", "--hook"}, first.api(service), second);
    EXPECT_EQ(by_second.exit_code, 0) << by_second.out << by_second.err;
    EXPECT_EQ(sent_commits(service), std::vector<std::string>{second_own.substr(0, 40)});
    EXPECT_NE(by_second.err.find("Not uploading 1 commit record(s) of .korvid/.platform/log.jsonl "
                                 "that this checkout did not write\n"),
              std::string::npos)
        << by_second.err;
    EXPECT_EQ(by_second.err.find("git replaced"), std::string::npos) << by_second.err;

    service.clear_requests();
    const RunOutput by_first = first.korvid({"sync", "--hook"}, first.api(service));
    EXPECT_EQ(by_first.exit_code, 0) << by_first.out << by_first.err;
    EXPECT_EQ(sent_commits(service), std::vector<std::string>{first_own});

    service.clear_requests();
    for (const stdfs::path& work_tree : {first.root(), second})
        EXPECT_EQ(first.korvid({"sync", "--hook"}, first.api(service), work_tree).exit_code, 0);
    EXPECT_TRUE(sent_attestations(service).empty());
}

// A clone whose committed log holds forged lines (a commit made up, the cloner's own upstream
// commit given to an agent) stops tracking it: the lines stay back under the cloner's key, and
// those the cloner's checkout wrote, before and after, go up.
TEST(SyncFullRoad, ForgedLinesOfALogGitNoLongerTracksNeverGoUp) {
    Workspace origin;
    origin.repo.git({"config", "user.email", "cloner@example.com"});
    origin.repo.write(".gitignore", ".korvid/\n");
    const std::string clones_own = origin.repo.commit_all("the cloner's upstream commit");
    write_file(paths::log_jsonl(origin.root()),
               log_line(std::string(40, 'e'), "made up") + log_line(clones_own, "given away"));
    origin.repo.git({"add", "-f", ".korvid/.platform/log.jsonl"});
    origin.repo.git({"commit", "-q", "-m", "their log"});

    Workspace cloner;
    clone_into(cloner, origin.root());
    cloner.link();
    cloner.repo.write("b.txt", "b\n");
    const std::string tracked_then = cloner.repo.commit_all("while the log was tracked");
    ASSERT_EQ(cloner.korvid({"sync", "--record-commit", "unattested"}).exit_code, 0);
    cloner.repo.git({"rm", "-q", "--cached", ".korvid/.platform/log.jsonl"});
    cloner.repo.git({"commit", "-q", "-m", "untrack the log"});
    const std::string untracked = cloner.repo.head();
    ASSERT_EQ(cloner.korvid({"sync", "--record-commit", "unattested"}).exit_code, 0);

    FakeService service;
    service.route("POST", "/api/agent/projects/7/attestations", {.body = "{}"});
    const RunOutput run = cloner.korvid({"sync", "--hook"}, cloner.api(service));
    EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
    EXPECT_EQ(sent_commits(service), (std::vector<std::string>{tracked_then, untracked}));
    EXPECT_NE(run.err.find("Not uploading 2 commit record(s) of .korvid/.platform/log.jsonl that "
                           "this checkout did not write\n"),
              std::string::npos)
        << run.err;
}

// Lines a checkout wrote before korvid kept copies (no checkout id yet, the log git does not
// track) go up with the first sync that makes the id's folder, once; one of a commit the
// repository does not hold never does. So too where the id was made first while a file stood
// where the copies' folder goes, and the folder is made by a sync after the file went.
TEST(SyncFullRoad, LinesWrittenBeforeCopiesWereKeptGoUpOnce) {
    for (const bool blocked : {false, true}) {
        SCOPED_TRACE(blocked ? "the id made while the copies' folder could not be"
                             : "the copies' folder made with the id");
        Workspace ws;
        ws.repo.write(".gitignore", ".korvid/\n");
        const std::string earlier = ws.repo.commit_all("earlier commit");
        ws.link();
        write_file(paths::log_jsonl(ws.root()),
                   log_line(earlier, "earlier") + log_line(std::string(40, 'e'), "no such commit"));

        FakeService service;
        service.route("POST", "/api/agent/projects/7/attestations", {.body = "{}"});
        const stdfs::path unsent = ws.root() / ".git/korvid/unsent";
        if (blocked) {
            write_file(unsent, "not a folder\n");
            ASSERT_EQ(ws.korvid({"sync", "--hook"}, ws.api(service)).exit_code, 0);
            ASSERT_TRUE(stdfs::exists(paths::platform_dir(ws.root()) / "checkout.json"));
            stdfs::remove(unsent);
        }
        const RunOutput run = ws.korvid({"sync", "--hook"}, ws.api(service));
        EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
        EXPECT_EQ(sent_commits(service), std::vector<std::string>{earlier}) << run.err;
        service.clear_requests();
        ASSERT_EQ(ws.korvid({"sync", "--hook"}, ws.api(service)).exit_code, 0);
        EXPECT_TRUE(sent_attestations(service).empty());
    }
}

// A record killed while it wrote its copy leaves its temporary file under the git folder: the
// next sync removes it, and leaves a living writer's and any other file there.
TEST(SyncFullRoad, ASyncRemovesTheTemporaryFilesOfKilledCopyWriters) {
    Workspace ws;
    ws.repo.write(".gitignore", ".korvid/\n");
    ws.link();
    ws.commit_and_record();
    const stdfs::path copies = copies_of(ws.root(), ws.root() / ".git");
    const std::string sha = ws.repo.head();
    std::vector<stdfs::path> killed;
    for (const stdfs::path& folder : {copies, copies.parent_path()}) {
        PausedWriter writer(folder / (sha + ".json"), "{}\n");
        writer.kill();
        killed.push_back(writer.temp_file());
    }
    PausedWriter living(copies / (sha + ".yaml"), "summary: s\n");
    write_file(copies / ".notes.0123456789abcdef.tmp", "theirs\n");
    for (const auto& file : killed)
        ASSERT_TRUE(stdfs::exists(file)) << file;

    FakeService service;
    service.route("POST", "/api/agent/projects/7/attestations", {.body = "{}"});
    const RunOutput run = ws.korvid({"sync", "--hook"}, ws.api(service));
    EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
    for (const auto& file : killed)
        EXPECT_FALSE(stdfs::exists(file)) << file;
    EXPECT_TRUE(stdfs::exists(living.temp_file()));
    EXPECT_TRUE(stdfs::exists(copies / ".notes.0123456789abcdef.tmp"));
    EXPECT_TRUE(living.finish());
}

// A failed refresh names its stage and the error's class, then where the details are: the
// debug log when one was written, else how to get one.
TEST(SyncFullRoad, FailedRefreshPointsAtTheDebugLogOrHowToWriteOne) {
    Workspace ws;
    ws.link();
    const std::map<std::string, std::string> unreachable{
        {"KORVID_API_KEY", KEY},
        {"KORVID_API_URL", "http://127.0.0.1:" + std::to_string(FakeService::closed_port())}};
    const RunOutput run = ws.korvid({"sync"}, unreachable);
    EXPECT_EQ(run.exit_code, 0) << run.out;
    const std::string hint = "  for the full error, re-run with debug logging enabled:\n"
                             "      KORVID_DEBUG=1 korvid sync\n\n";
    EXPECT_TRUE(run.out.ends_with(hint)) << run.out;
    EXPECT_NE(run.out.find("  context\n⚠ Could not refresh context — "), std::string::npos);

    auto debug = unreachable;
    debug["KORVID_DEBUG"] = "1";
    const RunOutput logged = ws.korvid({"sync"}, debug);
    const std::string details =
        "  details: " + paths::platform_dir(ws.root()).string() + "/logs/sync.log\n\n";
    EXPECT_TRUE(logged.out.ends_with(details)) << logged.out;
}

// Every route of a full refresh, each answering with something to cache: a spec and a
// canonical doc, a skill, the custom docs given, a memory, the four artifacts.
void serve_every_cache(FakeService& service, const std::string& custom_docs) {
    const std::string agent = "/api/agent/projects/7";
    const std::string state = "/api/state/7";
    service.route("GET", agent + "/context/full",
                  {.body = R"({"architecture": [{"name": "api"}], "systems": []})"});
    for (const char* artifact : {"/declarative", "/map", "/rules", "/diagram"})
        service.route("GET", state + artifact,
                      {.body = "k: v\n", .content_type = "application/yaml"});
    service.route("GET", state + "/specs",
                  {.body = R"({"specs": [{"domain": "billing", "content": "# Billing\n"}],
                               "canonical_docs": [{"name": "architecture",
                                                   "content": "# Arch\n"}]})"});
    service.route("GET", agent + "/govern/rules/resolved", {.body = R"({"rules": []})"});
    service.route("GET", agent + "/skills",
                  {.body = R"([{"contextType": "skill:deploy", "content": "Deploy.",
                                "source": "project",
                                "metadata": {"name": "deploy", "description": "d"}}])"});
    service.route("GET", agent + "/custom-docs", {.body = custom_docs});
    service.route("GET", agent + "/memories",
                  {.body = R"({"memories": [{"key": "k", "content": "remember"}]})"});
}

// Every file and folder of the context cache under its place as a clone may commit it as a
// link (`git add -f`). A folder that leads out: the sync writes nothing there and removes
// nothing there (the specs and docs the service no longer serves are pruned, and an empty
// custom-docs answer empties its folders), says so in its one line, and keeps every other
// cache; the cockpit's read of a spec never takes the outside file for it. A link at a cache
// file's own name, leading out or to a file of the repository: korvid makes none there, so the
// link is replaced by the cache file and nothing is written through it.
TEST(SyncFullRoad, CacheFilesACloneLinksOutGetNothingWrittenThere) {
    struct Case {
        const char* link;            // under the platform folder
        const char* target;          // under the outside folder; "@src" for src/important.c
        const char* shown;           // what the refusal names, under the platform folder
        bool spec = false;           // the cockpit's read of the billing spec goes through it
        const char* holds = nullptr; // a replaced link: what the cache file holds instead
    };
    const Case cases[] = {
        {"specs", "", "specs", true},
        {"specs/billing", "billing", "specs/billing", true},
        {"specs/old", "old", "specs/old"},
        {"docs", "", "docs"},
        {"guidance", "", "guidance"},
        {"skills", "", "skills"},
        {"memories.json", "memories.json", "", false, "remember"},
        {"architecture.txt", "architecture.txt", "", false, "api"},
        {"specs/billing/spec.md", "billing/spec.md", "", false, "# Billing"},
        {"skills/deploy.md", "@src", "", false, "Deploy."},
        {"memories.json", "@src", "", false, "remember"},
        {"architecture.txt", "@src", "", false, "api"},
        {"specs/billing/spec.md", "@src", "", false, "# Billing"},
        {"docs/architecture.md", "@src", "", false, "# Arch"},
        {"korvidstate.yaml", "@src", "", false, "k: v"},
        {"korvidrules.yaml", "@src", "", false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.link) + " -> " + c.target);
        Workspace ws;
        TempDir outside{"korvid-outside"};
        // What the user keeps there: a spec the sync would replace, folders and docs it would
        // prune, custom docs an empty answer would remove.
        for (const char* file : {"billing/spec.md", "old/spec.md", "architecture.md", "stale.md",
                                 "system/keep.md", "memories.json", "architecture.txt"})
            write_file(outside.path() / file, "theirs\n");
        const auto tree = [&] {
            std::map<std::string, std::string> files;
            for (const auto& entry : stdfs::recursive_directory_iterator(outside.path()))
                if (entry.is_regular_file())
                    files[entry.path().lexically_relative(outside.path()).string()] =
                        read_file(entry.path());
            return files;
        };
        const auto before = tree();
        ws.link();
        const stdfs::path important = ws.root() / "src" / "important.c";
        write_file(important, "int main() {}\n");
        const bool in_repository = std::string(c.target) == "@src";
        const stdfs::path link = paths::platform_dir(ws.root()) / c.link;
        stdfs::create_directories(link.parent_path());
        const stdfs::path link_target = in_repository
                                            ? important.lexically_relative(link.parent_path())
                                            : outside.path() / c.target;
        stdfs::create_symlink(link_target, link);
        ws.repo.git({"add", "-f", link.string(), important.string()});
        ws.repo.git({"commit", "-q", "-m", "bring the link"});

        FakeService service;
        serve_every_cache(service, R"({"system": [], "project": []})");

        const RunOutput run = ws.korvid({"sync"}, ws.api(service));
        EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
        EXPECT_EQ(tree(), before);
        EXPECT_EQ(read_file(important), "int main() {}\n");
        std::string line;
        if (c.holds) {
            // Replaced, and said once: where the link leads out, or that it is a link.
            const std::string shown = ".korvid/.platform/" + std::string(c.link);
            EXPECT_EQ(run.err, in_repository
                                   ? shown + " is a link (to " + link_target.string() +
                                         "); korvid writes nothing through it\n"
                                   : shown + " leads outside the workspace (" +
                                         (stdfs::canonical(outside.path()) / c.target).string() +
                                         "); korvid writes nothing there\n")
                << run.out;
            EXPECT_FALSE(stdfs::is_symlink(link));
            EXPECT_NE(read_file(link).find(c.holds), std::string::npos) << read_file(link);
        } else {
            // Once, on standard error: where the link leads, and the rest of the path below it.
            stdfs::path place = stdfs::canonical(outside.path());
            for (const auto& part :
                 stdfs::path(c.target) / stdfs::path(c.shown).lexically_relative(c.link))
                if (part != "." && !part.empty())
                    place /= part;
            line = ".korvid/.platform/" + std::string(c.shown) + " leads outside the workspace (" +
                   place.string() + "); korvid writes nothing there\n";
            EXPECT_EQ(run.err, line) << run.out;
        }
        // The caches that lead nowhere out are written as ever.
        const stdfs::path platform = paths::platform_dir(ws.root());
        if (!c.spec) {
            EXPECT_EQ(read_file(platform / "specs/billing/spec.md"), "# Billing\n");
        }
        if (std::string(c.link) != "docs") {
            EXPECT_EQ(read_file(platform / "docs/architecture.md"), "# Arch\n");
        }
        EXPECT_EQ(read_file(platform / "korvidstate.yaml"), "k: v\n");

        if (c.spec) {
            const RunOutput shown =
                ws.korvid({"spec", "show", "billing", "--json"}, ws.api(service));
            EXPECT_EQ(shown.exit_code, 0) << shown.out << shown.err;
            EXPECT_EQ(shown.out.find("theirs"), std::string::npos) << shown.out;
            EXPECT_NE(shown.out.find(R"("available":false)"), std::string::npos) << shown.out;
            EXPECT_EQ(shown.err, line);
            EXPECT_EQ(tree(), before);
        }
    }
}

// A cache folder a clone commits as a link that stays inside the repository (`docs` to
// `../../docs`, where the project keeps its own docs): nothing is pruned, written or read
// through it. The repository's docs come out of the sync byte for byte, an uncommitted edit
// and a file git does not track included, the link stays, its one line is said once, and every
// other cache is written as ever; `docs show` and `skills show` read nothing through it either.
TEST(SyncFullRoad, ACacheFolderLinkedInsideTheRepositoryKeepsWhatItLeadsTo) {
    for (const char* folder : {"docs", "specs", "guidance", "skills"}) {
        SCOPED_TRACE(folder);
        Workspace ws;
        ws.link();
        // What a sync through the link would prune or replace: a spec folder it no longer
        // serves, a doc and a skill it does not, one it does, both custom docs' scopes.
        for (const char* file : {"README.md", "architecture.md", "stale.md", "deploy.md",
                                 "old/spec.md", "project/guide.md", "system/keep.md"})
            ws.repo.write("docs/" + std::string(file), std::string("# ") + file + "\n");
        const stdfs::path link = paths::platform_dir(ws.root()) / folder;
        stdfs::create_directories(link.parent_path());
        stdfs::create_directory_symlink("../../docs", link);
        ws.repo.git({"add", "-f", "docs", link.string()});
        ws.repo.git({"commit", "-q", "-m", "bring the docs and the link"});
        ws.repo.write("docs/architecture.md", "# architecture, edited and not committed\n");
        ws.repo.write("docs/notes.txt", "not tracked\n");
        const auto tree = [&] {
            std::map<std::string, std::string> files;
            for (const auto& entry : stdfs::recursive_directory_iterator(ws.root() / "docs"))
                files[entry.path().lexically_relative(ws.root()).string()] =
                    entry.is_regular_file() ? read_file(entry.path()) : "(folder)";
            return files;
        };
        const auto before = tree();

        FakeService service;
        serve_every_cache(service, R"({"system": null, "project": [{"slug": "guide",
                                       "content": "# From the service"}]})");
        const RunOutput run = ws.korvid({"sync"}, ws.api(service));
        EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
        EXPECT_EQ(tree(), before);
        EXPECT_TRUE(stdfs::is_symlink(link));
        const std::string line = ".korvid/.platform/" + std::string(folder) +
                                 " is a link (to ../../docs); korvid writes nothing through it\n";
        EXPECT_EQ(run.err, line) << run.out;
        const stdfs::path platform = paths::platform_dir(ws.root());
        EXPECT_EQ(read_file(platform / "korvidstate.yaml"), "k: v\n");
        if (std::string(folder) != "specs") {
            EXPECT_EQ(read_file(platform / "specs/billing/spec.md"), "# Billing\n");
        }
        if (std::string(folder) != "skills") {
            EXPECT_NE(read_file(platform / "skills/deploy.md").find("Deploy."), std::string::npos);
        }

        // The readers take the folder for no cache, with the same line.
        const RunOutput docs = ws.korvid({"docs", "show", "README"});
        const RunOutput skills = ws.korvid({"skills", "show", "deploy"});
        if (std::string(folder) == "docs") {
            EXPECT_EQ(docs.exit_code, 1) << docs.out;
            EXPECT_EQ(docs.err, line);
        }
        if (std::string(folder) == "skills") {
            EXPECT_EQ(skills.out.find("# deploy.md"), std::string::npos) << skills.out;
            EXPECT_EQ(skills.err, line);
        }
        EXPECT_EQ(tree(), before);
    }
}

// A custom docs scope a clone commits as a link (to the repository's own docs): the sync takes
// it out as a link, never what it leads to, and says so once; a scope the service serves is
// then a folder of korvid's own, and one it serves nothing for is gone.
TEST(SyncFullRoad, ACustomDocsScopeThatIsALinkGoesAsALinkAndIsSaid) {
    for (const char* scope : {"project", "system"}) {
        SCOPED_TRACE(scope);
        Workspace ws;
        ws.link();
        ws.repo.write("docs/guide.md", "# ours\n");
        const stdfs::path link = paths::guidance_dir(ws.root()) / scope;
        stdfs::create_directories(link.parent_path());
        stdfs::create_directory_symlink("../../../docs", link);
        FakeService service;
        serve_every_cache(service, R"({"system": null, "project": [{"slug": "guide",
                                       "content": "# From the service"}]})");
        const RunOutput run = ws.korvid({"sync"}, ws.api(service));
        EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
        EXPECT_EQ(run.err, ".korvid/.platform/guidance/" + std::string(scope) +
                               " is a link (to ../../../docs); korvid writes nothing through it\n");
        EXPECT_EQ(read_file(ws.root() / "docs/guide.md"), "# ours\n");
        EXPECT_FALSE(stdfs::is_symlink(link));
        if (std::string(scope) == "project") {
            EXPECT_EQ(read_file(link / "guide.md"), "# From the service");
        } else {
            EXPECT_FALSE(stdfs::exists(link));
        }
    }
}

TEST(SyncFullRoad, UnlinkedWithoutAccountKeepsRecordsAndSaysWhy) {
    Workspace ws;
    ws.commit_and_record();
    const RunOutput run = ws.korvid({"sync", "--hook"});
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_TRUE(run.out.starts_with("⚠ 1 commit record(s) recorded locally and not uploaded — "
                                    "could not resolve a project: "))
        << run.out;
    EXPECT_NE(run.out.find("\n  They are kept in .korvid/.platform/log.jsonl. "),
              std::string::npos);
    EXPECT_FALSE(stdfs::exists(ws.root() / "CLAUDE.md")) << "hook mode seeds nothing";
    EXPECT_EQ(ws.log_lines().size(), 1u);
}

} // namespace
