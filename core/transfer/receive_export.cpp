#include "core/transfer/receive_export.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "blobs/collection.hpp"
#include "blobs/hash.hpp"
#include "core/engine/file_names.hpp"
#include "core/engine/runtime.hpp"
#include "core/engine/unicode.hpp"
#include "core/transfer/receive_transfer.hpp"
#include "core/transfer/staging_folders.hpp"
#include "platform/no_replace.hpp"

namespace bc::core::transfer::detail {

using engine::EngineError;
using engine::fail;
using engine::Result;

namespace fs = std::filesystem;

EngineError blob_error(const blobs::Error& error) { return EngineError::message(error.message()); }

// The receive's named steps, for test builds that define receive_testing::at_step (it may
// block: it runs on a thread of the blocking pool). Nothing happens in the product.
asio::awaitable<void> test_step(std::string_view step, const fs::path& target, std::string detail,
                                std::size_t done) {
  if (&receive_testing::at_step == nullptr) co_return;
  // Made first and awaited after: GCC 12 destroys a lambda temporary inside a co_await twice.
  auto job = engine::run_blocking([step, &target, &detail, done] {
    receive_testing::at_step(step, target, detail, done);
    return 0;
  });
  (void)co_await std::move(job);
}

namespace {

// An owned descriptor.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_;
};

EngineError errno_error(int error_number) { return EngineError::from_errno(error_number); }

EngineError unsafe_entry(std::string_view name) {
  return EngineError::formatted(kUnsafeEntryMessage, {name});
}

// The components of a name that is_safe_relative_path accepted, without empty and "." ones.
std::vector<std::string> components_of(std::string_view name) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    std::string_view component = name.substr(start, end - start);
    if (!component.empty() && component != ".") parts.emplace_back(component);
    start = end + 1;
  }
  return parts;
}

// Why `name` in `dirfd` could not be opened as a folder: a link is refused as such, anything
// else (a file where a folder belongs, a missing folder) is the system's own error.
EngineError not_a_folder(int dirfd, const char* name, const fs::path& path, int error_number) {
  struct stat st;
  if (::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
    return link_refused(path);
  }
  return errno_error(error_number);
}

