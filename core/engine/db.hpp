// A small RAII wrapper over the SQLite C API, the only way engine modules talk to history.db.
//
// Connections: Database::open() makes the engine's standard connection (read-write, file created
// when missing, URI file names, no per-connection mutex so one thread uses it at a time, extended
// result codes, busy timeout 5000 ms) and then applies the options a module asks for, in this
// order: busy timeout, journal mode WAL, synchronous NORMAL. Foreign keys are enforced on every
// connection. A database file that does not exist yet is created readable and writable by the
// current user only (0600). A connection is closed when the Database is destroyed.
//
// Statements bind values by position (?1, ?2, ...): 64-bit integers, text, blobs and NULL; an empty
// std::optional binds NULL. Values only ever reach SQL as bound parameters. Reads are strict: a
// column read as text must hold text, one read as an integer must hold an integer; NULL or any
// other storage class fails the read. Optional reads accept NULL as "none" and are otherwise
// equally strict.
//
// Transactions roll back on destruction unless committed; the Database must stay in place (not be
// moved or destroyed) while one of its Transactions lives.
//
// Every failure is an EngineError carrying SQLite's own message (plain conversion); a strict read
// that meets the wrong type names the column, its index and the type found.
//
// Thread: a Database and its Statements belong to one thread at a time. Statements must not
// outlive the Database that prepared them.
#pragma once

#include <concepts>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/engine/error.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace bc::core::engine {

// What a module asks of its connection beyond the standard one.
struct OpenOptions {
  // PRAGMA busy_timeout after opening (the standard connection already waits 5000 ms).
  std::optional<int> busy_timeout_ms;
  // PRAGMA journal_mode = WAL.
  bool wal = false;
  // PRAGMA synchronous = NORMAL.
  bool synchronous_normal = false;
};

// A NULL to bind explicitly.
struct Null {};

class Statement {
 public:
  Statement(Statement&&) noexcept;
  Statement& operator=(Statement&&) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Binding; `index` counts from 1 as ?1, ?2, ...
  Result<void> bind(int index, std::int64_t value);
  Result<void> bind(int index, std::string_view text);
  Result<void> bind(int index, const std::string& text) {
    return bind(index, std::string_view(text));
  }
  Result<void> bind(int index, const char* text) { return bind(index, std::string_view(text)); }
  Result<void> bind(int index, Null);
  Result<void> bind_blob(int index, std::span<const std::uint8_t> bytes);
  // Any other integer type. Unsigned values above INT64_MAX fail ("integer out of range").
  template <std::integral T>
  requires(!std::same_as<T, std::int64_t> && !std::same_as<T, bool>) Result<void> bind(int index,
                                                                                       T value) {
    if constexpr (std::is_unsigned_v<T> && sizeof(T) >= sizeof(std::int64_t)) {
      if (value > static_cast<T>(INT64_MAX)) return out_of_range(index);
    }
    return bind(index, static_cast<std::int64_t>(value));
  }
  Result<void> bind(int index, bool value) { return bind(index, std::int64_t{value ? 1 : 0}); }
  template <class T>
  Result<void> bind(int index, const std::optional<T>& value) {
    if (!value) return bind(index, Null{});
    return bind(index, *value);
  }
  // Binds every argument in order, the first as ?1.
  template <class... Args>
  Result<void> bind_all(const Args&... args) {
    Result<void> result;
    int index = 0;
    (void)((result = bind(++index, args), result.has_value()) && ...);
    return result;
  }

  // Runs one step: true when a row is ready, false when the statement is done.
  Result<bool> step();
  // Steps until done, ignoring rows; for INSERT/UPDATE/DELETE.
  Result<void> run();
  // Resets the statement for another run and clears its bindings.
  Result<void> reset();

  // Strict reads of the current row; `column` counts from 0.
  Result<std::string> column_text(int column) const;
  Result<std::int64_t> column_int64(int column) const;
  Result<std::vector<std::uint8_t>> column_blob(int column) const;
  Result<std::optional<std::string>> column_optional_text(int column) const;
  Result<std::optional<std::int64_t>> column_optional_int64(int column) const;
  Result<std::optional<std::vector<std::uint8_t>>> column_optional_blob(int column) const;
  bool column_is_null(int column) const;
  int column_count() const;

  sqlite3_stmt* handle() const { return stmt_; }

 private:
  friend class Database;
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  Result<void> out_of_range(int index) const;
  EngineError last_error() const;
  EngineError wrong_type(int column, int found, std::string_view wanted) const;

  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
};

class Transaction;

class Database {
 public:
  // Opens `path` with the standard connection plus `options`; foreign keys on.
  static Result<Database> open(const std::filesystem::path& path, const OpenOptions& options = {});

  Database(Database&&) noexcept;
  Database& operator=(Database&&) noexcept;
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  ~Database();

  // Runs plain SQL text (one or more statements, no parameters).
  Result<void> exec(std::string_view sql);
  // Prepares one statement.
  Result<Statement> prepare(std::string_view sql);
  // Prepares one statement and binds `args` as ?1, ?2, ...
  template <class... Args>
  Result<Statement> prepare_bound(std::string_view sql, const Args&... args) {
    auto stmt = prepare(sql);
    if (!stmt) return stmt;
    if (auto bound = stmt->bind_all(args...); !bound)
      return std::unexpected(std::move(bound.error()));
    return stmt;
  }
  // Prepares, binds and runs a statement to its end; returns the number of rows it changed.
  template <class... Args>
  Result<std::int64_t> execute(std::string_view sql, const Args&... args) {
    auto stmt = prepare_bound(sql, args...);
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    if (auto done = stmt->run(); !done) return std::unexpected(std::move(done.error()));
    return changes();
  }

  // "BEGIN DEFERRED" / "BEGIN IMMEDIATE"; the transaction rolls back unless committed.
  Result<Transaction> begin();
  Result<Transaction> begin_immediate();

  std::int64_t last_insert_rowid() const;
  // Rows changed by the most recent INSERT, UPDATE or DELETE.
  std::int64_t changes() const;
  sqlite3* handle() const { return db_; }

 private:
  explicit Database(sqlite3* db) : db_(db) {}
  EngineError last_error() const;
  sqlite3* db_ = nullptr;
};

class Transaction {
 public:
  Transaction(Transaction&&) noexcept;
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  // Rolls back unless commit() succeeded; a failed rollback is discarded.
  ~Transaction();

  // "COMMIT". After a failed commit the destructor still rolls back.
  Result<void> commit();

 private:
  friend class Database;
  explicit Transaction(Database* db) : db_(db) {}
  Database* db_;
  bool done_ = false;
};

// Reads the next row of `stmt` as (text, text) from columns 0 and 1. Returns none when the rows
// are exhausted or on the first failure (stepping or a strict read); a failure is stored in
// `failure` and ends the iteration, so callers loop until none and then check `failure`.
std::optional<std::pair<std::string, std::string>> next_text_pair_row(
    Statement& stmt, std::optional<EngineError>& failure);

}  // namespace bc::core::engine
