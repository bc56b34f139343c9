#include "core/fm/fm_ops.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <utility>
#include <vector>

#include "core/engine/unicode.hpp"
#include "core/engine/unique_destination.hpp"
#include "platform/trash.hpp"
#include "platform/no_replace.hpp"

namespace bc::core::fm {

using engine::EngineError;
using engine::fail;
using engine::Result;

namespace {

namespace fs = std::filesystem;

std::unexpected<EngineError> io_fail(int err) { return fail(EngineError::from_errno(err)); }

bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

std::unexpected<EngineError> not_file_or_folder(const fs::path& p) {
  return fail(EngineError::formatted(kNeitherFileNorFolder, {engine::path_to_text(p.filename())}));
}

bool is_folder_followed(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// True when `inner` is `outer` or lies inside it, component by component.
bool lies_within(const fs::path& inner, const fs::path& outer) {
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (o->empty()) continue;  // a trailing separator of the outer path
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

using InodeKey = std::pair<dev_t, ino_t>;

struct CopyWalk {
  bool follow_links;
  std::set<InodeKey> ancestors;  // folders on the current branch
  // Folders whose walk would lead into the copy being written: the destination, every folder
  // above it and each folder the copy has made. A followed link reaches them only by leading back
  // into the copy, which would copy its own output without end.
  std::set<InodeKey> into_copy;
  std::uint64_t skipped = 0;   // dangling links while following, pipes, sockets and devices
  std::uint64_t files = 0;     // files (and recreated links) copied whole so far
  bool failure_named = false;  // the error on its way up already names the entry it stopped at
};

// An entry below the copied one that ends the copy names itself, so the person learns which of
// the many it was, not only that the folder they chose failed.
std::unexpected<EngineError> entry_failed(const fs::path& entry, const EngineError& why,
                                          CopyWalk& walk) {
  walk.failure_named = true;
  return fail(EngineError::message(engine::path_to_text(entry) + ": " + why.short_text()));
}

InodeKey key_of(const struct stat& st) { return {st.st_dev, st.st_ino}; }

// The destination folder and every folder above it, up to the root.
std::set<InodeKey> folders_up_from(const fs::path& canonical_dest) {
  std::set<InodeKey> keys;
  for (fs::path p = canonical_dest;; p = p.parent_path()) {
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0) keys.insert(key_of(st));
    if (p == p.parent_path()) break;
  }
  return keys;
}

// Copies the bytes of an open source into an open target, then its mode and modification time.
Result<void> copy_contents(int in, int out, const struct stat& st) {
  for (;;) {
    const ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, 1 << 30, 0);
    if (n == 0) break;
    if (n > 0) continue;
    if (errno == EINTR) continue;
    if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) {
      return io_fail(errno);
    }
    // The plain loop, from where the fast path stopped.
    std::vector<char> buf(1 << 20);
    for (;;) {
      const ssize_t r = ::read(in, buf.data(), buf.size());
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return io_fail(errno);
      if (r == 0) break;
      for (ssize_t done = 0; done < r;) {
        const ssize_t w = ::write(out, buf.data() + done, static_cast<std::size_t>(r - done));
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) return io_fail(errno);
        done += w;
      }
    }
    break;
  }
  ::fchmod(out, st.st_mode & 07777);
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  ::futimens(out, times);
  return {};
}

