// Export: a complete blob copied to a file through a temporary name in the target's folder, and a
// received blob moved there instead where it can be, the store then referencing the moved file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <unordered_set>
#include <vector>

#include "blobs/hash.hpp"
#include "blobs/store_internal.hpp"
#include "blobs/tree.hpp"
#include "platform/no_replace.hpp"

namespace bc::blobs {

namespace {

// The folder an export goes into, opened once so every step after works inside it: `dirfd` is
// `owned` or a descriptor the caller keeps open.
struct ExportFolder {
  fs::path parent;
  std::string name;
  Fd owned;
  int dirfd = -1;
  // The folder is private to the caller until it moves it into place: a copy is created under
  // its own name (never replacing one) instead of a temporary name and a rename.
  bool in_place = false;
};

Result<ExportFolder> open_export_folder(const fs::path& target) {
  ExportFolder folder{target.parent_path(), target.filename().string(), Fd(), -1, false};
  if (folder.parent.empty()) folder.parent = ".";
  if (folder.name.empty() || folder.name == "." || folder.name == "..")
    return fail(Errc::invalid_argument, "cannot export to " + target.string());
  // O_NOFOLLOW on the folder itself: a folder that is a link is refused, not followed.
  folder.owned = Fd(::open(folder.parent.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder.owned) {
    if (errno == ENOTDIR || errno == ELOOP)
      return fail(Errc::invalid_argument,
                  "cannot export through a link: " + folder.parent.string());
    return std::unexpected(io_error("open folder", folder.parent, errno));
  }
  folder.dirfd = folder.owned.get();
  return folder;
}

Result<ExportFolder> borrowed_export_folder(int dirfd, const std::string& name,
                                            const fs::path& target, bool in_place) {
  if (dirfd < 0 || name.empty() || name == "." || name == ".." ||
      name.find('/') != std::string::npos)
    return fail(Errc::invalid_argument, "cannot export to " + target.string());
  ExportFolder folder{target.parent_path(), name, Fd(), dirfd, in_place};
  if (folder.parent.empty()) folder.parent = ".";
  return folder;
}

}  // namespace

namespace {

// The copy behind export_blob, into `folder`; `row` is the blob's row when the caller has it.
Result<uint64_t> export_copy(Store::Impl& impl, const BlobHash& hash, std::optional<Row> row,
                             const ExportFolder& folder, const fs::path& target, PackFiles* packs) {
  if (!row) {
    std::lock_guard lock(impl.db_mutex);
    auto r = impl.load(hash);
    if (!r) return std::unexpected(r.error());
    if (!*r) return not_found(hash);
    row = std::move(**r);
  }
  Kind kind = row->kind;
  std::string row_path = row->path;
  int64_t row_file_size = row->file_size;
  int64_t row_mtime_ns = row->mtime_ns;
  // Only a row of our own data file (no bytes inside) is kept for a second look.
  auto reader = kind == kOwned ? impl.open_row_reader(hash, *row, packs)
                               : impl.open_row_reader(hash, std::move(*row), packs);
  if (!reader && kind == kOwned) {
    // Another receive of the same content may have moved the data file out meanwhile (its row
    // then names where it went): the row is read again, and the blob opened under the lock such
    // a move holds.
    std::lock_guard lock(impl.db_mutex);
    auto again = impl.load(hash);
    if (!again) return std::unexpected(again.error());
    if (!*again) return not_found(hash);
    kind = (*again)->kind;
    row_path = (*again)->path;
    row_file_size = (*again)->file_size;
    row_mtime_ns = (*again)->mtime_ns;
    reader = impl.open_row_reader(hash, std::move(**again), packs);
  }
  if (!reader) return std::unexpected(reader.error());
  const fs::path& parent = folder.parent;
  const std::string& name = folder.name;
  const int dirfd = folder.dirfd;
  // The work file's name is short and fixed in form, whatever the target's: a target name near
  // the system's 255 bytes would otherwise make it too long to create.
  std::string tmp = folder.in_place ? name : ".bc-export-" + random_suffix();
  Fd out(::openat(dirfd, tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!out) return std::unexpected(io_error("create", parent / tmp, errno));
  auto abandon = [&](Error e) -> Result<uint64_t> {
    ::unlinkat(dirfd, tmp.c_str(), 0);
    return std::unexpected(std::move(e));
  };
  uint64_t size = (*reader)->size();
  bool copied = false;
  // Files we can name go through copy_file_range (a reflink where the file system has one).
  int src = -1;
  fs::path src_path;
  Fd src_fd;
  // A file of one group was read and checked by open_reader already: it is written from there.
  if (kind == kOwned || (kind == kExternal && size > kGroupLen)) {
    src_path = kind == kOwned ? impl.data_path(hash) : fs::path(row_path);
    src_fd = Fd(::open(src_path.c_str(), O_RDONLY | O_CLOEXEC));
    src = src_fd.get();
    if (src >= 0 && kind == kExternal) {
      struct stat st;
      if (::fstat(src, &st) != 0 || st.st_size != row_file_size || mtime_ns_of(st) != row_mtime_ns)
        return abandon(Error(Errc::changed, "file changed since it was imported: " + row_path));
    }
  }
  if (src >= 0) {
    loff_t in_off = 0, out_off = 0;
    copied = true;
    while (static_cast<uint64_t>(in_off) < size) {
      ssize_t n = ::copy_file_range(src, &in_off, out.get(), &out_off, size - in_off, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        if (in_off == 0 &&
            (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP)) {
          copied = false;
          break;
        }
        if (n == 0)
          return abandon(
              Error(Errc::changed, "file changed since it was imported: " + src_path.string()));
        return abandon(io_error("copy to", target, errno));
      }
    }
  }
  if (!copied) {
    std::vector<uint8_t> buf(std::min<uint64_t>(size, 1 << 20));
    for (uint64_t off = 0; off < size;) {
      size_t n = static_cast<size_t>(std::min<uint64_t>(buf.size(), size - off));
      auto r = (*reader)->read_data(off, {buf.data(), n});
      if (!r) return abandon(r.error());
      auto w = pwrite_all(out.get(), buf.data(), n, off, target);
      if (!w) return abandon(w.error());
      off += n;
    }
  }
  // A referenced file is trusted by its size and modification time, which an edit can keep: what
  // was copied out of one is hashed again, so no changed byte is exported under the old name.
  if (kind == kExternal && size > kGroupLen) {
    auto h = hash_file_tree(out.get(), size, -1, hashing_threads(), target);
    if (!h) return abandon(h.error());
    if (*h != hash) {
      impl.forget_changed_reference(hash, row_path);
      return abandon(Error(Errc::changed, "file changed since it was imported: " + row_path));
    }
  }
  if (::close(out.release()) != 0) return abandon(io_error("write", target, errno));
  // Never over what appeared at the name since the caller looked (another receive's file).
  if (!folder.in_place) {
    if (const int moved = platform::move_no_replace(dirfd, tmp.c_str(), dirfd, name.c_str());
        moved != 0)
      return abandon(io_error("move into place", target, moved));
  }
  return size;
}

// ---------------------------------------------------------------------------------------------
// Export by moving the store's own file out.

// The permission bits a file created with mode 0644 would get under the process's umask (read
// from /proc so as not to change it, which no thread-safe call can avoid).
mode_t created_file_mode() {
  mode_t mask = 022;
  if (FILE* f = std::fopen("/proc/self/status", "re")) {
    char line[256];
    while (std::fgets(line, sizeof line, f))
      if (std::strncmp(line, "Umask:", 6) == 0) {
        mask = static_cast<mode_t>(std::strtoul(line + 6, nullptr, 8));
        break;
      }
    std::fclose(f);
  }
  return 0644 & ~mask;
}

// The move behind export_blob_by_move, into `folder`.
Result<uint64_t> export_move(Store::Impl& impl, const BlobHash& hash, const ExportFolder& folder,
                             const fs::path& target, PackFiles* packs) {
  std::unique_lock lock(impl.db_mutex);
  auto row = impl.load(hash);
  if (!row) return std::unexpected(row.error());
  if (!*row) return not_found(hash);
  // Most blobs of a folder are small and kept together: those go to export_blob at once.
  bool movable = *row && (*row)->kind == kOwned && static_cast<uint64_t>((*row)->size) > kGroupLen;
  if (movable) {
    // What a running send serves, or a fetch writes, stays where it is.
    std::unordered_set<BlobHash> tagged;
    impl.tags->add_served(tagged);
    std::lock_guard flight(impl.flight_mutex);
    movable = !tagged.contains(hash) && !impl.in_flight.contains(hash);
  }
  if (!movable) {
    lock.unlock();
    return export_copy(impl, hash, std::move(**row), folder, target, packs);
  }
  const std::string& name = folder.name;
  const int dirfd = folder.dirfd;
  std::error_code ec;
  fs::path where = fs::absolute(target, ec);
  if (ec) where = target;
  const fs::path data = impl.data_path(hash);
  struct stat st, dir_st;
  Fd src(::open(data.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  // Another file system (or a file not as recorded) is copied instead.
  movable = src && ::fchmod(src.get(), created_file_mode()) == 0 && ::fstat(src.get(), &st) == 0 &&
            S_ISREG(st.st_mode) && static_cast<int64_t>(st.st_size) == (*row)->size &&
            ::fstat(dirfd, &dir_st) == 0 && dir_st.st_dev == st.st_dev;
  if (!movable) {
    lock.unlock();
    return export_copy(impl, hash, std::nullopt, folder, target, packs);
  }
  // The row names the exported file before the file moves: a crash in between leaves a row whose
  // file is not there (so the blob counts as absent) and a stray file in data/, never a row of an
  // owned blob whose file is gone.
  auto set_row = [&](bool external) -> Result<void> {
    Stmt u(impl.db, external ? "UPDATE blobs SET kind=2, path=?2, file_size=?3, mtime_ns=?4, "
                               "touched=?5 WHERE hash=?1 AND kind=1"
                             : "UPDATE blobs SET kind=1, path=NULL, file_size=NULL, "
                               "mtime_ns=NULL WHERE hash=?1 AND kind=2");
    u.bind(1, hash);
    if (external)
      u.bind(2, where.string())
          .bind(3, static_cast<int64_t>(st.st_size))
          .bind(4, mtime_ns_of(st))
          .bind(5, now_seconds());
    if (u.step() != SQLITE_DONE) return u.error("blob index");
    return {};
  };
  auto referenced = set_row(true);
  if (!referenced) return std::unexpected(referenced.error());
  // Straight to its name, never over what appeared there since the caller looked (another
  // receive's file): a taken name puts the file back into the store.
  if (const int moved = platform::move_no_replace(AT_FDCWD, data.c_str(), dirfd, name.c_str());
      moved != 0) {
    (void)set_row(false);
    return std::unexpected(io_error("move into place", target, moved));
  }
  return static_cast<uint64_t>(st.st_size);
}

}  // namespace

Result<uint64_t> Store::export_blob(const BlobHash& hash, const fs::path& target) {
  auto folder = open_export_folder(target);
  if (!folder) return std::unexpected(folder.error());
  return export_copy(*impl_, hash, std::nullopt, *folder, target, nullptr);
}

Result<uint64_t> Store::export_blob_by_move(const BlobHash& hash, const fs::path& target) {
  auto folder = open_export_folder(target);
  if (!folder) return std::unexpected(folder.error());
  return export_move(*impl_, hash, *folder, target, nullptr);
}

struct ExportBatch::State {
  std::shared_ptr<Store> store;
  PackFiles packs;
  bool into_private_folder = false;
};

ExportBatch::ExportBatch(std::unique_ptr<State> state) : state_(std::move(state)) {}
ExportBatch::~ExportBatch() = default;

Result<uint64_t> ExportBatch::export_by_move(const BlobHash& hash, int dirfd,
                                             const std::string& name, const fs::path& target) {
  auto folder = borrowed_export_folder(dirfd, name, target, state_->into_private_folder);
  if (!folder) return std::unexpected(folder.error());
  return export_move(*state_->store->impl_, hash, *folder, target, &state_->packs);
}

std::unique_ptr<ExportBatch> Store::begin_exports(bool into_private_folder) {
  auto state = std::make_unique<ExportBatch::State>();
  state->store = shared_from_this();
  state->into_private_folder = into_private_folder;
  return std::unique_ptr<ExportBatch>(new ExportBatch(std::move(state)));
}

}  // namespace bc::blobs
