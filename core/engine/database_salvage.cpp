// The salvage of a damaged database: what it still yields, copied into a fresh file. This part
// reads the schema and plans each table's copy; salvage_rows.cpp reads the rows.
#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <map>
#include <optional>
#include <set>
#include <system_error>
#include <utility>

#include "core/engine/damaged_databases.hpp"
#include "core/engine/damaged_databases_internal.hpp"
#include "core/engine/database_header.hpp"
#include "core/engine/salvage_rows.hpp"
#include "core/engine/schema_sql.hpp"

namespace bc::core::engine {

namespace {

using damaged::CompanionsOfReading;
using damaged::Connection;
using damaged::RawStatement;
using damaged::sql_identifier;
using damaged::text_column;
using damaged::upper_ascii;
using salvage::is_disk_full;
using salvage::SalvageBudget;
using salvage::TableCopy;
using salvage::write_failure_of;
using salvage::WriteFailure;

// One record of the damaged file's schema, named as its own statement names it (SQLite goes by
// the statement; the record's name columns may have been written over apart from it).
struct SchemaEntry {
  std::string kind;   // table, index, trigger, view
  std::string name;
  std::string table;  // the table an index or trigger belongs to
  std::string recorded_name;  // the record's name column
  std::string sql;
};

// The order of the copy, which the salvage's bound may cut short: first what nothing makes
// again and the user knows the history by, small tables before large ones; the transfers after
// every other table nothing rebuilds; last the file index, which indexing its folders makes again.
constexpr std::array<std::string_view, 6> kSalvageFirst = {
    "settings", "contacts", "packages", "package_items", "name_claims", "offers"};
constexpr std::array<std::string_view, 2> kSalvageLast = {"transfers", "indexed_files"};

std::size_t salvage_rank(std::string_view table) {
  for (std::size_t i = 0; i < kSalvageFirst.size(); ++i) {
    if (same_name(kSalvageFirst[i], table)) return i;
  }
  for (std::size_t i = 0; i < kSalvageLast.size(); ++i) {
    if (same_name(kSalvageLast[i], table)) return kSalvageFirst.size() + 1 + i;
  }
  return kSalvageFirst.size();
}

// The AUTOINCREMENT counters: an id handed out once is not handed out again.
void copy_sequences(sqlite3* from, sqlite3* to, const std::map<std::string, std::string>& dest_of) {
  RawStatement read(from, "SELECT name, seq FROM sqlite_sequence NOT INDEXED");
  if (!read) return;
  RawStatement raise(to, "UPDATE sqlite_sequence SET seq = MAX(seq, ?2) WHERE name = ?1");
  RawStatement add(to,
                "INSERT INTO sqlite_sequence (name, seq) SELECT ?1, ?2 "
                "WHERE NOT EXISTS (SELECT 1 FROM sqlite_sequence WHERE name = ?1)");
  if (!raise || !add) return;
  while (sqlite3_step(read.get()) == SQLITE_ROW) {
    const auto dest = dest_of.find(text_column(read.get(), 0));
    if (dest == dest_of.end()) continue;
    for (sqlite3_stmt* stmt : {raise.get(), add.get()}) {
      sqlite3_bind_text(stmt, 1, dest->second.c_str(), -1, SQLITE_TRANSIENT);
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
    if (entry.kind == "table" && upper_ascii(entry.sql).starts_with("CREATE VIRTUAL TABLE")) {
      out.insert(entry.name);
      virtual_names.push_back(entry.name);
    }
  }
  // A full-text index whose own record was lost leaves its shadow tables: the three every FTS5
  // table keeps name it.
  for (const auto& entry : schema) {
    constexpr std::string_view kConfig = "_config";
    if (entry.kind != "table" || !entry.name.ends_with(kConfig)) continue;
    const std::string prefix = entry.name.substr(0, entry.name.size() - kConfig.size());
    bool data = false, idx = false;
    for (const auto& other : schema) {
      data = data || (other.kind == "table" && other.name == prefix + "_data");
      idx = idx || (other.kind == "table" && other.name == prefix + "_idx");
    }
    if (data && idx) {
      out.insert(prefix);
      virtual_names.push_back(prefix);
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
    if (entry.kind != "table") continue;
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

// The records of the damaged file's schema that still read, named by their statements; none when
// not one reads. A record whose statement this does not read is left out (its table with it).
std::optional<std::vector<SchemaEntry>> read_schema(sqlite3* from) {
  RawStatement list(from, "SELECT name, sql FROM sqlite_master WHERE sql IS NOT NULL");
  if (!list) return std::nullopt;
  std::vector<SchemaEntry> out;
  bool any = false;
  // A damaged stretch ends the list where it is: what was read before it is kept.
  while (sqlite3_step(list.get()) == SQLITE_ROW) {
    any = true;
    const std::string sql = text_column(list.get(), 1);
    const auto made = created_object(sql);
    if (!made || made->name.starts_with("sqlite_")) continue;
    out.push_back({made->kind, made->name, made->table, text_column(list.get(), 0), sql});
  }
  if (!any) return std::nullopt;
  return out;
}

// The columns of `table` as SQLite reads them; none when it does not know the table.
std::vector<std::string> columns_of(sqlite3* from, const std::string& table) {
  std::vector<std::string> out;
  RawStatement list(from, "SELECT name FROM pragma_table_info(?1)");
  if (!list) return out;
  sqlite3_bind_text(list.get(), 1, table.c_str(), -1, SQLITE_TRANSIENT);
  while (sqlite3_step(list.get()) == SQLITE_ROW) out.push_back(text_column(list.get(), 0));
  return out;
}

const ExpectedTable* expected_table(const ExpectedSchema& expected, std::string_view name) {
  for (const auto& table : expected.tables) {
    if (same_name(table.name, name)) return &table;
  }
  return nullptr;
}

bool is_expected_index(const ExpectedSchema& expected, std::string_view name) {
  for (const auto& index : expected.indexes) {
    if (same_name(index.name, name)) return true;
  }
  return false;
}

// The indexes of `table` that hold an entry for every row (the ones a primary key or a unique
// constraint made included; a partial index holds some rows only), as SQLite knows them.
std::vector<std::string> counting_indexes(sqlite3* from, const std::string& table) {
  std::vector<std::string> out;
  RawStatement list(from, "SELECT name FROM pragma_index_list(?1) WHERE partial = 0");
  if (!list) return out;
  sqlite3_bind_text(list.get(), 1, table.c_str(), -1, SQLITE_TRANSIENT);
  while (sqlite3_step(list.get()) == SQLITE_ROW) out.push_back(text_column(list.get(), 0));
  return out;
}

// Where each column of the damaged table goes in the program's definition of it: a column of the
// same name, else (a name written over) the program's next column the file's table lacks, in
// order; a column with neither is left out (both lists then lose it).
void map_columns(const std::vector<std::string>& source, const ExpectedTable& table,
                 TableCopy& copy) {
  std::vector<std::string> lacking;
  for (const auto& wanted : table.columns) {
    bool there = false;
    for (const auto& column : source) there = there || same_name(column, wanted.name);
    if (!there) lacking.push_back(wanted.name);
  }
  std::size_t next = 0;
  for (const auto& column : source) {
    const ColumnDefinition* same = nullptr;
    for (const auto& wanted : table.columns) {
      if (same_name(wanted.name, column)) same = &wanted;
    }
    if (same != nullptr) {
      copy.source_columns.push_back(column);
      copy.dest_columns.push_back(same->name);
    } else if (next < lacking.size()) {
      copy.source_columns.push_back(column);
      copy.dest_columns.push_back(lacking[next++]);
    }
  }
}

// Runs the CREATE statement `sql` begins with, as SQLite reads a schema record: the text comes
// from the damaged file, and what a write over left after its statement (another statement, an
// ATTACH of a path) is never run (nor can another database be attached to the copy at all:
// salvage_database).
bool run_one_create(sqlite3* db, const std::string& sql) {
  if (!created_object(sql)) return false;
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &stmt, nullptr) !=
          SQLITE_OK ||
      stmt == nullptr) {
    sqlite3_finalize(stmt);
    return false;
  }
  const int rc = sqlite3_step(stmt);
  sqlite3_finalize(stmt);
  return rc == SQLITE_DONE;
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

// The copy itself, into the empty `to`, in one transaction. Every table the program knows is made
// as the program needs it (the damaged file's own definition when it is one the program can use,
// else the program's); a definition of the damaged file that does not make a table, index,
// trigger or view in the copy costs that one alone.
CopyResult copy_database(sqlite3* from, const Connection& to, SalvageBudget& budget,
                         const ExpectedSchema& expected) {
  auto read = read_schema(from);
  if (!read) return std::unexpected(unreadable_schema());
  const std::vector<SchemaEntry> schema = std::move(*read);
  const std::set<std::string> derived = derived_tables(from, schema);
  auto is_derived = [&derived](const SchemaEntry& entry) {
    if (derived.contains(entry.name) || derived.contains(entry.table)) return true;
    if (entry.kind != "trigger") return false;
    for (const auto& name : derived) {
      if (names_table(entry.sql, name)) return true;
    }
    return false;
  };
  std::vector<const SchemaEntry*> tables;
  for (const auto& entry : schema) {
    if (entry.kind == "table" && !is_derived(entry)) tables.push_back(&entry);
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
  auto made = [&to](const std::string& sql) {
    // One definition that does not make its object in the copy is left out, not the copy.
    if (!to.exec("SAVEPOINT one")) return false;
    const bool done = run_one_create(to.get(), sql);
    (void)to.exec(done ? "RELEASE one" : "ROLLBACK TO one");
    if (!done) (void)to.exec("RELEASE one");
    return done;
  };
  if (!to.exec("BEGIN IMMEDIATE")) return give_up();
  // Per table of the copy, how it is read and written; the names the copy took.
  std::vector<std::pair<const SchemaEntry*, TableCopy>> copies;
  std::set<std::string> taken;
  for (const auto* table : tables) {
    TableCopy copy;
    copy.source = table->name;
    const std::vector<std::string> source = columns_of(from, table->name);
    // The record's name column and its statement disagree: the one the program knows is the
    // table's name (the other was written over).
    const ExpectedTable* wanted = expected_table(expected, table->name);
    if (wanted == nullptr && !same_name(table->recorded_name, table->name)) {
      wanted = expected_table(expected, table->recorded_name);
    }
    copy.dest = wanted != nullptr ? wanted->name : table->name;
    bool created = false;
    if (taken.contains(upper_ascii(copy.dest))) {
      created = false;
    } else if (wanted != nullptr &&
               !(same_name(copy.dest, table->name) && damaged::table_fits(table->sql, *wanted) &&
                 made(table->sql))) {
      created = made(wanted->sql);
      if (created) map_columns(source, *wanted, copy);
    } else if (wanted != nullptr) {
      created = true;  // its own definition, made just above
      copy.source_columns = source;
      copy.dest_columns = source;
    } else {
      created = made(table->sql);
      copy.source_columns = source;
      copy.dest_columns = source;
    }
    if (!created) {
      // Nothing of it can be kept: it stays out of the copy and counts as lost.
      copy.source_columns.clear();
      copy.dest_columns.clear();
    } else {
      taken.insert(upper_ascii(copy.dest));
    }
    copy.without_rowid = upper_ascii(table->sql).find("WITHOUT ROWID") != std::string::npos;
    copies.emplace_back(table, std::move(copy));
  }
  auto dest_of_table = [&copies](std::string_view source) -> const TableCopy* {
    for (const auto& [entry, copy] : copies) {
      if (same_name(entry->name, source) && !copy.dest_columns.empty()) return &copy;
    }
    return nullptr;
  };
  // The indexes before the rows: a row that breaks a unique index is left out rather than the
  // index failing afterwards. The program's own indexes as it makes them; the file's others.
  for (const auto& index : expected.indexes) {
    bool there = false;
    for (const auto& [entry, copy] : copies) {
      there = there || (!copy.dest_columns.empty() && same_name(copy.dest, index.table));
    }
    if (there) (void)made(index.sql);
  }
  for (const auto& entry : schema) {
    if (entry.kind != "index" || is_derived(entry) || is_expected_index(expected, entry.name)) {
      continue;
    }
    const TableCopy* copy = dest_of_table(entry.table);
    if (copy != nullptr && same_name(copy->dest, copy->source)) (void)made(entry.sql);
  }
  std::vector<SalvagedTable> out;
  std::map<std::string, std::string> dest_of;
  for (auto& [entry, copy] : copies) {
    SalvagedTable copied;
    copied.name = copy.dest;
    copy.counting_indexes = counting_indexes(from, entry->name);
    if (!copy.dest_columns.empty()) dest_of[entry->name] = copy.dest;
    if (budget.spent()) {
      // The bound was reached in a table before: this one is not read at all.
      copied.cut_short = true;
    } else if (!salvage::copy_rows(from, to.get(), copy, copied, failure, budget)) {
      return give_up();
    }
    out.push_back(std::move(copied));
  }
  for (const auto& entry : schema) {
    if ((entry.kind != "view" && entry.kind != "trigger") || is_derived(entry)) continue;
    if (entry.kind == "view") {
      (void)made(entry.sql);
      continue;
    }
    // A trigger that names what the copy does not hold would fail every write to its table.
    if (!to.exec("SAVEPOINT trigger")) return give_up();
    const bool kept = run_one_create(to.get(), entry.sql) &&
                      damaged::table_answers(to.get(), entry.table,
                                             columns_of(to.get(), entry.table)) == SQLITE_OK;
    (void)to.exec(kept ? "RELEASE trigger" : "ROLLBACK TO trigger");
    if (!kept) (void)to.exec("RELEASE trigger");
  }
  copy_sequences(from, to.get(), dest_of);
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

// A copy of `damaged` (and of its log) beside `fresh`, with its header put right, for the
// salvage to read; none when the header needs nothing or the copy could not be made.
std::optional<std::filesystem::path> copy_with_header_put_right(
    const std::filesystem::path& damaged, const std::filesystem::path& fresh) {
  const auto header = repaired_header(damaged);
  if (!header) return std::nullopt;
  const std::filesystem::path copy(fresh.string() + "-source");
  auto copy_file = [](const std::filesystem::path& from, const std::filesystem::path& to) {
    const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (in < 0) return false;
    const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    bool done = out >= 0;
    std::array<char, 1 << 16> buffer;
    while (done) {
      const ssize_t got = ::read(in, buffer.data(), buffer.size());
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        done = got == 0;
        break;
      }
      for (ssize_t put = 0; done && put < got;) {
        const ssize_t n = ::write(out, buffer.data() + put, static_cast<std::size_t>(got - put));
        if (n < 0 && errno == EINTR) continue;
        done = n > 0;
        put += n > 0 ? n : 0;
      }
    }
    ::close(in);
    if (out >= 0) ::close(out);
    return done;
  };
  auto remove_copy = [&copy] {
    std::error_code ec;
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
      std::filesystem::remove(copy.string() + suffix, ec);
    }
  };
  if (!copy_file(damaged, copy)) {
    remove_copy();
    return std::nullopt;
  }
  struct stat st;
  const std::filesystem::path log(damaged.string() + "-wal");
  if (::lstat(log.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
      !copy_file(log, copy.string() + "-wal")) {
    remove_copy();
    return std::nullopt;
  }
  const int fd = ::open(copy.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
  const bool written =
      fd >= 0 && ::pwrite(fd, header->data(), header->size(), 0) ==
                     static_cast<ssize_t>(header->size());
  if (fd >= 0) ::close(fd);
  if (!written) {
    remove_copy();
    return std::nullopt;
  }
  return copy;
}

}  // namespace

std::expected<std::vector<SalvagedTable>, SalvageFailure> salvage_database(
    const std::filesystem::path& damaged, const std::filesystem::path& fresh,
    const SalvageLimits& limits, const ExpectedSchema& expected) {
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
  // A header SQLite cannot read (or reads wrong) is put right on a copy, which is read instead.
  const auto source = copy_with_header_put_right(damaged, fresh);
  {
    CompanionsOfReading companions(source.value_or(damaged));
    Connection from(source.value_or(damaged), SQLITE_OPEN_READONLY);
    Connection to(fresh, SQLITE_OPEN_READWRITE);
    if (to.get() != nullptr) sqlite3_limit(to.get(), SQLITE_LIMIT_ATTACHED, 0);
    if (from.get() != nullptr && to.get() != nullptr) {
      sqlite3_busy_timeout(from.get(), 5000);
      // A schema record that does not make its object leaves the others to be read.
      (void)from.exec("PRAGMA writable_schema = ON");
      SalvageBudget budget(limits);
      copied = copy_database(from.get(), to, budget, expected);
    } else if (from.get() != nullptr) {
      SalvageFailure failure;
      failure.detail = "the copy could not be opened";
      copied = std::unexpected(std::move(failure));
    }
  }
  if (source) {
    std::error_code ec;
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
      std::filesystem::remove(source->string() + suffix, ec);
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
