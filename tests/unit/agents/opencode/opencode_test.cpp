/*
 * Exercises OpenCodeAdapter against SQLite stores that the tests build on disk. Session ids,
 * listings and session facts come from the current store under the home folder, token telemetry
 * comes from a legacy store in the repository's .opencode folder, and get_session_id turns to the
 * legacy store when the current one does not exist. A typical test builds a store from SQL, asks
 * the adapter and compares the answer; a folder is unwatched before a test rebuilds or appends to
 * it and watched again afterwards where it must stay as it is. Further tests cover locked and
 * damaged stores, links leading out of the repository, the writing of skills, and copies of stores
 * that OpenCode wrote itself.
 */
#include "korvid/agents/opencode/opencode.hpp"

#include "korvid/agents/registry.hpp"

#include "../store_fixture.hpp"

#include <gtest/gtest.h>

namespace {

namespace oc = korvid::opencode;
namespace stdfs = std::filesystem;
using korvid::json::Json;
using korvid::store_test::LogCapture;
using korvid::testkit::build_sqlite;
using korvid::testkit::fixture_text;

// Fixture for both kinds of store. Neither exists until a test calls build_current or
// build_legacy, so leaving a call out is how a test states that the store is missing.
class OpenCodeTest : public korvid::store_test::StoreTest {
  protected:
    void SetUp() override {
        StoreTest::SetUp();
        // Just the path; nothing is created here, and the adapter is expected to find the store at
        // this place by itself.
        db_ = home_dir_ / ".local" / "share" / "opencode" / "opencode.db";
    }

    // The extra SQL runs after the fixture's own statements, so it can change, delete or add to
    // rows that are already there, or drop whole columns.
    void build_current(const std::string& extra = "") {
        build(db_, fixture_text("opencode/current.sql") + extra);
    }

    // A legacy per-project store inside the repository's .opencode/ folder.
    stdfs::path build_legacy(const std::string& name, const std::string& sql) {
        const stdfs::path path = repo_ / ".opencode" / name;
        // SQLite creates a missing database file but not a missing folder.
        stdfs::create_directories(path.parent_path());
        build_sqlite(path, fill(sql));
        // Watching starts once the store is complete, so the build itself is not taken for a
        // change.
        watch(path.parent_path());
        return path;
    }

    // Keeps the order of the records, so one comparison checks both which sessions were listed and
    // how they were sorted.
    [[nodiscard]] std::vector<std::string>
    ids(const std::vector<korvid::adapter::SessionRecord>& r) {
        std::vector<std::string> out;
        for (const auto& record : r)
            out.push_back(record.id);
        return out;
    }

    oc::OpenCodeAdapter adapter_;
    stdfs::path db_;
};

// legacy_new has the later created_at (2 against 1) and is the expected choice. Its two messages
// add up to 150 input and 15 output tokens; a total of 151 input would mean that legacy_old's
// message was counted too.
const char* const kLegacySessions = R"sql(
    CREATE TABLE sessions (id TEXT, created_at INTEGER);
    INSERT INTO sessions VALUES ('legacy_old', 1), ('legacy_new', 2);
    CREATE TABLE messages (id INTEGER PRIMARY KEY, session_id TEXT, tokens TEXT);
    INSERT INTO messages (session_id, tokens) VALUES
      ('legacy_new', '{"input": 100, "output": 10, "cache": {"read": 30, "write": 20}}'),
      ('legacy_new', '{"input": 50, "output": 5}'),
      ('legacy_old', '{"input": 1, "output": 1}');
)sql";

TEST_F(OpenCodeTest, RegisteredInTheAgentsSlot) {
    const auto* found = korvid::registry::get_adapter_by_name("opencode");
    // An assertion, because the pointer is dereferenced right after it.
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->provider(), "opencode");
    // Comparing the dumped text fixes the order of the keys as well as their values.
    EXPECT_EQ(found->session_facts_capabilities().to_json().dump(),
              R"({"tokens":true,"trace":true,"writes":true,"steps":true,"makeup":false})");
}

TEST_F(OpenCodeTest, NewestSessionAndListingOfTheRepositoryOnly) {
    build_current();
    EXPECT_EQ(adapter_.get_session_id(repo_), "ses_new");
    const auto sessions = adapter_.list_sessions(repo_);
    // A subfolder's session and another project's are not the repository's.
    ASSERT_EQ(ids(sessions), (std::vector<std::string>{"ses_new", "ses_old", "12345"}));
    EXPECT_EQ(sessions[0].title, "Add contributing guide");
    EXPECT_EQ(sessions[0].updated_at, 2100);
    EXPECT_EQ(sessions[2].title, ""); // a null title
    // Ids alone and full records are two ways to the same answer and have to agree in content and
    // order.
    EXPECT_EQ(adapter_.list_session_ids(repo_), ids(sessions));
    // The folder is matched exactly and not as a prefix: ses_sub is found from sub, although the
    // repository's own listing leaves it out.
    EXPECT_EQ(ids(adapter_.list_sessions(repo_ / "sub")), (std::vector<std::string>{"ses_sub"}));
}

TEST_F(OpenCodeTest, RepositoryReachedThroughALinkFindsItsSessions) {
    build_current();
    // The link's path differs as text from the folder stored with the sessions, so a match needs
    // the link resolved first.
    const stdfs::path link = tmp_.path() / "link to repo";
    stdfs::create_directory_symlink(repo_, link);
    EXPECT_EQ(adapter_.get_session_id(link), "ses_new");
    EXPECT_EQ(adapter_.list_sessions(link).size(), 3u);
}

TEST_F(OpenCodeTest, RowsWithoutAUsableIdAreLeftOutOfTheListing) {
    // An empty id and a NULL one are both dropped instead of being listed with an empty text, and
    // the remaining sessions keep their order.
    build_current(R"sql(
        INSERT INTO session VALUES
          ('', 'p', 's', '@REPO@', 'empty id', 'v', 0, 0, 0, 0, 0, 1, 9000),
          (NULL, 'p', 's', '@REPO@', 'null id', 'v', 0, 0, 0, 0, 0, 1, 8000);
    )sql");
    EXPECT_EQ(ids(adapter_.list_sessions(repo_)),
              (std::vector<std::string>{"ses_new", "ses_old", "12345"}));
}

