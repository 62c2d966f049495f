#pragma once
// SQLite stores for tests: files built from SQL text, snapshots that prove a store was left
// byte for byte as it was, and child processes that write or lock a store while a test reads.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct sqlite3;

namespace korvid::testkit {

namespace stdfs = std::filesystem;

// Runs SQL text on the file (created when missing) through an ordinary read-write connection,
// then closes it. A WAL-mode store built this way is left with no "-wal" beside it.
void build_sqlite(const stdfs::path& file, std::string_view sql);

// The text of tests/fixtures/<rel>.
[[nodiscard]] std::string fixture_text(const stdfs::path& rel);

// A writable connection a test keeps open (a live writer of a WAL store, for one). With
// `keep_wal`, a WAL store's log is neither checkpointed nor removed, so what was only in the
// "-wal" stays only there.
class SqliteWriter {
  public:
    explicit SqliteWriter(const stdfs::path& file, bool keep_wal = false);
    ~SqliteWriter();
    SqliteWriter(const SqliteWriter&) = delete;
    SqliteWriter& operator=(const SqliteWriter&) = delete;
    void exec(std::string_view sql);

  private:
    sqlite3* db_ = nullptr;
};

// Every file of a directory, by name, with its bytes; compares equal when nothing was
// created, removed or changed. A "-shm" file, the shared-memory index that readers of a WAL
// store may write, counts by its presence only; files named in `ignore` are left out.
class DirSnapshot {
  public:
    explicit DirSnapshot(const stdfs::path& dir, std::vector<std::string> ignore = {});
    [[nodiscard]] bool operator==(const DirSnapshot& other) const = default;
    // A readable account of what differs, for test failure messages.
    [[nodiscard]] std::string diff(const DirSnapshot& other) const;

  private:
    std::map<std::string, std::string> files_;
};

// A child process that runs `begin_sql` on the store (for instance "BEGIN EXCLUSIVE" with a
// first write), reports that it holds the store, keeps it for `hold_seconds`, then runs
// `end_sql` and exits. Construction returns once the child holds the store.
class StoreHolder {
  public:
    StoreHolder(const stdfs::path& file, std::string begin_sql, double hold_seconds,
                std::string end_sql = "COMMIT");
    ~StoreHolder();
    StoreHolder(const StoreHolder&) = delete;
    StoreHolder& operator=(const StoreHolder&) = delete;
    // Waits for the child; true when it exited 0.
    bool wait();

  private:
    int pid_ = -1;
};

// A child process that runs `statement` `count` times, each in its own transaction, as fast as
// it can. Construction returns once the first run is committed.
class StoreAppender {
  public:
    StoreAppender(const stdfs::path& file, std::string statement, int count);
    ~StoreAppender();
    StoreAppender(const StoreAppender&) = delete;
    StoreAppender& operator=(const StoreAppender&) = delete;
    // Whether the child is still writing.
    [[nodiscard]] bool running();
    // Waits for the child; true when it exited 0.
    bool wait();

  private:
    int pid_ = -1;
    std::optional<int> status_;
};

// The stores written by the real agents (../shared/fixtures/agents beside the checkout or a
// folder above it); absent when this machine has none.
[[nodiscard]] std::optional<stdfs::path> agent_fixtures_dir();

// Copies a directory tree (files and folders; links as links) and makes the copies writable
// by their owner, as an agent's own files are.
void copy_tree(const stdfs::path& from, const stdfs::path& to);

} // namespace korvid::testkit
