/*
 * Runs the Devin adapter against SQLite stores built from a schema fixture plus rows chosen by
 * each test. It follows the data from the store's location to the repository's sessions, then to
 * the two uses of their messages: linking commits to sessions, and walking one session for
 * telemetry and local facts. Failures are part of the contract: a store that is missing, malformed
 * or locked gives empty results, and failing queries leave a log line that tells which step
 * failed. Hook rows, attention items and skill files are checked separately, without a store.
 * Tests that lock or change a store themselves adjust the fixture's folder watch around that.
 */
#include "korvid/agents/devin/devin.hpp"

#include "korvid/agents/registry.hpp"
#include "korvid/platform/paths.hpp"

#include "../store_fixture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <initializer_list>
#include <string>
#include <string_view>

namespace {

namespace dv = korvid::devin;
namespace stdfs = std::filesystem;
using korvid::adapter::CommitTimes;
using korvid::adapter::ShaSessions;
using korvid::json::Json;
using korvid::store_test::LogCapture;
using korvid::testkit::fixture_text;

// Shared by the store, hook and skill tests. SetUp only names the database path, and each test
// builds the store it needs, so a test that builds none sees a machine without one.
class DevinTest : public korvid::store_test::StoreTest {
  protected:
    void SetUp() override {
        StoreTest::SetUp();
        // A store path set on the developer's machine would otherwise replace the default location
        // below.
        env_.unset(dv::SESSION_DB_ENV);
        db_ = home_dir_ / ".local" / "share" / "devin" / "cli" / "sessions.db";
    }

    // The store from the schema fixture plus rows.
    void build_store(const std::string& rows, bool wal = true) {
        std::string schema = fixture_text("devin/schema.sql");
        if (!wal)
            schema = korvid::store_test::replace_all(schema, "PRAGMA journal_mode=WAL;", "");
        build(db_, schema + rows);
    }
    // The repository's one session, s1, holding the given message rows in their order.
    void build_messages(std::initializer_list<std::string_view> messages) {
        std::string rows =
            "INSERT INTO sessions VALUES ('s1', '@REPO@', 1, 'm');\n"
            "INSERT INTO message_nodes (session_id, chat_message, created_at) VALUES";
        // The counter serves as separator flag and as time: it is 0 for the first row, which gets
        // no comma, and is raised while the row is written, so the messages carry created_at 1, 2
        // and so on.
        int at = 0;
        for (std::string_view message : messages) {
            rows += at ? "," : "";
            // The message goes between single quotes as it stands, so it must not contain a single
            // quote itself.
            rows += "\n ('s1', '" + std::string(message) + "', " + std::to_string(++at) + ")";
        }
        build_store(rows + ";\n");
    }

    dv::DevinAdapter adapter_;
    stdfs::path db_;
};

// Session 42 and dv_far have the latest activity, at 500 and 400, so accepting either by mistake
// would change which session comes first. dv_idle has neither a time nor a model.
const char* const kSessions = R"sql(
    INSERT INTO sessions VALUES
      ('dv_old', '@REPO@', 100, 'claude-sonnet-4-6'),
      ('dv_new', '@REPO@', 200.5, 'claude-haiku-4-5-20251001'),
      ('dv_idle', '@REPO@', NULL, NULL),
      ('dv_sub', '@REPO@/sub', 300, NULL),
      ('dv_far', '/elsewhere', 400, NULL);
    INSERT INTO sessions (id, working_directory, last_activity_at) VALUES (42, '@REPO@', 500);
)sql";

TEST_F(DevinTest, RegisteredWithItsIdentity) {
    const auto* found = korvid::registry::get_adapter_by_name("devin");
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->provider(), "cognition");
    // With no variable of its own, a Devin session can only be found through the store.
    EXPECT_TRUE(found->session_id_env_vars().empty());
    const auto& all = korvid::registry::iter_adapters();
    const auto at = [&](std::string_view name) {
        return std::find_if(all.begin(), all.end(), [&](auto* a) { return a->name() == name; });
    };
    EXPECT_LT(at("devin"), at("opencode"));
}

TEST_F(DevinTest, StoreLocationAndDetection) {
    EXPECT_EQ(dv::detail::session_db_path(), db_);
    EXPECT_FALSE(adapter_.detect());
    // A variable of blanks alone counts as unset: the default path stays and nothing is detected.
    env_.set(dv::SESSION_DB_ENV, "   ");
    EXPECT_EQ(dv::detail::session_db_path(), db_);
    EXPECT_FALSE(adapter_.detect());
    // Outer blanks are trimmed, while the inner space, "?" and "#" survive. The last two would
    // begin the query and fragment parts in an SQLite URI, so the path must reach the database
    // without being read as one.
    env_.set(dv::SESSION_DB_ENV, "  /x/y ?#/s.db \t");
    EXPECT_EQ(dv::detail::session_db_path(), stdfs::path("/x/y ?#/s.db"));
    EXPECT_TRUE(adapter_.detect());
    // A store that is not there gives no sessions, and detection does not depend on it.
    EXPECT_TRUE(adapter_.list_session_ids(repo_).empty());
    // A folder exists at the given path but cannot be opened as a database, which ends like a
    // missing store.
    env_.set(dv::SESSION_DB_ENV, tmp_.path().string()); // a folder
    EXPECT_TRUE(adapter_.list_session_ids(repo_).empty());
    EXPECT_TRUE(adapter_.detect());
}