TEST_F(OpenCodeTest, NumericIdIsItsDecimalText) {
    // The update time of 99999 lies past ses_new's 2100 and makes this row the newest. The answer
    // is the text "12345", the same form the listing uses.
    build_current("UPDATE session SET time_updated = 99999 WHERE id = 12345;");
    EXPECT_EQ(adapter_.get_session_id(repo_), "12345");
}

TEST_F(OpenCodeTest, MissingColumnsMeanNoQueryAndNoAnswer) {
    struct Case {
        const char* drop;
        bool id_found;
        bool listed;
    };
    // The two reads need different columns and fail separately. Without time_updated there is no
    // newest session and no listing; without title the listing is empty while the id is still
    // found.
    const Case cases[] = {{"time_updated", false, false}, {"title", true, false}};
    for (const auto& c : cases) {
        const stdfs::path db = home_dir_ / ".local" / "share" / "opencode" / "opencode.db";
        unwatch(db.parent_path());
        // The whole folder goes, not just the database file, so that no -wal or -shm file of the
        // previous case lies beside the new store.
        stdfs::remove_all(db.parent_path());
        build(db, fixture_text("opencode/current.sql") + "ALTER TABLE session DROP COLUMN " +
                      c.drop + ";");
        EXPECT_EQ(adapter_.get_session_id(repo_).has_value(), c.id_found) << c.drop;
        EXPECT_EQ(adapter_.list_sessions(repo_).empty(), !c.listed) << c.drop;
    }
}

TEST_F(OpenCodeTest, CurrentStoreAloneAnswersWhileItExists) {
    // Leaves the session table in place but empty. The legacy store could name legacy_new, so an
    // empty answer shows that the fallback depends on whether the current store exists and not on
    // whether it had a result.
    build_current("DELETE FROM session;");
    build_legacy("opencode.db", kLegacySessions);
    EXPECT_EQ(adapter_.get_session_id(repo_), std::nullopt);
}

TEST_F(OpenCodeTest, WithoutTheCurrentStoreTheLegacyStoreNamesTheSession) {
    build_legacy("opencode.db", kLegacySessions);
    EXPECT_EQ(adapter_.get_session_id(repo_), "legacy_new");
    // The fallback covers the single session id; both listings stay empty without the current
    // store.
    EXPECT_TRUE(adapter_.list_session_ids(repo_).empty());
    EXPECT_TRUE(adapter_.list_sessions(repo_).empty());
}

TEST_F(OpenCodeTest, LegacyChoiceIsOneFileForSessionAndTokens) {
    // Another *.db that the listing may yield first; opencode.db is preferred by both reads.
    build_legacy("aaa.db", R"sql(
        CREATE TABLE sessions (id TEXT, created_at INTEGER);
        INSERT INTO sessions VALUES ('from_aaa', 5);
        CREATE TABLE messages (session_id TEXT, tokens TEXT);
        INSERT INTO messages VALUES ('from_aaa', '{"input": 999}');
    )sql");
    // aaa.db would win on both counts if it were read: its session has created_at 5 against 2, and
    // its tokens are 999 instead of 150. If the two reads chose different files, an id from one
    // store would be paired with tokens from the other.
    build_legacy("opencode.db", kLegacySessions);
    EXPECT_EQ(oc::detail::find_db_for_repo(repo_), repo_ / ".opencode" / "opencode.db");
    EXPECT_EQ(adapter_.get_session_id(repo_), "legacy_new");
    const auto telemetry = adapter_.get_telemetry_for_session(repo_);
    ASSERT_TRUE(telemetry);
    EXPECT_EQ((*telemetry->tokens)["input"], 150);
}

TEST_F(OpenCodeTest, LegacyFilesThatAreNotPlainRepositoryFilesArePassedOver) {
    // A link inside .opencode/, and a .opencode/ that is itself a link out of the repository.
    const stdfs::path outside = tmp_.path() / "outside";
    stdfs::create_directories(outside);
    // A valid store with sessions in it, so the empty answers below come from refusing the links
    // and not from an unreadable file.
    build_sqlite(outside / "opencode.db", kLegacySessions);
    watch(outside);
    stdfs::create_directories(repo_ / ".opencode");
    stdfs::create_symlink(outside / "opencode.db", repo_ / ".opencode" / "opencode.db");
    stdfs::create_symlink(outside / "opencode.db", repo_ / ".opencode" / "linked.sqlite");
    EXPECT_EQ(oc::detail::find_db_for_repo(repo_), std::nullopt);
    EXPECT_EQ(adapter_.get_session_id(repo_), std::nullopt);
    EXPECT_EQ(adapter_.get_telemetry_for_session(repo_), std::nullopt);

    // remove_all deletes the links themselves and does not follow them, so the store outside is
    // still there for the second half.
    stdfs::remove_all(repo_ / ".opencode");
    // Now opencode.db is a plain file inside the folder and the folder is the link, so looking at
    // the file alone would not be enough.
    stdfs::create_directory_symlink(outside, repo_ / ".opencode");
    EXPECT_EQ(oc::detail::find_db_for_repo(repo_), std::nullopt);
    EXPECT_EQ(adapter_.get_session_id(repo_), std::nullopt);

    // A plain file beside the passed-over ones is taken.
    stdfs::remove(repo_ / ".opencode");
    build_legacy("real.sqlite", kLegacySessions);
    // The link has the preferred name. It would be chosen over real.sqlite if links counted at
    // all.
    stdfs::create_symlink(outside / "opencode.db", repo_ / ".opencode" / "opencode.db");
    // Watched again because the link was added after build_legacy had started watching.
    watch(repo_ / ".opencode");
    EXPECT_EQ(oc::detail::find_db_for_repo(repo_), repo_ / ".opencode" / "real.sqlite");
}

