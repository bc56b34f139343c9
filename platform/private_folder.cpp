#include "platform/private_folder.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>

namespace bc::platform {
namespace {

namespace fs = std::filesystem;

std::error_code errno_code(int e) { return std::error_code(e, std::generic_category()); }

// The runtime folder the session gave us, when it is one: a folder of ours (not a link) that no
// one else may write to, so that nothing in it can be planted or swapped by another user.
bool usable_runtime_folder(const fs::path& folder) {
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 022) == 0;
}

// Makes `folder` (0700) or takes the one there when it is a real folder of the user's.
std::expected<fs::path, std::error_code> make_private(const fs::path& folder) {
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    return std::unexpected(errno_code(errno));
  }
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) return std::unexpected(errno_code(errno));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return std::unexpected(errno_code(EACCES));
  if ((st.st_mode & 077) != 0 && ::chmod(folder.c_str(), 0700) != 0) {
    return std::unexpected(errno_code(errno));
  }
  return folder;
}

// A folder of the user's under the shared temporary folder: its name ends in six random
// characters (mkdtemp), so no one else can take it first or plant anything at it. Made once and
// found again by later calls and later runs (a real folder of the user's, not a link, that no one
// else may enter), so that what an earlier run left in it can be removed.
std::expected<fs::path, std::error_code> private_temporary_parent(const fs::path& tmp) {
  // Two threads looking at once would each make one.
  static std::mutex making;
  std::lock_guard lock(making);
  const std::string prefix = "brindlecove-" + std::to_string(::geteuid()) + "-";
  std::optional<fs::path> found;
  std::error_code ec;
  for (fs::directory_iterator it(tmp, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string entry = it->path().filename().string();
    if (!entry.starts_with(prefix) || entry.size() != prefix.size() + 6) continue;
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) continue;
    // The same one every time, however the folder lists them.
    if (!found || it->path() < *found) found = it->path();
  }
  if (found) return *found;
  std::string pattern = (tmp / (prefix + "XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) return std::unexpected(errno_code(errno));
  return fs::path(pattern);
}

}  // namespace

std::expected<fs::path, std::error_code> private_user_folder(std::string_view name) {
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime == '/') {
    const fs::path base(runtime);
    if (usable_runtime_folder(base)) {
      if (auto made = make_private(base / name)) return made;
    }
  }
  std::error_code ec;
  fs::path tmp = fs::temp_directory_path(ec);
  if (ec || tmp.empty()) tmp = "/tmp";
  auto parent = private_temporary_parent(tmp);
  if (!parent) return std::unexpected(parent.error());
  return make_private(*parent / name);
}

}  // namespace bc::platform
