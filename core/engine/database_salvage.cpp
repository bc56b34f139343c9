// The salvage of a damaged database: what it still yields, copied into a fresh file.
#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <system_error>
#include <utility>

#include "core/engine/damaged_databases.hpp"
#include "core/engine/damaged_databases_internal.hpp"

namespace bc::core::engine {

namespace {

using damaged::CompanionsOfReading;
using damaged::Connection;
using damaged::RawStatement;
using damaged::sql_identifier;
using damaged::text_column;
using damaged::upper_ascii;

struct SchemaEntry {
  std::string type;
  std::string name;
  std::string table;  // tbl_name: the table an index or trigger belongs to
  std::string sql;
};

// What the user knows the history by comes first.
constexpr std::array<std::string_view, 5> kSalvageOrder = {"settings", "contacts", "packages",
                                                           "package_items", "transfers"};

std::size_t salvage_rank(std::string_view table) {
  for (std::size_t i = 0; i < kSalvageOrder.size(); ++i) {
    if (kSalvageOrder[i] == table) return i;
  }
  return kSalvageOrder.size();
}

// Where a copy failed to be written, in SQLite's words; a full disk said as such.
struct WriteFailure {
  int code = SQLITE_OK;
  int system_errno = 0;
  std::string message;
};

WriteFailure write_failure_of(sqlite3* db) {
  return {sqlite3_extended_errcode(db), sqlite3_system_errno(db), sqlite3_errmsg(db)};
}

bool is_disk_full(const WriteFailure& failure) {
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

// Reads the rows of one table, in rowid order, going on past what does not read.
class RowidScan {
 public:
  RowidScan(sqlite3* from, const std::string& table, SalvageBudget& budget)
      : read_(from, "SELECT rowid, * FROM " + sql_identifier(table) +
                        " NOT INDEXED WHERE rowid >= ?1 ORDER BY rowid"),
        // The whole row, not only its key: a row whose overflow pages are damaged must count as
        // unreadable here too, or the scan would resume on it for ever.
        probe_(from, "SELECT rowid, * FROM " + sql_identifier(table) +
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

std::string insert_sql(const std::string& table, int columns) {
  std::string sql = "INSERT OR IGNORE INTO " + sql_identifier(table) + " VALUES (";
  for (int i = 0; i < columns; ++i) sql += i == 0 ? "?" : ", ?";
  sql += ")";
  return sql;
}

// A table without rowids: one plain scan, which ends at the first page that does not read.
bool copy_rows_in_one_scan(sqlite3* from, sqlite3* to, const std::string& table, SalvagedTable& out,
                           WriteFailure& failure, SalvageBudget& budget) {
  RawStatement read(from, "SELECT * FROM " + sql_identifier(table) + " NOT INDEXED");
  if (!read) return true;  // nothing read: the table stays empty and counts as lost
  const int columns = sqlite3_column_count(read.get());
  if (columns == 0) return true;
  RawStatement write(to, insert_sql(table, columns));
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

// The rows of `table` that `from` still yields, put into `to`; false when writing them failed.
// The scan only moves forward: each stretch of reading starts above the last row read, and a row
// that is not above the one before it (a damaged leaf read out of order) ends the stretch there,
// so a damaged page is passed over once, never read again from an earlier rowid.
bool copy_rows(sqlite3* from, sqlite3* to, const SchemaEntry& table,
               const std::vector<std::string>& indexes, SalvagedTable& out, WriteFailure& failure,
               SalvageBudget& budget) {
  // NOT INDEXED: a damaged index must not stand between the scan and the table's own pages.
  RowidScan scan(from, table.name, budget);
  const bool without_rowid = upper_ascii(table.sql).find("WITHOUT ROWID") != std::string::npos;
  if (without_rowid || !scan || sqlite3_column_count(scan.rows()) < 2) {
    return copy_rows_in_one_scan(from, to, table.name, out, failure, budget);
  }
  const int columns = sqlite3_column_count(scan.rows()) - 1;
  RawStatement write(to, insert_sql(table.name, columns));
  if (!write) {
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
    // The row read last in this stretch: every row of it lies at or above `from_rowid`.
    std::optional<sqlite3_int64> last_read;
    bool out_of_order = false;
    int rc = SQLITE_OK;
    while (budget.take() && (rc = sqlite3_step(scan.rows())) == SQLITE_ROW) {
      const sqlite3_int64 rowid = sqlite3_column_int64(scan.rows(), 0);
      if (rowid < from_rowid || (last_read && rowid <= *last_read)) {
        out_of_order = true;
        break;
      }
      last_read = rowid;
      read.push_back(rowid);
      if (!put_row(to, scan.rows(), 1, write.get(), columns, out, failure)) return false;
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
    out.unread = count_unread_through_index(from, table.name, indexes, read, budget);
  }
  return true;
}

// The AUTOINCREMENT counters: an id handed out once is not handed out again.
void copy_sequences(sqlite3* from, sqlite3* to) {
  RawStatement read(from, "SELECT name, seq FROM sqlite_sequence NOT INDEXED");
  if (!read) return;
  RawStatement raise(to, "UPDATE sqlite_sequence SET seq = MAX(seq, ?2) WHERE name = ?1");
  RawStatement add(to,
                "INSERT INTO sqlite_sequence (name, seq) SELECT ?1, ?2 "
                "WHERE NOT EXISTS (SELECT 1 FROM sqlite_sequence WHERE name = ?1)");
  if (!raise || !add) return;
  while (sqlite3_step(read.get()) == SQLITE_ROW) {
    for (sqlite3_stmt* stmt : {raise.get(), add.get()}) {
      sqlite3_bind_value(stmt, 1, sqlite3_column_value(read.get(), 0));
      sqlite3_bind_value(stmt, 2, sqlite3_column_value(read.get(), 1));
      (void)sqlite3_step(stmt);
      sqlite3_reset(stmt);
    }
  }
}

// The names of the virtual tables and of their shadow tables, which the copy leaves out.
std::set<std::string> derived_tables(sqlite3* from, const std::vector<SchemaEntry>& schema) {
  std::set<std::string> out;
  std::vector<std::string> virtual_names;
  for (const auto& entry : schema) {
    if (entry.type == "table" && upper_ascii(entry.sql).starts_with("CREATE VIRTUAL TABLE")) {
      out.insert(entry.name);
      virtual_names.push_back(entry.name);
    }
  }
  // The module names its shadow tables where it is known to this SQLite; the "<name>_" prefix
  // every module's shadow tables carry covers the rest.
  RawStatement list(from, "SELECT name, type FROM pragma_table_list WHERE schema = 'main'");
  if (list) {
    while (sqlite3_step(list.get()) == SQLITE_ROW) {
      const std::string type = text_column(list.get(), 1);
      if (type == "shadow" || type == "virtual") out.insert(text_column(list.get(), 0));
    }
  }
  for (const auto& entry : schema) {
    if (entry.type != "table") continue;
    for (const auto& name : virtual_names) {
      if (entry.name.size() > name.size() + 1 && entry.name.starts_with(name + "_")) {
        out.insert(entry.name);
      }
    }
  }
  return out;
}

// True when `sql` names `name` as a word of its own (quoted or not).
bool names_table(const std::string& sql, const std::string& name) {
  const std::string text = upper_ascii(sql);
  const std::string word = upper_ascii(name);
  auto is_word_char = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           static_cast<unsigned char>(c) >= 0x80;
  };
  for (std::size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) {
    const bool starts = at == 0 || !is_word_char(text[at - 1]);
    const std::size_t end = at + word.size();
    const bool ends = end == text.size() || !is_word_char(text[end]);
    if (starts && ends) return true;
  }
  return false;
}

// Per table, the indexes of `from` that hold an entry for every row (the ones a primary key or a
// unique constraint made included; a partial index holds some rows only).
std::map<std::string, std::vector<std::string>> counting_indexes(sqlite3* from) {
  std::map<std::string, std::vector<std::string>> out;
  RawStatement list(from, "SELECT name, tbl_name, sql FROM sqlite_master WHERE type = 'index'");
  if (!list) return out;
  while (sqlite3_step(list.get()) == SQLITE_ROW) {
    if (upper_ascii(text_column(list.get(), 2)).find(" WHERE ") != std::string::npos) continue;
    out[text_column(list.get(), 1)].push_back(text_column(list.get(), 0));
  }
  return out;
}

using CopyResult = std::expected<std::vector<SalvagedTable>, SalvageFailure>;

SalvageFailure not_written(const WriteFailure& failure) {
  SalvageFailure out;
  out.disk_full = is_disk_full(failure);
  out.detail =
      failure.message.empty() ? std::string("the copy could not be written") : failure.message;
  return out;
}

SalvageFailure unreadable_schema() {
  SalvageFailure out;
  out.unreadable = true;
  return out;
}

// The copy itself, into the empty `to`, in one transaction.
CopyResult copy_database(sqlite3* from, const Connection& to, SalvageBudget& budget) {
  std::vector<SchemaEntry> schema;
  {
    RawStatement list(from,
                   "SELECT type, name, tbl_name, sql FROM sqlite_master "
                   "WHERE sql IS NOT NULL AND name NOT LIKE 'sqlite\\_%' ESCAPE '\\'");
    if (!list) return std::unexpected(unreadable_schema());
    int rc;
    while ((rc = sqlite3_step(list.get())) == SQLITE_ROW) {
      schema.push_back({text_column(list.get(), 0), text_column(list.get(), 1),
                        text_column(list.get(), 2), text_column(list.get(), 3)});
    }
    if (rc != SQLITE_DONE) return std::unexpected(unreadable_schema());
  }
  const std::set<std::string> derived = derived_tables(from, schema);
  auto is_derived = [&derived](const SchemaEntry& entry) {
    if (derived.contains(entry.name) || derived.contains(entry.table)) return true;
    if (entry.type != "trigger") return false;
    for (const auto& name : derived) {
      if (names_table(entry.sql, name)) return true;
    }
    return false;
  };
  std::vector<const SchemaEntry*> tables;
  for (const auto& entry : schema) {
    if (entry.type == "table" && !is_derived(entry)) tables.push_back(&entry);
  }
  if (tables.empty()) return std::unexpected(unreadable_schema());
  std::stable_sort(tables.begin(), tables.end(), [](const SchemaEntry* a, const SchemaEntry* b) {
    const auto ra = salvage_rank(a->name), rb = salvage_rank(b->name);
    return ra != rb ? ra < rb : a->name < b->name;
  });

  WriteFailure failure;
  auto give_up = [&to, &failure]() -> CopyResult {
    if (failure.code == SQLITE_OK) failure = write_failure_of(to.get());
    (void)to.exec("ROLLBACK");
    return std::unexpected(not_written(failure));
  };
  if (!to.exec("BEGIN IMMEDIATE")) return give_up();
  for (const auto* table : tables) {
    if (!to.exec(table->sql)) return give_up();
  }
  // The indexes before the rows: a row that breaks a unique index is left out rather than the
  // index failing afterwards.
  for (const auto& entry : schema) {
    if (entry.type == "index" && !is_derived(entry) && !to.exec(entry.sql)) return give_up();
  }
  const auto indexes = counting_indexes(from);
  std::vector<SalvagedTable> out;
  for (const auto* table : tables) {
    SalvagedTable copied;
    copied.name = table->name;
    const auto found = indexes.find(table->name);
    const std::vector<std::string> none;
    if (budget.spent()) {
      // The bound was reached in a table before: this one is not read at all.
      copied.cut_short = true;
    } else if (!copy_rows(from, to.get(), *table, found == indexes.end() ? none : found->second,
                          copied, failure, budget)) {
      return give_up();
    }
    out.push_back(std::move(copied));
  }
  for (const auto& entry : schema) {
    if ((entry.type != "view" && entry.type != "trigger") || is_derived(entry)) continue;
    if (!to.exec(entry.sql)) return give_up();
  }
  copy_sequences(from, to.get());
  {
    RawStatement version(from, "PRAGMA user_version");
    if (version && sqlite3_step(version.get()) == SQLITE_ROW) {
      const auto value = sqlite3_column_int64(version.get(), 0);
      (void)to.exec("PRAGMA user_version = " + std::to_string(value));
    }
  }
  if (!to.exec("COMMIT")) return give_up();
  return out;
}

}  // namespace

std::expected<std::vector<SalvagedTable>, SalvageFailure> salvage_database(
    const std::filesystem::path& damaged, const std::filesystem::path& fresh,
    const SalvageLimits& limits) {
  // Created here, so that the copy never goes into a file someone else made.
  const int fd = ::open(fresh.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    const int error = errno;
    SalvageFailure failure;
    failure.disk_full = error == ENOSPC || error == EDQUOT;
    failure.detail = std::error_code(error, std::system_category()).message();
    return std::unexpected(std::move(failure));
  }
  ::close(fd);
  CopyResult copied = std::unexpected(unreadable_schema());
  {
    CompanionsOfReading companions(damaged);
    Connection from(damaged, SQLITE_OPEN_READONLY);
    Connection to(fresh, SQLITE_OPEN_READWRITE);
    if (from.get() != nullptr && to.get() != nullptr) {
      sqlite3_busy_timeout(from.get(), 5000);
      SalvageBudget budget(limits);
      copied = copy_database(from.get(), to, budget);
    } else if (from.get() != nullptr) {
      SalvageFailure failure;
      failure.detail = "the copy could not be opened";
      copied = std::unexpected(std::move(failure));
    }
  }
  if (!copied) {
    std::error_code ec;
    std::filesystem::remove(fresh, ec);
    for (const char* companion : {"-journal", "-wal", "-shm"}) {
      std::filesystem::remove(fresh.string() + companion, ec);
    }
  }
  return copied;
}

}  // namespace bc::core::engine
