/*
 * Builds SQLite files from SQL text, compares directories by content, and forks children that
 * write or lock a store while the parent carries on. A child sends one byte through a pipe after
 * its first statement, so the parent's constructor returns only when that statement has taken
 * effect. After that the parent learns of the child through waitpid alone, and a pid of -1 marks
 * one already reaped. The parent reports errors as exceptions, the child as exit codes 3 to 7.
 */
#include "sqlitekit.hpp"

#include "testkit.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <csignal>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

namespace korvid::testkit {

namespace {

void exec_or_throw(sqlite3* db, std::string_view sql) {
    char* error = nullptr;
    // A string_view need not end in a NUL, which sqlite3_exec relies on, hence the copy.
    const std::string text(sql);
    if (sqlite3_exec(db, text.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
        // SQLite allocates the message, so it is copied before being freed; it can be null, hence
        // the fallback text.
        std::string message = error ? error : "sqlite error";
        sqlite3_free(error);
        throw std::runtime_error("SQL failed: " + message);
    }
}

sqlite3* open_writable(const stdfs::path& file) {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
        SQLITE_OK) {
        // A failed open usually still yields a handle that must be closed; closing null does
        // nothing.
        sqlite3_close(db);
        throw std::runtime_error("cannot open " + file.string());
    }
    // A locked store is retried for up to 10 seconds before SQLITE_BUSY comes back.
    sqlite3_busy_timeout(db, 10000);
    return db;
}

// Child side: never returns. Writes one byte to `ready` once `first` has run.
[[noreturn]] void child_main(const stdfs::path& file, const std::string& first, double hold,
                             const std::string& last, int repeat, const std::string& each,
                             int ready) {
    sqlite3* db = nullptr;
    // The child opens its own connection, since SQLite connections must not cross a fork. Without
    // the CREATE flag a missing store ends in exit code 3. _exit skips the exit handlers and the
    // stdio buffers inherited from the test process.
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK)
        _exit(3);
    sqlite3_busy_timeout(db, 10000);
    if (!first.empty() && sqlite3_exec(db, first.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK)
        _exit(4);
    if (write(ready, "r", 1) != 1)
        _exit(5);
    close(ready);
    // A hold of 0.25 becomes 250000 microseconds. A transaction that `first` left open keeps its
    // lock during this sleep.
    if (hold > 0)
        usleep(static_cast<useconds_t>(hold * 1e6));
    for (int i = 0; i < repeat; ++i) {
        if (sqlite3_exec(db, each.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK)
            _exit(6);
    }
    if (!last.empty() && sqlite3_exec(db, last.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK)
        _exit(7);
    sqlite3_close(db);
    _exit(0);
}

int start_child(const stdfs::path& file, const std::string& first, double hold,
                const std::string& last, int repeat, const std::string& each) {
    int fds[2];
    if (pipe(fds) != 0)
        throw std::runtime_error("pipe failed");
    const pid_t pid = fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0) {
        close(fds[0]);
        child_main(file, first, hold, last, repeat, each, fds[1]);
    }
    // The parent must drop its write end before reading: otherwise a child that died early would
    // never produce end of file, and read would block forever.
    close(fds[1]);
    char byte = 0;
    const ssize_t got = read(fds[0], &byte, 1);
    close(fds[0]);
    // End of file without a byte means the child exited before reporting; it is reaped here so
    // that no zombie stays.
    if (got != 1) {
        int status = 0;
        waitpid(pid, &status, 0);
        throw std::runtime_error("store child failed to start");
    }
    return pid;
}

bool reap(int& pid, int options, std::optional<int>* status_out = nullptr) {
    if (pid < 0)
        return false;
    int status = 0;
    const pid_t done = waitpid(pid, &status, options);
    // With WNOHANG, 0 means the child still runs, so pid is kept for a later call.
    if (done == 0)
        return false;
    // Once reaped, the number may be given to another process; -1 keeps callers from waiting for
    // it or killing it.
    pid = -1;
    if (status_out)
        *status_out = status;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

} // namespace

void build_sqlite(const stdfs::path& file, std::string_view sql) {
    sqlite3* db = open_writable(file);
    try {
        exec_or_throw(db, sql);
    } catch (...) {
        sqlite3_close(db);
        throw;
    }
    sqlite3_close(db);
}

std::string fixture_text(const stdfs::path& rel) {
    return read_file(fixtures_dir() / rel);
}

SqliteWriter::SqliteWriter(const stdfs::path& file, bool keep_wal) : db_(open_writable(file)) {
    if (keep_wal) {
        sqlite3_db_config(db_, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
        exec_or_throw(db_, "PRAGMA wal_autocheckpoint=0;");
    }
}
SqliteWriter::~SqliteWriter() {
    sqlite3_close(db_);
}
// The connection outlives the call, so a BEGIN given here stays open for the next one.
void SqliteWriter::exec(std::string_view sql) {
    exec_or_throw(db_, sql);
}

DirSnapshot::DirSnapshot(const stdfs::path& dir, std::vector<std::string> ignore) {
    for (const auto& entry : stdfs::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        if (std::find(ignore.begin(), ignore.end(), name) != ignore.end())
            continue;
        // Subfolders are not entered: only their presence is compared.
        if (!entry.is_regular_file())
            files_[name] = "<dir>";
        else if (name.ends_with("-shm"))
            files_[name] = "<index>"; // readers may write the shared-memory index
        else
            files_[name] = read_file(entry.path());
    }
}

// The first pass finds what is gone or changed, the second what is new. From {a:1, b:2} to {a:3,
// c:4} it gives "changed: a", "gone: b", "new: c"; equal snapshots give an empty string.
std::string DirSnapshot::diff(const DirSnapshot& other) const {
    std::string out;
    for (const auto& [name, bytes] : files_) {
        auto it = other.files_.find(name);
        if (it == other.files_.end())
            out += "gone: " + name + "\n";
        else if (it->second != bytes)
            out += "changed: " + name + "\n";
    }
    for (const auto& [name, bytes] : other.files_) {
        if (!files_.contains(name))
            out += "new: " + name + "\n";
    }
    return out;
}

StoreHolder::StoreHolder(const stdfs::path& file, std::string begin_sql, double hold_seconds,
                         std::string end_sql)
    : pid_(start_child(file, begin_sql, hold_seconds, end_sql, 0, {})) {}

StoreHolder::~StoreHolder() {
    if (pid_ > 0) {
        // Without the kill, the blocking reap would last until the hold ran out.
        kill(pid_, SIGKILL);
        reap(pid_, 0);
    }
}

// Only the first call can give true: afterwards pid_ is -1 and reap() answers false.
bool StoreHolder::wait() {
    return reap(pid_, 0);
}

// The run before the ready byte counts as one, so the loop does the rest: a count of 5 is 1 + 4.
StoreAppender::StoreAppender(const stdfs::path& file, std::string statement, int count)
    : pid_(start_child(file, statement, 0, {}, count - 1, statement)) {}

StoreAppender::~StoreAppender() {
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        reap(pid_, 0);
    }
}

bool StoreAppender::running() {
    if (pid_ < 0)
        return false;
    // Polls without blocking; if the child has ended, its status is stored for wait().
    reap(pid_, WNOHANG, &status_);
    return pid_ > 0;
}

bool StoreAppender::wait() {
    if (pid_ > 0)
        reap(pid_, 0, &status_);
    // The stored status answers repeated calls, and calls after running() has already reaped the
    // child.
    return status_ && WIFEXITED(*status_) && WEXITSTATUS(*status_) == 0;
}

std::optional<stdfs::path> agent_fixtures_dir() {
    for (stdfs::path dir = KORVID_SOURCE_DIR; !dir.empty(); dir = dir.parent_path()) {
        const stdfs::path candidate = dir / "shared" / "fixtures" / "agents";
        std::error_code ec;
        if (stdfs::is_directory(candidate, ec))
            return candidate;
        // The root is its own parent and never becomes empty, so this ends the climb.
        if (dir == dir.parent_path())
            break;
    }
    return std::nullopt;
}

void copy_tree(const stdfs::path& from, const stdfs::path& to) {
    // By hand: a recursive copy would give the new folders the read-only modes of the
    // originals before their content is copied in.
    stdfs::create_directories(to);
    for (const auto& entry : stdfs::recursive_directory_iterator(from)) {
        const stdfs::path target = to / stdfs::relative(entry.path(), from);
        // Links are tested first because is_directory() follows them.
        if (entry.is_symlink()) {
            stdfs::copy_symlink(entry.path(), target);
        } else if (entry.is_directory()) {
            // The iterator yields a folder before its content, so the target folder exists when
            // its files arrive.
            stdfs::create_directories(target);
        } else {
            stdfs::copy_file(entry.path(), target);
            // copy_file carries the mode over, so a read-only original would otherwise give a
            // read-only copy.
            stdfs::permissions(target, stdfs::perms::owner_write, stdfs::perm_options::add);
        }
    }
}

} // namespace korvid::testkit
