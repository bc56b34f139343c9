#include "core/engine/db.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

namespace bc::core::engine {

namespace {

constexpr int kStandardBusyTimeoutMs = 5000;

std::string_view type_name(int type) {
  switch (type) {
    case SQLITE_INTEGER:
      return "an integer";
    case SQLITE_FLOAT:
      return "a real";
    case SQLITE_TEXT:
      return "text";
    case SQLITE_BLOB:
      return "a blob";
    case SQLITE_NULL:
      return "NULL";
  }
  return "an unknown type";
}

// SQLite's words for the connection's last failure. A file it could not grow for want of room is
// "database or disk is full" when that file was the database or its log, but "disk I/O error" when
// it was the log's index (or a size hint or truncation failed): a full disk all the same, and said
// as one, in SQLite's own words for it.
std::string failure_text(sqlite3* db) {
  const int error = sqlite3_system_errno(db);
  if ((sqlite3_errcode(db) & 0xff) == SQLITE_IOERR && (error == ENOSPC || error == EDQUOT)) {
    return sqlite3_errstr(SQLITE_FULL);
  }
  return sqlite3_errmsg(db);
}

EngineError connection_error(sqlite3* db, int code) {
  if (db == nullptr) return EngineError::from_library(sqlite3_errstr(code));
  return EngineError::from_library(failure_text(db));
}

// history.db holds the user's records: a new database file is made readable by this user only.
// SQLite gives its journal and WAL files the permissions of the database file, so they follow.
// Anything unusual (a URI, an in-memory name, an existing file, a failure) is left to SQLite,
// which then reports its own error.
void create_private_file(const std::filesystem::path& path) {
  const auto& text = path.native();
  if (text.empty() || text == ":memory:" || text.starts_with("file:")) return;
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd >= 0) ::close(fd);
}

}  // namespace

// ---- Statement ----

Statement::Statement(Statement&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), stmt_(std::exchange(other.stmt_, nullptr)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    sqlite3_finalize(stmt_);
    db_ = std::exchange(other.db_, nullptr);
    stmt_ = std::exchange(other.stmt_, nullptr);
  }
  return *this;
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

EngineError Statement::last_error() const { return EngineError::from_library(failure_text(db_)); }

Result<void> Statement::out_of_range(int index) const {
  return fail(
      EngineError::formatted("integer out of range for parameter {}", {std::to_string(index)}));
}

Result<void> Statement::bind(int index, std::int64_t value) {
  if (sqlite3_bind_int64(stmt_, index, value) != SQLITE_OK) return fail(last_error());
  return {};
}

Result<void> Statement::bind(int index, std::string_view text) {
  // A null data pointer would bind NULL; an empty text must stay an empty text.
  const char* data = text.data() != nullptr ? text.data() : "";
  if (sqlite3_bind_text64(stmt_, index, data, text.size(), SQLITE_TRANSIENT, SQLITE_UTF8) !=
      SQLITE_OK) {
    return fail(last_error());
  }
  return {};
}

Result<void> Statement::bind(int index, Null) {
  if (sqlite3_bind_null(stmt_, index) != SQLITE_OK) return fail(last_error());
  return {};
}

Result<void> Statement::bind_blob(int index, std::span<const std::uint8_t> bytes) {
  static const std::uint8_t kEmpty = 0;
  const void* data = bytes.data() != nullptr ? bytes.data() : &kEmpty;
  if (sqlite3_bind_blob64(stmt_, index, data, bytes.size(), SQLITE_TRANSIENT) != SQLITE_OK) {
    return fail(last_error());
  }
  return {};
}

Result<bool> Statement::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return fail(last_error());
}

Result<void> Statement::run() {
  for (;;) {
    auto more = step();
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) return {};
  }
}

Result<void> Statement::reset() {
  sqlite3_clear_bindings(stmt_);
  if (sqlite3_reset(stmt_) != SQLITE_OK) return fail(last_error());
  return {};
}

