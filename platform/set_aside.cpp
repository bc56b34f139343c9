/*
 * Renames a database to a free time-stamped name beside it, then sends its companion files after
 * it under whichever name was won, so that the set still belongs together.
 */
#include "platform/set_aside.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <string>

#include "platform/no_replace.hpp"

namespace bc::platform {

namespace {

std::string utc_stamp() {
  const std::time_t now = std::time(nullptr);
  std::tm parts{};
  ::gmtime_r(&now, &parts);
  char text[32];
  if (std::strftime(text, sizeof text, "%Y%m%d-%H%M%S", &parts) == 0) return "0";
  return text;
}

}  // namespace

std::expected<std::filesystem::path, int> set_aside_damaged_database(
    const std::filesystem::path& db) {
  const std::string base = db.string() + ".damaged-" + utc_stamp();
  std::string target = base;
  int moved = move_no_replace(db, target);
  // Only EEXIST leads to another name, from "-2" up to "-99"; if those are taken as well, the
  // caller gets EEXIST.
  for (int n = 2; moved == EEXIST && n < 100; ++n) {
    target = base + "-" + std::to_string(n);
    moved = move_no_replace(db, target);
  }
  if (moved != 0) return std::unexpected(moved);
  for (const char* suffix : {"-wal", "-shm", "-journal"}) {
    const std::string from = db.string() + suffix;
    const int companion = move_no_replace(from, target + suffix);
    // ENOENT only means that there was no such companion.
    if (companion != 0 && companion != ENOENT) ::unlink(from.c_str());
  }
  return std::filesystem::path(target);
}

}  // namespace bc::platform
