// What the blob store's own files share, and nothing outside them includes: the kinds of rows and
// the connection to the index, the pending import, small file helpers, the registry of
// temporary tags, the write coalescer of the receive paths, and Store::Impl.
//
// Where each part of the store lives: store.cpp opens the folder and runs the asynchronous forms;
// store_index.cpp is the index, its upgrades and its lookups; store_import.cpp reads and hashes
// files and bytes into pending imports and holds the import calls; store_import_rows.cpp puts
// pending imports into the index; store_read.cpp opens blobs for reading; store_export.cpp copies
// or moves them out; store_tags.cpp and store_gc.cpp keep content alive and remove the rest;
// store_packs.cpp and store_partials.cpp receive small and large blobs.
//
// Threads: `Store::Impl::db` is used under `db_mutex` only, `in_flight` and `packs_in_flight`
// under `flight_mutex`; the TagRegistry locks itself. Db, Stmt, Fd and Coalescer are not
// thread-safe.
#pragma once

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "blobs/file_io.hpp"
#include "blobs/store.hpp"
#include "blobs/tree.hpp"
#include "platform/cores.hpp"

namespace bc::blobs {

// Threads that hash one import (or check one export): as many as the cores this process may run
// on, up to eight. More than that only queue for the same cores, and on a machine held to two of
// them they push the transfer's own threads off.
inline unsigned hashing_threads() { return std::min(8u, platform::usable_cores()); }

namespace fs = std::filesystem;

// The live temporary tags of one store; shared with the TempTags it handed out, so a tag may
// outlive the store. A tag made for a share of files keeps, for each of their blobs, the file the
// share was made of.
class TagRegistry {
 public:
  using Files = std::unordered_map<BlobHash, ImportedBlob>;

  uint64_t add(BlobHash root, BlobFormat format, std::vector<BlobHash> covered, Files files = {},
               bool keeps_only = false) {
    // Ids are unique in the process: the engine tells the shares of every store apart by them.
    static std::atomic<uint64_t> next_id{0};
    const uint64_t id = ++next_id;
    std::lock_guard lock(mutex_);
    tags_[id] = Entry{root, format, std::move(covered), std::move(files), keeps_only};
    return id;
  }
  void remove(uint64_t id) {
    std::lock_guard lock(mutex_);
    tags_.erase(id);
  }
  bool is_served(const BlobHash& root, BlobFormat format) const {
    std::lock_guard lock(mutex_);
    for (const auto& [id, e] : tags_)
      if (!e.keeps_only && e.root == root && e.format == format) return true;
    return false;
  }
  std::optional<uint64_t> blob_count(const BlobHash& root, BlobFormat format) const {
    std::lock_guard lock(mutex_);
    for (const auto& [id, e] : tags_)
      if (!e.keeps_only && e.root == root && e.format == format) return e.covered.size();
    return std::nullopt;
  }
  // What a live tag covers: what a collection keeps. The hash sequences that tags of
  // Store::keep name go to `sequences`, since what they name may arrive only while they live.
  void add_protected(std::unordered_set<BlobHash>& out, std::vector<BlobHash>* sequences) const {
    std::lock_guard lock(mutex_);
    for (const auto& [id, e] : tags_) {
      out.insert(e.covered.begin(), e.covered.end());
      if (e.keeps_only && e.format == BlobFormat::hash_seq && sequences)
        sequences->push_back(e.root);
    }
  }
  // What a share serves: stays in the store rather than being moved out by an export.
  void add_served(std::unordered_set<BlobHash>& out) const {
    std::lock_guard lock(mutex_);
    for (const auto& [id, e] : tags_)
      if (!e.keeps_only) out.insert(e.covered.begin(), e.covered.end());
  }
  // Store::sources: the live tags of exactly this root and format, in the order they were made.
  std::vector<Store::Source> sources(const BlobHash& root, BlobFormat format,
                                     const BlobHash& hash) const {
    std::vector<Store::Source> out;
    std::lock_guard lock(mutex_);
    for (const auto& [id, e] : tags_) {
      if (e.keeps_only || e.root != root || e.format != format) continue;
      Store::Source& s = out.emplace_back();
      s.tag = id;
      if (auto it = e.files.find(hash); it != e.files.end()) s.file = it->second;
    }
    return out;
  }
  // The files live tags were given for `hash`, other than `except`.
  std::vector<ImportedBlob> files_of(const BlobHash& hash, const std::string& except) const {
    std::vector<ImportedBlob> out;
    std::lock_guard lock(mutex_);
    for (const auto& [id, e] : tags_)
      if (auto it = e.files.find(hash); it != e.files.end() && it->second.path != except)
        out.push_back(it->second);
    return out;
  }