TEST_F(OpenCodeTest, LegacyStoreWithAHotJournalIsReadWithoutRecovery) {
    // The big table gives the writer below far more data than its tiny page cache can hold.
    const stdfs::path db = build_legacy("opencode.db", std::string(kLegacySessions) + R"sql(
        CREATE TABLE big (x);
        INSERT INTO big WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n
          WHERE i < 2000) SELECT randomblob(200) FROM n;
    )sql");
    {
        // With room for two pages, SQLite has to write changed pages into the database file before
        // any commit and keep the original pages in the -journal file. Ending the writer at that
        // point leaves a store that needs a rollback before its rows are consistent.
        korvid::testkit::StoreHolder writer(db,
                                            "PRAGMA cache_size=2; BEGIN; UPDATE big SET x = "
                                            "randomblob(300); DELETE FROM messages;",
                                            30.0);
    } // the writer dies mid-transaction
    // Without the journal the store would be an ordinary one and the test would not reach its
    // case.
    ASSERT_TRUE(stdfs::exists(stdfs::path(db.string() + "-journal")));
    watch(db.parent_path());
    // The adapter answers nothing rather than rolling the store back or reporting half-changed
    // rows, and the folder stays watched while it tries.
    EXPECT_EQ(adapter_.get_session_id(repo_), std::nullopt);
    EXPECT_EQ(adapter_.get_telemetry_for_session(repo_, std::string("legacy_new")), std::nullopt);
}

TEST_F(OpenCodeTest, LockedCurrentStoreGivesEmptyAnswersAfterTheWait) {
    // Takes the store out of WAL mode, where readers can go on beside a writer. With a rollback
    // journal, the exclusive lock below keeps them out.
    build(db_, korvid::store_test::replace_all(fixture_text("opencode/current.sql"),
                                               "PRAGMA journal_mode=WAL;", ""));
    korvid::testkit::StoreHolder holder(db_, "BEGIN EXCLUSIVE; UPDATE session SET title = 'x';",
                                        30.0, "ROLLBACK");
    watch(db_.parent_path());
    EXPECT_EQ(adapter_.get_session_id(repo_), std::nullopt);
    EXPECT_TRUE(adapter_.list_sessions(repo_).empty());
}

TEST_F(OpenCodeTest, ListingWhileOpenCodeAppendsToTheLog) {
    build_current();
    unwatch(db_.parent_path()); // the writer changes it
    // Appends 1000 sessions of this repository under random ids. Their rows end in 50, and ses_new
    // is expected to stay in front of them throughout.
    korvid::testkit::StoreAppender appender(
        db_,
        fill("PRAGMA synchronous=OFF; INSERT INTO session SELECT 'ses_' || hex(randomblob(8)), "
             "'p', 's', '@REPO@', 't', "
             "'v', 1, 1, 0, 0, 0, 1, 50;"),
        1000);
    std::size_t last = 0;
    int reads = 0;
    // The limit of 500 reads ends the loop even if the writer is slow, so the writer may still be
    // running afterwards.
    while (appender.running() && reads < 500) {
        const auto sessions = adapter_.list_sessions(repo_);
        // An assertion, because front() on an empty list is undefined.
        ASSERT_GE(sessions.size(), 3u);
        EXPECT_GE(sessions.size(), last); // each read sees a whole, newer state
        EXPECT_EQ(sessions.front().id, "ses_new");
        last = sessions.size();
        ++reads;
    }
    // The exact count below holds only after the writer has finished: the 3 sessions of the
    // fixture plus 1000 appended ones.
    EXPECT_TRUE(appender.wait());
    // If the writer were done before the first read, nothing would have been read during the
    // appends.
    EXPECT_GT(reads, 0);
    EXPECT_EQ(adapter_.list_sessions(repo_).size(), 3u + 1000u);
}

TEST_F(OpenCodeTest, ColumnCheckNamesOnlyTheKnownTablesAndComparesExactly) {
    build_current("CREATE TABLE sessions (id TEXT);");
    auto conn = oc::detail::open_current(db_);
    EXPECT_TRUE(oc::detail::has_columns(conn, "session", {"id", "directory"}));
    // SQLite itself ignores case in column names, but this check does not, so a store whose
    // columns differ in case counts as a different schema.
    EXPECT_FALSE(oc::detail::has_columns(conn, "session", {"id", "Directory"}));
    // The table was created above and does have an id column. The refusal comes from its name,
    // which is not among the tables the check knows.
    EXPECT_FALSE(oc::detail::has_columns(conn, "sessions", {"id"}));
    EXPECT_TRUE(oc::detail::has_columns(conn, "part", {"session_id", "data"}));
    EXPECT_FALSE(oc::detail::has_columns(conn, "message", {"time_created"}));
}

// One legacy store and the telemetry it should give. An unset session_id means the call is made
// without an id, which is a different case from an id that matches no row.
struct TokenCase {
    const char* name;
    const char* schema_and_rows;
    std::optional<std::string> session_id;
    // input, output, cache_read, cache_creation, input_uncached, calls; absent: no telemetry
    std::optional<std::array<std::int64_t, 6>> expected;
};

