/*
 * Puts a file, folder or link into a trash on its own file system and records where it came from.
 * move_to_trash checks the path, has trash_for pick a place by device number, creates the folders
 * there, then tries numbered names until one is free for both the info file and the entry. The
 * info file is created exclusively and so claims the name; it must come before the move, and is
 * unlinked when the move fails. Failures travel back as text for the caller to show.
 */
#include "platform/trash.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <system_error>

#include "platform/no_replace.hpp"

namespace bc::platform {
namespace {

namespace fs = std::filesystem;

std::string sys_text(int err) { return std::error_code(err, std::system_category()).message(); }

std::optional<struct stat> lstat_of(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return std::nullopt;
  return st;
}

// Percent-escapes every byte outside the unreserved set and '/', as the trash info's Path key
// wants (a URI path without the scheme).
std::string escaped_path(const std::string& text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The bytes are taken as unsigned so that those above 127 index kHex correctly: a space (0x20)
  // becomes "%20", and the UTF-8 bytes C3 A9 become "%C3%A9".
  for (unsigned char c : text) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '.' || c == '_' || c == '~' || c == '/';
    if (plain) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// Creates a folder (and its missing parents) with mode 0700 for the ones it makes.
bool ensure_private_dirs(const fs::path& p) {
  std::error_code ec;
  // A link to a folder does not count as one, here or after mkdir. The climb ends at the first
  // real folder, and what lies above that is not examined.
  if (fs::is_directory(fs::symlink_status(p, ec))) return true;
  if (!p.has_parent_path() || p.parent_path() == p) return false;
  if (!ensure_private_dirs(p.parent_path())) return false;
  if (::mkdir(p.c_str(), 0700) == 0) return true;
  // Someone else may have made the folder since the check above, which is fine as long as it is a
  // real one.
  return errno == EEXIST && fs::is_directory(fs::symlink_status(p, ec));
}

// The top folder of the mount that holds `folder` (canonical): the highest ancestor on the same
// device.
fs::path mount_top(const fs::path& folder, dev_t device) {
  fs::path top = folder;
  while (top.has_parent_path() && top.parent_path() != top) {
    auto st = lstat_of(top.parent_path());
    // With a disk mounted at /mnt/usb, a start in /mnt/usb/docs climbs to /mnt/usb and stops,
    // since /mnt has another device number. A parent that cannot be read ends the climb too.
    if (!st || st->st_dev != device) break;
    top = top.parent_path();
  }
  return top;
}

struct TrashPlace {
  fs::path trash;        // holds files/ and info/
  fs::path relative_to;  // the Path key is relative to this folder (empty: absolute)
};

std::expected<TrashPlace, std::string> trash_for(const fs::path& parent, dev_t device) {
  const fs::path home = home_trash_folder();
  if (!home.empty()) {
    // The home trash counts when it, or the nearest folder of it that exists, is on the device.
    fs::path probe = home;
    std::optional<struct stat> st;
    // Before first use ~/.local/share/Trash may be missing; the device of ~/.local/share then
    // decides, because the new folders would be made on it.
    while (!(st = lstat_of(probe)) && probe.has_parent_path() && probe.parent_path() != probe) {
      probe = probe.parent_path();
    }
    if (st && st->st_dev == device) return TrashPlace{home, {}};
  }
  const fs::path top = mount_top(parent, device);
  const std::string uid = std::to_string(::getuid());
  const fs::path shared = top / ".Trash";
  // In a sticky folder users cannot rename or remove each other's entries. A link fails S_ISDIR,
  // since lstat does not follow it.
  if (auto st = lstat_of(shared); st && S_ISDIR(st->st_mode) && (st->st_mode & S_ISVTX)) {
    return TrashPlace{shared / uid, top};
  }
  const fs::path own = top / (".Trash-" + uid);
  // A missing folder passes, as ensure_private_dirs creates it later.
  if (auto st = lstat_of(own); st && !S_ISDIR(st->st_mode)) {
    return std::unexpected("the trash folder " + own.string() + " is not a folder");
  }
  return TrashPlace{own, top};
}

std::string deletion_date() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &local);
  return buf;
}

std::string numbered(const std::string& name, int n) {
  if (n == 1) return name;
  // The number goes before the last dot: "a.tar.gz" gives "a.tar (2).gz". A name whose only dot
  // comes first has no extension to keep, so ".profile" gives ".profile (2)".
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return name + " (" + std::to_string(n) + ")";
  return name.substr(0, dot) + " (" + std::to_string(n) + ")" + name.substr(dot);
}

}  // namespace

