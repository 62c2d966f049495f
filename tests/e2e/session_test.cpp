// `korvid session`: the real binary against real ledgers, the agents' real stores (from a
// temp copy), archives written by the archive writer, and the status files.

#include "agent_env.hpp"
#include "testkit.hpp"

#include "korvid/commands/session/session.hpp"
#include "korvid/platform/paths.hpp"
#include "korvid/services/commit_record/archive.hpp"
#include "korvid/services/process_ledger/process_ledger.hpp"
#include "korvid/support/json/json.hpp"
#include "korvid/support/text/text.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace korvid::testkit;
namespace chain = korvid::process_ledger;
using korvid::json::Json;

// Must name a session held by the "claude" store that copy_store brings in: the context test
// expects status "ready" for it and skips when no store is there.
const std::string CLAUDE_SESSION = "ab30f9e5-4c85-4a63-bdb3-31f78f19fc4a";

// One temporary repository and one separate HOME per instance, so ledgers land in the former and
// status files and agent stores in the latter. A test that needs an untouched HOME makes a second
// instance.
struct SessionRepo {
    GitRepo repo;
    TempDir home{"korvid-home"};
    // The ledger records the tests write in this process name no agent of the runner's own.
    ScopedEnv agents;
    SessionRepo() { clear_agent_environment(agents); }

    // Runs the real binary with "session" put before the given arguments, so an empty list is the
    // bare `korvid session`. An empty cwd stands for the repository root.
    RunOutput session(std::vector<std::string> args, std::map<std::string, std::string> env = {},
                      const stdfs::path& cwd = {}) {
        args.insert(args.begin(), "session");
        return run_korvid({.args = std::move(args),
                           .cwd = cwd.empty() ? repo.root() : cwd,
                           .env = std::move(env),
                           .home = home.path()});
    }
    // One of the agents' real stores, copied under this HOME.
    bool copy_store(const std::string& which) {
        // False means there are no stores to copy; callers turn that into a skip rather than a
        // failure.
        auto stores = real_agent_stores();
        if (!stores)
            return false;
        // HOME already exists, so the recursive copy merges the store's contents into it instead
        // of making a subfolder named after the store.
        stdfs::copy(*stores / which, home.path(),
                    stdfs::copy_options::recursive | stdfs::copy_options::overwrite_existing);
        // Copied files take over the permission bits of their source, so a read-only store would
        // stay read-only here. Owner write is added and the other bits are kept.
        for (const auto& e : stdfs::recursive_directory_iterator(home.path()))
            stdfs::permissions(e.path(), stdfs::perms::owner_write, stdfs::perm_options::add);
        return true;
    }
};

// Text that does not parse becomes a null Json, so a test sees a failed expectation on the value:
// a torn status line, for instance, fails is_object().
Json parse(const std::string& out) {
    auto doc = korvid::json::parse(out);
    return doc ? *doc : Json();
}

} // namespace