// `target_ready`: the caller already created the target (an empty file or folder) exclusively.
Result<void> copy_tree(const fs::path& source, const fs::path& target, CopyWalk& walk,
                       bool target_ready) {
  struct stat st {};
  const int rc = walk.follow_links ? ::stat(source.c_str(), &st) : ::lstat(source.c_str(), &st);
  if (rc != 0) return io_fail(errno);

  if (S_ISLNK(st.st_mode)) {  // only without following
    std::vector<char> buf(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 255) + 1);
    const ssize_t n = ::readlink(source.c_str(), buf.data(), buf.size());
    if (n < 0) return io_fail(errno);
    if (::symlink(std::string(buf.data(), static_cast<std::size_t>(n)).c_str(), target.c_str()) !=
        0) {
      return io_fail(errno);
    }
    ++walk.files;
    return {};
  }

  if (S_ISDIR(st.st_mode)) {
    const InodeKey key = key_of(st);
    if (walk.ancestors.contains(key) || walk.into_copy.contains(key)) return fail(kLinkCycle);
    if (!target_ready && ::mkdir(target.c_str(), 0700) != 0) return io_fail(errno);
    if (struct stat made{}; ::lstat(target.c_str(), &made) == 0)
      walk.into_copy.insert(key_of(made));
    const int dfd = ::open(
        source.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (walk.follow_links ? 0 : O_NOFOLLOW));
    DIR* dir = dfd >= 0 ? ::fdopendir(dfd) : nullptr;
    if (!dir) {
      const int err = errno;
      if (dfd >= 0) ::close(dfd);
      return io_fail(err);
    }
    std::vector<std::string> names;
    while (dirent* d = ::readdir(dir)) {
      const std::string_view n = d->d_name;
      if (n != "." && n != "..") names.emplace_back(n);
    }
    ::closedir(dir);
    walk.ancestors.insert(key);
    for (const auto& name : names) {
      struct stat child {};
      const fs::path from = source / name;
      const int crc =
          walk.follow_links ? ::stat(from.c_str(), &child) : ::lstat(from.c_str(), &child);
      if (crc != 0) {
        const int err = errno;
        // A followed link that leads nowhere (or round in a loop) holds nothing of its own and is
        // left out like a pipe. Anything else that cannot be looked at would be missing from a
        // copy that looks complete, so it ends the copy.
        struct stat self {};
        if (walk.follow_links && (err == ENOENT || err == ENOTDIR || err == ELOOP) &&
            ::lstat(from.c_str(), &self) == 0 && S_ISLNK(self.st_mode)) {
          ++walk.skipped;
          continue;
        }
        walk.ancestors.erase(key);
        return entry_failed(from, EngineError::from_errno(err), walk);
      }
      if (!S_ISDIR(child.st_mode) && !S_ISREG(child.st_mode) && !S_ISLNK(child.st_mode)) {
        ++walk.skipped;  // a device, pipe or socket is not copied
        continue;
      }
      if (auto r = copy_tree(from, target / name, walk, false); !r) {
        walk.ancestors.erase(key);
        if (walk.failure_named) return r;
        return entry_failed(from, r.error(), walk);
      }
    }
    walk.ancestors.erase(key);
    ::chmod(target.c_str(), st.st_mode & 07777);
    return {};
  }

  if (!S_ISREG(st.st_mode)) return not_file_or_folder(source);
  // Non-blocking, so a file swapped for a pipe since the stat cannot hold the open.
  const int in = ::open(source.c_str(),
                        O_RDONLY | O_NONBLOCK | O_CLOEXEC | (walk.follow_links ? 0 : O_NOFOLLOW));
  if (in < 0) return io_fail(errno);
  if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(in);
    return not_file_or_folder(source);
  }
  const int flags = O_WRONLY | O_CLOEXEC | O_NOFOLLOW | (target_ready ? O_TRUNC : O_CREAT | O_EXCL);
  const int out = ::open(target.c_str(), flags, 0600);
  if (out < 0) {
    const int err = errno;
    ::close(in);
    return io_fail(err);
  }
  auto copied = copy_contents(in, out, st);
  ::close(in);
  if (::close(out) != 0 && copied) return io_fail(errno);
  if (copied) ++walk.files;
  return copied;
}

struct Checked {
  fs::path name;
};

// The checks shared by copy and move, in their order.
Result<Checked> check_transfer(const fs::path& source, const fs::path& dest,
                               std::string_view into_itself) {
  if (has_nul(source.native()) || has_nul(dest.native())) return fail(kNulInPath);
  if (!is_folder_followed(dest)) return fail(kNotAFolder);
  auto name = final_name(source);
  if (!name) return fail(kBadSource);
  if (is_folder_followed(source)) {
    std::error_code ec;
    const fs::path src = fs::canonical(source, ec);
    if (ec) return fail(EngineError::from_error_code(ec));
    const fs::path dst = fs::canonical(dest, ec);
    if (ec) return fail(EngineError::from_error_code(ec));
    if (lies_within(dst, src)) return fail(into_itself);
  }
  return Checked{*name};
}

// Deletes an entry and, for a real folder, everything in it; never follows a link.
Result<void> delete_entry(const fs::path& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
  if (ec) return fail(EngineError::from_error_code(ec));
  return {};
}

}  // namespace

// The last component the way the page means it: trailing separators and "." ignored; none for a
// root, an empty path or one that ends in "..".
std::optional<fs::path> final_name(const fs::path& path) {
  std::string s = path.native();
  for (;;) {
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    if (s.size() >= 2 && s.ends_with("/.")) {
      s.resize(s.size() - 2);
      continue;
    }
    break;
  }
  if (s.empty() || s == "/" || s == ".") return std::nullopt;
  const fs::path name = fs::path(s).filename();
  if (name.empty() || name == "..") return std::nullopt;
  return name;
}

Result<void> check_entry_name(std::string_view name) {
  if (name.empty() || name == "." || name == ".." ||
      name.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos) {
    return fail(kNameNotAllowed);
  }
  return {};
}

Result<std::string> make_folder(const fs::path& folder, std::string_view name) {
  if (auto ok = check_entry_name(name); !ok) return fail(std::move(ok.error()));
  if (has_nul(folder.native())) return fail(kNulInPath);
  const fs::path target = folder / engine::path_from_text(name);
  // mkdir never replaces anything: an existing entry (a dangling link too) is refused.
  if (::mkdir(target.c_str(), 0777) != 0) {
    if (errno == EEXIST) return fail(EngineError::formatted(kAlreadyExists, {name}));
    return io_fail(errno);
  }
  return engine::path_to_text(target);
}

