#include "core/engine/damaged_databases.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <fstream>
#include <system_error>
#include <utility>

#include "core/engine/data_dir.hpp"
#include "platform/no_replace.hpp"
#include "platform/set_aside.hpp"

namespace bc::core::engine {

namespace {

constexpr const char* kNoticesFile = "startup-notices";

bool damaged_code(int code) {
  code &= 0xff;
  return code == SQLITE_NOTADB || code == SQLITE_CORRUPT;
}

// True when the file's open or its quick check says it is damaged. A file another process holds
// (busy) or one that cannot be opened for another reason is left to the uses that follow.
bool fails_quick_check(const std::filesystem::path& db) {
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(db.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  bool damaged = false;
  if (rc == SQLITE_OK) {
    sqlite3_busy_timeout(raw, 5000);
    sqlite3_stmt* check = nullptr;
    rc = sqlite3_prepare_v2(raw, "PRAGMA quick_check", -1, &check, nullptr);
    if (rc == SQLITE_OK) {
      rc = sqlite3_step(check);
      if (rc == SQLITE_ROW) {
        const auto* first = reinterpret_cast<const char*>(sqlite3_column_text(check, 0));
        damaged = first == nullptr || std::string_view(first) != "ok";
        rc = SQLITE_OK;
      }
    }
    sqlite3_finalize(check);
  }
  damaged = damaged || damaged_code(rc) || (raw != nullptr && damaged_code(sqlite3_errcode(raw)));
  sqlite3_close_v2(raw);
  return damaged;
}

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
class Statement {
 public:
  Statement(sqlite3* db, const std::string& sql) {
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &raw_, nullptr) != SQLITE_OK) {
      sqlite3_finalize(raw_);
      raw_ = nullptr;
    }
  }
  ~Statement() { sqlite3_finalize(raw_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  sqlite3_stmt* get() const { return raw_; }
  explicit operator bool() const { return raw_ != nullptr; }

 private:
  sqlite3_stmt* raw_ = nullptr;
};

std::string text_column(sqlite3_stmt* stmt, int column) {
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, column));
  return text == nullptr ? std::string() : std::string(text);
}

// A name as an SQL identifier, whatever it holds.
std::string sql_identifier(std::string_view name) {
  std::string out = "\"";
  for (const char c : name) {
    out.push_back(c);
    if (c == '"') out.push_back('"');
  }
  out.push_back('"');
  return out;
}

struct SchemaEntry {
  std::string type;
  std::string name;
  std::string sql;
};

// Virtual tables (a full-text index) are derived from other tables and rebuilt by their owners at
// the next start; they are not copied, nor the tables and triggers that exist for them: their
// contents cannot be copied row by row, and a trigger feeding a table that is not there would
// fail every write.
std::vector<SchemaEntry> without_derived_tables(std::vector<SchemaEntry> schema) {
  std::vector<std::string> virtual_tables;
  for (const auto& entry : schema) {
    if (entry.type == "table" && entry.sql.starts_with("CREATE VIRTUAL TABLE")) {
      virtual_tables.push_back(entry.name);
    }
  }
  std::erase_if(schema, [&](const SchemaEntry& entry) {
    return std::any_of(virtual_tables.begin(), virtual_tables.end(), [&](const std::string& name) {
      return entry.name == name || entry.name.starts_with(name + "_") ||
             (entry.type == "trigger" && entry.sql.find(name) != std::string::npos);
    });
  });
  return schema;
}

// What the user knows the history by comes first.
constexpr std::array<std::string_view, 5> kSalvageOrder = {"settings", "contacts", "packages",
                                                           "package_items", "transfers"};

std::size_t salvage_rank(std::string_view table) {
  for (std::size_t i = 0; i < kSalvageOrder.size(); ++i) {
    if (kSalvageOrder[i] == table) return i;
  }
  return kSalvageOrder.size();
}

std::string shown_table_name(std::string_view table) {
  if (table == "package_items") return "package items";
  if (table == "indexed_files") return "file index";
  return std::string(table);
}

// The rows of `table` that `from` still yields, put into `to`; false when writing them failed.
bool copy_rows(sqlite3* from, sqlite3* to, const std::string& table, SalvagedTable& out) {
  // NOT INDEXED: a damaged index must not stand between the scan and the table's own pages.
  Statement read(from, "SELECT * FROM " + sql_identifier(table) + " NOT INDEXED");
  if (!read) return true;  // nothing read: the table stays empty and counts as lost
  const int columns = sqlite3_column_count(read.get());
  if (columns == 0) return true;
  std::string sql = "INSERT OR IGNORE INTO " + sql_identifier(table) + " VALUES (";
  for (int i = 0; i < columns; ++i) sql += i == 0 ? "?" : ", ?";
  sql += ")";
  Statement write(to, sql);
  if (!write) return false;
  for (;;) {
    const int rc = sqlite3_step(read.get());
    if (rc == SQLITE_DONE) {
      out.whole = true;
      return true;
    }
    if (rc != SQLITE_ROW) return true;
    for (int i = 0; i < columns; ++i) {
      sqlite3_bind_value(write.get(), i + 1, sqlite3_column_value(read.get(), i));
    }
    const int put = sqlite3_step(write.get());
    const bool added = put == SQLITE_DONE && sqlite3_changes(to) > 0;
    sqlite3_reset(write.get());
    sqlite3_clear_bindings(write.get());
    if (put != SQLITE_DONE) return false;
    if (added) ++out.rows;
  }
}

// The AUTOINCREMENT counters: an id handed out once is not handed out again.
void copy_sequences(sqlite3* from, sqlite3* to) {
  Statement read(from, "SELECT name, seq FROM sqlite_sequence NOT INDEXED");
  if (!read) return;
  Statement raise(to, "UPDATE sqlite_sequence SET seq = MAX(seq, ?2) WHERE name = ?1");
  Statement add(to,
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

// The copy itself, into the empty `to`, in one transaction; none when it cannot be made.
std::optional<std::vector<SalvagedTable>> copy_database(sqlite3* from, const Connection& to) {
  std::vector<SchemaEntry> schema;
  {
    Statement list(from,
                   "SELECT type, name, sql FROM sqlite_master "
                   "WHERE sql IS NOT NULL AND name NOT LIKE 'sqlite\\_%' ESCAPE '\\'");
    if (!list) return std::nullopt;
    int rc;
    while ((rc = sqlite3_step(list.get())) == SQLITE_ROW) {
      schema.push_back(
          {text_column(list.get(), 0), text_column(list.get(), 1), text_column(list.get(), 2)});
    }
    if (rc != SQLITE_DONE) return std::nullopt;
  }
  schema = without_derived_tables(std::move(schema));
  std::vector<const SchemaEntry*> tables;
  for (const auto& entry : schema) {
    if (entry.type == "table") tables.push_back(&entry);
  }
  if (tables.empty()) return std::nullopt;
  std::stable_sort(tables.begin(), tables.end(), [](const SchemaEntry* a, const SchemaEntry* b) {
    const auto ra = salvage_rank(a->name), rb = salvage_rank(b->name);
    return ra != rb ? ra < rb : a->name < b->name;
  });

  if (!to.exec("BEGIN IMMEDIATE")) return std::nullopt;
  auto give_up = [&to]() -> std::optional<std::vector<SalvagedTable>> {
    (void)to.exec("ROLLBACK");
    return std::nullopt;
  };
  for (const auto* table : tables) {
    if (!to.exec(table->sql)) return give_up();
  }
  // The indexes before the rows: a row that breaks a unique index is left out rather than the
  // index failing afterwards.
  for (const auto& entry : schema) {
    if (entry.type == "index" && !to.exec(entry.sql)) return give_up();
  }
  std::vector<SalvagedTable> out;
  for (const auto* table : tables) {
    SalvagedTable copied{table->name, 0, false};
    if (!copy_rows(from, to.get(), table->name, copied)) return give_up();
    out.push_back(std::move(copied));
  }
  for (const auto& entry : schema) {
    if (entry.type != "view" && entry.type != "trigger") continue;
    if (!to.exec(entry.sql)) return give_up();
  }
  copy_sequences(from, to.get());
  {
    Statement version(from, "PRAGMA user_version");
    if (version && sqlite3_step(version.get()) == SQLITE_ROW) {
      const auto value = sqlite3_column_int64(version.get(), 0);
      (void)to.exec("PRAGMA user_version = " + std::to_string(value));
    }
  }
  if (!to.exec("COMMIT")) return give_up();
  return out;
}

std::string row_count(std::uint64_t rows) {
  return std::to_string(rows) + (rows == 1 ? " row" : " rows");
}

}  // namespace

Result<std::optional<std::filesystem::path>> check_history_db_at_start(
    const std::filesystem::path& db) {
  struct stat st;
  if (::lstat(db.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  if (!fails_quick_check(db)) return std::nullopt;
  auto aside = platform::set_aside_damaged_database(db);
  if (!aside) {
    return fail(EngineError::formatted(
        "cannot set the damaged {} aside: {}",
        {db.string(), std::error_code(aside.error(), std::system_category()).message()}));
  }
  // Built beside it under a name of its own and moved in only when whole, replacing nothing: a
  // salvage cut short leaves the history to start empty, as without it.
  const auto fresh = std::filesystem::path(db.string() + ".salvage-" + std::to_string(::getpid()));
  auto salvaged = salvage_database(*aside, fresh);
  if (salvaged && platform::move_no_replace(fresh, db) != 0) {
    std::error_code ec;
    std::filesystem::remove(fresh, ec);
    salvaged.reset();
  }
  add_startup_notice(salvaged ? salvage_notice(*salvaged, *aside)
                              : notice_text(kHistoryDamagedNotice, *aside));
  return std::optional<std::filesystem::path>(*aside);
}

std::optional<std::vector<SalvagedTable>> salvage_database(const std::filesystem::path& damaged,
                                                           const std::filesystem::path& fresh) {
  // Created here, so that the copy never goes into a file someone else made.
  const int fd = ::open(fresh.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::nullopt;
  ::close(fd);
  // Reading a database in write-ahead-log mode makes its companion files where there were none;
  // those go again afterwards, so that only what was set aside stays beside the kept file.
  std::vector<std::filesystem::path> made;
  for (const char* companion : {"-wal", "-shm"}) {
    std::filesystem::path path(damaged.string() + companion);
    struct stat found;
    if (::lstat(path.c_str(), &found) != 0) made.push_back(std::move(path));
  }
  std::optional<std::vector<SalvagedTable>> copied;
  {
    Connection from(damaged, SQLITE_OPEN_READONLY);
    Connection to(fresh, SQLITE_OPEN_READWRITE);
    if (from.get() != nullptr && to.get() != nullptr) {
      sqlite3_busy_timeout(from.get(), 5000);
      copied = copy_database(from.get(), to);
    }
  }
  for (const auto& path : made) {
    struct stat found;
    if (::lstat(path.c_str(), &found) == 0 && S_ISREG(found.st_mode)) ::unlink(path.c_str());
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

std::string salvage_notice(const std::vector<SalvagedTable>& tables,
                           const std::filesystem::path& kept_at) {
  std::string kept, lost;
  for (const auto& table : tables) {
    const std::string name = shown_table_name(table.name);
    if (!kept.empty()) kept += ", ";
    kept += name + " (" + row_count(table.rows) + ")";
    if (!table.whole) {
      if (!lost.empty()) lost += ", ";
      lost += table.rows == 0 ? "all of " + name : "the rest of " + name;
    }
  }
  std::string out(kHistorySalvagedNotice);
  auto put = [&out](std::string_view mark, const std::string& text) {
    if (const auto at = out.find(mark); at != std::string::npos) out.replace(at, mark.size(), text);
  };
  put("{kept}", kept);
  put("{lost}", lost.empty() ? std::string("nothing") : lost);
  put("{}", kept_at.string());
  return out;
}

std::string notice_text(std::string_view tmpl, const std::filesystem::path& kept_at) {
  std::string out(tmpl);
  if (const auto at = out.find("{}"); at != std::string::npos) out.replace(at, 2, kept_at.string());
  return out;
}

void add_startup_notice(std::string_view text) {
  auto dir = ensure_data_dir();
  if (!dir) return;
  std::string line(text);
  for (char& c : line) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  line.push_back('\n');
  const auto path = *dir / kNoticesFile;
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return;
  // One write per line: appends of a line each never interleave.
  (void)!::write(fd, line.data(), line.size());
  ::close(fd);
}

std::vector<std::string> take_startup_notices() {
  std::vector<std::string> out;
  auto dir = data_dir();
  if (!dir) return out;
  static std::atomic<unsigned> taken{0};
  const auto from = *dir / kNoticesFile;
  const auto claimed = *dir / (std::string(kNoticesFile) + ".shown-" + std::to_string(::getpid()) +
                               "-" + std::to_string(taken.fetch_add(1)));
  if (platform::move_no_replace(from, claimed) != 0) return out;
  std::ifstream in(claimed);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) out.push_back(line);
  }
  in.close();
  std::error_code ec;
  std::filesystem::remove(claimed, ec);
  return out;
}

}  // namespace bc::core::engine