TEST_F(OpenCodeTest, LegacyTokenTelemetryFromTheDiscoveredSchema) {
    // Uncached input is input minus cache reads and writes, not below zero: 100 - 30 - 20 = 50 in
    // "only the given session". In the dotted-key case, reads are 5 + 2 = 7 and writes 3 + 1 = 4,
    // so 10 - 7 - 4 gives 0 instead of -1. Sums stop at the end of the 64-bit range: the largest
    // value plus 1 stays the largest value.
    const TokenCase cases[] = {
        {"messages over message",
         R"sql(CREATE TABLE message (session_id TEXT, tokens TEXT);
               INSERT INTO message VALUES ('s', '{"input": 7}');
               CREATE TABLE messages (session_id TEXT, tokens TEXT);
               INSERT INTO messages VALUES ('s', '{"input": 100, "output": 2}');)sql",
         "s", std::array<std::int64_t, 6>{100, 2, 0, 0, 100, 1}},
        {"tokens over usage, even all null",
         R"sql(CREATE TABLE messages (session_id TEXT, tokens TEXT, usage TEXT);
               INSERT INTO messages VALUES ('s', NULL, '{"input": 5}');)sql",
         "s", std::nullopt},
        {"usage, then token_usage",
         R"sql(CREATE TABLE message (sessionID TEXT, token_usage TEXT);
               INSERT INTO message VALUES ('s', '{"input": 4, "output": 1}');)sql",
         "s", std::array<std::int64_t, 6>{4, 1, 0, 0, 4, 1}},
        {"only the given session",
         R"sql(CREATE TABLE messages (session_id TEXT, usage TEXT);
               INSERT INTO messages VALUES ('a', '{"input": 100, "cache": {"read": 30, "write": 20}}'),
                                           ('b', '{"input": 1000}');)sql",
         "a", std::array<std::int64_t, 6>{100, 0, 30, 20, 50, 1}},
        {"unknown session",
         R"sql(CREATE TABLE messages (session_id TEXT, tokens TEXT);
               INSERT INTO messages VALUES ('a', '{"input": 1}');)sql",
         "zzz", std::nullopt},
        {"no session column sums every row",
         R"sql(CREATE TABLE messages (tokens TEXT);
               INSERT INTO messages VALUES ('{"input": 1}'), ('{"input": 2}');)sql",
         "a", std::array<std::int64_t, 6>{3, 0, 0, 0, 3, 2}},
        {"no id: the session of the newest row",
         R"sql(CREATE TABLE messages (sessionID TEXT, tokens TEXT);
               INSERT INTO messages VALUES ('old', '{"input": 1}'), ('new', '{"input": 10}'),
                                           ('old', '{"input": 2}'), ('new', '{"input": 20}');)sql",
         std::nullopt, std::array<std::int64_t, 6>{30, 0, 0, 0, 30, 2}},
        {"empty id reads like none",
         R"sql(CREATE TABLE messages (session_id TEXT, tokens TEXT);
               INSERT INTO messages VALUES ('old', '{"input": 1}'), ('new', '{"input": 10}');)sql",
         "", std::array<std::int64_t, 6>{10, 0, 0, 0, 10, 1}},
        {"cache object wins over dotted keys; a number cache uses them",
         R"sql(CREATE TABLE messages (session_id TEXT, tokens TEXT);
               INSERT INTO messages VALUES
                 ('s', '{"input": 10, "cache": {"read": 5, "write": 3}, "cache.read": 100}'),
                 ('s', '{"cache": 7, "cache.read": 2, "cache.write": 1}');)sql",
         "s", std::array<std::int64_t, 6>{10, 0, 7, 4, 0, 2}},
        {"rows that are not token objects do not count",
         R"sql(CREATE TABLE messages (session_id TEXT, tokens);
               INSERT INTO messages VALUES ('s', '[1]'), ('s', '3'), ('s', 'nope'), ('s', NULL),
                                           ('s', 42), ('s', x'7b7d'), ('s', '{"output": "9"}');)sql",
         "s", std::array<std::int64_t, 6>{0, 0, 0, 0, 0, 1}},
        {"sums past the 64-bit range stay at its ends",
         R"sql(CREATE TABLE messages (session_id TEXT, tokens TEXT);
               INSERT INTO messages VALUES
                 ('s', '{"input": 9223372036854775807, "output": 2e111,
                         "cache": {"read": 9223372036854775807, "write": 1}}'),
                 ('s', '{"input": 1, "output": 1, "cache": {"read": 1, "write": 1}}');)sql",
         "s", std::array<std::int64_t, 6>{INT64_MAX, INT64_MAX, INT64_MAX, 2, 0, 2}},
        {"negative counts count nothing",
         R"sql(CREATE TABLE messages (session_id TEXT, tokens TEXT);
               INSERT INTO messages VALUES
                 ('t', '{"input": -9223372036854775808, "output": -1}'),
                 ('t', '{"input": -1, "output": -9223372036854775808}'),
                 ('t', '{"input": 4, "output": 2}');)sql",
         "t", std::array<std::int64_t, 6>{4, 2, 0, 0, 4, 3}},
        {"nothing countable", R"sql(CREATE TABLE messages (session_id TEXT, tokens TEXT);
               INSERT INTO messages VALUES ('s', 'null');)sql",
         "s", std::nullopt},
        {"no message table", "CREATE TABLE msgs (session_id TEXT, tokens TEXT);", "s",
         std::nullopt},
        {"differs only in case", "CREATE TABLE Messages (session_id TEXT, Tokens TEXT);", "s",
         std::nullopt},
        {"no token column", "CREATE TABLE messages (session_id TEXT, data TEXT);", "s",
         std::nullopt},
        {"no rowid to find the newest row",
         R"sql(CREATE TABLE messages (session_id TEXT PRIMARY KEY, tokens TEXT) WITHOUT ROWID;
               INSERT INTO messages VALUES ('s', '{"input": 1}');)sql",
         std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const stdfs::path dir = repo_ / ".opencode";
        // build_legacy starts watching this folder, so the previous case's watch has to end before
        // the folder is removed.
        unwatch(dir);
        stdfs::remove_all(dir);
        build_legacy("opencode.db", c.schema_and_rows);
        LogCapture logs;
        // The schema alone picks the source: messages before message, and tokens before usage
        // before token_usage. A tokens column that is NULL in every row therefore gives no
        // telemetry, although usage holds 5 next to it. Without an id, or with an empty one, the
        // newest row by rowid names the session, and a table without rowids gives no answer.
        const auto telemetry = adapter_.get_telemetry_for_session(repo_, c.session_id);
        // A missing table or column is an ordinary empty answer and must not be logged as a
        // failure.
        EXPECT_FALSE(logs.has("OpenCode telemetry extraction failed"));
        // No countable row means no telemetry at all. A countable row with nothing to add still
        // gives telemetry, with zeros in it.
        ASSERT_EQ(telemetry.has_value(), c.expected.has_value());
        if (!telemetry)
            continue;
        const auto& e = *c.expected;
        EXPECT_EQ(telemetry->tokens->dump(), Json({{"input", e[0]},
                                                   {"output", e[1]},
                                                   {"cache_read", e[2]},
                                                   {"cache_creation", e[3]},
                                                   {"input_uncached", e[4]}})
                                                 .dump());
        // Counts the rows whose token value is a JSON object, whatever they add up to. Of the
        // seven mixed rows just the last one qualifies, and its "9" is a string that adds nothing:
        // one call, zero tokens. The negative case has three calls but counts only 4 and 2.
        EXPECT_EQ(telemetry->api_call_count.get(), e[5]);
        EXPECT_EQ(telemetry->completeness.get(), "complete");
        // The model and the tool breakdown stay unset, which is not the same as being set to null
        // or to an empty value.
        EXPECT_FALSE(telemetry->model.is_set());
        EXPECT_FALSE(telemetry->tool_breakdown.is_set());
    }
}

