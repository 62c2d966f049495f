/*
 * Runs the Cursor adapter against chat folders built under a temporary home, laid out as
 * chats/workspace/session. The meta.json of a chat decides which session belongs to a repository,
 * and the store.db beside it supplies the tool calls for telemetry and local facts. An explicit id
 * must be a UUID and skips the metadata, while a call without an id goes through the newest
 * matching chat. The tests also fix what each kind of failure reports: a missing root, a missing
 * session, an unreadable store, a locked store or one with too many rows.
 */
#include "korvid/agents/cursor/cursor.hpp"

#include "korvid/agents/hook_rows.hpp"
#include "korvid/agents/registry.hpp"

#include "../store_fixture.hpp"

#include <gtest/gtest.h>

namespace {

namespace cu = korvid::cursor;
namespace stdfs = std::filesystem;
using korvid::json::Json;
using korvid::store_test::LogCapture;
using korvid::testkit::fixture_text;
using korvid::testkit::write_file;

// Explicit ids are held to UUID form, so tests that pass an id use these two. Ids found through
// the metadata, such as "upd7" below, are returned without that check.
constexpr const char* kSession = "0b6f3c1e-9a2d-4c55-8e11-2f3a4b5c6d7e";
constexpr const char* kOlder = "1c7a4d2f-0b3e-4d66-9f22-3a4b5c6d7e8f";

class CursorTest : public korvid::store_test::StoreTest {
  protected:
    void SetUp() override {
        StoreTest::SetUp();
        env_.unset("CURSOR_TRACE_ID");
        // The folder is only named here, not created: the tests for a missing store root depend on
        // its absence.
        chats_ = home_dir_ / ".cursor" / "chats";
    }

    // A chat's meta.json in a workspace folder; returns the session folder.
    stdfs::path chat(const std::string& id, const Json& meta, const std::string& ws = "ws1") {
        const stdfs::path dir = chats_ / ws / id;
        write_file(dir / "meta.json", meta.dump());
        return dir;
    }
    // createdAtMs is written even when it is null, but a null updatedAtMs leaves its key out, so
    // both forms of a missing time reach the adapter.
    Json meta(const stdfs::path& cwd, Json updated, Json created = nullptr) {
        Json out{{"cwd", cwd.string()}, {"createdAtMs", std::move(created)}};
        if (!updated.is_null())
            out["updatedAtMs"] = std::move(updated);
        return out;
    }
    // Puts the database in the same folder that chat() uses for the same id and workspace. Either
    // half may be left out, to test an id with no metadata or a chat with no store.
    void store(const std::string& id, const std::string& sql, const std::string& ws = "ws1") {
        build(chats_ / ws / id / "store.db", sql);
    }

    stdfs::path chats_;
    cu::CursorAdapter adapter_;
};

TEST_F(CursorTest, RegisteredWithItsIdentityAndOneSessionStartRow) {
    const auto* found = korvid::registry::get_adapter_by_name("cursor");
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->provider(), "anysphere");
    EXPECT_EQ(found->session_facts_capabilities().to_json().dump(),
              R"({"tokens":false,"trace":true,"writes":false,"steps":true,"makeup":false})");
    const auto& all = korvid::registry::iter_adapters();
    const auto at = [&](std::string_view name) {
        return std::find_if(all.begin(), all.end(), [&](auto* a) { return a->name() == name; });
    };
    EXPECT_LT(at("opencode"), at("gemini-cli"));
    EXPECT_LT(at("gemini-cli"), at("cursor"));
    EXPECT_LT(at("cursor"), at("aider"));

    const auto rows = adapter_.get_hook_configs();
    ASSERT_EQ(rows.size(), 1U);
    // The sync's output is discarded so that only the rules text reaches the agent, and the ";"
    // runs the second command even when the sync fails.
    EXPECT_EQ(rows[0].to_json().dump(),
              R"({"type":"cursor-hook","event":"sessionStart","command":"korvid sync )"
              R"(--session-start >/dev/null 2>&1; korvid rules context --phase session_start )"
              R"(--agent cursor","phase":"session_start"})");
    EXPECT_TRUE(korvid::hook_rows::row_matches(Json(), Json(rows[0].command), "session_start"));
}