TEST(SessionList, OneRowPerInFlightChangeWithTheNewestRecordAndTheVerdict) {
    SessionRepo r;
    auto empty = r.session({"list"});
    EXPECT_EQ(empty.out, "No in-flight sessions.\n");
    EXPECT_EQ(r.session({"list", "--json"}).out, "{\"v\":1,\"data\":{\"sessions\":[]}}\n");

    // zeta has a change folder but no ledger. It still counts as in flight, with null agent, head
    // and time, and its chain counts as verified.
    write_file(r.repo.root() / ".korvid/changes/zeta/design.md", "x");
    // beta gets two records from different agents, so its row shows whether the newest one wins:
    // s-2 from claude-code, not s-1 from codex.
    chain::mark_milestone(r.repo.root(), "beta", "review-clean",
                          {.agent = "codex", .session_id = "s-1"});
    chain::mark_milestone(r.repo.root(), "beta", "tests-run",
                          {.agent = "claude-code", .session_id = "s-2"});
    // An empty agent name is listed as "?" in the text and as null in the JSON.
    chain::mark_milestone(r.repo.root(), "alpha", "review-clean", {.agent = ""});
    // A sealed change is no longer in flight, so "gone" must not appear: four slugs are set up and
    // three rows are expected.
    chain::mark_milestone(r.repo.root(), "gone", "sealed", {.agent = "codex"});
    // Both ledgers are read before alpha is edited, and records come oldest first, so beta[1] is
    // the newest of its two.
    const auto beta = chain::read(r.repo.root(), "beta");
    const auto alpha = chain::read(r.repo.root(), "alpha");
    // A hand edit breaks alpha's chain; its row still names the newest record.
    const auto file = korvid::paths::ledger_jsonl(r.repo.root(), "alpha");
    // The swapped word keeps the line valid JSON but changes what was recorded, so alpha can still
    // be listed while its verdict turns to ✗.
    write_file(file, korvid::text::replace_all(read_file(file), "review-clean", "review-round"));

    auto text = r.session({"list"});
    // Rows come out by slug, not in the order of creation (zeta, beta, alpha). zeta's line ends in
    // two spaces because its time column is empty.
    EXPECT_EQ(text.out, "  ✗ alpha  ?  " + alpha[0]["ts"].get<std::string>() +
                            "\n  ✓ beta  claude-code  " + beta[1]["ts"].get<std::string>() +
                            "\n  ✓ zeta  ?  \n");
    const Json doc = parse(r.session({"list", "--json"}).out);
    ASSERT_EQ(doc["data"]["sessions"].size(), 3u);
    // Whole objects are compared here, so a key added to or dropped from a session row fails the
    // test as well as a wrong value.
    EXPECT_EQ(doc["data"]["sessions"][1], Json({{"slug", "beta"},
                                                {"agent", "claude-code"},
                                                {"session_id", "s-2"},
                                                {"head", beta[1]["hash"]},
                                                {"chain_verified", true},
                                                {"updated_at", beta[1]["ts"]}}));
    EXPECT_TRUE(doc["data"]["sessions"][0]["agent"].is_null());
    EXPECT_EQ(doc["data"]["sessions"][2], Json({{"slug", "zeta"},
                                                {"agent", nullptr},
                                                {"session_id", nullptr},
                                                {"head", nullptr},
                                                {"chain_verified", true},
                                                {"updated_at", nullptr}}));
}

// A ledger is a file anyone can commit: what it says of the agent and the time never reaches
// the terminal as control sequences; the JSON document keeps the values as written.
TEST(SessionList, LedgerTextCannotDriveTheTerminal) {
    SessionRepo r;
    // Holds a clear-screen sequence, a set-title sequence and bracketed text. The listing drops
    // just the ESC and BEL bytes: the printable remainder "[2J" and "]0;title" stays, and "[bold]"
    // is shown literally instead of being taken as styling.
    const std::string agent = "ev\x1b[2J\x1b]0;title\x07il[bold]";
    chain::mark_milestone(r.repo.root(), "pay", "review-clean", {.agent = agent});
    const std::string ts = chain::read(r.repo.root(), "pay")[0]["ts"];
    const auto text = r.session({"list"});
    EXPECT_EQ(text.exit_code, 0) << text.err;
    EXPECT_EQ(text.out, "  ✓ pay  ev[2J]0;titleil[bold]  " + ts + "\n");
    const Json doc = parse(r.session({"list", "--json"}).out);
    EXPECT_EQ(doc["data"]["sessions"][0]["agent"], agent);
}

