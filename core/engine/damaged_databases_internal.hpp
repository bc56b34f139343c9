// What the readings of a damaged database share: raw SQLite handles that close with their object,
// and the small texts the check, the salvage and the notices all use. Internal to core/engine.
//
// Thread: any (each object is used by one thread at a time).
#pragma once

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/engine/damaged_databases.hpp"

namespace bc::core::engine::damaged {

// One connection, closed with the object.
class Connection {
 public:
  Connection(const std::filesystem::path& path, int flags) {
    if (sqlite3_open_v2(path.c_str(), &raw_, flags | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
      sqlite3_close_v2(raw_);
      raw_ = nullptr;
    }
  }
  ~Connection() { sqlite3_close_v2(raw_); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  sqlite3* get() const { return raw_; }
  bool exec(const std::string& sql) const {
    return sqlite3_exec(raw_, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
  }

 private:
  sqlite3* raw_ = nullptr;
};

// One prepared statement, finalized with the object.
class RawStatement {
 public:
  RawStatement(sqlite3* db, const std::string& sql) {
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &raw_, nullptr) != SQLITE_OK) {
      sqlite3_finalize(raw_);
      raw_ = nullptr;
    }
  }
  ~RawStatement() { sqlite3_finalize(raw_); }
  RawStatement(const RawStatement&) = delete;
  RawStatement& operator=(const RawStatement&) = delete;
  sqlite3_stmt* get() const { return raw_; }
  explicit operator bool() const { return raw_ != nullptr; }

 private:
  sqlite3_stmt* raw_ = nullptr;
};

inline std::string text_column(sqlite3_stmt* stmt, int column) {
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, column));
  return text == nullptr ? std::string() : std::string(text);
}

// A name as an SQL identifier, whatever it holds.
inline std::string sql_identifier(std::string_view name) {
  std::string out = "\"";
  for (const char c : name) {
    out.push_back(c);
    if (c == '"') out.push_back('"');
  }
  out.push_back('"');
  return out;
}

inline std::string shown_table_name(std::string_view table) {
  if (table == "package_items") return "package items";
  if (table == "indexed_files") return "file index";
  if (table == "name_claims") return "names held by receives";
  return std::string(table);
}

inline std::string upper_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

inline std::uint64_t file_size_or_zero(const std::filesystem::path& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)
             ? static_cast<std::uint64_t>(st.st_size)
             : 0;
}

// Reading a database in write-ahead-log mode makes its companion files where there were none;
// those go again with this guard, so that only what was there stays beside the damaged file.
class CompanionsOfReading {
 public:
  explicit CompanionsOfReading(const std::filesystem::path& db) {
    for (const char* companion : {"-wal", "-shm"}) {
      std::filesystem::path path(db.string() + companion);
      struct stat found;
      if (::lstat(path.c_str(), &found) != 0) made_.push_back(std::move(path));
    }
  }
  CompanionsOfReading(const CompanionsOfReading&) = delete;
  CompanionsOfReading& operator=(const CompanionsOfReading&) = delete;
  ~CompanionsOfReading() {
    for (const auto& path : made_) {
      struct stat found;
      if (::lstat(path.c_str(), &found) == 0 && S_ISREG(found.st_mode)) ::unlink(path.c_str());
    }
  }

 private:
  std::vector<std::filesystem::path> made_;
};

// True when the file is not as the program needs it (damaged_database_check.cpp): SQLite's check
// of its pages fails, its schema records do not read or do not say what their statements make,
// a table the program uses lost a column's name or has a column defined apart from the program's
// definition, or a plain table does not answer the statements the program runs on it; whatever
// the code SQLite gives, unless the code says nothing of the file (says_nothing_of_the_file).
bool is_damaged(const std::filesystem::path& db, const ExpectedSchema& expected);
// True for the codes of a failure that is not the file's: another process holds it, no
// permission, an I/O error, a full disk. Running out of memory is the file's: a record written
// over asks for more than there is.
bool says_nothing_of_the_file(int code);
// True when `file_sql` makes `expected` as the program can use it: no column of it lost its name
// (a table that lacks columns of the program's, as an older build made it, has no column the
// program does not know, and one a newer build made lacks none) and every column both have is
// defined alike.
bool table_fits(std::string_view file_sql, const ExpectedTable& expected);
// SQLITE_OK when the program's statements on `table` over `columns` compile (their constraints,
// defaults and triggers name what is there) and a read of them answers; else the code. None of
// them is run that writes.
int table_answers(sqlite3* db, const std::string& table, const std::vector<std::string>& columns);
// True when the schema of the file at `db` reads (records that do not make their objects
// passed over): then there is something to copy.
bool schema_reads(const std::filesystem::path& db);

// `tmpl` with each mark replaced by its text (startup_notices.cpp).
std::string with_marks(std::string_view tmpl,
                       std::initializer_list<std::pair<std::string_view, std::string>> marks);
// A size as the notices give it: whole KiB below a MiB, else MiB with one decimal.
std::string shown_size(std::uint64_t bytes);

}  // namespace bc::core::engine::damaged
