// `korvid attention`: the real binary in temporary git repositories with a throwaway HOME.

#include "agent_env.hpp"
#include "testkit.hpp"

#include "korvid/platform/paths.hpp"
#include "korvid/support/json/json.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace {

using namespace korvid::testkit;
namespace paths = korvid::paths;
namespace json = korvid::json;
namespace stdfs = std::filesystem;
using json::Json;

// Runs the real korvid binary against a temporary repository and checks what it prints, its exit
// code and what it leaves in the attention file. Tests go through korvid(), which starts the
// binary in repo with home as its home folder, and then usually call records() to read back what
// was written. GoogleTest builds a new fixture for each test, so nothing carries over between
// tests. Within one test the records accumulate, so a table of cases that counts them has to clear
// `.korvid` itself.
class Attention : public ::testing::Test {
  protected:
    // The environment matters to results: a record can take its session from KORVID_SESSION_ID, as
    // one test below relies on. The member env is already constructed when this body runs.
    Attention() { clear_agent_environment(env); }

    RunOutput korvid(std::vector<std::string> args, std::optional<std::string> input = {},
                     std::map<std::string, std::string> extra = {}) const {
        // emplace keeps an existing entry, so a test that passes its own NO_COLOR wins over this
        // default.
        extra.emplace("NO_COLOR", "1");
        return run_korvid({.args = std::move(args),
                           .cwd = repo.root(),
                           .input = std::move(input),
                           .env = std::move(extra),
                           .home = home.path()});
    }
    // One element per line of the file, in file order. A line that does not parse becomes a
    // default Json instead of being dropped, so a size check still counts it.
    [[nodiscard]] std::vector<Json> records() const {
        std::vector<Json> out;
        const stdfs::path file = paths::attention_jsonl(repo.root());
        // No file reads as no records, so tests that expect nothing written can call this without
        // creating the file first.
        if (!stdfs::exists(file))
            return out;
        for (const std::string& line : lines_of(read_file(file)))
            out.push_back(json::parse(line).value_or(Json()));
        return out;
    }

    ScopedEnv env;
    GitRepo repo;
    TempDir home{"korvid-home"};
};

// Recorded as kind "permission" for claude-code, yet ignored for an agent without a mapping.
// Sharing one payload means that only the agent differs between those cases.
const std::string NOTIFICATION =
    R"({"hook_event_name": "Notification", "session_id": "s-123",
        "message": "Claude needs your permission to use Bash"})";

// In hook mode --kind overrides the mapped kind, while --text does not replace the payload's
// message: with `--text mine` the record still holds the message from NOTIFICATION.
TEST_F(Attention, HookRecordsTheMappedEventWithThePayloadSession) {
    struct Case {
        const char* name;
        std::vector<std::string> extra;
        std::string kind;
    };
    for (const Case& c : std::vector<Case>{
             {"mapped", {}, "permission"},
             {"kind wins", {"--kind", "task"}, "task"},
             {"text ignored", {"--text", "mine"}, "permission"},
         }) {
        SCOPED_TRACE(c.name);
        // Each case appends one record, so without this the second case would find two and fail
        // the size check.
        stdfs::remove_all(repo.root() / ".korvid");
        std::vector<std::string> args = {"attention", "record", "--from-hook", "--agent",
                                         "claude-code"};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        const auto run = korvid(args, NOTIFICATION);
        EXPECT_EQ(run.exit_code, 0) << run.err;
        EXPECT_EQ(run.out, "");
        const auto written = records();
        // ASSERT rather than EXPECT, because indexing an empty vector below would be undefined
        // behaviour. A failure here leaves the whole test, including the remaining cases.
        ASSERT_EQ(written.size(), 1u);
        EXPECT_EQ(written[0]["kind"], c.kind);
        EXPECT_EQ(written[0]["text"], "Claude needs your permission to use Bash");
        EXPECT_EQ(written[0]["agent"], "claude-code");
        EXPECT_EQ(written[0]["session_id"], "s-123");
    }
}

// This payload carries no message, so the text is built from tool_name: "shell" gives "Devin needs
// permission to use shell".
TEST_F(Attention, DevinPermissionRequestIsRecorded) {
    const auto run = korvid({"attention", "record", "--from-hook", "--agent", "devin", "--json"},
                            R"({"hook_event_name": "PermissionRequest", "tool_name": "shell",
                                "session_id": "d-1"})");
    EXPECT_EQ(run.exit_code, 0);
    const auto written = records();
    ASSERT_EQ(written.size(), 1u);
    EXPECT_EQ(written[0]["kind"], "permission");
    EXPECT_EQ(written[0]["text"], "Devin needs permission to use shell");
    // --json prints the spaced form of the same record.
    EXPECT_EQ(run.out, json::dump_default(written[0]) + "\n");
}