TEST_F(OpenCodeTest, NoIdGivenLooksUpTheCurrentStoresSessionInTheLegacyStore) {
    // No id is passed, so two stores take part: the current one names ses_new and the legacy one
    // supplies its messages. The result 3 rules out the newest legacy row, which belongs to
    // "other" and holds 9, as well as the sum of 12.
    build_current();
    build_legacy("opencode.db", R"sql(
        CREATE TABLE messages (session_id TEXT, tokens TEXT);
        INSERT INTO messages VALUES ('ses_new', '{"input": 3}'), ('other', '{"input": 9}');
    )sql");
    const auto telemetry = adapter_.get_telemetry_for_session(repo_);
    ASSERT_TRUE(telemetry);
    EXPECT_EQ((*telemetry->tokens)["input"], 3);
}

TEST_F(OpenCodeTest, NoLegacyStoreNoTelemetry) {
    build_current();
    EXPECT_EQ(adapter_.get_telemetry_for_session(repo_, std::string("ses_new")), std::nullopt);
    // Now the .opencode folder exists, but nothing in it looks like a store. The answer must be
    // the same as without the folder.
    korvid::testkit::write_file(repo_ / ".opencode" / "notes.txt", "no store here");
    EXPECT_EQ(adapter_.get_telemetry_for_session(repo_, std::string("ses_new")), std::nullopt);
}

TEST_F(OpenCodeTest, DetectLooksAtTheWorkingDirectoryOnly) {
    struct Case {
        const char* json_kind; // "file", "dir" or ""
        const char* dir_kind;
        bool detected;
    };
    // Either the .opencode.json file or the .opencode folder is enough, but the kind matters: a
    // plain file named .opencode does not count. In the last case the folder alone is enough to
    // explain the result.
    const Case cases[] = {{"", "", false},
                          {"file", "", true},
                          {"", "dir", true},
                          {"", "file", false},
                          {"dir", "dir", true}};
    for (const auto& c : cases) {
        const stdfs::path cwd = tmp_.path() / "cwd";
        stdfs::remove_all(cwd);
        stdfs::create_directories(cwd);
        // Any kind other than "file" or "dir" creates nothing, so the empty string stands for an
        // absent entry.
        auto make = [&](const char* kind, const char* name) {
            if (std::string_view(kind) == "file")
                korvid::testkit::write_file(cwd / name, "{}");
            else if (std::string_view(kind) == "dir")
                stdfs::create_directories(cwd / name);
        };
        make(c.json_kind, ".opencode.json");
        make(c.dir_kind, ".opencode");
        // detect() takes no path, so the folder of the case has to become the process's working
        // directory.
        korvid::platform_test::ScopedCwd in(cwd);
        EXPECT_EQ(adapter_.detect(), c.detected) << c.json_kind << "/" << c.dir_kind;
    }
    const stdfs::path gone = tmp_.path() / "gone";
    stdfs::create_directories(gone / ".opencode");
    korvid::platform_test::ScopedCwd in(gone);
    // Removes the working directory from under the process, after which asking for its path fails
    // on POSIX systems. detect() has to answer false and not throw.
    stdfs::remove_all(gone);
    EXPECT_FALSE(adapter_.detect());
}

// --- session facts ------------------------------------------------------------------------

TEST_F(OpenCodeTest, SessionFactsFromTheToolParts) {
    build_current();
    // The counts fit together as 7 uncached + 23212 read + 8177 written = 31396 input.
    const auto facts = adapter_.get_session_facts(repo_, std::string("ses_new"));
    ASSERT_TRUE(facts);
    EXPECT_EQ(facts->session_id, "ses_new");
    // All billable input is uncached input plus cache reads plus cache writes.
    EXPECT_EQ(facts->tokens->dump(), R"({"input":31396,"output":280,"cache_read":23212,)"
                                     R"("cache_creation":8177,"input_uncached":7})");
    // Both keys are present with null values, so a reader of the facts can rely on finding them.
    EXPECT_EQ(facts->context_window.dump(), R"({"used":null,"window":null})");
    EXPECT_TRUE(facts->trace_supported);
    EXPECT_TRUE(facts->writes_in_trace);
    // The write's record keeps its place and takes the later edit; "path" reads as a file path.
    EXPECT_EQ(Json(facts->written_files).dump(),
              fill(R"([{"path":"@REPO@/CONTRIBUTING.md","change":"modified"},)"
                   R"({"path":"@REPO@/notes.txt","change":"modified"}])"));
    std::vector<std::string> rows;
    // The trace has one row for each kind of tool, with a count, so the number of calls is the sum
    // of the counts and not the number of rows: 8 calls in 5 rows.
    std::int64_t calls = 0;
    for (const Json& row : facts->trace) {
        rows.push_back(row["tool"]);
        calls += row["count"].get<std::int64_t>();
    }
    EXPECT_EQ(rows, (std::vector<std::string>{"Read", "Write", "Edit", "Bash", "Other"}));
    EXPECT_EQ(calls, 8); // the pending glob without input and the non-tool parts do not count
    EXPECT_EQ(facts->trace[0]["children"][0]["label"], "README.md");
    // Steps: the failing test run (exit 1 in metadata, status "completed") shows as failed.
    const std::string steps = Json(facts->steps).dump();
    EXPECT_NE(steps.find(R"("failed":true)"), std::string::npos) << steps;
    // Nothing of another session, nor of a text part, reaches the facts.
    const std::string all = facts->to_dict().dump();
    EXPECT_EQ(all.find("rm -rf"), std::string::npos);
    EXPECT_EQ(all.find("I will read"), std::string::npos);
    EXPECT_EQ(all.find("secret"), std::string::npos);
}