// A variable that is set but empty counts as absent, and neither a chat folder nor a store is
// needed for detection.
TEST_F(CursorTest, DetectionByTraceIdOnly) {
    EXPECT_FALSE(adapter_.detect());
    env_.set("CURSOR_TRACE_ID", "");
    EXPECT_FALSE(adapter_.detect());
    env_.set("CURSOR_TRACE_ID", "abc");
    EXPECT_TRUE(adapter_.detect());
}

TEST_F(CursorTest, SessionIsTheNewestChatStartedInTheRepositoryRoot) {
    EXPECT_EQ(adapter_.get_session_id(repo_), std::nullopt); // no store
    // A plain file stands where the chats folder belongs. It has to be removed afterwards, or the
    // chats below could not be created under that path.
    write_file(home_dir_ / ".cursor/chats", "a file");
    EXPECT_EQ(adapter_.get_session_id(repo_), std::nullopt);
    stdfs::remove(home_dir_ / ".cursor/chats");

    // Only the root itself: a chat started above it (the home directory, "/") is not the
    // session of every repository below it; nor is one inside it or a look-alike sibling.
    for (const std::string& cwd : {repo_.parent_path().string(), repo_.parent_path().string() + "/",
                                   std::string("/"), std::string(""), (repo_ / "sub").string(),
                                   repo_.string() + "/", (repo_.parent_path() / "repo").string()})
        chat("other-" + std::to_string(std::hash<std::string>{}(cwd)),
             Json{{"cwd", cwd}, {"updatedAtMs", 99}});
    // The cwd must be a string to match. These chats carry the time 99, later than any used below,
    // so one accepted by mistake would win over "upd7" and "created9" too.
    chat("no-cwd", Json{{"updatedAtMs", 99}});
    chat("null-cwd", Json{{"cwd", nullptr}, {"updatedAtMs", 99}});
    chat("number-cwd", Json{{"cwd", 5}, {"updatedAtMs", 99}});
    // Text that does not parse and files lying where folders are expected are skipped, and the
    // search goes on.
    write_file(chats_ / "ws1" / "broken" / "meta.json", "{not json");
    write_file(chats_ / "plain-file", "x");
    write_file(chats_ / "ws1" / "plain-file", "x");
    EXPECT_EQ(adapter_.get_session_id(repo_), std::nullopt);

    chat("timeless", Json{{"cwd", repo_.string()}});
    EXPECT_EQ(adapter_.get_session_id(repo_), "timeless"); // counts as 0, still the only one
    // The two chats lie in different workspace folders, so the newest is chosen across workspaces:
    // 7 in ws2 beats 5 in ws1.
    chat("upd5", meta(repo_, 5));
    chat("upd7", meta(repo_, 7), "ws2");
    EXPECT_EQ(adapter_.get_session_id(repo_), "upd7");
    // An updatedAtMs of 0 gives way to createdAtMs, so this chat counts as 9 and stays ahead of
    // the 8 added next.
    chat("created9", meta(repo_, 0, 9));
    chat("upd8", meta(repo_, 8));
    EXPECT_EQ(adapter_.get_session_id(repo_), "created9");

    // A metadata file holding valid JSON that is no object ends the lookup.
    write_file(chats_ / "ws2" / "array" / "meta.json", "[]");
    EXPECT_EQ(adapter_.get_session_id(repo_), std::nullopt);
}

