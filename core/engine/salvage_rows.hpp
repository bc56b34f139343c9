// The salvage's reading of one table's rows (salvage_rows.cpp), and what the salvage's parts share.
// Internal to core/engine.
//
// copy_rows(from, to, table, out, failure, budget): the rows `from` still yields of the table
//   `table.source`, read by a plain scan in rowid order that uses no index and goes on past
//   unreadable stretches, put into `table.dest` of `to` (each source column into the destination
//   column of its place); `out` says what was copied and lost. False when writing failed
//   (`failure` says how).
//
// Thread: one salvage at a time per connection.
#pragma once

#include <sqlite3.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "core/engine/damaged_databases.hpp"

namespace bc::core::engine::salvage {

// Where a copy failed to be written, in SQLite's words; a full disk said as such.
struct WriteFailure {
  int code = SQLITE_OK;
  int system_errno = 0;
  std::string message;
};

inline WriteFailure write_failure_of(sqlite3* db) {
  return {sqlite3_extended_errcode(db), sqlite3_system_errno(db), sqlite3_errmsg(db)};
}

inline bool is_disk_full(const WriteFailure& failure) {
  return (failure.code & 0xff) == SQLITE_FULL || failure.system_errno == ENOSPC ||
         failure.system_errno == EDQUOT;
}

// What is left of a salvage's bound (SalvageLimits), shared by every read of one salvage. Once
// spent it stays spent, so every read after it stops at once.
class SalvageBudget {
 public:
  explicit SalvageBudget(const SalvageLimits& limits)
      : deadline_(std::chrono::steady_clock::now() + limits.max_time),
        steps_left_(limits.max_steps) {}

  // Takes one step (a row read, a seek, a count); false once the bound is reached.
  bool take() {
    if (spent_) return false;
    if (steps_left_ == 0 || std::chrono::steady_clock::now() >= deadline_) {
      spent_ = true;
      return false;
    }
    --steps_left_;
    return true;
  }
  bool spent() const { return spent_; }

 private:
  std::chrono::steady_clock::time_point deadline_;
  std::uint64_t steps_left_;
  bool spent_ = false;
};

// One table's copy: read from `source` (its columns as SQLite names them), written into `dest`
// (one column for each source column, in the same order).
struct TableCopy {
  std::string source;
  std::vector<std::string> source_columns;
  std::string dest;
  std::vector<std::string> dest_columns;
  bool without_rowid = false;
  // The indexes of `source` that hold an entry for every row: what they count of rows not read.
  std::vector<std::string> counting_indexes;
};

bool copy_rows(sqlite3* from, sqlite3* to, const TableCopy& table, SalvagedTable& out,
               WriteFailure& failure, SalvageBudget& budget);

}  // namespace bc::core::engine::salvage