EngineError Statement::wrong_type(int column, int found, std::string_view wanted) const {
  const char* name = sqlite3_column_name(stmt_, column);
  return EngineError::formatted(
      "column {} ({}) holds {}, expected {}",
      {std::to_string(column), name != nullptr ? name : "?", type_name(found), wanted});
}

int Statement::column_count() const { return sqlite3_column_count(stmt_); }

bool Statement::column_is_null(int column) const {
  return sqlite3_column_type(stmt_, column) == SQLITE_NULL;
}

Result<std::string> Statement::column_text(int column) const {
  if (column < 0 || column >= column_count()) {
    return fail(EngineError::formatted("no column {} in this row", {std::to_string(column)}));
  }
  const int type = sqlite3_column_type(stmt_, column);
  if (type != SQLITE_TEXT) return fail(wrong_type(column, type, "text"));
  const auto* data = sqlite3_column_text(stmt_, column);
  const int size = sqlite3_column_bytes(stmt_, column);
  if (data == nullptr) return std::string();
  return std::string(reinterpret_cast<const char*>(data), static_cast<std::size_t>(size));
}

Result<std::int64_t> Statement::column_int64(int column) const {
  if (column < 0 || column >= column_count()) {
    return fail(EngineError::formatted("no column {} in this row", {std::to_string(column)}));
  }
  const int type = sqlite3_column_type(stmt_, column);
  if (type != SQLITE_INTEGER) return fail(wrong_type(column, type, "an integer"));
  return static_cast<std::int64_t>(sqlite3_column_int64(stmt_, column));
}

Result<std::vector<std::uint8_t>> Statement::column_blob(int column) const {
  if (column < 0 || column >= column_count()) {
    return fail(EngineError::formatted("no column {} in this row", {std::to_string(column)}));
  }
  const int type = sqlite3_column_type(stmt_, column);
  if (type != SQLITE_BLOB) return fail(wrong_type(column, type, "a blob"));
  const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, column));
  const int size = sqlite3_column_bytes(stmt_, column);
  if (data == nullptr) return std::vector<std::uint8_t>();
  return std::vector<std::uint8_t>(data, data + size);
}

Result<std::optional<std::string>> Statement::column_optional_text(int column) const {
  if (column >= 0 && column < column_count() && column_is_null(column)) return std::nullopt;
  auto text = column_text(column);
  if (!text) return std::unexpected(std::move(text.error()));
  return std::optional<std::string>(std::move(*text));
}

Result<std::optional<std::int64_t>> Statement::column_optional_int64(int column) const {
  if (column >= 0 && column < column_count() && column_is_null(column)) return std::nullopt;
  auto value = column_int64(column);
  if (!value) return std::unexpected(std::move(value.error()));
  return std::optional<std::int64_t>(*value);
}

Result<std::optional<std::vector<std::uint8_t>>> Statement::column_optional_blob(int column) const {
  if (column >= 0 && column < column_count() && column_is_null(column)) return std::nullopt;
  auto value = column_blob(column);
  if (!value) return std::unexpected(std::move(value.error()));
  return std::optional<std::vector<std::uint8_t>>(std::move(*value));
}

// ---- Database ----

