// The reading of a damaged table's rows into the salvage's copy (database_salvage.cpp has the
// schema's part): forward only, past what does not read, within the salvage's bound.
#include "core/engine/salvage_rows.hpp"

#include <algorithm>
#include <limits>
#include <optional>

#include "core/engine/damaged_databases_internal.hpp"

namespace bc::core::engine::salvage {

using damaged::RawStatement;
using damaged::sql_identifier;

namespace {

// Reads the rows of one table, in rowid order, going on past what does not read.
class RowidScan {
 public:
  RowidScan(sqlite3* from, const std::string& table, const std::string& columns,
            SalvageBudget& budget)
      : read_(from, "SELECT rowid, " + columns + " FROM " + sql_identifier(table) +
                        " NOT INDEXED WHERE rowid >= ?1 ORDER BY rowid"),
        // The whole row, not only its key: a row whose overflow pages are damaged must count as
        // unreadable here too, or the scan would resume on it for ever.
        probe_(from, "SELECT rowid, " + columns + " FROM " + sql_identifier(table) +
                         " NOT INDEXED WHERE rowid >= ?1 ORDER BY rowid LIMIT 1"),
        budget_(budget) {}
  explicit operator bool() const { return read_ && probe_; }
  sqlite3_stmt* rows() const { return read_.get(); }

  // Starts (or resumes) reading at `first`.
  void start_at(sqlite3_int64 first) {
    sqlite3_reset(read_.get());
    sqlite3_bind_int64(read_.get(), 1, first);
  }

  // The smallest rowid above `after` from which the table reads again; none when nothing
  // beyond reads, or when the budget ran out (then it is spent). A damaged leaf (or a subtree
  // under a damaged inner page) covers one range of rowids, so reads that start inside it fail
  // and those that start past it succeed: doubling steps find a rowid past it, halving steps the
  // range's end. Always above `after`, so a scan that resumes there only moves forward.
  std::optional<sqlite3_int64> next_readable(sqlite3_int64 after) {
    constexpr sqlite3_int64 kLast = std::numeric_limits<sqlite3_int64>::max();
    if (after == kLast) return std::nullopt;
    sqlite3_int64 failed = after;  // a start known not to read (or the last row read)
    sqlite3_int64 step = 1;
    sqlite3_int64 good = 0;
    for (;;) {
      const sqlite3_int64 at = failed > kLast - step ? kLast : failed + step;
      if (budget_.spent()) return std::nullopt;
      if (reads_from(at)) {
        good = at;
        break;
      }
      if (at == kLast) return std::nullopt;
      failed = at;
      step = step > kLast / 2 ? kLast : step * 2;
    }
    // The gap between the two may pass the range of a signed rowid (from the lowest one up).
    auto gap = [&] {
      return static_cast<std::uint64_t>(good) - static_cast<std::uint64_t>(failed);
    };
    while (gap() > 1) {
      const auto middle =
          static_cast<sqlite3_int64>(static_cast<std::uint64_t>(failed) + gap() / 2);
      if (reads_from(middle)) {
        good = middle;
      } else {
        failed = middle;
      }
    }
    if (budget_.spent()) return std::nullopt;
    return good;
  }

 private:
  // True when a read from `first` yields a whole row at or above it, or finds nothing there. A
  // damaged leaf can answer a seek with a row below where it was asked to start (a cell pointer
  // written over reads as rowid 0, or as an earlier cell): that start does not read. A spent
  // budget reads nothing.
  bool reads_from(sqlite3_int64 first) {
    if (!budget_.take()) return false;
    sqlite3_reset(probe_.get());
    sqlite3_bind_int64(probe_.get(), 1, first);
    const int rc = sqlite3_step(probe_.get());
    const bool reads =
        rc == SQLITE_DONE || (rc == SQLITE_ROW && sqlite3_column_int64(probe_.get(), 0) >= first);
    sqlite3_reset(probe_.get());
    return reads;
  }