// The folder at `root` (which must be a real folder, not a link), opened for the walk below it.
Result<Fd> open_folder_no_link(const fs::path& root) {
  Fd fd(::open(root.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return fail(not_a_folder(AT_FDCWD, root.c_str(), root, errno));
  return fd;
}

// Creates (or enters) each folder of `parts` below `base`, one component at a time and never
// through a link, so a link planted among the folders cannot send the export elsewhere.
Result<Fd> make_folders_below(Fd base, const fs::path& base_path,
                              std::span<const std::string> parts) {
  fs::path at = base_path;
  for (const auto& component : parts) {
    at /= component;
    if (::mkdirat(base.get(), component.c_str(), 0755) != 0 && errno != EEXIST) {
      return fail(errno_error(errno));
    }
    Fd next(::openat(base.get(), component.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) return fail(not_a_folder(base.get(), component.c_str(), at, errno));
    base = std::move(next);
  }
  return base;
}

}  // namespace

EngineError link_refused(const fs::path& path) {
  return EngineError::formatted("cannot export through a link: {}", {engine::path_to_text(path)});
}

// Exports a raw blob to `target`, never replacing what is there.
// `copy_changed` is set when what failed the export was the store's own copy of the blob (a file
// a receive put in place and the user edited since, keeping its size and time): the store forgot
// it, and a fetch brings the content again.
asio::awaitable<Result<std::uint64_t>> export_file(blobs::Store& store, blobs::BlobHash hash,
                                                   fs::path target, bool reserved,
                                                   bool& copy_changed) {
  std::error_code ec;
  const fs::file_status found = fs::symlink_status(target, ec);
  // Only a taken name is a clash; a look that failed otherwise (a name too long) says why.
  if (ec && found.type() != fs::file_type::not_found) co_return fail(errno_error(ec.value()));
  // A reservation is the caller's own empty file; the export's final rename takes its place.
  const bool placeholder =
      reserved && found.type() == fs::file_type::regular && fs::file_size(target, ec) == 0 && !ec;
  if (found.type() != fs::file_type::not_found && !placeholder) {
    co_return fail(EngineError::formatted(kClashMessage, {engine::path_to_text(target)}));
  }
  co_await test_step("publish_file", target, hash.to_hex(), 0);
  // The reservation gives its name up just before the file takes it, so that the move itself
  // never replaces anything: whatever took the name meanwhile (another receive) stays.
  if (placeholder) {
    struct stat st;
    if (::lstat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0) {
      ::unlink(target.c_str());
    }
  }
  // The received file is moved out of the store rather than copied (the store keeps referencing
  // it there): a copy would cost about as much as the whole fetch again. Another receive that
  // put a file at the same name first wins; this one fails as a clash.
  auto exported = co_await store.export_blob_by_move_async(hash, target);
  if (!exported) {
    if (exported.error().code() == blobs::Errc::exists) {
      co_return fail(EngineError::formatted(kClashMessage, {engine::path_to_text(target)}));
    }
    copy_changed = exported.error().code() == blobs::Errc::changed;
    co_return fail(blob_error(exported.error()));
  }
  auto size = fs::file_size(target, ec);
  co_return ec ? 0 : size;
}

// The target without trailing separators; empty when it names no folder of its own ("", "/",
// "x/." or "x/..").
fs::path folder_target(fs::path target) {
  while (target.has_parent_path() && target.filename().empty() && target.parent_path() != target) {
    target = target.parent_path();
  }
  const fs::path name = target.filename();
  if (name.empty() || name == "." || name == "..") return {};
  return target;
}

namespace {

EngineError clash_at(const fs::path& path) {
  return EngineError::formatted(kClashMessage, {engine::path_to_text(path)});
}

// True when `path` is a regular file (not a link) holding exactly the blob `hash`: the entry is
// in place already (an earlier receive of the same folder put it there and was cut short).
bool holds_blob(const fs::path& path, const blobs::BlobHash& hash) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st;
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  auto found = blobs::hash_file_tree(fd.get(), static_cast<std::uint64_t>(st.st_size), -1, 4, path);
  return found && *found == hash;
}

// Checks every entry against what `target` already holds, before anything is written: a path
// that is taken is a clash (reported as such) unless it holds the entry's own bytes (then the
// entry is marked in `in_place` and left as it is), a link on the way is refused, and a folder of
// the entry that does not exist yet ends the look (nothing below it can be taken).
Result<void> check_entries_free(const fs::path& target,
                                const std::vector<blobs::CollectionEntry>& entries,
                                std::vector<bool>& in_place) {
  in_place.assign(entries.size(), false);
  struct stat st;
  if (::lstat(target.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return fail(errno_error(errno));
  }
  if (S_ISLNK(st.st_mode)) return fail(link_refused(target));
  if (!S_ISDIR(st.st_mode)) return fail(clash_at(target));
  for (std::size_t index = 0; index < entries.size(); ++index) {
    const auto& entry = entries[index];
    const auto parts = components_of(entry.name);
    fs::path at = target;
    for (std::size_t i = 0; i < parts.size(); ++i) {
      at /= parts[i];
      if (::lstat(at.c_str(), &st) != 0) {
        if (errno == ENOENT) break;
        return fail(errno_error(errno));
      }
      const bool leaf = i + 1 == parts.size();
      if (!leaf && S_ISLNK(st.st_mode)) return fail(link_refused(at));
      if (leaf && S_ISREG(st.st_mode) && holds_blob(at, entry.hash)) {
        in_place[index] = true;
        break;
      }
      if (leaf || !S_ISDIR(st.st_mode)) return fail(clash_at(at));
    }
  }
  return {};
}

// Exports each entry below `root` (a folder that exists), one after the other, all on one thread
// of the blocking pool: a folder of many small files would otherwise pay a hop to the store's
// threads and back, and a lookup of its folders, per file. A small file that `early` wrote while
// the folder arrived is only moved into place.
Result<std::uint64_t> export_entries_now(blobs::Store& store,
                                         const std::vector<blobs::CollectionEntry>& entries,
                                         const fs::path& root, EarlyFiles* early,
                                         bool& copy_changed) {
  if (early) early->finish();
  std::uint64_t exported = 0;
  // Every root here is a staging folder of this receive: hidden, moved into place whole, and
  // removed on a failure.
  auto batch = store.begin_exports(/*into_private_folder=*/true);
  // The folder of the entry before, kept open: the entries of one folder come together.
  std::optional<std::vector<std::string>> folder_parts;
  Fd folder_fd;
  fs::path parent;
  for (std::size_t index = 0; index < entries.size(); ++index) {
    const auto& entry = entries[index];
    auto parts = components_of(entry.name);
    const std::string leaf = parts.back();
    parts.pop_back();
    if (!folder_parts || *folder_parts != parts) {
      auto root_fd = open_folder_no_link(root);
      if (!root_fd) return std::unexpected(std::move(root_fd.error()));
      auto folder = make_folders_below(std::move(*root_fd), root, parts);
      if (!folder) return std::unexpected(std::move(folder.error()));
      folder_fd = std::move(*folder);
      parent = root;
      for (const auto& part : parts) parent /= part;
      folder_parts = std::move(parts);
    }
    struct stat st;
    // What is already there stays: a repeated name (or one that clashes with a folder) would
    // otherwise replace a file of this receive or of the folder it was exported into.
    if (::fstatat(folder_fd.get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      return fail(unsafe_entry(entry.name));
    }
    if (errno != ENOENT) return fail(errno_error(errno));
    if (early) {
      if (auto moved = early->take(index, folder_fd.get(), leaf)) {
        exported += *moved;
        continue;
      }
    }
    // Moved out of the store, not copied (see export_file); a blob named twice is copied from
    // where its first name took it.
    auto written = batch->export_by_move(entry.hash, folder_fd.get(), leaf, parent / leaf);
    if (!written) {
      copy_changed = written.error().code() == blobs::Errc::changed;
      return fail(blob_error(written.error()));
    }
    exported += *written;
  }
  return exported;
}

asio::awaitable<Result<std::uint64_t>> export_entries(
    blobs::Store& store, const std::vector<blobs::CollectionEntry>& entries, fs::path root,
    EarlyFiles* early, bool& copy_changed) {
  // Made first and awaited after: GCC 12 destroys a lambda temporary inside a co_await twice.
  auto job = engine::run_blocking([&store, &entries, root, early, &copy_changed] {
    return export_entries_now(store, entries, root, early, copy_changed);
  });
  auto exported = co_await std::move(job);
  co_return exported;
}

// Moves the staged entries into `target`, a folder that exists, creating the folders they need;
// an entry `in_place` (or found holding its own bytes when its move meets a taken name) stays as
// it is. All or none: on a failure the files moved so far and the folders made for them go
// again. A process killed part-way leaves the entries moved so far in place, and a retry of the
// same folder counts them in place.
Result<void> merge_staged(const fs::path& staged, const fs::path& target,
                          const std::vector<blobs::CollectionEntry>& entries,
                          const std::vector<bool>& in_place, std::string_view root_hex) {
  std::vector<fs::path> moved, made;
  auto undo = [&](EngineError error) -> Result<void> {
    for (auto it = moved.rbegin(); it != moved.rend(); ++it) ::unlink(it->c_str());
    for (auto it = made.rbegin(); it != made.rend(); ++it) ::rmdir(it->c_str());
    return fail(std::move(error));
  };
  for (std::size_t index = 0; index < entries.size(); ++index) {
    const auto& entry = entries[index];
    if (in_place[index]) continue;
    const auto parts = components_of(entry.name);
    auto folder = open_folder_no_link(target);
    if (!folder) return undo(std::move(folder.error()));
    fs::path at = target;
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
      at /= parts[i];
      if (::mkdirat(folder->get(), parts[i].c_str(), 0755) == 0) {
        made.push_back(at);
      } else if (errno != EEXIST) {
        return undo(errno_error(errno));
      }
      Fd next(
          ::openat(folder->get(), parts[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!next) return undo(not_a_folder(folder->get(), parts[i].c_str(), at, errno));
      *folder = std::move(next);
    }
    at /= parts.back();
    fs::path from = staged;
    for (const auto& part : parts) from /= part;
    if (const int error =
            platform::move_no_replace(AT_FDCWD, from.c_str(), folder->get(), parts.back().c_str());
        error != 0) {
      if (error == EEXIST && holds_blob(at, entry.hash)) continue;
      return undo(error == EEXIST ? clash_at(at) : errno_error(error));
    }
    moved.push_back(at);
    if (&receive_testing::at_step != nullptr) {
      receive_testing::at_step("merge_entry", target, root_hex, moved.size());
    }
  }
  return {};
}

// The entries of the collection rooted at `root`, checked: the hash sequence, the names blob and
// every name.
Result<std::vector<blobs::CollectionEntry>> read_entries(blobs::Store& store,
                                                         blobs::BlobHash root) {
  auto root_bytes = store.read_blob(root);
  if (!root_bytes) return fail(blob_error(root_bytes.error()));
  auto seq = blobs::decode_hash_seq(*root_bytes);
  if (!seq) return fail(blob_error(seq.error()));
  auto meta = store.read_blob(seq->front());
  if (!meta) return fail(blob_error(meta.error()));
  auto names = blobs::decode_collection_names(*meta);
  if (!names) return fail(blob_error(names.error()));
  auto entries = blobs::pair_collection(*seq, std::move(*names));
  if (!entries) return fail(blob_error(entries.error()));
  // Every name is checked before anything is written, so a bad one leaves nothing behind.
  for (const auto& entry : *entries) {
    if (!engine::is_safe_relative_path(entry.name) || components_of(entry.name).empty()) {
      return fail(unsafe_entry(entry.name));
    }
  }
  return std::move(*entries);
}

}  // namespace

// A collection into a package's staging folder (`stage` false: the package's own staging is the
// all-or-none step) or into a plain folder. A plain folder receive is all or none: the entries
// are checked against what the folder already holds, exported into a hidden folder of their own
// beside it, and then moved into place (the whole folder at once when it did not exist); a
// failure leaves the destination as it was.
asio::awaitable<Result<std::uint64_t>> export_collection(blobs::Store& store, blobs::BlobHash root,
                                                         fs::path target, bool stage,
                                                         EarlyFiles* early, bool& copy_changed) {
  auto entries = read_entries(store, root);
  if (!entries) co_return std::unexpected(std::move(entries.error()));

  std::error_code ec;
  if (!stage) {
    if (fs::symlink_status(target, ec).type() == fs::file_type::symlink) {
      co_return fail(link_refused(target));
    }
    fs::create_directories(target, ec);
    if (ec) co_return fail(EngineError::from_error_code(ec));
    auto exported = co_await export_entries(store, *entries, target, early, copy_changed);
    co_return exported;
  }

  target = folder_target(std::move(target));
  if (target.empty()) co_return fail(kNoDestinationMessage);
  const fs::path parent = target.parent_path();
  fs::create_directories(parent, ec);
  if (ec) co_return fail(EngineError::from_error_code(ec));
  // As for a single file: the folder that receives is never a link.
  auto parent_fd = open_folder_no_link(parent);
  if (!parent_fd) co_return std::unexpected(std::move(parent_fd.error()));
  std::vector<bool> in_place;
  if (auto free = check_entries_free(target, *entries, in_place); !free) {
    co_return std::unexpected(std::move(free.error()));
  }
  auto claim =
      StagingClaim::create(parent, std::string(kStagingPrefix) + root.to_hex().substr(0, 12));
  if (!claim) co_return std::unexpected(std::move(claim.error()));
  const fs::path* staged = &claim->path();
  // Removed while still held, so that no sweep takes it for abandoned meanwhile; once it was
  // renamed into place its old name may be another receive's claim, which stays.
  struct RemoveAtEnd {
    StagingClaim& claim;
    ~RemoveAtEnd() { claim.remove(); }
  } remove_at_end{*claim};

  auto exported = co_await export_entries(store, *entries, *staged, early, copy_changed);
  if (!exported) co_return exported;
  const std::string name = target.filename().string();
  const std::string staged_name = staged->filename().string();
  co_await test_step("publish_folder", target, root.to_hex(), 0);
  // The store references the large files it moved out where they lie: it follows them.
  const int published = platform::move_no_replace(parent_fd->get(), staged_name.c_str(),
                                                  parent_fd->get(), name.c_str());
  if (published == 0) {
    (void)store.rename_references(*staged, target);
    co_await test_step("published_folder", target, root.to_hex(), 0);
    co_return exported;
  }
  if (published != EEXIST) co_return fail(errno_error(published));
  // The folder exists: its entries were checked free above, and go in one by one.
  if (auto free = check_entries_free(target, *entries, in_place); !free) {
    co_return std::unexpected(std::move(free.error()));
  }
  if (auto merged = merge_staged(*staged, target, *entries, in_place, root.to_hex()); !merged) {
    co_return std::unexpected(std::move(merged.error()));
  }
  (void)store.rename_references(*staged, target);
  co_return exported;
}

}  // namespace bc::core::transfer::detail