TEST_F(DevinTest, RepositorySessionsNewestFirst) {
    build_store(kSessions);
    // A numeric id, a subfolder's session and another repository's are left out; a session
    // never active comes last.
    EXPECT_EQ(adapter_.list_session_ids(repo_),
              (std::vector<std::string>{"dv_new", "dv_old", "dv_idle"}));
    EXPECT_EQ(adapter_.get_session_id(repo_), "dv_new");
    // The folder has to match exactly: the subfolder has a session of its own and does not take
    // over its parent's.
    EXPECT_EQ(adapter_.get_session_id(repo_ / "sub"), "dv_sub");
    EXPECT_EQ(adapter_.get_session_id(tmp_.path() / "nowhere"), std::nullopt);
}

TEST_F(DevinTest, RepositoryUnderTwoNamesMatchesBoth) {
    // The link's name holds characters that are special in URIs and in SQL patterns, so path
    // handling is tested along with the matching.
    const stdfs::path link = tmp_.path() / "link ?#%";
    stdfs::create_directory_symlink(repo_, link);
    build_store(korvid::store_test::replace_all(R"sql(
        INSERT INTO sessions VALUES ('via_link', '@LINK@', 300, NULL),
                                    ('via_real', '@REPO@', 200, NULL),
                                    ('via_link_old', '@LINK@/', 100, NULL);
    )sql",
                                                "@LINK@", link.string()));
    // The path as given comes first and the resolved one second. When both are the same after
    // "/./" is cleaned away, only one key is left.
    EXPECT_EQ(dv::detail::repo_keys(link),
              (std::vector<std::string>{link.string(), repo_.string()}));
    EXPECT_EQ(dv::detail::repo_keys(repo_.string() + "/./"),
              (std::vector<std::string>{repo_.string()}));
    // Asked through the link, both spellings match, newest first. The row stored with a trailing
    // slash is not matched, because the stored text is compared as it is.
    EXPECT_EQ(adapter_.list_session_ids(link), (std::vector<std::string>{"via_link", "via_real"}));
    // The real path gives no hint of the links that lead to it, so a session recorded under the
    // link is not found from here.
    EXPECT_EQ(adapter_.list_session_ids(repo_), (std::vector<std::string>{"via_real"}));
}