TEST_F(CursorTest, TelemetryAndFactsFromTheToolCallBlocks) {
    // With 20 against 10 the first chat is the repository's current one. Only it gets a store, so
    // the calls without an id succeed just when they choose it.
    chat(kSession, meta(repo_, 20));
    chat(kOlder, meta(repo_, 10));
    store(kSession, fixture_text("cursor/store.sql"));

    LogCapture log;
    const auto telemetry = adapter_.get_telemetry_for_session(repo_, std::string(kSession));
    ASSERT_TRUE(telemetry);
    const Json dict = telemetry->to_dict();
    EXPECT_TRUE(dict.contains("tokens") && dict["tokens"].is_null());
    EXPECT_EQ(dict["completeness"], "complete");
    EXPECT_EQ(dict["session_id_match"], "explicit");
    std::int64_t calls = 0;
    // Summing over all keys also catches a call counted twice or filed under an unexpected name.
    for (const auto& [key, count] : dict["tool_breakdown"].items())
        calls += count.get<std::int64_t>();
    EXPECT_EQ(calls, 5) << dict.dump(); // Shell twice, the korvid tool, ReadFile, Edit
    EXPECT_EQ(dict["tool_breakdown"].value("korvid:mcp:get_memories", 0), 1) << dict.dump();
    EXPECT_FALSE(dict.contains("model"));

    const auto heuristic = adapter_.get_telemetry_for_session(repo_);
    ASSERT_TRUE(heuristic);
    EXPECT_EQ(heuristic->to_dict()["session_id_match"], "heuristic");
    // Naming the session or letting the adapter find it changes only the match label, not the
    // counts.
    EXPECT_EQ(heuristic->to_dict()["tool_breakdown"], dict["tool_breakdown"]);

    const auto facts = adapter_.get_session_facts(repo_);
    ASSERT_TRUE(facts);
    EXPECT_EQ(facts->session_id, kSession); // from the repository's current chat
    EXPECT_TRUE(facts->trace_supported);
    EXPECT_TRUE(facts->written_files.empty());
    EXPECT_FALSE(facts->tokens);
    // Rows are indexed by tool name, so the checks do not depend on the order of the trace.
    Json rows = Json::object();
    for (const Json& row : facts->trace)
        rows[row["tool"].get<std::string>()] = row;
    EXPECT_EQ(rows["Shell"].dump(),
              R"({"tool":"Shell","count":2,"children":[{"label":"Shell","count":2}]})");
    EXPECT_EQ(rows["korvid"]["children"][0]["label"], "get_memories");
    // Five calls give four rows because both Shell calls share one. The korvid call is filed under
    // "korvid", with the tool's own name as its child.
    EXPECT_EQ(rows.size(), 4U) << rows.dump(); // Shell, korvid, ReadFile, Edit
    EXPECT_FALSE(facts->steps.empty());
    EXPECT_FALSE(log.has("Cursor"));
}

