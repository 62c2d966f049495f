/*
 * Exercises the read-only SQLite layer against real database files built in temporary directories.
 * Most tests follow one path: build a store, snapshot its directory, open it read-only, query it,
 * then compare the directory again, so that a reader that changes or leaves a file is caught. The
 * snapshot has to be taken after the setup and before the open, or the comparison proves nothing.
 * Failures arrive as SqliteError, whose operational() flag separates the state of the store from
 * mistakes in the calling code.
 */
#include "korvid/support/sqlite.hpp"

#include "testkit/sqlitekit.hpp"
#include "testkit/testkit.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace {

namespace sq = korvid::sqlite;
namespace stdfs = std::filesystem;
using korvid::testkit::build_sqlite;
using korvid::testkit::DirSnapshot;
using korvid::testkit::TempDir;
using namespace std::chrono_literals;

// Directory names that a URI would misread unless they are escaped.
const char* const kAwkwardDirs[] = {"plain",      "what?mode=rw", "hash#frag", "100%25 sure",
                                    "with space", "ünï—códe",     "mix ?#%"};

// The value columns have no declared type, so SQLite keeps each value in the storage class it was
// inserted with. Row 2 holds empty text beside NULLs, which lets the tests tell '' from NULL.
const char* const kTypedStore = R"sql(
    CREATE TABLE t (id INTEGER PRIMARY KEY, n, r, s, b);
    INSERT INTO t VALUES (1, NULL, 1.5, 'one', x'00ff');
    INSERT INTO t VALUES (2, 42, NULL, '', NULL);
)sql";