TEST_F(DevinTest, RequestedSessionMustBeWellFormedAndTheRepositorys) {
    // The longest id accepted. Its 129-character neighbour is stored for the same repository, so
    // only the length can be the reason it is refused.
    const std::string long_id(128, 'a');
    build_store(std::string(kSessions) + "INSERT INTO sessions VALUES ('" + long_id +
                "', '@REPO@', 1, NULL), ('" + long_id +
                "b', '@REPO@', 1, NULL), ('has.dot', '@REPO@', 1, NULL);");
    struct Case {
        std::optional<std::string> requested;
        std::optional<std::string> resolved;
    };
    // No id means the newest session, but an empty id is a request that fails. "has.dot" is in the
    // store and still refused for its form, while dv_far is well formed and refused because it
    // belongs to another folder.
    const Case cases[] = {
        {std::nullopt, "dv_new"}, {"dv_old", "dv_old"},          {"", std::nullopt},
        {long_id, long_id},       {long_id + "b", std::nullopt}, {"has.dot", std::nullopt},
        {"dv_far", std::nullopt}, {"a/b", std::nullopt},         {"-x", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(dv::detail::resolve_session(repo_, c.requested), c.resolved)
            << c.requested.value_or("<none>");
}

TEST_F(DevinTest, UnreadableStoresGiveNoSessionsAndSayWhy) {
    struct Case {
        const char* name;
        std::function<void(const stdfs::path&)> make;
    };
    const Case cases[] = {
        {"not a database",
         [](const stdfs::path& p) { korvid::testkit::write_file(p, std::string(5000, 'z')); }},
        {"no sessions table",
         [](const stdfs::path& p) { korvid::testkit::build_sqlite(p, "CREATE TABLE other (x);"); }},
        {"no working_directory column",
         [](const stdfs::path& p) {
             korvid::testkit::build_sqlite(p, "CREATE TABLE sessions (id, last_activity_at);");
         }},
    };
    for (const auto& c : cases) {
        // The watch comes off while the folder is torn down and filled for the next case, and goes
        // back on before the adapter is called, so the test's own writes are not held against the
        // adapter.
        unwatch(db_.parent_path());
        stdfs::remove_all(db_.parent_path());
        stdfs::create_directories(db_.parent_path());
        c.make(db_);
        watch(db_.parent_path());
        LogCapture logs;
        EXPECT_TRUE(adapter_.list_session_ids(repo_).empty()) << c.name;
        EXPECT_EQ(adapter_.get_session_id(repo_), std::nullopt) << c.name;
        // The empty list alone looks like a repository without sessions; the log line is what
        // tells the two apart.
        EXPECT_TRUE(logs.has("Devin sessions query failed")) << c.name;
    }
}

TEST_F(DevinTest, StoreLockedPastTheTimeoutGivesNoSessions) {
    build_store(kSessions, /*wal=*/false);
    korvid::testkit::StoreHolder holder(db_, "BEGIN EXCLUSIVE; UPDATE sessions SET model = 'x';",
                                        30.0, "ROLLBACK");
    // Watching begins once the holder has its transaction, since a rollback journal can appear
    // beside the database at that point.
    watch(db_.parent_path());
    LogCapture logs;
    EXPECT_TRUE(adapter_.list_session_ids(repo_).empty());
    EXPECT_TRUE(logs.has("Devin sessions query failed"));
}

TEST_F(DevinTest, HookRowsInTheirOrderAndShape) {
    // The order is part of the check, as the rows are compared as one array. Three PreToolUse rows
    // share the matcher "exec" and differ in phase, and the enforcement row's command carries no
    // --phase argument.
    const auto rows = adapter_.get_hook_configs();
    ASSERT_EQ(rows.size(), 6u);
    Json all = Json::array();
    for (const auto& r : rows)
        all.push_back(r.to_json());
    EXPECT_EQ(
        all.dump(),
        R"([{"type":"devin-hook","event":"SessionStart","matcher":"","command":"korvid rules context --phase session_start --event SessionStart --agent devin","phase":"session_start"},)"
        R"({"type":"devin-hook","event":"PreToolUse","matcher":"exec","command":"korvid rules context --phase pre_commit --event PreToolUse --agent devin","phase":"pre_commit"},)"
        R"({"type":"devin-hook","event":"PreToolUse","matcher":"exec","command":"korvid rules context --phase pre_push --event PreToolUse --agent devin","phase":"pre_push"},)"
        R"({"type":"devin-hook","event":"PreToolUse","matcher":"exec","command":"korvid rules context --event PreToolUse --agent devin","phase":"enforcement"},)"
        R"({"type":"devin-hook","event":"PostToolUse","matcher":"exit_plan_mode","command":"korvid ledger mark spec-approved --from-hook --agent devin","phase":"auto_mark_spec_approved"},)"
        R"({"type":"devin-hook","event":"PermissionRequest","matcher":"","command":"korvid attention record --from-hook --agent devin","phase":"attention"}])");
    // The sync at session start is kept apart from the six rows above and has no matcher key at
    // all, whereas the SessionStart row among them has an empty one.
    EXPECT_EQ(
        adapter_.get_session_start_config()->to_json().dump(),
        R"({"type":"devin-hook","event":"SessionStart","command":"korvid sync --session-start","phase":"session_sync"})");
}

TEST_F(DevinTest, PermissionRequestsBecomeAttentionItems) {
    struct Case {
        const char* payload;
        const char* text; // nullptr: no item
    };
    // hook_event_name decides when it holds text; if it is missing or empty, "event" is used
    // instead. So a PostToolUse there hides a PermissionRequest in "event". The comparison
    // respects case, and a tool_name that is not a string only costs the tool's name in the
    // message.
    const Case cases[] = {
        {R"({"hook_event_name":"PermissionRequest","tool_name":"exec"})",
         "Devin needs permission to use exec"},
        {R"({"event":"PermissionRequest"})", "Devin needs permission to continue"},
        {R"({"hook_event_name":"","event":"PermissionRequest","tool_name":"edit"})",
         "Devin needs permission to use edit"},
        {R"({"hook_event_name":"PostToolUse","event":"PermissionRequest"})", nullptr},
        {R"({"hook_event_name":"PermissionRequest","tool_name":7})",
         "Devin needs permission to continue"},
        {R"({"hook_event_name":"PermissionRequest","tool_name":["a"]})",
         "Devin needs permission to continue"},
        {R"({"hook_event_name":"permissionrequest"})", nullptr},
        {R"(["PermissionRequest"])", nullptr},
        {R"("PermissionRequest")", nullptr},
        {R"({})", nullptr},
    };
    for (const auto& c : cases) {
        const auto item = adapter_.map_attention_event(Json::parse(c.payload));
        if (!c.text) {
            // Payloads that are valid JSON but no object, such as an array or a bare string, must
            // give no item rather than an exception.
            EXPECT_FALSE(item) << c.payload;
            continue;
        }
        ASSERT_TRUE(item) << c.payload;
        EXPECT_EQ(item->kind, "permission");
        EXPECT_EQ(item->text, c.text);
    }
}

// --- commit producers and mentions ----------------------------------------------------------

const std::string A = "3cddb1d0284728e07b05d9e903ec405cf7e249e7";
// The message rows use the first seven digits as short forms: 3cddb1d for A, 6e1adb8 for B and
// cff8298 for C.
const std::string B = "6e1adb8eac6cd3bb78f9938ddda60bd039540e06";
const std::string C = "cff82987e3da105e400fcfa727aa71761be20209";

// The map with each sha's sessions sorted: the store returns rows in no promised order.
std::map<std::string, std::vector<std::string>> sorted(const ShaSessions& found) {
    std::map<std::string, std::vector<std::string>> out;
    // Each entry is copied, so the sorting leaves the caller's map untouched and the same result
    // can be compared again.
    for (auto [sha, sessions] : found) {
        std::sort(sessions.begin(), sessions.end());
        out[sha] = sessions;
    }
    return out;
}

// The dv_idle row holds near misses: A's short form inside a longer word, and the start of C's sha
// followed by a "z". C's true short form appears only in sessions of other folders, so C must stay
// without a session. The last row has no message text at all.
const char* const kMentions = R"sql(
    INSERT INTO message_nodes (session_id, chat_message, created_at) VALUES
      ('dv_new', '{"role":"tool","content":"[main 3cddb1d] Add greet helper (3cddb1d)"}', 10),
      ('dv_old', '{"role":"assistant","content":"6e1adb8 follows 3cddb1d0284728e07b05d9e903ec405cf7e249e7"}', 10),
      ('dv_new', '{"content":"again 3cddb1d"}', 11),
      ('dv_idle', '{"content":"x3cddb1dff and cff82987e3dz"}', 12),
      ('dv_sub', '{"content":"cff8298"}', 12),
      ('dv_far', '{"content":"3cddb1d cff8298"}', 13),
      ('dv_new', NULL, 14);
)sql";

TEST_F(DevinTest, MentionsAreWholeTokensOfTheRepositorysSessions) {
    build_store(std::string(kSessions) + kMentions);
    // A is found in its short and its full form, and dv_new is listed once although two of its
    // messages name it.
    const auto found = adapter_.sessions_mentioning(repo_, {A, B, C});
    EXPECT_EQ(sorted(found), (std::map<std::string, std::vector<std::string>>{
                                 {A, {"dv_new", "dv_old"}}, {B, {"dv_old"}}}));
    // The additional time argument makes no difference to the mentions.
    EXPECT_EQ(found, adapter_.sessions_mentioning(repo_, {A, B, C}, 12345.0));
    EXPECT_TRUE(adapter_.sessions_mentioning(repo_, {}).empty());
    EXPECT_TRUE(adapter_.sessions_mentioning(repo_, {"not-a-sha"}).empty());
    EXPECT_TRUE(adapter_.sessions_mentioning(tmp_.path(), {A}).empty());
}

TEST_F(DevinTest, ProducersAreGitCommitMessagesInsideTheWindow) {
    // For A, committed at 1000, the window runs from 880 to 1000 with both ends included: the
    // calls at 1000 and 880 count, those at 879 and 1001 do not. A missing time or one that is
    // text never counts, and the command is found in upper case too.
    build_store(std::string(kSessions) + R"sql(
        INSERT INTO message_nodes (session_id, chat_message, created_at) VALUES
          ('dv_new', '{"command":"git commit -m a"}', 1000),
          ('dv_old', '{"command":"GIT COMMIT -m a"}', 880),
          ('dv_idle', '{"command":"git commit"}', 879),
          ('dv_idle', '{"command":"git commit"}', 1001),
          ('dv_idle', '{"command":"git commit"}', NULL),
          ('dv_idle', '{"command":"git commit"}', 'yesterday'),
          ('dv_idle', '{"command":"git commit"}', 1879.5),
          ('dv_sub', '{"command":"git commit"}', 1000),
          ('dv_far', '{"command":"git commit"}', 1000),
          ('dv_old', '{"content":"6e1adb8 cff8298"}', 5);
    )sql");
    // B's window opens at 1880, so the call at 1879.5 just misses it and B falls back to its
    // mention. C is left out of the times on purpose.
    const CommitTimes times{{A, 1000}, {B, 2000}};
    const auto found = adapter_.sessions_mentioning(repo_, {A, B, C}, std::nullopt, times);
    // A: made by two sessions; B: nobody made it, one session mentions it; C: no committer
    // time, so mentions alone.
    EXPECT_EQ(sorted(found), (std::map<std::string, std::vector<std::string>>{
                                 {A, {"dv_new", "dv_old"}}, {B, {"dv_old"}}, {C, {"dv_old"}}}));

    auto conn = dv::detail::connect(db_);
    ASSERT_TRUE(conn);
    const std::vector<std::string> sessions{"dv_new", "dv_old", "dv_idle"};
    // Without times, with an empty set of times or without sessions there is nothing to match, and
    // the result is empty rather than an error.
    EXPECT_TRUE(dv::detail::producers(*conn, sessions, std::nullopt, {A, B}).empty());
    EXPECT_TRUE(dv::detail::producers(*conn, sessions, CommitTimes{}, {A, B}).empty());
    EXPECT_TRUE(dv::detail::producers(*conn, {}, times, {A, B}).empty());
    // Moving B's time to 1999.5 opens its window at exactly 1879.5, so the call that just missed
    // before is now included. A has no time here and gets no producer.
    EXPECT_EQ(sorted(dv::detail::producers(*conn, sessions, CommitTimes{{B, 1999.5}}, {A, B})),
              (std::map<std::string, std::vector<std::string>>{{B, {"dv_idle"}}}));
}

// A session's call is matched to the first commit after it: when that commit is already
// recorded (timed, outside the batch), a person's commit later in the window is not its.
TEST_F(DevinTest, ACallSpentOnARecordedCommitMakesNoLaterOne) {
    // dv_new's call at 1000 lies inside B's window too, but the first commit after it is A at
    // 1001. dv_old's call at 1040 comes after B and is followed first by C at 1041.
    build_store(std::string(kSessions) + R"sql(
        INSERT INTO message_nodes (session_id, chat_message, created_at) VALUES
          ('dv_new', '{"command":"git commit -m a"}', 1000),
          ('dv_old', '{"command":"git commit -m b"}', 1040);
    )sql");
    // A recorded at 1001 (dv_new's), B a person's at 1030, C dv_old's at 1041.
    const CommitTimes times{{A, 1001}, {B, 1030}, {C, 1041}};
    // A is in the times but not among the commits asked about. It has to be there: without it
    // dv_new's call would pass to B, a commit the session did not make.
    const auto found = adapter_.commit_claims(repo_, {B, C}, std::nullopt, times);
    EXPECT_EQ(sorted(found.produced),
              (std::map<std::string, std::vector<std::string>>{{C, {"dv_old"}}}));
}

TEST_F(DevinTest, AFailingProducerStatementLeavesTheMentions) {
    // message_nodes has no created_at, which the search for producers needs and the search for
    // mentions does not. The message is plain text and no JSON, so mentions are found in the raw
    // text.
    build(db_, R"sql(
        CREATE TABLE sessions (id, working_directory, last_activity_at, model);
        INSERT INTO sessions VALUES ('s1', '@REPO@', 1, NULL);
        CREATE TABLE message_nodes (row_id INTEGER PRIMARY KEY, session_id, chat_message);
        INSERT INTO message_nodes (session_id, chat_message) VALUES ('s1', 'made 3cddb1d');
    )sql");
    LogCapture logs;
    const auto found = adapter_.sessions_mentioning(repo_, {A}, std::nullopt, CommitTimes{{A, 5}});
    EXPECT_EQ(sorted(found), (std::map<std::string, std::vector<std::string>>{{A, {"s1"}}}));
    EXPECT_TRUE(logs.has("Devin producer scan failed (best-effort)"));
    // The failure stays within its own step: the wider scan must neither stop nor report an error
    // of its own.
    EXPECT_FALSE(logs.has("Devin session scan failed"));
}

TEST_F(DevinTest, AFailingMentionStatementGivesNothing) {
    // This time chat_message is missing, the column that holds the text to search, so no mention
    // can be found and the whole scan reports the failure.
    build(db_, R"sql(
        CREATE TABLE sessions (id, working_directory, last_activity_at, model);
        INSERT INTO sessions VALUES ('s1', '@REPO@', 1, NULL);
        CREATE TABLE message_nodes (row_id INTEGER PRIMARY KEY, session_id, created_at);
    )sql");
    LogCapture logs;
    EXPECT_TRUE(
        adapter_.sessions_mentioning(repo_, {A}, std::nullopt, CommitTimes{{A, 5}}).empty());
    EXPECT_TRUE(logs.has("Devin session scan failed"));
}

// --- the session walk and its two views -------------------------------------------------------

class DevinWalkTest : public DevinTest {
  protected:
    void SetUp() override {
        // The base SetUp comes first, since it prepares the repository and names the database used
        // below.
        DevinTest::SetUp();
        // The two files exist on disk while nb.ipynb does not, and the facts test expects that
        // last one to be reported as deleted.
        korvid::testkit::write_file(repo_ / "exists.txt", "here");
        korvid::testkit::write_file(repo_ / "new.txt", "written");
        build_store(fixture_text("devin/walk.sql"));
    }
    // An unset breakdown comes back as a null value, so a caller need not unwrap the optional
    // itself.
    [[nodiscard]] Json breakdown(const korvid::adapter::AgentTelemetry& t) const {
        return t.tool_breakdown.get().value_or(Json());
    }
};

TEST_F(DevinWalkTest, FoldsReRecordedMessagesAndCountsEachRequestOnce) {
    // No id is given, so the session is the repository's current one and is marked "heuristic". In
    // the totals below, input includes the cached parts: 110 uncached, 905 read from cache and 50
    // written to it make 1065.
    const auto telemetry = adapter_.get_telemetry_for_session(repo_);
    ASSERT_TRUE(telemetry);
    // r1 (stored first, its last metrics: output 25) and r2; rows of a session of another
    // folder, of other roles and without a message id add nothing.
    EXPECT_EQ(telemetry->tokens->dump(), R"({"input":1065,"output":32,"cache_read":905,)"
                                         R"("cache_creation":50,"input_uncached":110})");
    EXPECT_EQ(telemetry->api_call_count.get(), 2);
    EXPECT_EQ(telemetry->model.get(), "claude-sonnet-4-6");
    EXPECT_EQ(telemetry->completeness.get(), "complete");
    EXPECT_EQ(telemetry->session_id_match.get(), "heuristic");
    // The id is left unset when the caller did not name the session.
    EXPECT_FALSE(telemetry->session_id.is_set());

    const Json tools = breakdown(*telemetry);
    // Calls through the MCP wrapper are counted under the tool they reach, with korvid's own tools
    // in a form of their own. Only a wrapper call that names no tool keeps the wrapper's name.
    EXPECT_EQ(tools.value("korvid:mcp:get_context", 0), 1);
    EXPECT_EQ(tools.value("korvid:mcp:get_memories", 0), 1);
    EXPECT_EQ(tools.value("mcp__github__search", 0), 1);
    EXPECT_EQ(tools.value("mcp_call_tool", 0), 1); // no tool name
    EXPECT_EQ(tools.value("Skill", 0), 1);
    EXPECT_EQ(tools.value("skill", 0), 1);
    EXPECT_EQ(tools.value("Exec", 0), 1);
    EXPECT_EQ(tools.value("run_subagent", 0), 2); // no id: observed wherever it stands
    EXPECT_EQ(tools.value("sh:git", 0), 1);       // the commit; the "git push" rows never count
    // The keys checked above add up to 10 calls. The full sum shows that no duplicate or malformed
    // call was counted under some other key.
    std::int64_t total = 0;
    for (const auto& [key, count] : tools.items())
        total += count.get<std::int64_t>();
    // c1 once, c2..c17 less the nameless call, the non-object and the duplicate c1, mD's two.
    EXPECT_EQ(total, 18);
    EXPECT_EQ(telemetry->skill_calls->dump(), R"({"review":1})");
    EXPECT_EQ(telemetry->memory_reads->dump(), "{}"); // no governed memories here
    // Nothing uploaded carries a path or a raw command.
    const std::string uploaded = telemetry->to_dict().dump();
    EXPECT_EQ(uploaded.find("README"), std::string::npos);
    EXPECT_EQ(uploaded.find("pytest -q"), std::string::npos);
    EXPECT_EQ(uploaded.find("new.txt"), std::string::npos);
}

// The same session gave an empty memory_reads in the test before. A read counts only once its key
// is listed in the repository's memories file, so that file is written before the telemetry is
// taken.
TEST_F(DevinWalkTest, GovernedMemoryReadsAreCounted) {
    korvid::testkit::write_file(korvid::paths::memories_file(repo_),
                                R"([{"key": "team/style", "content": "x"}])");
    const auto telemetry = adapter_.get_telemetry_for_session(repo_, std::string("dv_walk"));
    ASSERT_TRUE(telemetry);
    EXPECT_EQ(telemetry->memory_reads->dump(), R"({"team/style":1})");
    EXPECT_EQ(telemetry->session_id_match.get(), "explicit");
}

TEST_F(DevinWalkTest, LocalFactsCarryTraceWritesStepsAndWindow) {
    const auto facts = adapter_.get_session_facts(repo_, std::string("dv_walk"));
    ASSERT_TRUE(facts);
    EXPECT_EQ(facts->session_id, "dv_walk");
    // The window shows the last request alone, not the session: 15 tokens are in use, although the
    // session's input adds up to 1065.
    EXPECT_EQ(facts->context_window.dump(), R"({"used":15,"window":1000000})");
    EXPECT_TRUE(facts->trace_supported);
    EXPECT_TRUE(facts->writes_in_trace);
    EXPECT_EQ(facts->first_stable_tokens, std::nullopt);
    EXPECT_EQ(Json(facts->written_files).dump(),
              fill(R"([{"path":"@REPO@/new.txt","change":"modified"},)"
                   R"({"path":"@REPO@/nb.ipynb","change":"deleted"},)"
                   R"({"path":"@REPO@/exists.txt","change":"added"}])"));
    // Reading a missing name from the map gives 0, so an absent row fails the comparison below
    // instead of throwing.
    std::map<std::string, std::int64_t> rows;
    for (const Json& row : facts->trace)
        rows[row["tool"]] = row["count"];
    // Both korvid tools share one row here, while the telemetry keeps them under separate keys.
    EXPECT_EQ(rows["korvid"], 2);
    EXPECT_EQ(rows["read"], 1);
    EXPECT_EQ(rows["Other"], 5); // github search, bare mcp_call_tool, two skills, Exec
    EXPECT_EQ(rows["Agent"], 2) << Json(facts->trace).dump();
    // The test run failed (exit code 1 in its result), the commit went through.
    const std::string steps = Json(facts->steps).dump();
    EXPECT_NE(steps.find(R"("kind":"test")"), std::string::npos) << steps;
    EXPECT_NE(steps.find(R"("failed":true)"), std::string::npos) << steps;
    EXPECT_NE(steps.find(R"("kind":"commit")"), std::string::npos) << steps;
    // Both views come from the same session and must agree on its tokens, whether the id was given
    // or found.
    EXPECT_EQ(facts->tokens, adapter_.get_telemetry_for_session(repo_)->tokens.get());
}

TEST_F(DevinWalkTest, EdgesOfWhatASessionYields) {
    // One request: all billable input and the window occupancy are the three-way sum.
    const auto one = adapter_.get_session_facts(repo_, std::string("dv_one"));
    // With a single request the total and the window agree: 100 uncached, 900 read from cache and
    // 50 written to it make 1050.
    ASSERT_TRUE(one);
    EXPECT_EQ(one->tokens->dump(), R"({"input":1050,"output":20,"cache_read":900,)"
                                   R"("cache_creation":50,"input_uncached":100})");
    EXPECT_EQ(one->context_window.dump(), R"({"used":1050,"window":200000})");

    // A session with tool calls but no token metrics is "partial", and its missing counts stay
    // unset instead of turning into zeros.
    const auto tools = adapter_.get_telemetry_for_session(repo_, std::string("dv_tools"));
    ASSERT_TRUE(tools);
    EXPECT_FALSE(tools->tokens.has_value());
    EXPECT_FALSE(tools->api_call_count.has_value());
    EXPECT_EQ(tools->completeness.get(), "partial");
    EXPECT_FALSE(tools->model.has_value()); // empty text
    EXPECT_TRUE(tools->tool_breakdown.has_value());

    // The reverse case: metrics without tool calls are "complete". The breakdown is unset, but
    // skill_calls is an empty object, so the two must not be tested in the same way.
    const auto metrics = adapter_.get_telemetry_for_session(repo_, std::string("dv_metrics"));
    ASSERT_TRUE(metrics);
    EXPECT_EQ(metrics->completeness.get(), "complete");
    EXPECT_FALSE(metrics->tool_breakdown.has_value());
    EXPECT_FALSE(metrics->korvid_tool_usage.has_value());
    EXPECT_EQ(metrics->skill_calls->dump(), "{}");

    // With neither metrics nor tool calls there is nothing to upload, yet the local facts still
    // exist, with an empty trace and a window of nulls.
    EXPECT_FALSE(adapter_.get_telemetry_for_session(repo_, std::string("dv_nothing")));
    const auto nothing = adapter_.get_session_facts(repo_, std::string("dv_nothing"));
    ASSERT_TRUE(nothing);
    EXPECT_FALSE(nothing->tokens);
    EXPECT_TRUE(nothing->trace.empty());
    EXPECT_FALSE(nothing->trace_supported);
    EXPECT_EQ(nothing->context_window.dump(), R"({"used":null,"window":null})");

    EXPECT_FALSE(dv::detail::walk_session("dv_ghost")); // rows, but no session row
}

TEST_F(DevinWalkTest, RequestedSessionsAreNeverReplaced) {
    struct Case {
        std::optional<std::string> id;
        const char* reason;
    };
    const Case cases[] = {
        {"dv_far", "session-missing"}, {"", "session-missing"}, {"no_such", "session-missing"}};
    // The repository has a current session, as the tests above show, so a fallback to it would
    // make these calls succeed. A caller that named a session must not be given the data of
    // another.
    for (const auto& c : cases) {
        EXPECT_FALSE(adapter_.get_telemetry_for_session(repo_, c.id)) << *c.id;
        EXPECT_FALSE(adapter_.get_session_facts(repo_, c.id)) << *c.id;
        EXPECT_EQ(adapter_.session_facts_failure_reason(repo_, c.id), c.reason) << *c.id;
    }
    // This session can be read without trouble. The method does not repeat the walk: with store
    // and session both present, "parse-error" is the reason that remains, so it is meaningful only
    // after a failed call.
    EXPECT_EQ(adapter_.session_facts_failure_reason(repo_, std::string("dv_walk")), "parse-error");
    // The watch has to end before the test itself deletes the database.
    unwatch(db_.parent_path());
    stdfs::remove(db_);
    EXPECT_EQ(adapter_.session_facts_failure_reason(repo_, std::string("dv_walk")),
              "store-missing");
}

TEST_F(DevinTest, AWalkThatCannotReadItsRowsGivesNothing) {
    // The session row is complete, so the session resolves. message_nodes lacks the row_id column
    // that the tables in the tests above have, and the walk's query fails on it.
    build(db_, R"sql(
        CREATE TABLE sessions (id, working_directory, last_activity_at, model);
        INSERT INTO sessions VALUES ('s1', '@REPO@', 1, 'm');
        CREATE TABLE message_nodes (session_id, chat_message, created_at);
    )sql");
    LogCapture logs;
    EXPECT_FALSE(adapter_.get_telemetry_for_session(repo_));
    EXPECT_FALSE(adapter_.get_session_facts(repo_));
    EXPECT_TRUE(logs.has("Devin session walk query failed"));
    // The error is handled where the query runs and reported once. It does not travel on to the
    // outer handler with its broader message.
    EXPECT_FALSE(logs.has("Devin telemetry extraction failed"));
    EXPECT_EQ(adapter_.session_facts_failure_reason(repo_, std::nullopt), "parse-error");
}

TEST_F(DevinTest, AMessageWithANumberWiderThan64BitsIsStillRead) {
    // Valid JSON whatever the width of its numbers: the later version of the message, which
    // carries a huge argument, replaces the first, and its metrics and tool call count.
    build_messages(
        {R"({"message_id":"m1","role":"assistant","metadata":{"request_id":"r1","metrics":{"input_tokens":1}}})",
         R"({"message_id":"m1","role":"assistant","metadata":{"request_id":"r1","metrics":{"input_tokens":2,"output_tokens":3}},"tool_calls":[{"id":"c1","name":"read","arguments":{"file_path":"a.txt","limit":123456789012345678901234567890}}]})"});
    // Were the second version dropped, the input would be 1, the output 0 and the trace empty, so
    // these values show that the later message was read and used.
    const auto facts = adapter_.get_session_facts(repo_);
    ASSERT_TRUE(facts);
    EXPECT_EQ(facts->tokens->dump(), R"({"input":2,"output":3,"cache_read":0,)"
                                     R"("cache_creation":0,"input_uncached":2})");
    ASSERT_EQ(facts->trace.size(), 1u);
    EXPECT_EQ(facts->trace[0]["tool"], "read");
}

TEST_F(DevinTest, TokenSumsPastTheRangeStayAtTheLargestCount) {
    // 9223372036854775807 is the largest signed 64-bit value. Adding the second request's counts
    // would pass it for input and cache reads, and 2e111 is already far beyond it as a single
    // count.
    build_messages(
        {R"({"message_id":"m1","role":"assistant","metadata":{"request_id":"r1","metrics":{"input_tokens":9223372036854775807,"cache_read_tokens":9223372036854775807,"output_tokens":2e111}}})",
         R"({"message_id":"m2","role":"assistant","metadata":{"request_id":"r2","metrics":{"input_tokens":9223372036854775807,"cache_read_tokens":1,"cache_creation_tokens":1,"output_tokens":1}}})"});
    // What is uploaded never carries a count that wrapped round to a negative one.
    const auto telemetry = adapter_.get_telemetry_for_session(repo_);
    ASSERT_TRUE(telemetry);
    EXPECT_EQ(telemetry->tokens->dump(),
              R"({"input":9223372036854775807,"output":9223372036854775807,)"
              R"("cache_read":9223372036854775807,"cache_creation":1,)"
              R"("input_uncached":9223372036854775807})");
    // Counts held at the limit do not affect the number of requests, which is still 2.
    EXPECT_EQ(telemetry->api_call_count.get(), 2);
    // The last request's prompt: its input and both cache counts.
    EXPECT_EQ(adapter_.get_session_facts(repo_)->context_window.dump(),
              R"({"used":9223372036854775807,"window":null})");
}

TEST_F(DevinTest, AWalkOfALockedStoreGivesNothing) {
    // Without WAL the exclusive transaction shuts readers out, so the walk meets a lock and not
    // merely an older state of the data.
    build_store(fill(fixture_text("devin/walk.sql")), /*wal=*/false);
    korvid::testkit::StoreHolder holder(db_, "BEGIN EXCLUSIVE; UPDATE sessions SET model = 'x';",
                                        30.0, "ROLLBACK");
    watch(db_.parent_path());
    LogCapture logs;
    // The walk is called directly, so the result cannot be the work of the session lookup failing
    // first on the same lock.
    EXPECT_FALSE(dv::detail::walk_session("dv_walk"));
    EXPECT_TRUE(logs.has("Devin session walk query failed"));
}

TEST_F(DevinTest, WalkWhileDevinAppendsToTheLog) {
    build_store(fill(fixture_text("devin/walk.sql")));
    // The appender changes the database folder throughout this test, so the watch would report its
    // writes.
    unwatch(db_.parent_path());
    // Each appended row is a new request of the session, with one output token.
    korvid::testkit::StoreAppender appender(
        db_,
        "PRAGMA synchronous=OFF; INSERT INTO message_nodes (session_id, chat_message, "
        "created_at) SELECT 'dv_one', json_object('message_id', hex(randomblob(8)), 'role', "
        "'assistant', 'metadata', json_object('request_id', hex(randomblob(8)), 'metrics', "
        "json_object('output_tokens', 1))), 1;",
        2000);
    // dv_one starts with 20 output tokens and each appended row adds one, so the count acts as a
    // clock: a lower value than before would mean that a walk missed rows already seen.
    std::int64_t last = 0;
    int walks = 0;
    // The limit of 300 keeps the test short when the appender is slow; the check after the loop
    // makes sure that at least one walk took place.
    while (appender.running() && walks < 300) {
        const auto facts = adapter_.get_session_facts(repo_, std::string("dv_one"));
        ASSERT_TRUE(facts);
        const std::int64_t output = (*facts->tokens)["output"];
        EXPECT_GE(output, last);
        last = output;
        ++walks;
    }
    // The final total is read only after the appender has finished, when all 2000 rows must be
    // visible.
    EXPECT_TRUE(appender.wait());
    EXPECT_GT(walks, 0);
    EXPECT_EQ((*adapter_.get_session_facts(repo_, std::string("dv_one"))->tokens)["output"],
              20 + 2000);
}

// --- skills -----------------------------------------------------------------------------

Json skill(const std::string& slug, const std::string& content = "Do it well.") {
    // The slug appears both in contextType and as the metadata name. On disk the folder has a
    // prefix as well: "review" ends up in korvid-review.
    return Json{
        {"contextType", "skill:" + slug}, {"content", content}, {"metadata", {{"name", slug}}}};
}

TEST_F(DevinTest, SkillsLandInTheSharedAgentsFolderAndAreNeverPruned) {
    // An older skill that is not in the list given below. It has to survive, because the .agents
    // folder is shared and its contents are not for this adapter to clear.
    korvid::testkit::write_file(repo_ / ".agents" / "skills" / "korvid-old" / "SKILL.md", "old");
    adapter_.write_skills(repo_, {skill("review")});
    const auto text = korvid::testkit::read_file(repo_ / ".agents/skills/korvid-review/SKILL.md");
    EXPECT_NE(text.find("source: korvid"), std::string::npos);
    EXPECT_NE(text.find("Do it well."), std::string::npos);
    EXPECT_TRUE(stdfs::exists(repo_ / ".agents/skills/korvid-old/SKILL.md"));

    const stdfs::path fresh = tmp_.path() / "fresh";
    stdfs::create_directories(fresh);
    // An empty list still creates the skills folder.
    adapter_.write_skills(fresh, {});
    EXPECT_TRUE(stdfs::is_directory(fresh / ".agents" / "skills"));
}

TEST_F(DevinTest, SkillsNeverFollowALinkOutOfTheRepository) {
    // The target already contains a skills folder, so a write that followed the link would find
    // its place and succeed. The check for an empty folder then shows that nothing came through.
    const stdfs::path outside = tmp_.path() / "outside";
    stdfs::create_directories(outside / "skills");
    stdfs::create_directory_symlink(outside, repo_ / ".agents");
    LogCapture logs;
    adapter_.write_skills(repo_, {skill("review")});
    EXPECT_TRUE(stdfs::is_empty(outside / "skills"));
    EXPECT_TRUE(logs.has("Skill distribution to Devin failed (best-effort)"));

    // Removing the path deletes the link and not its target, which makes room for a plain file of
    // the same name.
    stdfs::remove(repo_ / ".agents");
    korvid::testkit::write_file(repo_ / ".agents", "a file");
    // A fresh capture is needed, as the first one already holds the same message and would pass
    // even if nothing were logged now.
    LogCapture again;
    adapter_.write_skills(repo_, {skill("review")});
    EXPECT_EQ(korvid::testkit::read_file(repo_ / ".agents"), "a file");
    EXPECT_TRUE(again.has("Skill distribution to Devin failed (best-effort)"));
}

TEST_F(DevinTest, SkillsLeaveTheNpxPackagesFoldersAlone) {
    const stdfs::path npx = repo_ / ".agents/skills/korvid-platform/SKILL.md";
    korvid::testkit::write_file(npx, "---\nname: platform\n---\nAs the package wrote it\n");
    // The lock file lists korvid-platform as installed by the package, which is what protects that
    // folder from being overwritten.
    korvid::testkit::write_file(repo_ / "skills-lock.json",
                                R"({"skills": {"korvid-platform": {}}})");
    // Only the listed skill is passed over. "mine" comes after it in the same call and must still
    // be written.
    adapter_.write_skills(repo_, {skill("platform", "Another text"), skill("mine")});
    EXPECT_EQ(korvid::testkit::read_file(npx),
              "---\nname: platform\n---\nAs the package wrote it\n");
    EXPECT_TRUE(stdfs::exists(repo_ / ".agents/skills/korvid-mine/SKILL.md"));
}

TEST_F(DevinTest, NpxCoverageFollowsTheLockFile) {
    EXPECT_FALSE(adapter_.npx_covers_skills(repo_));
    // A skill folder on its own proves nothing about who installed it. The answer changes only
    // when the lock file lists it, with the folder still in place.
    stdfs::create_directories(repo_ / ".agents" / "skills" / "korvid-review");
    EXPECT_FALSE(adapter_.npx_covers_skills(repo_));
    korvid::testkit::write_file(repo_ / "skills-lock.json", R"({"skills": {"korvid-review": {}}})");
    EXPECT_TRUE(adapter_.npx_covers_skills(repo_));
}

} // namespace