TEST(SessionContext, DocumentsForUnknownAgentsUnsafeIdsAndMissingSessions) {
    SessionRepo r;
    struct Case {
        std::string agent;
        std::string session;
        std::string status;
        Json reason;
    };
    // HOME holds no store in any of these cases, so the reasons show the order of the checks: the
    // agent first (unsupported), then the form of the id (session-missing for a slash, a control
    // byte or 257 characters), and the store last (store-missing for a well-formed id). The
    // control-byte literal is split in two because "\x01b" would be read as a single hex escape.
    const std::vector<Case> cases = {
        {"no-such-agent", "x", "unavailable", "unsupported"},
        {"claude-code", "../../etc/passwd", "unavailable", "session-missing"},
        {"claude-code", "a/b", "unavailable", "session-missing"},
        {"claude-code",
         "a\x01"
         "b",
         "unavailable", "session-missing"},
        {"claude-code", std::string(257, 'a'), "unavailable", "session-missing"},
        {"claude-code", "no-such-session", "unavailable", "store-missing"},
    };
    for (const auto& c : cases) {
        auto run = r.session({"context", "--agent", c.agent, "--session", c.session});
        // An unavailable session is an answer, not a failure: the document carries the reason and
        // the exit code stays 0.
        EXPECT_EQ(run.exit_code, 0);
        const Json doc = parse(run.out);
        EXPECT_EQ(doc["version"], 2);
        EXPECT_EQ(doc["status"], c.status) << c.session;
        EXPECT_EQ(doc["reason"], c.reason) << c.session;
        EXPECT_TRUE(doc["facts"].is_null());
        // Collecting the keys in iteration order lets the comparison below fix their order as well
        // as their names.
        std::vector<std::string> keys;
        for (const auto& [k, v] : doc.items())
            keys.push_back(k);
        EXPECT_EQ(keys, (std::vector<std::string>{"version", "status", "capabilities", "facts",
                                                  "reason"}));
    }
    // Leaving out --session is a usage error with exit code 2, unlike an id that is given but
    // cannot be found.
    EXPECT_EQ(r.session({"context", "--agent", "claude-code"}).exit_code, 2);
}

TEST(SessionContext, ClaudeCodeStoreGivesTheSameFactsAsSessionShow) {
    SessionRepo r;
    if (!r.copy_store("claude"))
        GTEST_SKIP() << "the agents' real stores are not beside the source tree";
    // Uses the short name "claude"; the comparison below repeats the call with "claude-code" and
    // --json and expects the same bytes, so the alias and the flag change nothing.
    auto ctx = r.session({"context", "--agent", "claude", "--session", CLAUDE_SESSION, "--cwd",
                          "/home/dev/project"});
    const Json doc = parse(ctx.out);
    ASSERT_EQ(doc["status"], "ready") << ctx.out;
    EXPECT_EQ(ctx.out, r.session({"context", "--agent", "claude-code", "--session", CLAUDE_SESSION,
                                  "--cwd", "/home/dev/project", "--json"})
                           .out);
    // No agent or id is passed as an argument: `show` takes both from the environment.
    auto show =
        r.session({"show", "--json"}, {{"CLAUDECODE", "1"}, {"KORVID_SESSION_ID", CLAUDE_SESSION}});
    EXPECT_EQ(show.exit_code, 0);
    const Json data = parse(show.out)["data"];
    EXPECT_EQ(data["available"], true) << show.out;
    EXPECT_EQ(data["agent"], "claude-code");
    EXPECT_EQ(data["session_id"], CLAUDE_SESSION);
    // The facts must agree although `context` was told /home/dev/project and `show` ran in the
    // temporary repository.
    EXPECT_EQ(data["facts"], doc["facts"]);
    // Nothing ties the session to a change yet and nothing is staged, so process and impact are
    // null. The second half of the test fills both.
    EXPECT_TRUE(data["process"].is_null());
    EXPECT_EQ(data["shipped"], Json::array());
    EXPECT_TRUE(data["impact"].is_null());

    // The same session bound to a change, with something staged.
    chain::mark_milestone(r.repo.root(), "pay", "review-clean");
    // The key is made from the session id and the agent name together, so both must match what
    // `show` finds in its environment. The pointer written under it is what makes process.slug
    // become "pay".
    const auto key = chain::resolve_pointer_key(CLAUDE_SESSION, "claude-code");
    chain::detail::write_pointer(r.repo.root(), key, "pay", CLAUDE_SESSION);
    r.repo.write("src/x.py", "x = 1\n");
    r.repo.git({"add", "src/x.py"});
    auto bound =
        r.session({"show", "--json"}, {{"CLAUDECODE", "1"}, {"KORVID_SESSION_ID", CLAUDE_SESSION}});
    const Json bound_data = parse(bound.out)["data"];
    EXPECT_EQ(bound_data["process"]["slug"], "pay") << bound.out;
    EXPECT_EQ(bound_data["impact"]["staged_files"], Json::array({"src/x.py"}));
    // `korvid session` alone is the terminal view of `session show`.
    auto alone = r.session({}, {{"CLAUDECODE", "1"}, {"KORVID_SESSION_ID", CLAUDE_SESSION}});
    EXPECT_EQ(
        alone.out,
        r.session({"show"}, {{"CLAUDECODE", "1"}, {"KORVID_SESSION_ID", CLAUDE_SESSION}}).out);
    EXPECT_NE(alone.out.find("claude-code · " + CLAUDE_SESSION), std::string::npos) << alone.out;
}