 private:
  struct Entry {
    BlobHash root;
    BlobFormat format;
    std::vector<BlobHash> covered;  // root and, for a hash sequence, its entries
    Files files;                    // a share's own file of each blob it was given one for
    bool keeps_only = false;        // Store::keep: kept from collection, not served
  };
  mutable std::mutex mutex_;
  std::map<uint64_t, Entry> tags_;  // guarded by mutex_
};

// Where a blob's bytes are: in its row (inline), in data/ under its hash (owned), in a file we
// reference (external), in partial/ while being received (partial), or at `pack_offset` in a pack
// file of data/ named by `path` (packed: small blobs received together).
enum Kind : int64_t { kInline = 0, kOwned = 1, kExternal = 2, kPartial = 3, kPacked = 4 };

// The connection to blobs.db and the statements prepared on it.
class Db {
 public:
  ~Db() { close(); }
  void close() {
    for (auto& [sql, st] : cache_) sqlite3_finalize(st);
    cache_.clear();
    if (db_) sqlite3_close_v2(db_);
    db_ = nullptr;
    failed_check_ = false;
  }
  // True when the last failure said the file is not a database or is malformed: what a disk
  // that lost a write, or a file written over, leaves.
  bool damaged() const {
    if (!db_) return false;
    if (failed_check_) return true;
    const int code = sqlite3_errcode(db_) & 0xff;
    return code == SQLITE_NOTADB || code == SQLITE_CORRUPT;
  }
  // A prepared statement kept for the life of the connection, keyed by its (literal) text.
  // Callers hold the store's db_mutex, so one statement is never used twice at once.
  sqlite3_stmt* prepared(const char* sql) {
    auto it = cache_.find(sql);
    if (it != cache_.end()) return it->second;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, sql, -1, &st, nullptr) != SQLITE_OK) return nullptr;
    cache_[sql] = st;
    return st;
  }
  // Opens (creating what is missing) the index at `path`, upgrading one an earlier version made.
  Result<void> open(const fs::path& path);
  Result<void> upgrade();
  // PRAGMA quick_check; a file that fails it is damaged().
  Result<void> check();
  // Runs one or more statements, ignoring any rows; a failure is Errc::database.
  Result<void> exec(const char* sql);
  // Errc::database naming `what` and the connection's last message.
  std::unexpected<Error> error(const char* what) const;
  sqlite3* get() const { return db_; }

 private:
  sqlite3* db_ = nullptr;
  bool failed_check_ = false;
  std::unordered_map<const char*, sqlite3_stmt*> cache_;
};