TEST_F(Attention, HookEventsThatAreNoSignalWriteNothing) {
    struct Case {
        const char* name;
        std::string agent;
        std::string input;
    };
    // The last two cases reuse the payload that claude-code records, so the agent alone makes them
    // silent. Nothing is cleaned between cases: a record written by one would also fail those
    // after it.
    for (const Case& c : std::vector<Case>{
             {"other event", "claude-code", R"({"hook_event_name": "Stop", "message": "x"})"},
             {"empty message", "claude-code", R"({"hook_event_name": "Notification"})"},
             {"empty input", "claude-code", ""},
             {"array", "claude-code", "[1, 2]"},
             {"unknown agent", "nobody", NOTIFICATION},
             {"agent without mapping", "codex", NOTIFICATION},
         }) {
        SCOPED_TRACE(c.name);
        // With --json a record would also be printed, so the empty output below is a second sign
        // that none was made.
        const auto run =
            korvid({"attention", "record", "--from-hook", "--agent", c.agent, "--json"}, c.input);
        EXPECT_EQ(run.exit_code, 0);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, "");
        EXPECT_TRUE(records().empty());
    }
}

TEST_F(Attention, SessionComesFromTheBoundIdWhenThePayloadHasNone) {
    // The session_id here is the number 7, not a string, so it does not count and the bound id is
    // used. The message has to be non-empty, or no record would be written at all.
    const auto run =
        korvid({"attention", "record", "--from-hook", "--agent", "claude-code"},
               R"({"hook_event_name": "Notification", "session_id": 7, "message": "idle"})",
               {{"KORVID_SESSION_ID", "bound-9"}});
    EXPECT_EQ(run.exit_code, 0);
    const auto written = records();
    ASSERT_EQ(written.size(), 1u);
    EXPECT_EQ(written[0]["session_id"], "bound-9");
}

TEST_F(Attention, ManualRecordAndItsFailures) {
    const auto ok = korvid(
        {"attention", "record", "--text", "look at [red]this[/red]", "--kind", "review", "--json"});
    ASSERT_EQ(ok.exit_code, 0) << ok.err;
    const Json printed = json::parse(ok.out).value_or(Json());
    std::vector<std::string> keys;
    for (const auto& [key, value] : printed.items())
        keys.push_back(key);
    // Compares order as well as names. The expected order is not alphabetical, so this also
    // depends on Json keeping keys in the order they were parsed.
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "session_id", "agent", "kind", "text",
                                              "created_at"}));
    EXPECT_TRUE(printed["agent"].is_null());
    EXPECT_EQ(printed["kind"], "review");
    EXPECT_NE(ok.out.find("\"kind\": \"review\", "), std::string::npos) << ok.out;

    // An unknown kind is no error: "urgent" is stored as "question". Without --json a successful
    // record prints nothing.
    const auto odd = korvid({"attention", "record", "--text", "t", "--kind", "urgent"});
    EXPECT_EQ(odd.exit_code, 0);
    EXPECT_EQ(odd.out, "");
    EXPECT_EQ(records().back()["kind"], "question");

    // An absent --text and an empty one are refused alike.
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"attention", "record"}, {"attention", "record", "--text", ""}}) {
        const auto missing = korvid(args);
        EXPECT_EQ(missing.exit_code, 1);
        EXPECT_NE(missing.err.find("--text is required (non-hook use)"), std::string::npos)
            << missing.err;
    }
    // The "review" and "urgent" records only; the two refused calls added no line.
    EXPECT_EQ(records().size(), 2u);
}

TEST_F(Attention, AnUnwritableFileFailsByHandButNeverTheHook) {
    // A link where the state directory belongs leads out of the repository.
    TempDir outside;
    // Creates `.korvid` alone, since the link needs an existing parent and a free name at `state`.
    stdfs::create_directories(repo.root() / ".korvid");
    stdfs::create_directory_symlink(outside.path(), repo.root() / ".korvid" / "state");
    const auto hook =
        korvid({"attention", "record", "--from-hook", "--agent", "claude-code"}, NOTIFICATION);
    EXPECT_EQ(hook.exit_code, 0);
    EXPECT_EQ(hook.out, "");
    EXPECT_EQ(hook.err, "");
    // By hand, the one line every writer refuses a place outside the repository with.
    const auto manual = korvid({"attention", "record", "--text", "x"});
    EXPECT_EQ(manual.exit_code, 1);
    EXPECT_EQ(manual.out, "");
    // The message shows the resolved target, so the expected path is made canonical too; a
    // temporary folder may itself be reached through a link.
    EXPECT_EQ(manual.err, "Error: .korvid/state/attention.jsonl leads outside the workspace (" +
                              (stdfs::canonical(outside.path()) / "attention.jsonl").string() +
                              "); korvid writes nothing there\n");
    EXPECT_TRUE(stdfs::is_empty(outside.path()));
}

