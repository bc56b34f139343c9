#include "core/engine/data_dir.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

namespace bc::core::engine {

Result<std::filesystem::path> data_dir() {
  // "Set" is what counts: an empty APPDATA still wins over HOME.
  const char* base = std::getenv("APPDATA");
  if (base == nullptr) base = std::getenv("HOME");
  if (base == nullptr) return fail(EngineError::missing("cannot determine a data directory"));
  return std::filesystem::path(base) / "brindlecove";
}

Result<std::filesystem::path> ensure_data_dir() {
  auto dir = data_dir();
  if (!dir) return dir;
  std::error_code ec;
  const auto parent = dir->parent_path();
  if (!parent.empty()) {
    std::filesystem::create_directories(parent, ec);
    if (ec) return fail(EngineError::from_error_code(ec));
  }
  // The directory holds the identity key and the records: only this user may enter it.
  if (::mkdir(dir->c_str(), 0700) != 0) {
    const int err = errno;
    if (err != EEXIST) return fail(EngineError::from_errno(err));
    struct stat info {};
    if (::stat(dir->c_str(), &info) != 0) return fail(EngineError::from_errno(errno));
    if (!S_ISDIR(info.st_mode)) return fail(EngineError::from_errno(ENOTDIR));
  }
  return dir;
}

Result<std::filesystem::path> history_db_path() {
  auto dir = ensure_data_dir();
  if (!dir) return dir;
  return *dir / "history.db";
}

}  // namespace bc::core::engine