TEST(SessionShow, OutsideAnyAgentTheRecordSaysNoAgent) {
    SessionRepo r;
    auto run = r.session({"show", "--json"});
    EXPECT_EQ(run.exit_code, 0);
    // Compared as raw text, so key order and the explicit nulls are part of what is checked. Being
    // outside an agent still exits with 0.
    EXPECT_EQ(run.out, R"({"v":1,"data":{"available":false,"agent":null,"session_id":null,)"
                       R"("session_source":"unresolved","facts":null,"process":null,"shipped":[],)"
                       R"("impact":null,"reason":"no-agent"}})"
                       "\n");
    EXPECT_EQ(r.session({}).out,
              "No coding agent detected — run this from inside an agent session.\n");
}

TEST(SessionIds, OpenCodeSessionsOfTheFolderNewestFirstWalIncluded) {
    SessionRepo r;
    if (!r.copy_store("opencode-wal"))
        GTEST_SKIP() << "the agents' real stores are not beside the source tree";
    auto run = r.session({"ids", "--agent", "opencode", "--cwd", "/home/dev/project"});
    EXPECT_EQ(run.exit_code, 0);
    const Json doc = parse(run.out);
    // session_ids and sessions run in parallel, which is why the title below is looked up at index
    // 0 for the first id here.
    EXPECT_EQ(doc["session_ids"],
              Json::array({"ses_d7a5ba5f7fferBiHrxPmC42Qhl", "ses_d7a5bcacaffe4iuQeFI873WV7b"}))
        << run.out;
    EXPECT_EQ(doc["sessions"][0]["title"], "Add contributing guide");
    // An unknown agent and a folder without sessions give the same empty document, not an error.
    for (const auto& [agent, cwd] : std::vector<std::pair<std::string, std::string>>{
             {"nobody", "/home/dev/project"}, {"opencode", "/elsewhere"}})
        EXPECT_EQ(r.session({"ids", "--agent", agent, "--cwd", cwd}).out,
                  "{\"version\":1,\"session_ids\":[],\"sessions\":[]}\n");
}

