/*
 * Opens SQLite files for reading and turns their rows into owned C++ values. Opening first decides
 * from the file's header and its "-wal" neighbour how to build the URI, then hands back a
 * connection that prepares statements. A statement is bound, then stepped, and its columns are
 * read between steps, either one by one or copied whole into rows. Result codes that mean failure
 * end in one exception type, which sorts itself into operational or not when it is constructed.
 * Statements borrow the connection's handle to report errors, while fetched rows depend on
 * neither.
 */
#include "korvid/support/sqlite.hpp"

#include "korvid/support/fs/fs.hpp"

#include <sqlite3.h>

#include <array>
#include <fstream>
#include <utility>

namespace korvid::sqlite {

namespace stdfs = std::filesystem;

namespace detail {

// The low byte of an extended code is its primary code, so the mask lets one case cover a whole
// family: SQLITE_BUSY_SNAPSHOT is 517, and 517 & 0xff is 5, SQLITE_BUSY.
bool is_operational(int extended_code, std::string_view message) noexcept {
    switch (extended_code & 0xff) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
    case SQLITE_CANTOPEN:
    case SQLITE_NOTADB:
    case SQLITE_CORRUPT:
    case SQLITE_READONLY: // a hot journal or a WAL that needs recovery we may not write
    case SQLITE_IOERR:
    case SQLITE_PERM:
    case SQLITE_PROTOCOL:
    case SQLITE_SCHEMA:
    case SQLITE_FULL:
    case SQLITE_NOLFS:
    case SQLITE_AUTH:
        return true;
    // This generic code also covers plain syntax errors, so only the message tells the two apart.
    // The test is on the start of the text, which means SQLite's message has to reach here with
    // nothing put in front of it.
    case SQLITE_ERROR:
        // The store lacks what a fixed statement names.
        return message.starts_with("no such table") || message.starts_with("no such column");
    default:
        return false;
    }
}

// Escapes byte by byte, because a raw '?' or '#' would end the path and a raw '%' would start an
// escape. For example, "/tmp/a b?.db" becomes "file:/tmp/a%20b%3F.db?mode=ro".
std::string readonly_uri(const stdfs::path& path, bool immutable) {
    static constexpr char hex[] = "0123456789ABCDEF";
    const std::string& raw = path.native();
    std::string escaped;
    escaped.reserve(raw.size() + 16);
    for (const char ch : raw) {
        // Where char is signed, a byte of 0x80 or above would be negative and its shifted value
        // would index before the hex table. As unsigned, 0xC3 gives 12 and 3, hence "%C3".
        const auto byte = static_cast<unsigned char>(ch);
        const bool plain = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                           (byte >= '0' && byte <= '9') || byte == '/' || byte == '-' ||
                           byte == '.' || byte == '_' || byte == '~';
        if (plain) {
            escaped += ch;
        } else {
            escaped += '%';
            escaped += hex[byte >> 4];
            escaped += hex[byte & 0x0f];
        }
    }
    // "file://x" would name an authority: an empty one keeps a path that starts with "//".
    std::string uri = escaped.starts_with("//") ? "file://" : "file:";
    uri += escaped;
    uri += "?mode=ro";
    if (immutable)
        uri += "&immutable=1";
    return uri;
}

// A file that cannot be opened, or is shorter than 20 bytes, answers false; open_readonly then
// takes the ordinary read-only route, and any error comes from SQLite itself.
bool header_says_wal(const stdfs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::array<char, 20> header{};
    if (!in.read(header.data(), header.size()))
        return false;
    // The explicit length keeps the terminating NUL, which is part of the 16-byte magic; a view
    // built from the literal alone would stop at 15 and never compare equal.
    static constexpr std::string_view magic{"SQLite format 3\0", 16};
    if (std::string_view(header.data(), 16) != magic)
        return false;
    // The file format's write and read versions: 2 means WAL.
    return header[18] == 2 && header[19] == 2;
}

} // namespace detail

