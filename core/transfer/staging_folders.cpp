/*
 * Claims uniquely named folders under a flock and sweeps away those that nobody holds any more. A
 * StagingClaim keeps its folder locked until it is released or removed; a sweep tries the same
 * lock without waiting and deletes only where it gets it. Because a sweep can win between a
 * claim's creation and its lock, the claim checks afterwards that its folder still exists.
 * remove_leftover_staging takes the folders to sweep from the transfer history and spares the
 * paths that finished packages still use.
 */
#include "core/transfer/staging_folders.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "core/engine/unicode.hpp"
#include "core/engine/unique_destination.hpp"
#include "core/history/transfers.hpp"
#include "core/packages/package_tables.hpp"
#include "core/transfer/receive_transfer.hpp"

namespace bc::core::transfer {
namespace fs = std::filesystem;
using engine::EngineError;
using engine::fail;
using engine::Result;

namespace {

// Attempts at a claim whose folder a sweep removed before it was locked.
constexpr int kClaimAttempts = 8;

// Looked up relative to an open folder, so renaming the parent does not matter. A link or a plain
// file fails to open, which callers use to pass over both.
int open_folder_for_lock(int dirfd, const char* name) {
  return ::openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

bool is_staging_name(std::string_view name) { return name.starts_with(kStagingPrefix); }

// ".brindlecove-arriving" or one of its numbered forms ".brindlecove-arriving (n)".
bool is_arriving_name(std::string_view name) {
  if (!name.starts_with(kArrivingFolderName)) return false;
  const std::string_view rest = name.substr(kArrivingFolderName.size());
  if (rest.empty()) return true;
  // The shortest numbered form is " (1)", four characters. For " (12)" the loop checks the two
  // characters after " (", that is "12"; a form such as " (1a)" is refused.
  if (rest.size() < 4 || !rest.starts_with(" (") || !rest.ends_with(")")) return false;
  for (char c : rest.substr(2, rest.size() - 3)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// True when the folder open at `fd` holds regular files only (what early files leave).
bool holds_only_files(int fd) {
  // closedir closes the descriptor it was given, so the listing gets a duplicate: the caller's fd,
  // and the lock on it, must outlive this call.
  const int listing = ::dup(fd);
  if (listing < 0) return false;
  DIR* dir = ::fdopendir(listing);
  if (dir == nullptr) {
    ::close(listing);
    return false;
  }
  bool only_files = true;
  while (dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    // An entry that cannot be examined counts as something else, so in doubt the folder stays. An
    // empty folder passes.
    if (::fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
      only_files = false;
      break;
    }
  }
  ::closedir(dir);
  return only_files;
}

// Empties the folder open at `fd` (read access), never following a link: what is below it goes
// whatever its parent is called now.
void remove_contents(int fd) {
  const int listing = ::dup(fd);
  if (listing < 0) return;
  DIR* dir = ::fdopendir(listing);
  if (dir == nullptr) {
    ::close(listing);
    return;
  }
  // The names are gathered first, so nothing is deleted while the listing is still being read.
  std::vector<std::string> names;
  while (dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(dir);
  for (const auto& name : names) {
    // Without flags this removes files and links themselves; EISDIR or EPERM is how a directory
    // answers. After any other error the entry is left and the rest goes on.
    if (::unlinkat(fd, name.c_str(), 0) == 0 || (errno != EISDIR && errno != EPERM)) continue;
    const int child = open_folder_for_lock(fd, name.c_str());
    if (child < 0) continue;
    // A directory can be removed only once empty, so its contents go first. One descriptor stays
    // open for each level of depth.
    remove_contents(child);
    ::close(child);
    ::unlinkat(fd, name.c_str(), AT_REMOVEDIR);
  }
}

}  // namespace

Result<StagingClaim> StagingClaim::create(const fs::path& parent, std::string_view name) {
  // The parent as it is now, for removing the folder later by name even if the parent is renamed.
  const int parent_fd = ::open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (parent_fd < 0) return fail(EngineError::from_errno(errno));
  auto claimed = create_in(parent, parent_fd, name);
  // On success the claim owns parent_fd and closes it; on failure it is still this function's to
  // close.
  if (!claimed) ::close(parent_fd);
  return claimed;
}

Result<StagingClaim> StagingClaim::create_in(const fs::path& parent, int parent_fd,
                                             std::string_view name) {
  for (int attempt = 0; attempt < kClaimAttempts; ++attempt) {
    auto made = engine::create_unique_directory(parent, name);
    if (!made) return std::unexpected(std::move(made.error()));
    const int fd = open_folder_for_lock(parent_fd, made->filename().c_str());
    if (fd < 0) {
      if (errno == ENOENT) continue;  // swept before it could be opened
      return fail(EngineError::from_errno(errno));
    }
    // Waits if a sweep holds the lock; by the time it is granted, that sweep may have deleted the
    // folder.
    if (::flock(fd, LOCK_EX) != 0) {
      // close may overwrite errno, so it is saved first.
      const int error = errno;
      ::close(fd);
      return fail(EngineError::from_errno(error));
    }
    // A sweep that locked the folder first has removed it: a folder without a name is no claim.
    struct stat st {};
    if (::fstat(fd, &st) == 0 && st.st_nlink > 0) {
      return StagingClaim(std::move(*made), fd, parent_fd);
    }
    ::close(fd);
  }
  // Every attempt lost its folder to a sweep; the caller gets EAGAIN rather than an endless loop.
  return fail(EngineError::from_errno(EAGAIN));
}

StagingClaim::StagingClaim(StagingClaim&& other) noexcept
    : path_(std::move(other.path_)),
      fd_(std::exchange(other.fd_, -1)),
      parent_fd_(std::exchange(other.parent_fd_, -1)) {}

// Swapping hands the old claim to `other`, which keeps that folder locked until it is itself
// destroyed or released.
StagingClaim& StagingClaim::operator=(StagingClaim&& other) noexcept {
  std::swap(path_, other.path_);
  std::swap(fd_, other.fd_);
  std::swap(parent_fd_, other.parent_fd_);
  return *this;
}

StagingClaim::~StagingClaim() { release(); }

// Closing fd_ drops the lock but leaves the folder on disk, where a later sweep may take it.
// Calling it twice is harmless, as both descriptors become -1.
void StagingClaim::release() {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  if (parent_fd_ >= 0) ::close(std::exchange(parent_fd_, -1));
}

void StagingClaim::remove() {
  if (fd_ < 0 || parent_fd_ < 0) return release();
  const std::string name = path_.filename().string();
  struct stat held {};
  struct stat named {};
  // Compares device and inode of the held folder with whatever now bears its name, so another
  // folder put in its place is not emptied or removed.
  const bool still_here = ::fstat(fd_, &held) == 0 &&
                          ::fstatat(parent_fd_, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
                          held.st_dev == named.st_dev && held.st_ino == named.st_ino;
  if (still_here) {
    remove_contents(fd_);
    ::unlinkat(parent_fd_, name.c_str(), AT_REMOVEDIR);
  }
  release();
}

std::size_t remove_abandoned_staging(const fs::path& folder, const std::set<fs::path>& keep) {
  const int folder_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (folder_fd < 0) return 0;
  std::vector<std::string> names;
  if (DIR* dir = ::fdopendir(::dup(folder_fd))) {
    while (dirent* entry = ::readdir(dir)) {
      const std::string_view name = entry->d_name;
      if (is_staging_name(name) || is_arriving_name(name)) names.emplace_back(name);
    }
    ::closedir(dir);
  }
  std::size_t removed = 0;
  for (const auto& name : names) {
    // Matched by path as built from `folder`, before the lock is even tried.
    if (keep.contains(folder / name)) continue;
    const int fd = open_folder_for_lock(folder_fd, name.c_str());
    if (fd < 0) continue;  // not a folder, or a link
    // A live claim holds the lock, so the attempt fails at once and its folder is skipped. A
    // staging name is enough after that; an arriving folder must also hold nothing but regular
    // files.
    const bool ours = ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
                      (is_staging_name(name) || holds_only_files(fd));
    if (ours) {
      std::error_code ec;
      // Deleted while the lock is held: a claim waiting for it then finds its folder gone and
      // makes another.
      fs::remove_all(folder / name, ec);
      if (!ec) ++removed;
    }
    ::close(fd);
  }
  ::close(folder_fd);
  return removed;
}

std::set<fs::path> staging_folders_to_keep(const fs::path& db_path) {
  std::set<fs::path> keep;
  auto db = packages::open_packages_db(db_path);
  if (!db) return keep;
  auto rows = db->prepare(
      "SELECT local_path FROM packages WHERE direction = 'receive' AND status = 'done'");
  if (!rows) return keep;
  for (;;) {
    auto row = rows->step();
    if (!row || !*row) break;
    auto path = rows->column_optional_text(0);
    if (path && *path) keep.insert(engine::path_from_text(**path));
  }
  return keep;
}

std::size_t remove_leftover_staging(const fs::path& db_path) {
  // A set, so a folder that several stopped transfers went to is swept once.
  std::set<fs::path> folders;
  {
    auto db = packages::open_packages_db(db_path);
    if (!db) return 0;
    auto rows = db->prepare_bound(
        "SELECT DISTINCT path FROM transfers WHERE direction = 'receive' AND status = 'stopped' "
        "AND error = ?1",
        history::kAppClosedBeforeFinish);
    if (!rows) return 0;
    for (;;) {
      auto row = rows->step();
      if (!row || !*row) break;
      auto path = rows->column_optional_text(0);
      if (!path || !*path) continue;
      // The recorded path is the item itself; staging folders lie beside it, so its parent is
      // swept. A bare name has no parent and is passed over.
      const fs::path parent = engine::path_from_text(**path).parent_path();
      if (!parent.empty()) folders.insert(parent);
    }
  }
  const auto keep = staging_folders_to_keep(db_path);
  std::size_t removed = 0;
  for (const auto& folder : folders) removed += remove_abandoned_staging(folder, keep);
  return removed;
}

}  // namespace bc::core::transfer