TEST(SessionShipped, ArchiveScanMatchesPlainAndQuotedIdsNewestFirstByInstant) {
    TempDir root;
    const auto archive = korvid::paths::attestations_dir(root.path());
    const auto log = root.path() / "korvid.log";
    // `fill` repeated 40 times forms the commit id, so the first character of a sha is enough to
    // tell which entry came back.
    struct Commit {
        char fill;
        std::string session;
        Json timestamp;
    };
    // Commit 1 has the later clock reading, 12:00 against 11:00, but its +02:00 offset makes it
    // 10:00Z, so ordering the timestamps as text would wrongly put it before commit 2. Commit 3
    // belongs to another session and must be filtered out.
    const std::vector<Commit> commits = {
        {'1', "12345", "2024-05-01T12:00:00+02:00"}, // 10:00Z
        {'2', "12345", "2024-05-01T11:00:00+00:00"}, // 11:00Z: newest
        {'3', "other", "2024-05-03T00:00:00Z"},
        {'4', "12345", "not a time"},
        {'5', "12345", nullptr},
    };
    for (const auto& c : commits) {
        Json parsed = {{"agent_session_id", c.session},
                       {"summary", std::string("Commit ") + c.fill},
                       {"slug", "pay"}};
        // For commit 5 the key is left out altogether rather than written as null.
        if (!c.timestamp.is_null())
            parsed["timestamp"] = c.timestamp;
        korvid::commit_record::detail::log_attestation(
            log, archive, parsed,
            {.commit_override = std::string(40, c.fill), .archive_ledger = false});
    }
    const std::string digits_text = read_file(archive / (std::string(40, '1') + ".yaml"));
    // A precondition for the rest: the writer quotes an id made of digits, so its files cover the
    // quoted form, and the files written by hand below cover the plain one.
    ASSERT_NE(digits_text.find("agent_session_id: '12345'"), std::string::npos) << digits_text;
    // Commits 6 and 7 must not be found although both hold a matching id line: the first is a
    // .loop.yaml file, the second is not valid YAML as a whole.
    write_file(archive / (std::string(40, '6') + ".loop.yaml"), "agent_session_id: 12345\n");
    write_file(archive / (std::string(40, '7') + ".yaml"),
               "agent_session_id: 12345\nsummary: [unclosed\n");
    write_file(archive / (std::string(40, '8') + ".yaml"), "  agent_session_id: 12345   \n");

    const Json shipped = korvid::session::detail::shipped_commits(root.path(), "12345");
    std::vector<std::string> order;
    for (const auto& c : shipped)
        order.push_back(c["sha"].get<std::string>().substr(0, 1));
    // The indented line matches too; the two without a time come last, in no set order.
    ASSERT_EQ(order.size(), 5u) << shipped.dump();
    // Commit 4's unreadable time ranks below the real instants but above the entries that have no
    // time at all.
    EXPECT_EQ(std::vector<std::string>(order.begin(), order.begin() + 3),
              (std::vector<std::string>{"2", "1", "4"}));
    EXPECT_EQ(std::set<std::string>(order.begin() + 3, order.end()),
              (std::set<std::string>{"5", "8"}));
    // Index 3 is commit 5 or 8, whichever came first; neither has a time, so the value is an empty
    // string both ways.
    EXPECT_EQ(shipped[3]["timestamp"], "");
    EXPECT_EQ(shipped[0]["slug"], "pay");
    EXPECT_EQ(korvid::session::detail::shipped_commits(root.path(), std::nullopt), Json::array());
    EXPECT_EQ(korvid::session::detail::shipped_commits(root.path() / "none", "12345"),
              Json::array());
}

TEST(SessionStatus, BoundAndUnboundFilesAndTheirLines) {
    SessionRepo r;
    const auto folder = r.home.path() / ".korvid/user/session-status";
    // The note loses its tab and line break and is then cut to 500 characters: "abé" is 3, leaving
    // room for 497 of the 600 n's. The é counts as one although it takes two bytes in UTF-8.
    auto bound = r.session({"status", "done", "--note", "a\tb\né" + std::string(600, 'n')},
                           {{"KORVID_SESSION_ID", " a/b c "}, {"KORVID_AGENT", "Claude"}});
    EXPECT_EQ(bound.exit_code, 0);
    EXPECT_EQ(bound.out, "✓ status recorded: done\n");
    // The agent "Claude" becomes claude-code. The id " a/b c " loses its outer spaces, and the
    // slash and inner space become dashes, so it cannot name a subfolder.
    const auto file = folder / "claude-code-a-b-c.jsonl";
    ASSERT_TRUE(stdfs::exists(file));
    const Json line = parse(lines_of(read_file(file)).at(0));
    EXPECT_EQ(line["note"], "abé" + std::string(497, 'n'));
    // Looks at the raw bytes, since parsing would hide that the é is stored as an ASCII escape.
    EXPECT_NE(read_file(file).find("\\u00e9"), std::string::npos);
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // Without a usable agent, or with an id alone, the folder's unbound file.
    for (const auto& env : std::vector<std::map<std::string, std::string>>{
             {},
             {{"KORVID_SESSION_ID", "abc"}},
             {{"KORVID_AGENT", "   "}, {"KORVID_SESSION_ID", "abc"}},
             {{"KORVID_AGENT", "codex"}, {"KORVID_SESSION_ID", "///"}}}) {
        auto run = r.session({"status", "needs-human", "--note", ""}, env);
        EXPECT_EQ(run.exit_code, 0);
    }
    std::vector<std::string> names;
    for (const auto& e : stdfs::directory_iterator(folder))
        names.push_back(e.path().filename().string());
    // Directory iteration has no set order; sorting puts claude-code first, codex-cli second and
    // unknown third, which the indexes below rely on.
    std::sort(names.begin(), names.end());
    ASSERT_EQ(names.size(), 3u);
    // A known agent whose id "///" leaves nothing usable keeps its agent name but gets the unbound
    // file.
    EXPECT_EQ(names[1].substr(0, 18), "codex-cli-unbound-");
    EXPECT_EQ(names[2].substr(0, 16), "unknown-unbound-");
    // The last part is 12 characters that stand for the folder, followed by the 6 of ".jsonl".
    EXPECT_EQ(names[2].size(), std::string("unknown-unbound-").size() + 12 + 6);
    // The first three environments name no usable agent, so all three runs append to this one
    // file. An id without an agent does not bind.
    EXPECT_EQ(lines_of(read_file(folder / names[2])).size(), 3u);
    EXPECT_EQ(read_file(folder / names[2]).find("note"), std::string::npos);

    // A HOME without any recorded status, so the missing folder at the end shows that a bad word
    // is refused before anything is created. "Done" fails because case counts.
    SessionRepo fresh;
    auto invalid = fresh.session({"status", "Done"});
    EXPECT_EQ(invalid.exit_code, 1);
    EXPECT_EQ(invalid.out, "✘ invalid status 'Done' — must be one of: done, needs-human, "
                           "needs-another-agent\n");
    EXPECT_FALSE(stdfs::exists(fresh.home.path() / ".korvid/user/session-status"));
}