TEST_F(Attention, OutsideARepositoryTheRecordFailsByHandButNeverTheHook) {
    TempDir elsewhere;
    // The fixture's korvid() always runs in repo, so this test needs its own runner with another
    // working directory.
    auto run = [&](std::vector<std::string> args, std::optional<std::string> input) {
        return run_korvid({.args = std::move(args),
                           .cwd = elsewhere.path(),
                           .input = std::move(input),
                           .env = {{"NO_COLOR", "1"}},
                           .home = home.path()});
    };
    const auto hook =
        run({"attention", "record", "--from-hook", "--agent", "claude-code"}, NOTIFICATION);
    EXPECT_EQ(hook.exit_code, 0);
    EXPECT_EQ(hook.out + hook.err, "");
    // By hand, every failure but the missing text is the record's own failure line.
    const auto manual = run({"attention", "record", "--text", "x"}, std::nullopt);
    EXPECT_EQ(manual.exit_code, 1);
    // Both streams are joined, so the test fixes the wording but not which stream carries it.
    EXPECT_NE((manual.out + manual.err).find("attention record failed: "), std::string::npos)
        << manual.out << manual.err;
    EXPECT_TRUE(stdfs::is_empty(elsewhere.path()));
}

// A repository can commit `.korvid/...` as links: the records are never read through one
// that names the file, nor from outside the repository, the same confinement the record keeps.
TEST_F(Attention, ShowNeverReadsThroughALinkOrOutsideTheRepository) {
    TempDir outside;
    // A well-formed record, so that following a link would really print SECRET instead of skipping
    // a bad line.
    const std::string secret = R"({"id":"1","kind":"task","text":"SECRET","created_at":"T"})"
                               "\n";
    write_file(outside.path() / "attention.jsonl", secret);
    write_file(repo.root() / "inside.jsonl", secret);
    const stdfs::path state = repo.root() / ".korvid" / "state";
    const stdfs::path file = paths::attention_jsonl(repo.root());
    struct Case {
        const char* name;
        std::function<void()> plant; // run with `.korvid` in place and no `state` yet
    };
    for (const Case& c : std::vector<Case>{
             {"file linked outside",
              [&] {
                  stdfs::create_directory(state);
                  stdfs::create_symlink(outside.path() / "attention.jsonl", file);
              }},
             {"file linked inside",
              [&] {
                  stdfs::create_directory(state);
                  // A relative target is resolved from the link's own folder, `.korvid/state`, so
                  // two steps up reach the repository root.
                  stdfs::create_symlink("../../inside.jsonl", file);
              }},
             {"folder linked outside",
              [&] { stdfs::create_directory_symlink(outside.path(), state); }},
         }) {
        SCOPED_TRACE(c.name);
        // remove_all deletes a link, not what it points to, so the planted targets survive for the
        // next case.
        stdfs::remove_all(repo.root() / ".korvid");
        stdfs::create_directories(state.parent_path());
        c.plant();
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{"attention", "show"}, {"attention", "show", "--json"}}) {
            const auto run = korvid(args);
            EXPECT_EQ(run.exit_code, 1);
            EXPECT_EQ(run.out.find("SECRET"), std::string::npos) << run.out;
            EXPECT_NE(run.out.find("attention show failed: "), std::string::npos) << run.out;
            EXPECT_NE(run.out.find("is a symbolic link or lies outside the repository"),
                      std::string::npos)
                << run.out;
        }
    }
    // A real folder inside the repository reached through a link still counts as inside.
    stdfs::remove_all(repo.root() / ".korvid");
    write_file(repo.root() / "kept" / "attention.jsonl", secret);
    stdfs::create_directories(state.parent_path());
    // Resolved from `.korvid`, this is the `kept` folder at the repository root. Unlike the "file
    // linked inside" case, the file itself is not a link, only its folder.
    stdfs::create_directory_symlink("../kept", state);
    const auto inside = korvid({"attention", "show"});
    EXPECT_EQ(inside.exit_code, 0) << inside.out << inside.err;
    EXPECT_EQ(inside.out, "  · T  task  SECRET\n");
}

TEST_F(Attention, ShowListsOldestFirstAndEscapesText) {
    // With nothing recorded, the plain form prints a placeholder, while --json prints nothing, so
    // its output holds records only.
    const auto empty = korvid({"attention", "show"});
    EXPECT_EQ(empty.exit_code, 0);
    EXPECT_EQ(empty.out, "  (no attention records)\n");
    EXPECT_EQ(korvid({"attention", "show", "--json"}).out, "");

    // Three lines: a full record, one that is not JSON, and one without kind or created_at.
    write_file(paths::attention_jsonl(repo.root()),
               R"({"id":"1","kind":"task","text":"[bold]first[/bold]","created_at":"T1"})"
               "\nnot json\n"
               R"({"id":"2","text":"second"})"
               "\n");
    const auto shown = korvid({"attention", "show"});
    EXPECT_EQ(shown.exit_code, 0);
    // The broken line is skipped without failing the command, missing fields show as "?", and the
    // square-bracket markup stays literal.
    EXPECT_EQ(shown.out, "  · T1  task  [bold]first[/bold]\n  · ?  ?  second\n");
    const auto raw = korvid({"attention", "show", "--json"});
    // Records are printed again in the spaced form, so `"id":"1"` becomes `"id": "1"`. Absent
    // fields stay absent here instead of turning into "?".
    EXPECT_EQ(raw.out, "{\"id\": \"1\", \"kind\": \"task\", \"text\": \"[bold]first[/bold]\", "
                       "\"created_at\": \"T1\"}\n{\"id\": \"2\", \"text\": \"second\"}\n");
}

} // namespace
