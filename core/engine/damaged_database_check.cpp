// The check of a database at start: does the program find in it what it needs. SQLite's own check
// tells whether the pages hold together; what a schema record says, and whether the tables the
// program uses answer its statements, only a check of what the program needs tells: a schema
// format number out of range, a schema record too big, a column name written over all pass as
// "no damage" by SQLite's two words for it (corrupt, not a database), and fail every use after.
#include <sqlite3.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine/damaged_databases.hpp"
#include "core/engine/damaged_databases_internal.hpp"
#include "core/engine/database_header.hpp"
#include "core/engine/schema_sql.hpp"

namespace bc::core::engine::damaged {

namespace {

// One row of sqlite_master.
struct SchemaRow {
  std::string type;
  std::string name;
  std::string table;
  std::string sql;
};

// The rows of sqlite_master; none when they do not all read (`code` says why).
std::optional<std::vector<SchemaRow>> schema_rows(sqlite3* db, int& code) {
  RawStatement list(db, "SELECT type, name, tbl_name, sql FROM sqlite_master");
  if (!list) {
    code = sqlite3_extended_errcode(db);
    return std::nullopt;
  }
  std::vector<SchemaRow> out;
  while ((code = sqlite3_step(list.get())) == SQLITE_ROW) {
    out.push_back({text_column(list.get(), 0), text_column(list.get(), 1),
                   text_column(list.get(), 2), text_column(list.get(), 3)});
  }
  if (code != SQLITE_DONE) return std::nullopt;
  code = SQLITE_OK;
  return out;
}

}  // namespace

// The table rows of sqlite_master SQLite counts as plain tables (not virtual, not the shadow
// tables a virtual table keeps: those belong to their module, which checks them itself).
std::vector<std::string> plain_tables(sqlite3* db) {
  std::vector<std::string> out;
  RawStatement list(db, "SELECT name FROM pragma_table_list WHERE schema = 'main' AND type = 'table'");
  if (!list) return out;
  while (sqlite3_step(list.get()) == SQLITE_ROW) out.push_back(text_column(list.get(), 0));
  return out;
}

// The verdict of one statement: prepared (and, when `step`, run to its first row) or the code.
static int answers(sqlite3* db, const std::string& sql, bool step) {
  RawStatement stmt(db, sql);
  if (!stmt) return sqlite3_extended_errcode(db);
  if (!step) return SQLITE_OK;
  const int rc = sqlite3_step(stmt.get());
  return rc == SQLITE_ROW || rc == SQLITE_DONE ? SQLITE_OK : sqlite3_extended_errcode(db);
}

static std::string column_list(const std::vector<std::string>& columns) {
  std::string out;
  for (const auto& column : columns) out += (out.empty() ? "" : ", ") + sql_identifier(column);
  return out;
}

// The program's statements on `table` over `columns` compile (their constraints, defaults and
// triggers name what is there) and a read of them answers: none is run that writes.
int table_answers(sqlite3* db, const std::string& table, const std::vector<std::string>& columns) {
  const std::string name = sql_identifier(table);
  std::string values, sets;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    values += (i == 0 ? "?" : ", ?");
    sets += (i == 0 ? "" : ", ") + sql_identifier(columns[i]) + " = ?";
  }
  const std::string select =
      columns.empty() ? "*" : column_list(columns);
  for (const auto& [sql, step] : std::initializer_list<std::pair<std::string, bool>>{
           {"SELECT " + select + " FROM " + name + " NOT INDEXED LIMIT 1", true},
           {"SELECT count(*) FROM " + name, false},
           {columns.empty() ? std::string()
                            : "INSERT INTO " + name + " (" + column_list(columns) + ") VALUES (" +
                                  values + ")",
            false},
           {columns.empty() ? std::string() : "UPDATE " + name + " SET " + sets + " WHERE 0",
            false},
           {"DELETE FROM " + name + " WHERE 0", false}}) {
    if (sql.empty()) continue;
    if (const int rc = answers(db, sql, step); rc != SQLITE_OK) return rc;
  }
  return SQLITE_OK;
}

namespace {

// Damaged when the schema records, or the tables the program needs, are not as it needs them;
// SQLITE_OK in `code` when they are, else the code a statement failed with.
bool schema_damaged(sqlite3* db, const ExpectedSchema& expected, int& code) {
  const auto rows = schema_rows(db, code);
  if (!rows) return !says_nothing_of_the_file(code);
  // A record whose name, kind or table is not what its own statement makes: SQLite goes by the
  // statement, everything that reads the records by the columns.
  for (const auto& row : *rows) {
    if (row.sql.empty()) continue;  // the indexes SQLite makes for a key keep no statement
    const auto made = created_object(row.sql);
    if (!made || !same_name(made->kind, row.type) || !same_name(made->name, row.name) ||
        !same_name(made->table, row.table)) {
      return true;
    }
  }
  auto row_of = [&rows](std::string_view type, std::string_view name) -> const SchemaRow* {
    for (const auto& row : *rows) {
      if (row.type == type && same_name(row.name, name)) return &row;
    }
    return nullptr;
  };
  std::vector<std::string> checked;
  for (const auto& table : expected.tables) {
    const SchemaRow* row = row_of("table", table.name);
    if (row == nullptr) continue;  // made by its module when it first opens
    if (!table_fits(row->sql, table)) return true;
    std::vector<std::string> common;
    const auto found = column_definitions(row->sql);
    for (const auto& column : *found) {
      for (const auto& wanted : table.columns) {
        if (same_name(wanted.name, column.name)) common.push_back(column.name);
      }
    }
    if ((code = table_answers(db, row->name, common)) != SQLITE_OK) {
      return !says_nothing_of_the_file(code);
    }
    checked.push_back(row->name);
  }
  for (const auto& index : expected.indexes) {
    const SchemaRow* row = row_of("index", index.name);
    if (row != nullptr && !same_statement(row->sql, index.sql)) return true;
  }
  for (const auto& table : plain_tables(db)) {
    if (table.starts_with("sqlite_")) continue;
    bool done = false;
    for (const auto& name : checked) done = done || same_name(name, table);
    if (done) continue;
    if ((code = table_answers(db, table, {})) != SQLITE_OK) return !says_nothing_of_the_file(code);
  }
  return false;
}

}  // namespace