TEST(SessionStatus, ALinkPlantedAsTheStatusFileIsNeverFollowed) {
    SessionRepo r;
    const auto folder = r.home.path() / ".korvid/user/session-status";
    stdfs::create_directories(folder);
    const auto target = r.home.path() / "victim.txt";
    write_file(target, "keep\n");
    // The link has the exact name the command below works out from agent codex and id s, so the
    // write would land in victim.txt if links were followed.
    stdfs::create_symlink(target, folder / "codex-cli-s.jsonl");
    auto run =
        r.session({"status", "done"}, {{"KORVID_SESSION_ID", "s"}, {"KORVID_AGENT", "codex"}});
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.out.rfind("✘ status not recorded: ", 0), 0u) << run.out;
    EXPECT_EQ(read_file(target), "keep\n");
}

TEST(SessionStatus, ConcurrentAppendersLeaveWholeLines) {
    SessionRepo r;
    std::vector<std::thread> threads;
    // Each thread starts its own process, and all append to the same file. Exit codes are ignored
    // here because a failed append shows up as a missing line.
    for (int i = 0; i < 20; ++i)
        threads.emplace_back([&r, i] {
            (void)r.session({"status", "done", "--note", std::string(400, 'a' + i % 26)},
                            {{"KORVID_SESSION_ID", "s"}, {"KORVID_AGENT", "codex"}});
        });
    for (auto& t : threads)
        t.join();
    const auto lines =
        lines_of(read_file(r.home.path() / ".korvid/user/session-status/codex-cli-s.jsonl"));
    // Twenty lines mean that none was lost or joined to another; parsing each one then shows that
    // none was torn.
    ASSERT_EQ(lines.size(), 20u);
    for (const auto& l : lines)
        EXPECT_TRUE(parse(l).is_object()) << l;
}

TEST(SessionStatus, AnUnwritableFolderIsOneErrorLineAndExitOne) {
    SessionRepo r;
    const auto user = r.home.path() / ".korvid/user";
    stdfs::create_directories(user);
    // The folder can still be entered and listed, but session-status cannot be created in it.
    stdfs::permissions(user, stdfs::perms::owner_read | stdfs::perms::owner_exec);
    const auto home = r.home.path();
    const auto cwd = r.repo.root();
    // Permission bits do not hold root back, so the command has to run without privileges for the
    // folder to refuse it. The checks are folded into one bool, which is expected only after the
    // permissions are restored.
    const bool ok = unprivileged(
        [&] {
            auto run =
                run_korvid({.args = {"session", "status", "done"}, .cwd = cwd, .home = home});
            return run.exit_code == 1 && run.out.rfind("✘ status not recorded: ", 0) == 0 &&
                   lines_of(run.out).size() == 1;
        },
        {home, cwd});
    stdfs::permissions(user, stdfs::perms::owner_all);
    EXPECT_TRUE(ok);
}