TEST_F(OpenCodeTest, FactsTokensPastTheRangeStayAtTheLargestCount) {
    // Both kinds of value past the range are covered: an integer sum that would overflow, as input
    // adds uncached tokens, cache reads and 8177 cache writes, and a floating-point 1e300 that no
    // 64-bit integer can hold. Both end at 9223372036854775807, while the cache writes keep their
    // own value.
    build_current(R"sql(
        UPDATE session SET tokens_input = 9223372036854775807,
                           tokens_cache_read = 9223372036854775807, tokens_output = 1e300
         WHERE id = 'ses_new';
    )sql");
    const auto facts = adapter_.get_session_facts(repo_, std::string("ses_new"));
    ASSERT_TRUE(facts);
    EXPECT_EQ(facts->tokens->dump(), R"({"input":9223372036854775807,"output":9223372036854775807,)"
                                     R"("cache_read":9223372036854775807,"cache_creation":8177,)"
                                     R"("input_uncached":9223372036854775807})");
}

TEST_F(OpenCodeTest, ShellFailureFromStatusOrExitCode) {
    // Both runs have the status "completed", so the exit code in the metadata is what tells the
    // failing run (2) from the passing one (0). They are the same command, and the later run
    // decides how the step is shown.
    build_current(R"sql(
        INSERT INTO session VALUES ('ses_sh', 'p', 's', '@REPO@', 't', 'v', 0, 0, 0, 0, 0, 1, 1);
        INSERT INTO part VALUES
          ('s1', 'm', 'ses_sh', 1, 1, '{"type":"tool","tool":"bash","state":{"status":"completed","input":{"command":"pytest"},"metadata":{"exit":2}}}'),
          ('s2', 'm', 'ses_sh', 2, 2, '{"type":"tool","tool":"bash","state":{"status":"completed","input":{"command":"pytest"},"metadata":{"exit":0}}}');
    )sql");
    auto steps = Json(adapter_.get_session_facts(repo_, std::string("ses_sh"))->steps).dump();
    EXPECT_EQ(steps.find(R"("failed":true)"), std::string::npos) << steps; // the latest passed
}

TEST_F(OpenCodeTest, WrittenFilesAreCappedButKnownPathsStillUpdate) {
    std::string rows =
        "INSERT INTO session VALUES ('ses_w', 'p', 's', '@REPO@', 't', 'v', 0, 0, 0, "
        "0, 0, 1, 1);\n";
    // n serves as the part's id and as its time, so the parts are read in the order of n.
    auto part = [](int n, const char* tool, const std::string& path) {
        return "INSERT INTO part VALUES ('w" + std::to_string(n) + "', 'm', 'ses_w', " +
               std::to_string(n) + ", 1, '{\"type\":\"tool\",\"tool\":\"" + tool +
               "\",\"state\":{\"input\":{\"filePath\":\"" + path + "\"}}}');\n";
    };
    // Five paths more than the list keeps: /f0 to /f199 fill it, and /f200 to /f204 are left out.
    for (int i = 0; i < 205; ++i)
        rows += part(i, "write", "/f" + std::to_string(i));
    // Comes after all the writes, when the list is already full. /f0 is on it, so its entry turns
    // to "modified" and keeps the first place; a full list stops new paths, not updates.
    rows += part(300, "edit", "/f0");
    build_current(rows);
    const auto facts = adapter_.get_session_facts(repo_, std::string("ses_w"));
    ASSERT_TRUE(facts);
    // An assertion, because the entries 0 and 199 are read next.
    ASSERT_EQ(facts->written_files.size(), 200u);
    EXPECT_EQ(facts->written_files[0].dump(), R"({"path":"/f0","change":"modified"})");
    EXPECT_EQ(facts->written_files[199]["path"], "/f199");
}

TEST_F(OpenCodeTest, FactsOnlyForTheRepositorysOwnSessionAndTheReasonWhyNot) {
    EXPECT_EQ(adapter_.get_session_facts(repo_, std::string("ses_new")), std::nullopt);
    // Before any store exists the reason is "store-missing", even when no id is given.
    EXPECT_EQ(adapter_.session_facts_failure_reason(repo_, std::nullopt), "store-missing");
    build_current();
    struct Case {
        std::optional<std::string> id;
        stdfs::path root;
        const char* reason; // nullptr: facts come back
    };
    // An empty or missing id does not fall back to the newest session here, unlike in
    // get_telemetry_for_session. ses_sub gives facts from its own folder, so from the repository
    // it is refused for the folder alone, with the same reason as an id that does not exist.
    const Case cases[] = {
        {"ses_new", repo_, nullptr},           {"ses_far", repo_, "session-missing"},
        {"ses_sub", repo_, "session-missing"}, {"nope", repo_, "session-missing"},
        {"", repo_, "session-missing"},        {std::nullopt, repo_, "session-missing"},
        {"ses_sub", repo_ / "sub", nullptr},
    };
    for (const auto& c : cases) {
        const auto facts = adapter_.get_session_facts(c.root, c.id);
        EXPECT_EQ(facts.has_value(), c.reason == nullptr) << c.id.value_or("<none>");
        if (c.reason) {
            EXPECT_EQ(adapter_.session_facts_failure_reason(c.root, c.id), c.reason)
                << c.id.value_or("<none>");
        }
    }
    const stdfs::path link = tmp_.path() / "linked";
    // As with the listings, the root is resolved before it is compared with the session's folder.
    stdfs::create_directory_symlink(repo_, link);
    EXPECT_TRUE(adapter_.get_session_facts(link, std::string("ses_new")));
}