  RawStatement read_;
  RawStatement probe_;
  SalvageBudget& budget_;
};

// Counts, through the first index of `table` that reads to its end, the rows it holds whose rowid
// is not in `read` (sorted): the rows the scan did not yield. An index entry carries the rowid of
// its row, so the count needs none of the table's own pages. None when no index reads whole (or
// the budget ran out).
std::optional<std::uint64_t> count_unread_through_index(sqlite3* from, const std::string& table,
                                                        const std::vector<std::string>& indexes,
                                                        const std::vector<sqlite3_int64>& read,
                                                        SalvageBudget& budget) {
  for (const auto& index : indexes) {
    RawStatement list(from, "SELECT rowid FROM " + sql_identifier(table) + " INDEXED BY " +
                             sql_identifier(index));
    if (!list) continue;
    std::uint64_t unread = 0;
    int rc;
    while (budget.take() && (rc = sqlite3_step(list.get())) == SQLITE_ROW) {
      const sqlite3_int64 rowid = sqlite3_column_int64(list.get(), 0);
      if (!std::binary_search(read.begin(), read.end(), rowid)) ++unread;
    }
    if (budget.spent()) return std::nullopt;
    if (rc == SQLITE_DONE) return unread;
  }
  return std::nullopt;
}

// Puts the row the statement `read` stands on (its columns from `first_column` on) into `to`
// through `write`; false when writing failed. A row the table's constraints refuse is counted.
bool put_row(sqlite3* to, sqlite3_stmt* read, int first_column, sqlite3_stmt* write, int columns,
             SalvagedTable& out, WriteFailure& failure) {
  for (int i = 0; i < columns; ++i) {
    sqlite3_bind_value(write, i + 1, sqlite3_column_value(read, first_column + i));
  }
  const int put = sqlite3_step(write);
  const bool added = put == SQLITE_DONE && sqlite3_changes(to) > 0;
  if (put != SQLITE_DONE) failure = write_failure_of(to);
  sqlite3_reset(write);
  sqlite3_clear_bindings(write);
  if (put != SQLITE_DONE) return false;
  if (added) {
    ++out.rows;
  } else {
    ++out.refused;
  }
  return true;
}

std::string column_list(const std::vector<std::string>& columns) {
  std::string out;
  for (const auto& column : columns) out += (out.empty() ? "" : ", ") + sql_identifier(column);
  return out;
}

std::string insert_sql(const TableCopy& table) {
  std::string sql = "INSERT OR IGNORE INTO " + sql_identifier(table.dest) + " (" +
                    column_list(table.dest_columns) + ") VALUES (";
  for (std::size_t i = 0; i < table.dest_columns.size(); ++i) sql += i == 0 ? "?" : ", ?";
  sql += ")";
  return sql;
}

// A table without rowids: one plain scan, which ends at the first page that does not read.
bool copy_rows_in_one_scan(sqlite3* from, sqlite3* to, const TableCopy& table, SalvagedTable& out,
                           WriteFailure& failure, SalvageBudget& budget) {
  RawStatement read(from, "SELECT " + column_list(table.source_columns) + " FROM " +
                              sql_identifier(table.source) + " NOT INDEXED");
  if (!read) return true;  // nothing read: the table stays empty and counts as lost
  const int columns = sqlite3_column_count(read.get());
  if (columns == 0) return true;
  RawStatement write(to, insert_sql(table));
  if (!write) {
    failure = write_failure_of(to);
    return false;
  }
  for (;;) {
    if (!budget.take()) {
      out.cut_short = true;
      return true;
    }
    const int rc = sqlite3_step(read.get());
    if (rc == SQLITE_DONE) {
      out.whole = true;
      return true;
    }
    if (rc != SQLITE_ROW) {
      out.damaged_stretches = 1;
      return true;
    }
    if (!put_row(to, read.get(), 0, write.get(), columns, out, failure)) return false;
  }
}

}  // namespace

// The rows of `table` that `from` still yields, put into `to`; false when writing them failed.
// The scan only moves forward: each stretch of reading starts above the last row read, and a row
// that is not above the one before it (a damaged leaf read out of order) ends the stretch there,
// so a damaged page is passed over once, never read again from an earlier rowid. One cell whose
// rowid was written over reads far above its neighbours: the row after it, which lies between the
// one before it and it, shows it was the odd one, and reading goes on there rather than past
// every readable cell below the false rowid.
bool copy_rows(sqlite3* from, sqlite3* to, const TableCopy& table, SalvagedTable& out,
               WriteFailure& failure, SalvageBudget& budget) {
  if (table.source_columns.empty() || table.source_columns.size() != table.dest_columns.size()) {
    return true;  // nothing of it reads: the table stays empty and counts as lost
  }
  // NOT INDEXED: a damaged index must not stand between the scan and the table's own pages.
  RowidScan scan(from, table.source, column_list(table.source_columns), budget);
  if (table.without_rowid || !scan || sqlite3_column_count(scan.rows()) < 2) {
    return copy_rows_in_one_scan(from, to, table, out, failure, budget);
  }
  const int columns = sqlite3_column_count(scan.rows()) - 1;
  RawStatement write(to, insert_sql(table));
  RawStatement unwrite(to, "DELETE FROM " + sql_identifier(table.dest) + " WHERE rowid = ?1");
  if (!write || !unwrite) {
    failure = write_failure_of(to);
    return false;
  }
  constexpr sqlite3_int64 kFirst = std::numeric_limits<sqlite3_int64>::min();
  sqlite3_int64 from_rowid = kFirst;  // where this stretch of reading began
  // Every rowid read, in order: a seek into a damaged leaf can pass over rows without an error,
  // so what went is counted at the end against an index, not stretch by stretch.
  std::vector<sqlite3_int64> read;
  scan.start_at(from_rowid);
  for (;;) {
    // The row read last in this stretch and the one before it: every row of it lies at or above
    // `from_rowid`.
    std::optional<sqlite3_int64> last_read, before_last;
    // Where the last row went in the copy, when the copy took it.
    bool last_taken = false;
    sqlite3_int64 last_written = 0;
    bool out_of_order = false;
    int rc = SQLITE_OK;
    while (budget.take() && (rc = sqlite3_step(scan.rows())) == SQLITE_ROW) {
      const sqlite3_int64 rowid = sqlite3_column_int64(scan.rows(), 0);
      if (rowid < from_rowid || (last_read && rowid <= *last_read)) {
        const bool last_was_odd =
            last_read && rowid >= from_rowid && (!before_last || rowid > *before_last);
        if (!last_was_odd) {
          out_of_order = true;
          break;
        }
        // The odd row goes again: its rowid (and so, likely, what it holds) was written over.
        if (last_taken) {
          sqlite3_bind_int64(unwrite.get(), 1, last_written);
          const int gone = sqlite3_step(unwrite.get());
          sqlite3_reset(unwrite.get());
          if (gone != SQLITE_DONE) {
            failure = write_failure_of(to);
            return false;
          }
          --out.rows;
        }
        read.pop_back();
        ++out.damaged_stretches;
        last_read = before_last;
        before_last.reset();
      }
      before_last = last_read;
      last_read = rowid;
      read.push_back(rowid);
      const std::uint64_t rows_before = out.rows;
      if (!put_row(to, scan.rows(), 1, write.get(), columns, out, failure)) return false;
      last_taken = out.rows > rows_before;
      if (last_taken) last_written = sqlite3_last_insert_rowid(to);
    }
    if (budget.spent()) {
      out.cut_short = true;
      break;
    }
    if (rc == SQLITE_DONE && !out_of_order) break;
    // Damaged after `last_read` (or right where this stretch began); never below that start.
    ++out.damaged_stretches;
    const sqlite3_int64 after = last_read ? *last_read : from_rowid;
    const auto next = scan.next_readable(after);
    if (budget.spent()) {
      out.cut_short = true;
      break;
    }
    if (!next) break;
    from_rowid = *next;
    scan.start_at(from_rowid);
  }
  out.whole = out.damaged_stretches == 0 && !out.cut_short;
  if (out.damaged_stretches > 0 && !out.cut_short) {
    out.unread = count_unread_through_index(from, table.source, table.counting_indexes, read, budget);
  }
  return true;
}

}  // namespace bc::core::engine::salvage
