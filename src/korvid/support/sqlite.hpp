#pragma once
// Read-only access to SQLite files that other programs own (the agents' session stores).
//
// There is no write API. A connection is opened read-only through the URI filename form with
// the path percent-escaped, defensive mode on and untrusted schemas, so that reading a store
// never changes it, never recovers a journal into it and never runs code its schema names.
// Statements come from fixed text; every value travels as a bound parameter.

#include "korvid/support/errors.hpp"
#include "korvid/support/json/json.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace korvid::sqlite {

// A failure reported by SQLite. Operational failures are the store's condition (busy, locked,
// cannot open, not a database, corrupt, a read-only store that needs recovery, a missing table
// or column): callers answer them with an empty result. The rest (a statement the program got
// wrong, misuse) are faults of ours.
class SqliteError : public Error {
  public:
    SqliteError(int code, const std::string& message);
    // The extended result code.
    [[nodiscard]] int code() const noexcept { return code_; }
    [[nodiscard]] bool operational() const noexcept { return operational_; }
    [[nodiscard]] const char* class_name() const noexcept override {
        return operational_ ? "OperationalError" : "DatabaseError";
    }

  private:
    int code_;
    bool operational_;
};

using Blob = std::vector<std::uint8_t>;

// One column value as stored: null, integer, real, text or blob.
class Value {
  public:
    using Data = std::variant<std::monostate, std::int64_t, double, std::string, Blob>;
    Value() = default;
    explicit Value(Data data) : data_(std::move(data)) {}

    [[nodiscard]] bool is_null() const noexcept { return data_.index() == 0; }
    [[nodiscard]] bool is_integer() const noexcept { return data_.index() == 1; }
    [[nodiscard]] bool is_real() const noexcept { return data_.index() == 2; }
    [[nodiscard]] bool is_number() const noexcept { return is_integer() || is_real(); }
    [[nodiscard]] bool is_text() const noexcept { return data_.index() == 3; }
    [[nodiscard]] bool is_blob() const noexcept { return data_.index() == 4; }

    // The value when it is of that kind; nullptr or absent otherwise.
    [[nodiscard]] const std::string* text() const noexcept {
        return std::get_if<std::string>(&data_);
    }
    [[nodiscard]] const Blob* blob() const noexcept { return std::get_if<Blob>(&data_); }
    [[nodiscard]] std::optional<std::int64_t> integer() const noexcept;
    [[nodiscard]] std::optional<double> real() const noexcept;
    // An integer or a real as a double; absent for the other kinds.
    [[nodiscard]] std::optional<double> number() const noexcept;

    [[nodiscard]] const Data& data() const noexcept { return data_; }

  private:
    Data data_;
};

// The value as JSON: null, integer, real and text as they are; a blob reads as null.
[[nodiscard]] json::Json to_json(const Value& value);

// A bound parameter: null, integer, real or text.
using Param = std::variant<std::nullptr_t, std::int64_t, double, std::string>;

// One fetched row; its values are read by column name or position.
class Row {
  public:
    Row(std::shared_ptr<const std::vector<std::string>> names, std::vector<Value> values)
        : names_(std::move(names)), values_(std::move(values)) {}
    // Throws SqliteError (not operational) when the result has no such column.
    [[nodiscard]] const Value& operator[](std::string_view name) const;
    [[nodiscard]] const Value& at(std::size_t index) const { return values_.at(index); }
    [[nodiscard]] std::size_t size() const noexcept { return values_.size(); }

  private:
    std::shared_ptr<const std::vector<std::string>> names_;
    std::vector<Value> values_;
};

class Connection;

// A prepared statement; rows are stepped one at a time, or fetched.
class Statement {
  public:
    Statement(Statement&& other) noexcept;
    Statement& operator=(Statement&& other) noexcept;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    ~Statement();

    // Binds the values to the placeholders in order; the count must match.
    void bind(std::span<const Param> params);
    void bind(std::initializer_list<Param> params) {
        bind(std::span(params.begin(), params.size()));
    }

    // Advances to the next row: true when one is ready, false at the end.
    [[nodiscard]] bool step();

    // The current row's columns (valid between a true step() and the next step()).
    [[nodiscard]] int column_count() const noexcept;
    [[nodiscard]] std::vector<std::string> column_names() const;
    // The position of a result column by name; throws SqliteError (not operational) if absent.
    [[nodiscard]] int column_index(std::string_view name) const;
    [[nodiscard]] Value column(int index) const;
    [[nodiscard]] Value column(std::string_view name) const { return column(column_index(name)); }
    // A text column read in place, without a copy; absent when the value is not text. The
    // view lasts until the next step().
    [[nodiscard]] std::optional<std::string_view> text_view(int index) const;

    // The next row, or absent at the end; every remaining row.
    [[nodiscard]] std::optional<Row> fetch_one();
    [[nodiscard]] std::vector<Row> fetch_all();

  private:
    friend class Connection;
    Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
    [[nodiscard]] Row current_row();

    sqlite3* db_ = nullptr;
    sqlite3_stmt* stmt_ = nullptr;
    std::shared_ptr<const std::vector<std::string>> names_;
};

// One read-only connection; closed when it goes out of scope.
class Connection {
  public:
    // Opens the file at `path` read-only, waiting up to `busy_timeout` on a locked store per
    // statement. A file in WAL mode with no "-wal" beside it (no writer has it open) is opened
    // as immutable, so that reading it leaves no "-wal" or "-shm" behind. Throws SqliteError.
    [[nodiscard]] static Connection open_readonly(const std::filesystem::path& path,
                                                  std::chrono::milliseconds busy_timeout);

    Connection(Connection&& other) noexcept;
    Connection& operator=(Connection&& other) noexcept;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection();

    // Prepares fixed statement text; throws SqliteError.
    [[nodiscard]] Statement prepare(std::string_view sql) const;

    // The names of the tables the catalogue lists, in its order.
    [[nodiscard]] std::vector<std::string> table_names() const;
    // The column names of a table, read through the catalogue with the name bound; empty
    // when there is no such table.
    [[nodiscard]] std::vector<std::string> table_columns(std::string_view table) const;

    // Closes now, reporting a failure (the destructor closes silently).
    void close();
    [[nodiscard]] bool is_open() const noexcept { return db_ != nullptr; }

  private:
    explicit Connection(sqlite3* db) : db_(db) {}
    sqlite3* db_ = nullptr;
};

// A name written as an SQL identifier: in double quotes, inner quotes doubled. Only for
// names from the program's own fixed lists, once the catalogue has shown them present.
[[nodiscard]] std::string quote_identifier(std::string_view name);

namespace detail {
// The URI that opens `path` read-only ("file:<escaped path>?mode=ro", with "&immutable=1").
[[nodiscard]] std::string readonly_uri(const std::filesystem::path& path, bool immutable);
// Whether the file's header marks it as a WAL-mode database.
[[nodiscard]] bool header_says_wal(const std::filesystem::path& path);
// Whether a result code names the store's condition rather than a fault of ours.
[[nodiscard]] bool is_operational(int extended_code, std::string_view message) noexcept;
} // namespace detail

} // namespace korvid::sqlite
