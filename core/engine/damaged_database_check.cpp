// The checks of a database at start: does it open, and does SQLite's own check of it pass.
#include <sqlite3.h>

#include <filesystem>
#include <string_view>

#include "core/engine/damaged_databases_internal.hpp"

namespace bc::core::engine::damaged {

namespace {

bool damaged_code(int code) {
  code &= 0xff;
  return code == SQLITE_NOTADB || code == SQLITE_CORRUPT;
}

}  // namespace

// A file another process holds (busy) or one that cannot be opened for another reason is left
// to the uses that follow.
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

bool schema_reads(const std::filesystem::path& db) {
  CompanionsOfReading companions(db);
  Connection from(db, SQLITE_OPEN_READONLY);
  if (from.get() == nullptr) return false;
  sqlite3_busy_timeout(from.get(), 5000);
  RawStatement list(from.get(), "SELECT count(*) FROM sqlite_master");
  return list && sqlite3_step(list.get()) == SQLITE_ROW;
}

}  // namespace bc::core::engine::damaged