namespace {

// With a handle, the code and text come from the connection's last error, so this has to run
// before another call on that connection replaces them. Without one, the result code alone
// supplies both.
[[noreturn]] void fail(sqlite3* db, int rc) {
    const int code = db ? sqlite3_extended_errcode(db) : rc;
    const char* message = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    throw SqliteError(code, message ? message : "unknown SQLite error");
}

void check(sqlite3* db, int rc) {
    if (rc != SQLITE_OK)
        fail(db, rc);
}

Value read_column(sqlite3_stmt* stmt, int index) {
    switch (sqlite3_column_type(stmt, index)) {
    case SQLITE_INTEGER:
        return Value(std::int64_t{sqlite3_column_int64(stmt, index)});
    case SQLITE_FLOAT:
        return Value(sqlite3_column_double(stmt, index));
    case SQLITE_TEXT: {
        // The text is asked for before its size, since the byte count refers to the representation
        // the previous call produced. Taking the size from SQLite also keeps text that contains
        // NUL bytes whole.
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, index));
        const int size = sqlite3_column_bytes(stmt, index);
        return Value(std::string(text ? text : "", text ? static_cast<std::size_t>(size) : 0));
    }
    case SQLITE_BLOB: {
        const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt, index));
        const int size = sqlite3_column_bytes(stmt, index);
        // SQLite returns a null pointer for a zero-length blob. It becomes an empty Blob, so the
        // value still reports is_blob() and not is_null().
        return Value(data ? Blob(data, data + size) : Blob{});
    }
    default:
        return Value();
    }
}

} // namespace

SqliteError::SqliteError(int code, const std::string& message)
    : Error(message), code_(code), operational_(detail::is_operational(code, message)) {}

std::optional<std::int64_t> Value::integer() const noexcept {
    if (const auto* v = std::get_if<std::int64_t>(&data_))
        return *v;
    return std::nullopt;
}

std::optional<double> Value::real() const noexcept {
    if (const auto* v = std::get_if<double>(&data_))
        return *v;
    return std::nullopt;
}

// Integers beyond 2^53 may be rounded: 9007199254740993 comes back as 9007199254740992. Use
// integer() where the exact value matters, such as for ids.
std::optional<double> Value::number() const noexcept {
    if (const auto* v = std::get_if<std::int64_t>(&data_))
        return static_cast<double>(*v);
    return real();
}

json::Json to_json(const Value& value) {
    if (auto i = value.integer())
        return *i;
    if (auto d = value.real())
        return *d;
    if (const auto* t = value.text())
        return *t;
    return nullptr;
}

// Searches from the left, so when two result columns share a name the first one wins; the other is
// reachable only through at(). The reference lives as long as the row.
const Value& Row::operator[](std::string_view name) const {
    for (std::size_t i = 0; i < names_->size(); ++i) {
        if ((*names_)[i] == name)
            return values_.at(i);
    }
    throw SqliteError(SQLITE_RANGE, "no result column " + std::string(name));
}

// --- Statement -------------------------------------------------------------------------

Statement::Statement(Statement&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), stmt_(std::exchange(other.stmt_, nullptr)),
      names_(std::move(other.names_)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
    if (this != &other) {
        // The statement held so far is released before its pointer is overwritten, or it would
        // leak and keep its connection's handle alive. Finalizing null does nothing, so a
        // moved-from target works too.
        sqlite3_finalize(stmt_);
        db_ = std::exchange(other.db_, nullptr);
        stmt_ = std::exchange(other.stmt_, nullptr);
        names_ = std::move(other.names_);
    }
    return *this;
}

Statement::~Statement() {
    sqlite3_finalize(stmt_);
}