TEST_F(CursorTest, SessionIdsThatAreNoUuidAreRefusedBeforeAnyPath) {
    // The store makes the chats root exist. Without it the reason for "short" would be
    // "store-missing" and no rejection would be logged, as the next test shows.
    store(kSession, fixture_text("cursor/store.sql"));
    {
        LogCapture log;
        EXPECT_FALSE(adapter_.get_telemetry_for_session(repo_, std::string("short")));
        EXPECT_TRUE(log.has("Rejecting non-UUID cursor session_id: 'short'"));
        EXPECT_EQ(adapter_.session_facts_failure_reason(repo_, std::string("short")),
                  "session-missing");
    }
    {
        LogCapture log;
        // The id has 80 characters and the log shows the first 50, so the message holds the a's
        // and none of the b's.
        const std::string long_id = std::string(50, 'a') + std::string(30, 'b');
        EXPECT_FALSE(adapter_.get_session_facts(repo_, long_id));
        EXPECT_TRUE(
            log.has("Rejecting non-UUID cursor session_id: '" + std::string(50, 'a') + "'"));
    }
    // A trailing newline, a path prefix and surrounding braces each spoil an otherwise valid id:
    // the whole text has to match, not a part of it.
    for (const std::string& id : {std::string(kSession) + "\n", "../" + std::string(kSession),
                                  "{" + std::string(kSession) + "}"})
        EXPECT_FALSE(adapter_.get_session_facts(repo_, id)) << id;
    std::string upper = kSession;
    for (char& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // The store is filed under the upper-case name and in ws2, so the id is accepted in either
    // case and looked for beyond the first workspace.
    store(upper, fixture_text("cursor/store.sql"), "ws2");
    EXPECT_TRUE(adapter_.get_session_facts(repo_, upper));
    EXPECT_TRUE(cu::detail::is_uuid(upper));

    // A well-formed id without a store and a repository without a current chat give the same
    // reason, since neither leads to a session.
    EXPECT_EQ(adapter_.session_facts_failure_reason(repo_, std::string(kOlder)), "session-missing");
    EXPECT_EQ(adapter_.session_facts_failure_reason(repo_, std::nullopt), "session-missing");
}

// The missing root is noticed before the id is checked: "short" is refused here without the
// rejection message.
TEST_F(CursorTest, NoStoreRootMeansStoreMissingAndNoRecord) {
    LogCapture log;
    EXPECT_FALSE(adapter_.get_telemetry_for_session(repo_, std::string("short")));
    EXPECT_FALSE(adapter_.get_session_facts(repo_, std::string("short")));
    EXPECT_EQ(adapter_.session_facts_failure_reason(repo_, std::string("short")), "store-missing");
    EXPECT_EQ(log.count(), 0U);
}

TEST_F(CursorTest, StoresThatGiveNothing) {
    // No database at all, and a database without the table: no record, a parse error.
    write_file(chats_ / "ws1" / kSession / "store.db", "not a database, just text");
    write_file(chats_ / "ws1" / kOlder / "store.db", "");
    stdfs::remove(chats_ / "ws1" / kOlder / "store.db");
    build(chats_ / "ws1" / kOlder / "store.db", "CREATE TABLE meta (key TEXT, value TEXT);");
    for (const char* id : {kSession, kOlder}) {
        LogCapture log;
        EXPECT_FALSE(adapter_.get_telemetry_for_session(repo_, std::string(id))) << id;
        EXPECT_FALSE(adapter_.get_session_facts(repo_, std::string(id))) << id;
        EXPECT_EQ(adapter_.session_facts_failure_reason(repo_, std::string(id)), "parse-error");
        EXPECT_EQ(log.count(), 0U) << id;
    }

    // Messages without a single tool call: no telemetry, facts with an empty trace.
    const std::string quiet = "2d8b5e3a-1c4f-4e77-a033-4b5c6d7e8f90";
    store(quiet, "CREATE TABLE blobs (id TEXT, data BLOB); INSERT INTO blobs VALUES "
                 "('a', CAST('{\"content\":[{\"type\":\"text\",\"text\":\"hi\"}]}' AS BLOB));");
    // Telemetry needs at least one tool call, but a store that was read without finding one still
    // gives facts. That keeps a quiet session apart from an unreadable one.
    EXPECT_FALSE(adapter_.get_telemetry_for_session(repo_, quiet));
    const auto facts = adapter_.get_session_facts(repo_, quiet);
    ASSERT_TRUE(facts);
    EXPECT_TRUE(facts->trace.empty());
    EXPECT_FALSE(facts->trace_supported);
}

TEST_F(CursorTest, WalkStopsAfterTheRowCap) {
    // The recursive query numbers the rows 1 to n and gives each exactly one tool call, so the
    // call count of a walk equals the rows it read.
    const auto rows = [](int n) {
        return "CREATE TABLE blobs (id INTEGER, data BLOB);"
               "WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c WHERE n < " +
               std::to_string(n) +
               ") INSERT INTO blobs SELECT n, CAST('{\"content\":[{\"type\":\"tool-call\","
               "\"toolName\":\"Read\"}]}' AS BLOB) FROM c;";
    };
    // One row past the cap and exactly at the cap. Both walks count 20000 calls, but only the
    // first has left a row unread, so only it may log the truncation.
    store(kSession, rows(20001));
    store(kOlder, rows(20000));
    {
        LogCapture log;
        const auto walk = cu::detail::walk_session(chats_ / "ws1" / kSession / "store.db");
        ASSERT_TRUE(walk);
        EXPECT_EQ(walk->tool_call_count, 20000);
        EXPECT_TRUE(log.has("Cursor store.db blob scan truncated at 20000 rows"));
    }
    {
        LogCapture log;
        const auto walk = cu::detail::walk_session(chats_ / "ws1" / kOlder / "store.db");
        ASSERT_TRUE(walk);
        EXPECT_EQ(walk->tool_call_count, 20000);
        EXPECT_FALSE(log.has("Cursor store.db blob scan truncated"));
    }
}

TEST_F(CursorTest, AStoreLockedPastTheWaitGivesNothing) {
    store(kSession, fixture_text("cursor/store.sql"));
    unwatch(chats_ / "ws1" / kSession);
    const stdfs::path db = chats_ / "ws1" / kSession / "store.db";
    // The exclusive transaction keeps readers out, and the adapter must give up before the holder
    // lets go. The rollback leaves the store as it was, so the same call succeeds once the holder
    // has finished.
    korvid::testkit::StoreHolder holder(db, "BEGIN EXCLUSIVE; INSERT INTO meta VALUES ('x', 'y')",
                                        2.5, "ROLLBACK");
    EXPECT_FALSE(adapter_.get_session_facts(repo_, std::string(kSession)));
    EXPECT_TRUE(holder.wait());
    EXPECT_TRUE(adapter_.get_session_facts(repo_, std::string(kSession)));
}

} // namespace