Result<std::string> rename_entry(const fs::path& path, std::string_view new_name) {
  if (auto ok = check_entry_name(new_name); !ok) return fail(std::move(ok.error()));
  if (has_nul(path.native())) return fail(kNulInPath);
  auto name = final_name(path);
  if (!name) return fail(kCannotRenameRoot);
  std::string trimmed = path.native();
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  const fs::path source = trimmed;
  const fs::path target = source.parent_path() / engine::path_from_text(new_name);
  struct stat st {};
  if (::lstat(target.c_str(), &st) == 0) {
    return fail(EngineError::formatted(kAlreadyExists, {new_name}));
  }
  if (const int moved = platform::move_no_replace(source, target); moved != 0) {
    if (moved == EEXIST) return fail(EngineError::formatted(kAlreadyExists, {new_name}));
    return io_fail(moved);
  }
  return engine::path_to_text(target);
}

Result<std::string> copy_entry(const fs::path& source, const fs::path& dest_folder) {
  auto checked = check_transfer(source, dest_folder, kCopyIntoItself);
  if (!checked) return fail(std::move(checked.error()));
  // A source that is missing, unreachable or neither a file nor a folder fails before any name
  // in the destination is claimed.
  struct stat st {};
  if (::stat(source.c_str(), &st) != 0) return io_fail(errno);
  if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) return not_file_or_folder(checked->name);
  const bool folder = S_ISDIR(st.st_mode);
  CopyWalk walk{.follow_links = true, .ancestors = {}, .into_copy = {}};
  if (folder) {
    std::error_code ec;
    const fs::path dest = fs::canonical(dest_folder, ec);
    if (ec) return fail(EngineError::from_error_code(ec));
    walk.into_copy = folders_up_from(dest);
  }
  // Claim the target first, exclusively, so two copies at once never write to one name.
  auto target = folder ? engine::create_unique_directory(dest_folder, checked->name.native())
                       : engine::create_unique_file(dest_folder, checked->name.native());
  if (!target) return fail(std::move(target.error()));
  if (auto copied = copy_tree(source, *target, walk, true); !copied) {
    // The claimed name is ours: a file that could not be copied leaves no empty or half file of
    // its name, and a folder that could not even be listed no empty folder (a folder copy that
    // stopped part way keeps what it copied).
    if (folder) {
      ::rmdir(target->c_str());
    } else {
      ::unlink(target->c_str());
    }
    // A folder copy that stopped below its top says so, and how far it got: what was copied
    // stays, and would otherwise look like the whole folder.
    if (folder && walk.failure_named) {
      struct stat kept {};
      const std::string stopped =
          ::lstat(target->c_str(), &kept) != 0
              ? std::string(kCopyStoppedEmpty)
              : engine::format_template(
                    kCopyStopped, {std::to_string(walk.files), walk.files == 1 ? "file" : "files",
                                   engine::path_to_text(*target)});
      return fail(EngineError::message(copied.error().short_text() + stopped));
    }
    return fail(std::move(copied.error()));
  }
  return engine::path_to_text(*target);
}

Result<void> move_by_copy(const fs::path& source, const fs::path& target) {
  CopyWalk walk{.follow_links = false, .ancestors = {}, .into_copy = {}};
  if (auto copied = copy_tree(source, target, walk, false); !copied) {
    return fail(std::move(copied.error()));
  }
  // A copy that passed over anything is not complete: the source keeps what the copy lacks.
  if (walk.skipped > 0) return fail(kIncompleteCopy);
  return delete_entry(source);
}

Result<std::string> move_entry(const fs::path& source, const fs::path& dest_folder) {
  auto checked = check_transfer(source, dest_folder, kMoveIntoItself);
  if (!checked) return fail(std::move(checked.error()));
  std::string trimmed = source.native();
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  auto moved = engine::move_to_unique_destination(trimmed, dest_folder, checked->name.native());
  if (moved) return engine::path_to_text(*moved);
  // The rename failed (another file system, no access): copy, then delete the source.
  auto target = engine::unique_destination_path(dest_folder, checked->name.native());
  if (!target) return fail(std::move(target.error()));
  if (auto done = move_by_copy(trimmed, *target); !done) return fail(std::move(done.error()));
  return engine::path_to_text(*target);
}

Result<void> move_to_trash(const fs::path& path) {
  if (has_nul(path.native())) return fail(EngineError::trash_failure(kNulInPath));
  std::error_code ec;
  fs::path absolute = path;
  if (!absolute.is_absolute()) {
    const fs::path cwd = fs::current_path(ec);
    if (ec) return fail(EngineError::trash_failure("the current folder cannot be read"));
    absolute = cwd / path;
  }
  auto name = final_name(absolute);
  if (!name) return fail(EngineError::trash_failure("cannot trash " + path.string()));
  std::string trimmed = absolute.native();
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  const fs::path parent = fs::path(trimmed).parent_path();
  const fs::path canonical_parent = fs::canonical(parent, ec);
  if (ec) {
    return fail(EngineError::trash_failure(ec.message() + ": " + engine::path_to_text(parent)));
  }
  auto moved = platform::move_to_trash(canonical_parent / *name);
  if (!moved) return fail(EngineError::trash_failure(moved.error()));
  return {};
}

}  // namespace bc::core::fm