// Call this before the first step(): SQLite refuses to bind on a statement that has started, and
// this class offers no reset. Checking the count first matters because SQLite silently treats an
// unbound placeholder as NULL.
void Statement::bind(std::span<const Param> params) {
    if (static_cast<int>(params.size()) != sqlite3_bind_parameter_count(stmt_))
        throw SqliteError(SQLITE_RANGE, "wrong number of bound values");
    // SQLite numbers placeholders from 1, not 0.
    int index = 1;
    for (const Param& param : params) {
        int rc = SQLITE_OK;
        if (std::holds_alternative<std::nullptr_t>(param)) {
            rc = sqlite3_bind_null(stmt_, index);
        } else if (const auto* i = std::get_if<std::int64_t>(&param)) {
            rc = sqlite3_bind_int64(stmt_, index, *i);
        } else if (const auto* d = std::get_if<double>(&param)) {
            rc = sqlite3_bind_double(stmt_, index, *d);
        } else {
            const auto& s = std::get<std::string>(param);
            // SQLITE_TRANSIENT makes SQLite take its own copy. The parameters may be temporaries
            // that are gone before step() runs, as in table_columns().
            rc = sqlite3_bind_text64(stmt_, index, s.data(), s.size(), SQLITE_TRANSIENT,
                                     SQLITE_UTF8);
        }
        check(db_, rc);
        ++index;
    }
}

// Anything other than a row or the end throws, including a store still busy after the timeout.
// Stop at the first false: SQLite normally restarts a finished statement on the next step, which
// would deliver the rows again.
bool Statement::step() {
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW)
        return true;
    if (rc == SQLITE_DONE)
        return false;
    fail(db_, rc);
}

int Statement::column_count() const noexcept {
    return sqlite3_column_count(stmt_);
}

std::vector<std::string> Statement::column_names() const {
    std::vector<std::string> names;
    const int count = column_count();
    names.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        const char* name = sqlite3_column_name(stmt_, i);
        names.emplace_back(name ? name : "");
    }
    return names;
}

int Statement::column_index(std::string_view name) const {
    const int count = column_count();
    for (int i = 0; i < count; ++i) {
        const char* column = sqlite3_column_name(stmt_, i);
        if (column && name == column)
            return i;
    }
    throw SqliteError(SQLITE_RANGE, "no result column " + std::string(name));
}

Value Statement::column(int index) const {
    // SQLite leaves the result for an index out of range undefined, so the check is made here.
    if (index < 0 || index >= column_count())
        throw SqliteError(SQLITE_RANGE, "column index out of range");
    return read_column(stmt_, index);
}

std::optional<std::string_view> Statement::text_view(int index) const {
    if (index < 0 || index >= column_count())
        throw SqliteError(SQLITE_RANGE, "column index out of range");
    // The type is tested before the text is requested, because sqlite3_column_text would convert
    // other kinds: an integer 42 gives absent here, not "42".
    if (sqlite3_column_type(stmt_, index) != SQLITE_TEXT)
        return std::nullopt;
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, index));
    const int size = sqlite3_column_bytes(stmt_, index);
    if (!text)
        return std::string_view{};
    return std::string_view(text, static_cast<std::size_t>(size));
}

Row Statement::current_row() {
    // The names are collected at the first row and shared by the later ones, so a large result
    // does not copy them per row. Shared ownership also lets a row outlive its statement.
    if (!names_)
        names_ = std::make_shared<const std::vector<std::string>>(column_names());
    std::vector<Value> values;
    values.reserve(names_->size());
    for (int i = 0; i < static_cast<int>(names_->size()); ++i)
        values.push_back(read_column(stmt_, i));
    return Row(names_, std::move(values));
}

std::optional<Row> Statement::fetch_one() {
    if (!step())
        return std::nullopt;
    return current_row();
}

// Collects from the current position on, so rows already stepped over are not included. The whole
// result is held in memory; for large tables, step() with text_view() avoids that.
std::vector<Row> Statement::fetch_all() {
    std::vector<Row> rows;
    while (step())
        rows.push_back(current_row());
    return rows;
}

// --- Connection ------------------------------------------------------------------------