TEST(SqliteUri, EscapesEverythingThatIsNotPlainPathText) {
    struct Case {
        const char* path;
        bool immutable;
        const char* uri;
    };
    // In a URI "?" starts the query, "#" the fragment and "%" an escape, so each must be encoded
    // while "/" stays. Encoding goes byte by byte: é is two bytes and becomes %C3%A9. A path that
    // starts with two slashes gets an empty authority in front, giving four slashes, since
    // otherwise "net" would be read as a host name.
    const Case cases[] = {
        {"/a/b.db", false, "file:/a/b.db?mode=ro"},
        {"/a/b.db", true, "file:/a/b.db?mode=ro&immutable=1"},
        {"/a?b/c#d/e%f g.db", false, "file:/a%3Fb/c%23d/e%25f%20g.db?mode=ro"},
        {"/é.db", false, "file:/%C3%A9.db?mode=ro"},
        {"rel/x.db", false, "file:rel/x.db?mode=ro"},
        {"//net/x.db", false, "file:////net/x.db?mode=ro"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(sq::detail::readonly_uri(c.path, c.immutable), c.uri) << c.path;
}

TEST(SqliteQuote, DoublesInnerQuotes) {
    EXPECT_EQ(sq::quote_identifier("messages"), "\"messages\"");
    EXPECT_EQ(sq::quote_identifier("we\"ird"), "\"we\"\"ird\"");
}

TEST(SqliteRead, AwkwardPathsOpenTheFileTheyName) {
    TempDir tmp;
    // Each directory gets its own store, and the failure messages carry the directory name to show
    // which one went wrong.
    for (const char* dir : kAwkwardDirs) {
        const stdfs::path db = tmp / dir / "store.db";
        stdfs::create_directories(db.parent_path());
        build_sqlite(db, kTypedStore);
        // A sibling the URI would reach if "?" or "#" cut the path short.
        const DirSnapshot before(db.parent_path());

        auto conn = sq::Connection::open_readonly(db, 1000ms);
        auto stmt = conn.prepare("SELECT id, n, r, s, b FROM t ORDER BY id");
        auto rows = stmt.fetch_all();
        ASSERT_EQ(rows.size(), 2u) << dir;
        EXPECT_TRUE(rows[0]["n"].is_null());
        EXPECT_EQ(rows[0]["r"].real(), 1.5);
        EXPECT_EQ(*rows[0]["s"].text(), "one");
        // The first byte is zero, so the blob has to be read by its length and not up to a
        // terminator.
        EXPECT_EQ(*rows[0]["b"].blob(), (sq::Blob{0x00, 0xff}));
        EXPECT_EQ(rows[1]["n"].integer(), 42);
        // number() also accepts an integer cell and widens it to a double.
        EXPECT_EQ(rows[1]["n"].number(), 42.0);
        EXPECT_EQ(*rows[1]["s"].text(), "");
        EXPECT_FALSE(rows[1]["s"].is_null());
        // Closed before the second snapshot so that files touched on closing are compared too.
        conn.close();
        EXPECT_EQ(DirSnapshot(db.parent_path()), before) << dir;
    }
}

TEST(SqliteRead, StepsRowsAndBindsEveryKindOfValue) {
    TempDir tmp;
    build_sqlite(tmp / "s.db", kTypedStore);
    auto conn = sq::Connection::open_readonly(tmp / "s.db", 1000ms);

    auto stmt = conn.prepare("SELECT id, ? AS a, ? AS b, ? AS c, ? AS d FROM t WHERE s = ?");
    // Values bind by position: the first four fill the selected columns and the fifth, "one",
    // picks row 1. The quote in x'y needs no escaping because bound text is never parsed as SQL.
    stmt.bind({nullptr, std::int64_t{7}, 2.5, std::string("x'y"), std::string("one")});
    ASSERT_TRUE(stmt.step());
    EXPECT_EQ(stmt.column_names(), (std::vector<std::string>{"id", "a", "b", "c", "d"}));
    EXPECT_TRUE(stmt.column("a").is_null());
    EXPECT_EQ(stmt.column("b").integer(), 7);
    EXPECT_EQ(stmt.column("c").real(), 2.5);
    EXPECT_EQ(stmt.text_view(stmt.column_index("d")), "x'y");
    EXPECT_EQ(stmt.text_view(0), std::nullopt); // an integer is not text
    // Only one row matches, so the second step reports the end by returning false.
    EXPECT_FALSE(stmt.step());

    // A value that looks like SQL stays a value.
    auto injected = conn.prepare("SELECT count(*) AS n FROM t WHERE s = ?");
    injected.bind({std::string("' OR 1=1 --")});
    // count(*) yields a row even when nothing matches, so fetch_one() can be dereferenced here.
    EXPECT_EQ(injected.fetch_one()->operator[]("n").integer(), 0);

    auto miscount = conn.prepare("SELECT ?");
    try {
        miscount.bind({std::int64_t{1}, std::int64_t{2}});
        FAIL() << "bound too many values";
    } catch (const sq::SqliteError& e) {
        // Two values for one placeholder is the caller's mistake, not a condition of the store,
        // hence not operational.
        EXPECT_FALSE(e.operational());
    }
    auto one = conn.prepare("SELECT 1 AS x");
    auto row = one.fetch_one();
    // An unknown column name throws instead of passing for NULL.
    EXPECT_THROW((void)(*row)["y"], sq::SqliteError);
}

TEST(SqliteRead, ConnectionCannotWriteAndTrustsNoSchema) {
    TempDir tmp;
    build_sqlite(tmp / "s.db", kTypedStore);
    const DirSnapshot before(tmp.path());
    auto conn = sq::Connection::open_readonly(tmp / "s.db", 1000ms);
    // Both prepare and step sit inside the try, so the refusal may come from either one.
    try {
        auto stmt = conn.prepare("INSERT INTO t (id) VALUES (3)");
        (void)stmt.step();
        FAIL() << "a read-only connection wrote";
    } catch (const sq::SqliteError& e) {
        EXPECT_TRUE(e.operational()) << e.what();
    }
    // With trusted_schema at 0, SQLite keeps views, triggers and other schema expressions from
    // using functions and virtual tables that are not marked innocuous.
    EXPECT_EQ(conn.prepare("PRAGMA trusted_schema").fetch_one()->at(0).integer(), 0);
    conn.close();
    EXPECT_EQ(DirSnapshot(tmp.path()), before);
}

TEST(SqliteCatalogue, TablesAndColumnsWithBoundNames) {
    TempDir tmp;
    build_sqlite(tmp / "c.db", R"sql(
        CREATE TABLE session (id TEXT, directory TEXT, time_updated INTEGER);
        CREATE TABLE "we""ird" ("a b" TEXT, "x""y" INTEGER);
        CREATE VIEW v AS SELECT id FROM session;
    )sql");
    auto conn = sq::Connection::open_readonly(tmp / "c.db", 1000ms);
    // The view v is left out, and names come back raw, without the quotes used in CREATE TABLE.
    EXPECT_EQ(conn.table_names(), (std::vector<std::string>{"session", "we\"ird"}));
    EXPECT_EQ(conn.table_columns("session"),
              (std::vector<std::string>{"id", "directory", "time_updated"}));
    EXPECT_EQ(conn.table_columns("we\"ird"), (std::vector<std::string>{"a b", "x\"y"}));
    // An unknown table gives an empty list, not an error. The next name is likewise looked up
    // whole, so its SQL text has no effect.
    EXPECT_TRUE(conn.table_columns("missing").empty());
    EXPECT_TRUE(conn.table_columns("session); DROP TABLE session; --").empty());

    // Identifiers cannot be bound as parameters, so they are quoted into the statement. The table
    // is empty and step() returns false; the real check is that prepare resolves both names.
    auto q = conn.prepare("SELECT " + sq::quote_identifier("x\"y") + " FROM " +
                          sq::quote_identifier("we\"ird"));
    EXPECT_FALSE(q.step());
}

TEST(SqliteErrors, StoreConditionsAreOperationalAndOurFaultsAreNot) {
    TempDir tmp;
    build_sqlite(tmp / "ok.db", kTypedStore);
    // This file exists and has content but lacks the SQLite header, unlike the absent one.
    korvid::testkit::write_file(tmp / "text.db", std::string(4096, 'x'));

    // Gives three outcomes: true or false for a SqliteError, nullopt when nothing was thrown. A
    // call that wrongly succeeds therefore matches neither expectation.
    auto classify = [](auto&& action) -> std::optional<bool> {
        try {
            action();
        } catch (const sq::SqliteError& e) {
            return e.operational();
        }
        return std::nullopt;
    };
    EXPECT_EQ(classify([&] { (void)sq::Connection::open_readonly(tmp / "absent.db", 100ms); }),
              true);
    EXPECT_EQ(classify([&] {
                  // SQLite may not read the file until the first statement, so the open and the
                  // prepare are classified together.
                  auto c = sq::Connection::open_readonly(tmp / "text.db", 100ms);
                  (void)c.prepare("SELECT 1 FROM t");
              }),
              true);
    auto ok = sq::Connection::open_readonly(tmp / "ok.db", 100ms);
    // SQLite reports a missing table, a missing column and a syntax error with the same generic
    // result code, so the code alone cannot separate the first two, which depend on the store's
    // schema, from the third.
    EXPECT_EQ(classify([&] { (void)ok.prepare("SELECT x FROM missing"); }), true);
    EXPECT_EQ(classify([&] { (void)ok.prepare("SELECT nope FROM t"); }), true);
    EXPECT_EQ(classify([&] { (void)ok.prepare("SELEKT 1"); }), false);
    // The failed open must not have created the file.
    EXPECT_FALSE(stdfs::exists(tmp / "absent.db"));
}

TEST(SqliteWal, WalFileWithoutLogOpensImmutableAndLeavesNothingBehind) {
    TempDir tmp;
    // WAL mode is recorded in the database header, so it outlasts the connection that set it.
    build_sqlite(tmp / "w.db", std::string("PRAGMA journal_mode=WAL;") + kTypedStore);
    ASSERT_TRUE(sq::detail::header_says_wal(tmp / "w.db"));
    ASSERT_FALSE(stdfs::exists(tmp / "w.db-wal"));
    // An ordinary read of a WAL database may create the -wal and -shm files beside it; opening it
    // as immutable avoids them, which the comparison at the end checks.
    const DirSnapshot before(tmp.path());
    {
        auto conn = sq::Connection::open_readonly(tmp / "w.db", 1000ms);
        EXPECT_EQ(conn.prepare("SELECT count(*) FROM t").fetch_one()->at(0).integer(), 2);
    }
    EXPECT_EQ(DirSnapshot(tmp.path()), before) << before.diff(DirSnapshot(tmp.path()));
}

TEST(SqliteWal, LiveWriterLogIsReadAndLeftAsItWas) {
    TempDir tmp;
    build_sqlite(tmp / "w.db", std::string("PRAGMA journal_mode=WAL;") + kTypedStore);
    // The writer must live through the whole test: when the last connection closes, SQLite
    // normally checkpoints the log and deletes it.
    korvid::testkit::SqliteWriter writer(tmp / "w.db");
    // With automatic checkpoints off, row 3 stays in the log and does not reach the main file.
    // Finding it later proves that the reader used the log; an immutable open would miss it.
    writer.exec("PRAGMA wal_autocheckpoint=0; INSERT INTO t (id, s) VALUES (3, 'wal only');");
    ASSERT_TRUE(stdfs::exists(tmp / "w.db-wal"));
    // The -shm file is excluded because WAL readers may update their marks and locks in it; the
    // database and its log must stay the same.
    const DirSnapshot before(tmp.path(), {"w.db-shm"});
    {
        auto conn = sq::Connection::open_readonly(tmp / "w.db", 1000ms);
        auto stmt = conn.prepare("SELECT s FROM t WHERE id = 3");
        ASSERT_TRUE(stmt.step());
        EXPECT_EQ(stmt.text_view(0), "wal only");
    }
    EXPECT_EQ(DirSnapshot(tmp.path(), {"w.db-shm"}), before);
}

TEST(SqliteLocks, ExclusiveWriterPastTheTimeoutIsOperationalBusy) {
    TempDir tmp;
    build_sqlite(tmp / "r.db", kTypedStore);
    // This store is not in WAL mode, so an exclusive transaction shuts out readers as well as
    // writers.
    korvid::testkit::StoreHolder holder(
        tmp / "r.db", "BEGIN EXCLUSIVE; UPDATE t SET s = 'held' WHERE id = 1;", 30.0, "ROLLBACK");
    const DirSnapshot before(tmp.path());
    // The open stands outside the try: it has to succeed under the lock, and only the read may
    // fail.
    auto conn = sq::Connection::open_readonly(tmp / "r.db", 300ms);
    const auto start = std::chrono::steady_clock::now();
    try {
        (void)conn.prepare("SELECT s FROM t").fetch_all();
        FAIL() << "read through an exclusive lock";
    } catch (const sq::SqliteError& e) {
        EXPECT_TRUE(e.operational()) << e.what();
        // Extended result codes keep the primary code in the low byte: 261 & 0xff is 5, the same
        // as a plain 5.
        EXPECT_EQ(e.code() & 0xff, 5) << e.what(); // SQLITE_BUSY
    }
    // The wait is bounded by the timeout, not by the holder.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    conn.close();
    EXPECT_EQ(DirSnapshot(tmp.path()), before);
}

TEST(SqliteLocks, HotJournalIsNeverRolledBackByAReader) {
    TempDir tmp;
    build_sqlite(tmp / "h.db", std::string(kTypedStore) +
                                   "CREATE TABLE big (x); INSERT INTO big "
                                   "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n "
                                   "WHERE i < 2000) SELECT randomblob(200) FROM n;");
    // A writer that dies mid-transaction leaves a hot journal behind.
    {
        // The update touches 2000 rows of at least 200 bytes, about 400 kB, far more than a
        // two-page cache holds. SQLite must therefore write changed pages to the database before
        // any commit, and only the journal can undo them.
        korvid::testkit::StoreHolder holder(tmp / "h.db",
                                            "PRAGMA cache_size=2; BEGIN; UPDATE big SET x = "
                                            "randomblob(300); UPDATE t SET s = 'torn';",
                                            30.0);
    } // killed here
    ASSERT_TRUE(stdfs::exists(tmp / "h.db-journal"));
    const DirSnapshot before(tmp.path());
    try {
        // Unlike in the lock test, the open is inside the try, so either the open or the read may
        // refuse.
        auto conn = sq::Connection::open_readonly(tmp / "h.db", 300ms);
        (void)conn.prepare("SELECT s FROM t").fetch_all();
        FAIL() << "read a store with a hot journal";
    } catch (const sq::SqliteError& e) {
        EXPECT_TRUE(e.operational()) << e.what();
    }
    // Rolling back would rewrite the database and remove the journal, and both would show as a
    // difference here.
    EXPECT_EQ(DirSnapshot(tmp.path()), before) << before.diff(DirSnapshot(tmp.path()));
}

} // namespace