bool says_nothing_of_the_file(int code) {
  switch (code & 0xff) {
    case SQLITE_OK:
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
    case SQLITE_CANTOPEN:
    case SQLITE_PERM:
    case SQLITE_AUTH:
    case SQLITE_INTERRUPT:
    case SQLITE_IOERR:
    case SQLITE_READONLY:
    case SQLITE_FULL:
      return true;
    default:
      return false;
  }
}

bool table_fits(std::string_view file_sql, const ExpectedTable& expected) {
  const auto found = column_definitions(file_sql);
  if (!found) return false;
  bool unknown = false;
  for (const auto& column : *found) {
    bool known = false;
    for (const auto& wanted : expected.columns) {
      if (!same_name(wanted.name, column.name)) continue;
      known = true;
      // One column spelt two ways by two builds is one definition; a definition that differs was
      // written over (its constraint or its default would refuse what the program writes).
      if (wanted.definition != column.definition) return false;
    }
    unknown = unknown || !known;
  }
  bool missing = false;
  for (const auto& wanted : expected.columns) {
    bool there = false;
    for (const auto& column : *found) there = there || same_name(wanted.name, column.name);
    missing = missing || !there;
  }
  // An older build's table lacks the columns added since (its module adds them), a newer one's has
  // columns this build does not know; one that has both lost a name.
  return !(unknown && missing);
}

bool schema_reads(const std::filesystem::path& db) {
  CompanionsOfReading companions(db);
  Connection from(db, SQLITE_OPEN_READONLY);
  if (from.get() == nullptr) return false;
  sqlite3_busy_timeout(from.get(), 5000);
  (void)from.exec("PRAGMA writable_schema = ON");
  RawStatement list(from.get(), "SELECT sql FROM sqlite_master");
  return list && sqlite3_step(list.get()) == SQLITE_ROW;
}

bool is_damaged(const std::filesystem::path& db, const ExpectedSchema& expected) {
  // A header field out of its range (a version SQLite only reads, a free list past the end) lets
  // the file open and fails its writes.
  if (repaired_header(db)) return true;
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(db.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  bool damaged = false;
  if (rc == SQLITE_OK) {
    sqlite3_extended_result_codes(raw, 1);
    sqlite3_busy_timeout(raw, 5000);
    sqlite3_stmt* check = nullptr;
    rc = sqlite3_prepare_v2(raw, "PRAGMA quick_check", -1, &check, nullptr);
    if (rc == SQLITE_OK) {
      rc = sqlite3_step(check);
      if (rc == SQLITE_ROW) {
        const auto* first = reinterpret_cast<const char*>(sqlite3_column_text(check, 0));
        damaged = first == nullptr || std::string_view(first) != "ok";
        rc = SQLITE_OK;
      } else {
        rc = sqlite3_extended_errcode(raw);
      }
    } else {
      rc = sqlite3_extended_errcode(raw);
    }
    sqlite3_finalize(check);
    if (!damaged && rc == SQLITE_OK) damaged = schema_damaged(raw, expected, rc);
  }
  // Whatever SQLite calls it, a file that does not answer is damaged, unless the failure says
  // nothing of the file (another process holds it, no memory, no permission): that is left to
  // the uses that follow.
  damaged = damaged || !says_nothing_of_the_file(rc);
  sqlite3_close_v2(raw);
  return damaged;
}

}  // namespace bc::core::engine::damaged

namespace bc::core::engine {

Result<ExpectedSchema> expected_schema_of(const std::filesystem::path& db) {
  damaged::Connection from(db, SQLITE_OPEN_READONLY);
  if (from.get() == nullptr) {
    return fail(EngineError::formatted("cannot open {}", {db.string()}));
  }
  ExpectedSchema out;
  const auto tables = damaged::plain_tables(from.get());
  damaged::RawStatement list(from.get(),
                             "SELECT type, name, tbl_name, sql FROM sqlite_master "
                             "WHERE sql IS NOT NULL AND type IN ('table', 'index')");
  if (!list) return fail(EngineError::formatted("cannot read the schema of {}", {db.string()}));
  while (sqlite3_step(list.get()) == SQLITE_ROW) {
    const std::string type = damaged::text_column(list.get(), 0);
    const std::string name = damaged::text_column(list.get(), 1);
    const std::string table = damaged::text_column(list.get(), 2);
    const std::string sql = damaged::text_column(list.get(), 3);
    bool plain = false;
    for (const auto& known : tables) plain = plain || same_name(known, table);
    if (!plain || table.starts_with("sqlite_")) continue;
    if (type == "table") {
      auto columns = column_definitions(sql);
      if (!columns) continue;
      out.tables.push_back({name, sql, std::move(*columns)});
    } else {
      out.indexes.push_back({name, table, sql});
    }
  }
  return out;
}

}  // namespace bc::core::engine