Connection Connection::open_readonly(const stdfs::path& path,
                                     std::chrono::milliseconds busy_timeout) {
    // A WAL-mode file whose "-wal" is gone has no writer: a plain read-only open would create
    // "-wal" and "-shm" beside it, so it is read as the immutable file it is.
    stdfs::path wal = path;
    // Appends to the file name itself, where "/" would add a path component: "store.db" gives
    // "store.db-wal".
    wal += "-wal";
    const bool immutable = detail::header_says_wal(path) && !fs::present(wal, fs::Links::refuse);
    const std::string uri = detail::readonly_uri(path, immutable);

    sqlite3* raw = nullptr;
    // NOMUTEX leaves out SQLite's per-connection lock, so a connection and its statements must not
    // be used by two threads at once.
    const int flags = SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
    const int rc = sqlite3_open_v2(uri.c_str(), &raw, flags, nullptr);
    // SQLite usually hands out a handle even when opening fails. Wrapping it before the checks
    // means each throw below still closes it.
    Connection connection(raw);
    // No handle at all means SQLite could not allocate one, so the message must come from the
    // result code.
    if (!raw)
        throw SqliteError(rc, sqlite3_errstr(rc));
    sqlite3_extended_result_codes(raw, 1);
    check(raw, rc);
    check(raw, sqlite3_db_config(raw, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr));
    check(raw, sqlite3_db_config(raw, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr));
    // A timeout of zero or less turns waiting off, and a locked store then fails at once.
    check(raw, sqlite3_busy_timeout(raw, static_cast<int>(busy_timeout.count())));
    return connection;
}

Connection::Connection(Connection&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
    if (this != &other) {
        sqlite3_close_v2(db_);
        db_ = std::exchange(other.db_, nullptr);
    }
    return *this;
}

// The v2 close accepts statements that are still alive: the handle lingers until the last of them
// is finalized, so destruction order does not matter.
Connection::~Connection() {
    sqlite3_close_v2(db_);
}

void Connection::close() {
    // Clearing the member first keeps the destructor from closing the same handle again and makes
    // a second close() do nothing.
    sqlite3* db = std::exchange(db_, nullptr);
    if (db)
        check(nullptr, sqlite3_close_v2(db));
}

// The length is passed along, so the text need not end in NUL. Only the first statement in it is
// compiled, as the tail is not requested.
Statement Connection::prepare(std::string_view sql) const {
    if (!db_)
        throw SqliteError(SQLITE_MISUSE, "connection is closed");
    sqlite3_stmt* stmt = nullptr;
    const int rc =
        sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
    if (rc != SQLITE_OK) {
        // After a failed prepare the pointer is null, so this call does nothing and leaves the
        // connection's error intact for fail().
        sqlite3_finalize(stmt);
        fail(db_, rc);
    }
    return Statement(db_, stmt);
}

// Views are left out by the type filter, while SQLite's own tables, such as sqlite_sequence, are
// listed when present.
std::vector<std::string> Connection::table_names() const {
    Statement stmt = prepare("SELECT name FROM sqlite_master WHERE type='table'");
    std::vector<std::string> names;
    while (stmt.step()) {
        if (auto name = stmt.text_view(0))
            names.emplace_back(*name);
    }
    return names;
}

std::vector<std::string> Connection::table_columns(std::string_view table) const {
    Statement stmt = prepare("SELECT name FROM pragma_table_info(?)");
    stmt.bind({Param{std::string(table)}});
    std::vector<std::string> names;
    while (stmt.step()) {
        if (auto name = stmt.text_view(0))
            names.emplace_back(*name);
    }
    return names;
}

// Identifiers cannot be bound as parameters, so they have to be quoted into the text: a"b becomes
// "a""b".
std::string quote_identifier(std::string_view name) {
    std::string quoted = "\"";
    for (const char ch : name) {
        if (ch == '"')
            quoted += '"';
        quoted += ch;
    }
    quoted += '"';
    return quoted;
}

} // namespace korvid::sqlite