fs::path home_trash_folder() {
  const char* data_home = std::getenv("XDG_DATA_HOME");
  // A relative value is ignored and HOME is tried. If that fails as well, the empty result makes
  // trash_for go straight to the mount's own trash.
  if (data_home && *data_home == '/') return fs::path(data_home) / "Trash";
  const char* home = std::getenv("HOME");
  if (home && *home == '/') return fs::path(home) / ".local/share/Trash";
  return {};
}

std::expected<fs::path, std::string> move_to_trash(const fs::path& path) {
  // A trailing slash leaves no file name, so "/a/b/" is refused just as "/" is.
  if (!path.is_absolute() || !path.has_filename()) {
    return std::unexpected("cannot trash " + path.string());
  }
  const fs::path parent = path.parent_path();
  if (parent.empty() || parent == path) return std::unexpected("cannot trash " + path.string());
  auto entry = lstat_of(path);
  if (!entry) return std::unexpected(sys_text(errno) + ": " + path.string());

  auto place = trash_for(parent, entry->st_dev);
  if (!place) return std::unexpected(place.error());
  const fs::path files = place->trash / "files";
  const fs::path info = place->trash / "info";
  if (!ensure_private_dirs(files) || !ensure_private_dirs(info)) {
    return std::unexpected("cannot create the trash folder " + place->trash.string() + ": " +
                           sys_text(errno));
  }
  // trash_for judged by the trash folder or an ancestor of it, yet `files` can itself be a mount
  // point, and a rename cannot cross file systems.
  if (auto st = lstat_of(files); !st || st->st_dev != entry->st_dev) {
    return std::unexpected("the trash is not on the file system of " + path.string());
  }

  std::string original = path.string();
  if (!place->relative_to.empty()) {
    // With the top folder /mnt/usb, /mnt/usb/docs/a.txt is recorded as docs/a.txt, which stays
    // right if the disk is mounted elsewhere. The home trash keeps the absolute path.
    original = path.lexically_relative(place->relative_to).string();
  }
  const std::string content =
      "[Trash Info]\nPath=" + escaped_path(original) + "\nDeletionDate=" + deletion_date() + "\n";
  const std::string name = path.filename().string();
  for (int n = 1; n <= 9999; ++n) {
    // One candidate serves both sides, so that "files/a (2).txt" pairs with "info/a
    // (2).txt.trashinfo".
    const std::string candidate = numbered(name, n);
    const fs::path info_file = info / (candidate + ".trashinfo");
    const int fd =
        ::open(info_file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      // Only a taken name is worth another number; other errors end the attempt.
      if (errno == EEXIST) continue;
      return std::unexpected("cannot write the trash information: " + sys_text(errno));
    }
    // A short write counts as a failure, since a cut-off record could not be relied on to restore
    // the entry.
    const bool written =
        ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
    ::close(fd);
    if (!written) {
      ::unlink(info_file.c_str());
      return std::unexpected("cannot write the trash information");
    }
    const fs::path target = files / candidate;
    const int err = move_no_replace(path, target);
    if (err == 0) return target;
    ::unlink(info_file.c_str());
    if (err == EEXIST) continue;  // a stray entry without its info file holds the name
    return std::unexpected(sys_text(err) + ": " + path.string());
  }
  return std::unexpected("no free name in the trash for " + name);
}

}  // namespace bc::platform