TEST_F(OpenCodeTest, FactsFromStoresMissingColumns) {
    struct Case {
        const char* alter;
        bool facts;
        const char* reason_known; // for an existing session
        const char* reason_unknown;
    };
    // A reason is only as exact as the remaining columns allow. Without a token column a known
    // session is a "parse-error", yet an unknown id can still be told to be missing. Without
    // directory nobody can say whose session it is, so both ids give "parse-error". Without the
    // data of the parts the facts still come, just with no trace.
    const Case cases[] = {
        {"ALTER TABLE session DROP COLUMN tokens_cache_write;", false, "parse-error",
         "session-missing"},
        {"ALTER TABLE session DROP COLUMN directory;", false, "parse-error", "parse-error"},
        {"ALTER TABLE part DROP COLUMN data;", true, nullptr, "session-missing"},
    };
    for (const auto& c : cases) {
        unwatch(db_.parent_path());
        stdfs::remove_all(db_.parent_path());
        build_current(c.alter);
        LogCapture logs;
        const auto facts = adapter_.get_session_facts(repo_, std::string("ses_new"));
        EXPECT_EQ(facts.has_value(), c.facts) << c.alter;
        // A store with an unexpected schema is handled quietly, without a log entry.
        EXPECT_EQ(logs.count(), 0u) << c.alter;
        if (facts) {
            EXPECT_TRUE(facts->trace.empty());
            // Tells "the trace could not be read" apart from "the session used no tools"; both
            // have an empty trace.
            EXPECT_FALSE(facts->trace_supported);
            EXPECT_TRUE(facts->written_files.empty());
            // The token counts come from the session row and do not depend on the part table.
            EXPECT_EQ((*facts->tokens)["input_uncached"], 7);
        } else {
            EXPECT_EQ(adapter_.session_facts_failure_reason(repo_, std::string("ses_new")),
                      c.reason_known)
                << c.alter;
        }
        EXPECT_EQ(adapter_.session_facts_failure_reason(repo_, std::string("nope")),
                  c.reason_unknown)
            << c.alter;
    }
}

TEST_F(OpenCodeTest, LockedStoreGivesNoFactsAndAParseError) {
    // As in the listing test, WAL mode is taken out so that the exclusive lock really blocks the
    // reader.
    build(db_, korvid::store_test::replace_all(fixture_text("opencode/current.sql"),
                                               "PRAGMA journal_mode=WAL;", ""));
    korvid::testkit::StoreHolder holder(db_, "BEGIN EXCLUSIVE; UPDATE session SET title = 'x';",
                                        30.0, "ROLLBACK");
    watch(db_.parent_path());
    // The column check meets the lock first and answers "no": no facts, nothing logged.
    EXPECT_EQ(adapter_.get_session_facts(repo_, std::string("ses_new")), std::nullopt);
    // The session is there but cannot be read. "session-missing" would be a wrong claim about it,
    // so the reason stays the general one.
    EXPECT_EQ(adapter_.session_facts_failure_reason(repo_, std::string("ses_new")), "parse-error");
}

// --- skills -----------------------------------------------------------------------------

Json skill(const std::string& slug) {
    // The slug appears both in contextType, behind "skill:", and as the name in the metadata. For
    // "review" the written folder is korvid-review.
    return Json{{"contextType", "skill:" + slug},
                {"content", "Body of " + slug},
                {"metadata", {{"name", slug}}}};
}

TEST_F(OpenCodeTest, SkillsOnlyWhereOpenCodeIsUsed) {
    // Writing skills must not create .opencode, because that folder is itself a sign that OpenCode
    // is in use.
    adapter_.write_skills(repo_, {skill("review")});
    EXPECT_FALSE(stdfs::exists(repo_ / ".opencode"));

    // A plain file of that name is no such sign either, and it must be neither replaced nor
    // changed.
    korvid::testkit::write_file(repo_ / ".opencode", "plain file");
    adapter_.write_skills(repo_, {skill("review")});
    EXPECT_EQ(korvid::testkit::read_file(repo_ / ".opencode"), "plain file");
}

TEST_F(OpenCodeTest, SkillsAreWrittenOnceAndTheUsersOwnAreKept) {
    // A folder without the korvid- prefix stands for the user's own skill.
    stdfs::create_directories(repo_ / ".opencode" / "skills" / "mine");
    adapter_.write_skills(repo_, {skill("review"), skill("ship")});
    const stdfs::path file = repo_ / ".opencode/skills/korvid-review/SKILL.md";
    ASSERT_TRUE(stdfs::exists(file));
    EXPECT_NE(korvid::testkit::read_file(file).find("Body of review"), std::string::npos);
    const auto stamp = stdfs::last_write_time(file);
    // Sets the file time back by an hour, so that a rewrite would show as a fresh time even on
    // file systems with coarse time stamps.
    stdfs::last_write_time(file, stamp - std::chrono::hours(1));
    adapter_.write_skills(repo_, {skill("review"), skill("ship")});
    EXPECT_EQ(stdfs::last_write_time(file), stamp - std::chrono::hours(1)); // not rewritten

    // With the platform package installed, stale managed folders go; the user's stay.
    stdfs::create_directories(repo_ / ".agents" / "skills" / "korvid-platform");
    korvid::testkit::write_file(repo_ / "skills-lock.json",
                                R"({"skills": {"korvid-platform": {}}})");
    // The list now lacks "ship", so korvid-ship is stale and goes. korvid-review is still listed
    // and stays, and "mine" stays although it is not in the list.
    adapter_.write_skills(repo_, {skill("review")});
    EXPECT_TRUE(stdfs::exists(file));
    EXPECT_FALSE(stdfs::exists(repo_ / ".opencode/skills/korvid-ship"));
    EXPECT_TRUE(stdfs::exists(repo_ / ".opencode/skills/mine"));
}

TEST_F(OpenCodeTest, SkillsNeverFollowALinkOutOfTheRepository) {
    const stdfs::path outside = tmp_.path() / "outside";
    // Bait for the cleanup: if it followed a link, it would find this stale managed folder and
    // delete it. The platform package is set up below so that the cleanup has a reason to run.
    stdfs::create_directories(outside / "skills" / "korvid-stale");
    korvid::testkit::write_file(repo_ / "skills-lock.json", R"({"skills": {"korvid-p": {}}})");
    stdfs::create_directories(repo_ / ".agents" / "skills" / "korvid-p");
    // .opencode itself, then .opencode/skills, leading out of the repository.
    for (int variant = 0; variant < 2; ++variant) {
        // Removes a link left by the previous round without following it, so korvid-stale is still
        // there for the second variant.
        stdfs::remove_all(repo_ / ".opencode");
        if (variant == 0) {
            stdfs::create_directory_symlink(outside, repo_ / ".opencode");
        } else {
            stdfs::create_directories(repo_ / ".opencode");
            stdfs::create_directory_symlink(outside / "skills", repo_ / ".opencode" / "skills");
        }
        LogCapture logs;
        // The failure is logged and not thrown. The checks after it cover both kinds of damage: a
        // new skill written outside, and an old folder deleted there.
        adapter_.write_skills(repo_, {skill("review")});
        EXPECT_TRUE(logs.has("Skill distribution to OpenCode failed (best-effort)")) << variant;
        EXPECT_FALSE(stdfs::exists(outside / "skills" / "korvid-review")) << variant;
        EXPECT_TRUE(stdfs::exists(outside / "skills" / "korvid-stale")) << variant;
    }
    // At this point "skills" is the link from the second variant. Only the link is removed, which
    // makes room for a plain file of the same name.
    stdfs::remove(repo_ / ".opencode" / "skills");
    stdfs::create_directories(repo_ / ".opencode");
    korvid::testkit::write_file(repo_ / ".opencode" / "skills", "not a folder");
    LogCapture logs;
    adapter_.write_skills(repo_, {skill("review")});
    EXPECT_TRUE(logs.has("Skill distribution to OpenCode failed (best-effort)"));
    EXPECT_EQ(korvid::testkit::read_file(repo_ / ".opencode" / "skills"), "not a folder");
}