Result<Database> Database::open(const std::filesystem::path& path, const OpenOptions& options) {
  sqlite3* raw = nullptr;
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI |
                    SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE;
  create_private_file(path);
  const int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
  Database db(raw);  // owns the handle even when opening failed
  if (rc != SQLITE_OK) return fail(connection_error(raw, rc));
  sqlite3_extended_result_codes(raw, 1);
  sqlite3_busy_timeout(raw, kStandardBusyTimeoutMs);
  if (options.busy_timeout_ms) {
    if (auto set = db.exec("PRAGMA busy_timeout = " + std::to_string(*options.busy_timeout_ms));
        !set) {
      return std::unexpected(std::move(set.error()));
    }
  }
  if (options.wal) {
    // Leaving the rollback journal needs the file to itself, and SQLite answers a connection
    // that holds a write at that moment with "database is locked" at once, without waiting as
    // for any other lock (the settings share this file and keep the rollback journal until it is
    // switched). So the switch is tried again for as long as the busy timeout allows.
    const int wait_ms = options.busy_timeout_ms.value_or(kStandardBusyTimeoutMs);
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
    int switched;
    while (((switched = sqlite3_exec(raw, "PRAGMA journal_mode = WAL", nullptr, nullptr, nullptr)) &
            0xff) == SQLITE_BUSY &&
           std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (switched != SQLITE_OK) return fail(connection_error(raw, switched));
  }
  if (options.synchronous_normal) {
    if (auto set = db.exec("PRAGMA synchronous = NORMAL"); !set) {
      return std::unexpected(std::move(set.error()));
    }
  }
  if (auto set = db.exec("PRAGMA foreign_keys = ON"); !set) {
    return std::unexpected(std::move(set.error()));
  }
  return db;
}

Database::Database(Database&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

Database& Database::operator=(Database&& other) noexcept {
  if (this != &other) {
    sqlite3_close_v2(db_);
    db_ = std::exchange(other.db_, nullptr);
  }
  return *this;
}

Database::~Database() { sqlite3_close_v2(db_); }

EngineError Database::last_error() const { return EngineError::from_library(failure_text(db_)); }

Result<void> Database::exec(std::string_view sql) {
  // sqlite3_exec needs a NUL-terminated text; run statement by statement instead so the text
  // need not be copied and every row-returning pragma is stepped to its end.
  const char* tail = sql.data();
  const char* end = sql.data() + sql.size();
  while (tail < end) {
    sqlite3_stmt* raw = nullptr;
    const char* next = nullptr;
    const int rc = sqlite3_prepare_v2(db_, tail, static_cast<int>(end - tail), &raw, &next);
    if (rc != SQLITE_OK) {
      sqlite3_finalize(raw);
      return fail(last_error());
    }
    if (raw == nullptr) break;  // only white space or comments remain
    Statement stmt(db_, raw);
    if (auto done = stmt.run(); !done) return done;
    tail = next;
  }
  return {};
}

Result<Statement> Database::prepare(std::string_view sql) {
  sqlite3_stmt* raw = nullptr;
  const int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &raw, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(raw);
    return fail(last_error());
  }
  if (raw == nullptr) return fail("no SQL statement to prepare");
  return Statement(db_, raw);
}

Result<Transaction> Database::begin() {
  if (auto started = exec("BEGIN DEFERRED"); !started) {
    return std::unexpected(std::move(started.error()));
  }
  return Transaction(this);
}

Result<Transaction> Database::begin_immediate() {
  if (auto started = exec("BEGIN IMMEDIATE"); !started) {
    return std::unexpected(std::move(started.error()));
  }
  return Transaction(this);
}

std::int64_t Database::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }

std::int64_t Database::changes() const { return sqlite3_changes64(db_); }

// ---- Transaction ----

Transaction::Transaction(Transaction&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), done_(std::exchange(other.done_, true)) {}

Transaction::~Transaction() {
  if (!done_ && db_ != nullptr && sqlite3_get_autocommit(db_->handle()) == 0) {
    (void)db_->exec("ROLLBACK");
  }
}

Result<void> Transaction::commit() {
  if (done_ || db_ == nullptr) return fail("transaction already finished");
  auto committed = db_->exec("COMMIT");
  if (committed) done_ = true;
  return committed;
}

std::optional<std::pair<std::string, std::string>> next_text_pair_row(
    Statement& stmt, std::optional<EngineError>& failure) {
  auto row = stmt.step();
  if (!row) {
    failure.emplace(std::move(row.error()));
    return std::nullopt;
  }
  if (!*row) return std::nullopt;
  auto first = stmt.column_text(0);
  if (!first) {
    failure.emplace(std::move(first.error()));
    return std::nullopt;
  }
  auto second = stmt.column_text(1);
  if (!second) {
    failure.emplace(std::move(second.error()));
    return std::nullopt;
  }
  return std::pair{std::move(*first), std::move(*second)};
}

}  // namespace bc::core::engine
