#include "core/engine/damaged_databases.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <system_error>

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
  add_startup_notice(notice_text(kHistoryDamagedNotice, *aside));
  return std::optional<std::filesystem::path>(*aside);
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