// --- the stores OpenCode itself wrote ---------------------------------------------------------

// Copies one of the real stores into the test's HOME and clones the project it worked in;
// the copy's session folders are moved from the agent's machine to the clone. Absent (the
// test skips) when the real stores are not on this machine.
class RealOpenCodeStore : public OpenCodeTest {
  protected:
    // Returns false before it changes anything when a fixture is absent, so the caller can skip
    // the test. The copied tree has to hold the store at the place db_ names below the home
    // folder.
    bool load(const char* name) {
        const auto fixtures = korvid::testkit::agent_fixtures_dir();
        if (!fixtures || !stdfs::exists(*fixtures / name) ||
            !stdfs::exists(*fixtures / "repo.bundle"))
            return false;
        korvid::testkit::copy_tree(*fixtures / name, home_dir_);
        // git clone refuses a target folder that exists and is not empty.
        stdfs::remove_all(repo_);
        korvid::testkit::must_run(
            {"git", "clone", "-q", (*fixtures / "repo.bundle").string(), repo_.string()});
        {
            // By default SQLite moves the log into the database file and deletes it when the last
            // connection closes. Keeping it preserves a store whose latest data is in the log
            // alone. The block closes the writer before watching starts.
            korvid::testkit::SqliteWriter writer(db_, /*keep_wal=*/true);
            // Changes the folder of the sessions and nothing else. Paths inside the recorded tool
            // calls keep /home/dev/project, which is why the written files below still show it.
            writer.exec(fill("UPDATE session SET directory = '@REPO@' "
                             "WHERE directory = '/home/dev/project';"));
        }
        watch(db_.parent_path());
        return true;
    }
};

TEST_F(RealOpenCodeStore, SessionsOfTheStoreAsTheAgentLeftIt) {
    if (!load("opencode"))
        GTEST_SKIP() << "the real agent stores (../shared/fixtures/agents) are not here";
    EXPECT_EQ(adapter_.get_session_id(repo_), "ses_d7a5ba5f7fferBiHrxPmC42Qhl");
    const auto sessions = adapter_.list_sessions(repo_);
    ASSERT_EQ(ids(sessions), (std::vector<std::string>{"ses_d7a5ba5f7fferBiHrxPmC42Qhl",
                                                       "ses_d7a5bcacaffe4iuQeFI873WV7b"}));
    EXPECT_EQ(sessions[0].title, "Add contributing guide");
    EXPECT_EQ(sessions[1].title, "Add shout helper");
    EXPECT_EQ(sessions[0].updated_at, 1797538479608);
    // No legacy store in the project: no uploaded telemetry.
    EXPECT_EQ(adapter_.get_telemetry_for_session(repo_), std::nullopt);

    const auto second =
        adapter_.get_session_facts(repo_, std::string("ses_d7a5ba5f7fferBiHrxPmC42Qhl"));
    ASSERT_TRUE(second);
    // The copied store gives the same totals as the SQL fixture does for ses_new.
    EXPECT_EQ(second->tokens->dump(), R"({"input":31396,"output":280,"cache_read":23212,)"
                                      R"("cache_creation":8177,"input_uncached":7})");
    EXPECT_EQ(Json(second->written_files).dump(),
              fill(R"([{"path":"/home/dev/project/CONTRIBUTING.md","change":"added"}])"));
    const auto first =
        adapter_.get_session_facts(repo_, std::string("ses_d7a5bcacaffe4iuQeFI873WV7b"));
    ASSERT_TRUE(first);
    // Here nothing was written to the cache, so input is 7449 uncached + 19200 read = 26649.
    EXPECT_EQ(first->tokens->dump(), R"({"input":26649,"output":264,"cache_read":19200,)"
                                     R"("cache_creation":0,"input_uncached":7449})");
    EXPECT_EQ(Json(first->written_files).dump(),
              R"([{"path":"/home/dev/project/src/app.py","change":"modified"}])");
    std::vector<std::string> rows;
    for (const Json& row : first->trace)
        rows.push_back(row["tool"]);
    EXPECT_EQ(rows, (std::vector<std::string>{"Read", "Edit", "Bash"}));
    EXPECT_TRUE(first->trace_supported);
}

TEST_F(RealOpenCodeStore, TheLastSessionLivesOnlyInTheLog) {
    if (!load("opencode-wal"))
        GTEST_SKIP() << "the real agent stores (../shared/fixtures/agents) are not here";
    // A reader that ignored the log would miss the newer session, so both ids in the list show
    // that the log is read as well.
    EXPECT_EQ(ids(adapter_.list_sessions(repo_)),
              (std::vector<std::string>{"ses_d7a5ba5f7fferBiHrxPmC42Qhl",
                                        "ses_d7a5bcacaffe4iuQeFI873WV7b"}));
    // The session as it stood during its last model call.
    const auto facts =
        adapter_.get_session_facts(repo_, std::string("ses_d7a5ba5f7fferBiHrxPmC42Qhl"));
    ASSERT_TRUE(facts);
    // 6 + 15196 + 8016 = 23218 input, below the 31396 the same session has in the other store,
    // because the last call is not counted yet.
    EXPECT_EQ(facts->tokens->dump(), R"({"input":23218,"output":251,"cache_read":15196,)"
                                     R"("cache_creation":8016,"input_uncached":6})");
}

} // namespace
