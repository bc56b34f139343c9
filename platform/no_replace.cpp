#include "platform/no_replace.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace bc::platform {

namespace {

// The answers of a file system (or kernel) that does not know RENAME_NOREPLACE.
bool flag_unknown(int error) {
  return error == EINVAL || error == ENOSYS || error == ENOTSUP || error == EOPNOTSUPP;
}

// The answers of a file system without hard links.
bool links_unknown(int error) {
  return error == EPERM || error == ENOTSUP || error == EOPNOTSUPP || error == ENOSYS ||
         error == EMLINK;
}

// Through the C library's wrapper, which test executables replace to make the flag fail
// (platform/no_replace_testing.hpp).
int rename_with_flag(int from_dir, const char* from, int to_dir, const char* to) {
  return ::renameat2(from_dir, from, to_dir, to, RENAME_NOREPLACE) == 0 ? 0 : errno;
}

bool same_entry(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The claim: `to` made exclusively (an empty folder or file), then the entry renamed onto it.
int claim_then_rename(int from_dir, const char* from, int to_dir, const char* to, bool folder) {
  if (folder) {
    if (::mkdirat(to_dir, to, 0700) != 0) return errno;
  } else {
    const int fd = ::openat(to_dir, to, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return errno;
    ::close(fd);
  }
  struct stat claim {};
  if (::fstatat(to_dir, to, &claim, AT_SYMLINK_NOFOLLOW) != 0) return errno;
  auto take_back = [&] {
    struct stat now {};
    if (::fstatat(to_dir, to, &now, AT_SYMLINK_NOFOLLOW) == 0 && same_entry(now, claim)) {
      ::unlinkat(to_dir, to, folder ? AT_REMOVEDIR : 0);
    }
  };
  // A plain rename on purpose: the one thing it can replace is the empty claim just made here
  // (no_replace.hpp says why nothing else can be met).
  if (::renameat(from_dir, from, to_dir, to) == 0) return 0;
  const int error = errno;
  take_back();
  // Something arrived in the claimed folder meanwhile: the name is someone else's now.
  return error == ENOTEMPTY ? EEXIST : error;
}

int link_then_unlink(int from_dir, const char* from, int to_dir, const char* to) {
  if (::linkat(from_dir, from, to_dir, to, 0) != 0) return errno;
  if (::unlinkat(from_dir, from, 0) != 0) {
    const int error = errno;
    // The new name is the link made just now, of no one else: it goes again.
    ::unlinkat(to_dir, to, 0);
    return error;
  }
  return 0;
}

}  // namespace

int move_no_replace(int from_dir, const char* from, int to_dir, const char* to) {
  const int flagged = rename_with_flag(from_dir, from, to_dir, to);
  if (!flag_unknown(flagged)) return flagged;
  struct stat source {};
  if (::fstatat(from_dir, from, &source, AT_SYMLINK_NOFOLLOW) != 0) return errno;
  if (S_ISDIR(source.st_mode)) return claim_then_rename(from_dir, from, to_dir, to, true);
  const int linked = link_then_unlink(from_dir, from, to_dir, to);
  if (!links_unknown(linked)) return linked;
  return claim_then_rename(from_dir, from, to_dir, to, false);
}

int move_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  return move_no_replace(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str());
}

}  // namespace bc::platform