// One use of a prepared statement of the Db: bound and stepped, then reset for the next use.
class Stmt {
 public:
  Stmt(Db& db, const char* sql) : db_(db.get()), st_(db.prepared(sql)) {}
  ~Stmt() {
    if (st_) {
      sqlite3_reset(st_);
      sqlite3_clear_bindings(st_);
    }
  }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  bool ok() const { return st_ != nullptr; }
  Stmt& bind(int i, const BlobHash& h) {
    sqlite3_bind_blob(st_, i, h.bytes.data(), 32, SQLITE_TRANSIENT);
    return *this;
  }
  Stmt& bind(int i, int64_t v) {
    sqlite3_bind_int64(st_, i, v);
    return *this;
  }
  Stmt& bind(int i, std::span<const uint8_t> v) {
    sqlite3_bind_blob(st_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    return *this;
  }
  Stmt& bind(int i, const std::string& v) {
    sqlite3_bind_text(st_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    return *this;
  }
  Stmt& bind_null(int i) {
    sqlite3_bind_null(st_, i);
    return *this;
  }
  // SQLITE_ROW, SQLITE_DONE or an error code.
  int step() { return st_ ? sqlite3_step(st_) : SQLITE_ERROR; }
  int64_t i64(int c) const { return sqlite3_column_int64(st_, c); }
  std::vector<uint8_t> bytes(int c) const {
    auto p = static_cast<const uint8_t*>(sqlite3_column_blob(st_, c));
    int n = sqlite3_column_bytes(st_, c);
    return p ? std::vector<uint8_t>(p, p + n) : std::vector<uint8_t>{};
  }
  std::string text(int c) const {
    auto p = reinterpret_cast<const char*>(sqlite3_column_text(st_, c));
    return p ? std::string(p, static_cast<size_t>(sqlite3_column_bytes(st_, c))) : std::string{};
  }
  BlobHash hash(int c) const {
    BlobHash h;
    if (sqlite3_column_bytes(st_, c) == 32)
      std::memcpy(h.bytes.data(), sqlite3_column_blob(st_, c), 32);
    return h;
  }
  std::unexpected<Error> error(const char* what) const {
    return fail(Errc::database, std::string(what) + ": " + sqlite3_errmsg(db_));
  }

 private:
  sqlite3* db_;
  sqlite3_stmt* st_ = nullptr;
};

struct Row {
  int64_t size = 0;
  Kind kind = kInline;
  std::vector<uint8_t> data;
  std::string path;
  int64_t file_size = 0;
  int64_t mtime_ns = 0;
  int64_t verified = 0;
  int64_t pack_offset = 0;
};

inline int64_t now_seconds() {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
               .count();
  return s < 0 ? 0 : s;
}

inline int64_t mtime_ns_of(const struct stat& st) {
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = o.fd_;
      o.fd_ = -1;
    }
    return *this;
  }
  ~Fd() { reset(); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

inline Result<void> pread_all(int fd, uint8_t* buf, size_t len, uint64_t off,
                              const fs::path& path) {
  return pread_exact(fd, buf, len, off, path, "file changed since it was imported: ");
}

inline Result<void> pwrite_all(int fd, const uint8_t* buf, size_t len, uint64_t off,
                               const fs::path& path) {
  return pwrite_exact(fd, buf, len, off, path, "write");
}

// Work-file names are made O_EXCL, so the random part only keeps names from meeting: one seed
// from the system per thread is enough (opening a std::random_device per name cost a third of a
// folder export's time).
inline std::string random_suffix() {
  static std::atomic<uint64_t> counter{0};
  thread_local std::mt19937 rng{std::random_device{}()};
  return std::to_string(::getpid()) + "-" + std::to_string(rng()) + "-" +
         std::to_string(counter.fetch_add(1));
}

// A pending import: what goes into the index once the bytes are hashed.
// What a row needs comes first: the thread that writes rows reads them for files other threads
// hashed, so each line of this is a miss there.
struct alignas(64) Pending {
  struct Hashed {
    BlobHash hash;
    uint64_t size = 0;
  } blob;
  int64_t file_size = 0;  // external
  int64_t mtime_ns = 0;   // external
  Kind kind = kInline;
  std::string path;           // external
  fs::path outboard_tmp;      // external / owned: outboard work file
  fs::path data_tmp;          // owned: data work file
  std::vector<uint8_t> data;  // inline

  bool has_work_files() const { return !outboard_tmp.empty() || !data_tmp.empty(); }
};

// What an import of `p`, once in the index, returns: the path is taken from it.
inline ImportedBlob imported_of(Pending& p) {
  ImportedBlob out{p.blob.hash, p.blob.size};
  if (p.kind == kExternal) {
    out.path = std::move(p.path);
    out.mtime_ns = p.mtime_ns;
  }
  return out;
}

inline void drop_work(const Pending& p) {
  if (!p.data_tmp.empty()) ::unlink(p.data_tmp.c_str());
  if (!p.outboard_tmp.empty()) ::unlink(p.outboard_tmp.c_str());
}

inline Result<void> sync_file(int fd, const fs::path& path) {
  if (::fdatasync(fd) != 0) return std::unexpected(io_error("sync", path, errno));
  return {};
}

inline Result<void> sync_folder(const fs::path& dir) {
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd || ::fsync(fd.get()) != 0) return std::unexpected(io_error("sync", dir, errno));
  return {};
}

// The last folder a worker opened, so that files side by side are opened relative to it and the
// kernel walks their folder's path once, not once per file.
class FolderCache {
 public:
  // Opens `path` for reading, as ::open would.
  Fd open_file(const fs::path& path) {
    // The text is split by hand: parsing it as a path for every file costs more than opening it.
    const std::string& text = path.native();
    const size_t slash = text.rfind('/');
    const std::string_view name =
        slash == std::string::npos ? std::string_view{} : std::string_view(text).substr(slash + 1);
    if (name.empty() || name == "." || name == ".." || slash == 0)
      return Fd(::open(text.c_str(), O_RDONLY | O_CLOEXEC));
    const std::string_view parent = std::string_view(text).substr(0, slash);
    if (parent != folder_) {
      folder_.assign(parent);
      fd_ = Fd(::open(folder_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    }
    // A folder that cannot be opened is left to the plain open, which reports why.
    if (!fd_) return Fd(::open(text.c_str(), O_RDONLY | O_CLOEXEC));
    return Fd(::openat(fd_.get(), text.c_str() + slash + 1, O_RDONLY | O_CLOEXEC));
  }

 private:
  std::string folder_;
  Fd fd_;
};

// Gathers contiguous writes into one pwrite; groups and parents each arrive in increasing order.
class Coalescer {
 public:
  Coalescer(int fd, fs::path path, size_t cap) : fd_(fd), path_(std::move(path)), cap_(cap) {}
  Result<void> write(uint64_t offset, std::span<const uint8_t> data) {
    if (!buf_.empty() && offset != start_ + buf_.size()) {
      auto f = flush();
      if (!f) return f;
    }
    // A slice as large as the buffer is written as it is, not copied first.
    if (buf_.empty() && data.size() >= cap_) return write_through(offset, data);
    if (buf_.empty()) start_ = offset;
    buf_.insert(buf_.end(), data.begin(), data.end());
    if (buf_.size() >= cap_) return flush();
    return {};
  }
  Result<void> flush() {
    if (buf_.empty()) return {};
    auto w = pwrite_all(fd_, buf_.data(), buf_.size(), start_, path_);
    buf_.clear();
    return w;
  }
  // Slices that follow each other in the file from `offset`, written where they lie in memory
  // (a gathering write per IOV_MAX of them), after what the buffer holds.
  Result<void> write_slices(uint64_t offset, std::span<const std::span<const uint8_t>> slices) {
    auto f = flush();
    if (!f) return f;
    return pwritev_exact(fd_, slices, offset, path_, "write");
  }
  bool direct() const { return static_cast<bool>(direct_); }
  // A second descriptor of the same file opened with O_DIRECT: large aligned slices go through it
  // straight to the disk, sparing the page cache (filling it costs more than the copy itself, and
  // the blob is synced before it counts anyway).
  void use_direct(Fd direct) { direct_ = std::move(direct); }

 private:
  static constexpr uintptr_t kDirectAlign = 4096;

  Result<void> write_through(uint64_t offset, std::span<const uint8_t> data) {
    bool aligned =
        (reinterpret_cast<uintptr_t>(data.data()) | offset | data.size()) % kDirectAlign == 0;
    if (direct_ && aligned) {
      ssize_t n;
      do {
        n = ::pwrite(direct_.get(), data.data(), data.size(), static_cast<off_t>(offset));
      } while (n < 0 && errno == EINTR);
      if (n == static_cast<ssize_t>(data.size())) return {};
      if (n < 0 && errno != EINVAL) return std::unexpected(io_error("write", path_, errno));
      // Refused (a file system or device with other alignment rules) or cut short: the rest
      // goes the ordinary way, and so does everything after.
      direct_.reset();
      size_t done = n > 0 ? static_cast<size_t>(n) : 0;
      data = data.subspan(done);
      offset += done;
    }
    return pwrite_all(fd_, data.data(), data.size(), offset, path_);
  }

  int fd_;
  fs::path path_;
  size_t cap_;
  uint64_t start_ = 0;
  std::vector<uint8_t> buf_;
  Fd direct_;
};

// The pack files one run of exports has opened, kept open for the blobs after (a folder's small
// files lie side by side in a few packs). Not thread-safe: one per run.
class PackFiles {
 public:
  // The descriptor of pack `name` at `path`, opened on first use; -1 (errno set) when it cannot be.
  int open(const std::string& name, const fs::path& path) {
    auto it = open_.find(name);
    if (it != open_.end()) return it->second.get();
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return -1;
    // A handful is plenty; beyond that the oldest is not worth tracking.
    if (open_.size() >= 8) open_.clear();
    return open_.emplace(name, std::move(fd)).first->second.get();
  }

 private:
  std::unordered_map<std::string, Fd> open_;
};

inline std::unexpected<Error> not_found(const BlobHash& h) {
  return fail(Errc::not_found, "blob " + h.to_hex() + " is not in the store");
}

inline constexpr std::chrono::seconds kWriterIdleLimit{3};

struct Store::Impl {
  fs::path dir;
  Fd lock_fd;
  fs::path damaged_index;       // where open() set a damaged blobs.db aside, if it did
  mutable Db db;                // used under db_mutex only
  mutable std::mutex db_mutex;  // serialises multi-statement work on `db`
  std::shared_ptr<TagRegistry> tags = std::make_shared<TagRegistry>();
  std::mutex flight_mutex;
  std::unordered_multiset<BlobHash> in_flight;      // guarded by flight_mutex
  // The open writer of each blob in flight, as another fetch sees it (a writer set aside stays
  // in in_flight until it is gone, but is no longer named here). Guarded by flight_mutex. A
  // writer that has written no verified group for kWriterIdleLimit (since it began, when it
  // wrote none) no longer counts as writing (Store::being_written): its fetch's sender may have
  // stopped, and a fetch waiting for it would wait however slow that sender is. The next
  // begin_blob sets it aside: its writes and finish fail with Errc::busy from then on, and its
  // files and row are the new writer's.
  struct Flight {
    std::atomic<std::chrono::steady_clock::rep> last_write;
    std::atomic<bool> set_aside{false};
  };
  std::unordered_map<BlobHash, std::shared_ptr<Flight>> writers;
  std::unordered_set<std::string> packs_in_flight;  // guarded by flight_mutex: packs being written
  asio::thread_pool pool{std::max(2u, std::min(8u, std::thread::hardware_concurrency()))};

  fs::path data_path(const BlobHash& h) const { return dir / "data" / (h.to_hex() + ".data"); }
  fs::path outboard_path(const BlobHash& h) const { return dir / "data" / (h.to_hex() + ".obao"); }
  fs::path pack_path(const std::string& name) const { return dir / "data" / name; }
  fs::path partial_data(const BlobHash& h) const {
    return dir / "partial" / (h.to_hex() + ".data");
  }
  fs::path partial_outboard(const BlobHash& h) const {
    return dir / "partial" / (h.to_hex() + ".obao");
  }
  fs::path tmp_path(std::string_view what) const {
    return dir / "tmp" / (std::string(what) + "-" + random_suffix());
  }

  // The row of `h`, or none.
  Result<std::optional<Row>> load(const BlobHash& h) const;
  // A reader of the complete blob `hash` whose row is `r` (Errc::not_found for a partial one);
  // packs are opened through `packs` when given.
  Result<std::unique_ptr<BlobReader>> open_row_reader(const BlobHash& hash, Row r,
                                                      PackFiles* packs) const;
  static bool external_unchanged(const Row& r);
  // True when the row is of a complete blob that can be served (a referenced file unchanged, a
  // data file of our own whole).
  bool usable_complete(const BlobHash& h, const Row& r) const;
  bool owned_file_whole(const BlobHash& h, int64_t size) const;

  Result<Pending> prepare_file(const fs::path& path, unsigned threads) const {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    return prepare_opened(std::move(fd), path, threads);
  }
  Result<Pending> prepare_opened(Fd fd, const fs::path& path, unsigned threads) const;
  Result<Pending> prepare_large(int fd, const fs::path& path, const struct stat& before,
                                unsigned threads) const;
  static Pending referenced(const fs::path& path, const struct stat& st, const BlobHash& h);
  // Files claimed together by an import, at most kSmallBatch, into out[0 .. paths.size()): those
  // of at most one group are read first and then hashed together (small_blob_hashes), larger ones
  // one by one on this thread. `scratch` has room for kSmallBatch × (kGroupLen + 1) bytes.
  static constexpr size_t kSmallBatch = 16;
  void prepare_batch(std::span<const fs::path> paths, FolderCache& folders, uint8_t* scratch,
                     Result<Pending>* out) const;
  Result<Pending> prepare_bytes(std::span<const uint8_t> data) const;
  Result<bool> write_row(const Pending& p, int64_t now, bool replace);
  Result<size_t> insert_new_external(std::span<Pending* const> rows, int64_t now);
  Result<void> settle(Pending& p, int64_t now, bool& moved);
  Result<void> add_rows(std::span<Pending* const> rows, int64_t now, bool& moved);
  Result<void> end_rows(bool moved);
  Result<void> commit(std::span<Pending> pending);
  Result<void> remove_files(const BlobHash& h, Kind kind);
  // Drops the row of a referenced file found changed (if it still names `path`), so the blob
  // counts as absent and the next fetch brings it again; unless repoint_to_shared can keep it.
  void forget_changed_reference(const BlobHash& h, const std::string& path);
  // The row `r` of `h` names a referenced file found changed: when a live tag was given another
  // file of that content still as it was imported, the row names that one instead (true). So
  // the content stays present, its outboard with it, while some share still holds it. The
  // caller holds db_mutex.
  bool repoint_to_shared(const BlobHash& h, const Row& r) const;
};

// Removes a partial blob: its files first (their space is what the index may need), then its row.
void drop_partial(Store::Impl& impl, const BlobHash& hash);

// Removes partial blobs nobody asked for again within kPartialMaxAge, and partial files no row
// names; only while the folder is being opened, when nothing can be writing them.
void collect_stale_partials(Store::Impl& impl);

}  // namespace bc::blobs
