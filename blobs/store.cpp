#include "blobs/store.hpp"

#include <fcntl.h>
#include <linux/close_range.h>
#include <linux/magic.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <atomic>
#include <bit>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "blobs/file_io.hpp"
#include "blobs/tree.hpp"

namespace bc::blobs {

namespace fs = std::filesystem;

// ---------------------------------------------------------------------------------------------
// Temporary tags.

class TagRegistry {
 public:
  uint64_t add(BlobHash root, BlobFormat format, std::vector<BlobHash> covered) {
    std::lock_guard lock(mutex_);
    uint64_t id = ++next_id_;
    tags_[id] = Entry{root, format, std::move(covered)};
    return id;
  }
  void remove(uint64_t id) {
    std::lock_guard lock(mutex_);
    tags_.erase(id);
  }
  bool is_served(const BlobHash& root, BlobFormat format) const {
    std::lock_guard lock(mutex_);
    for (const auto& [id, e] : tags_)
      if (e.root == root && e.format == format) return true;
    return false;
  }
  void add_protected(std::unordered_set<BlobHash>& out) const {
    std::lock_guard lock(mutex_);
    for (const auto& [id, e] : tags_) out.insert(e.covered.begin(), e.covered.end());
  }

 private:
  struct Entry {
    BlobHash root;
    BlobFormat format;
    std::vector<BlobHash> covered;  // root and, for a hash sequence, its entries
  };
  mutable std::mutex mutex_;
  uint64_t next_id_ = 0;            // guarded by mutex_
  std::map<uint64_t, Entry> tags_;  // guarded by mutex_
};

TempTag::TempTag(std::shared_ptr<TagRegistry> registry, uint64_t id, BlobHash root,
                 BlobFormat format)
    : registry_(std::move(registry)), id_(id), root_(root), format_(format) {}

TempTag::TempTag(TempTag&& other) noexcept
    : registry_(std::move(other.registry_)),
      id_(other.id_),
      root_(other.root_),
      format_(other.format_) {
  other.registry_ = nullptr;
}

TempTag& TempTag::operator=(TempTag&& other) noexcept {
  if (this != &other) {
    release();
    registry_ = std::move(other.registry_);
    other.registry_ = nullptr;
    id_ = other.id_;
    root_ = other.root_;
    format_ = other.format_;
  }
  return *this;
}

TempTag::~TempTag() { release(); }

void TempTag::release() {
  if (registry_) registry_->remove(id_);
  registry_ = nullptr;
}

// ---------------------------------------------------------------------------------------------
// The index.

namespace {

// Imported bytes up to this size are kept in their row; their outboard, when they have one, is
// computed when they are read.
constexpr uint64_t kInlineLimit = 1 << 20;

// Where a blob's bytes are: in its row (inline), in data/ under its hash (owned), in a file we
// reference (external), in partial/ while being received (partial), or at `pack_offset` in a pack
// file of data/ named by `path` (packed: small blobs received together).
enum Kind : int64_t { kInline = 0, kOwned = 1, kExternal = 2, kPartial = 3, kPacked = 4 };

// The index is keyed by the hash itself: one b-tree, so a row costs one insert rather than two
// (a table and a unique index beside it), and the file is a third smaller.
constexpr char kColumns[] =
    "(hash BLOB NOT NULL PRIMARY KEY, size INTEGER NOT NULL, kind INTEGER NOT NULL, data BLOB,"
    " path TEXT, file_size INTEGER, mtime_ns INTEGER, verified INTEGER NOT NULL DEFAULT 0,"
    " touched INTEGER NOT NULL, pack_offset INTEGER) WITHOUT ROWID";

class Db {
 public:
  ~Db() {
    for (auto& [sql, st] : cache_) sqlite3_finalize(st);
    if (db_) sqlite3_close_v2(db_);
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
  Result<void> open(const fs::path& path) {
    // No SQLite mutexes: every use of the connection is already serialised by the store's
    // db_mutex, and a small import costs a handful of API calls per row.
    int rc =
        sqlite3_open_v2(path.c_str(), &db_,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) return error("cannot open blob index");
    sqlite3_busy_timeout(db_, 5000);
    // Pages large enough that a small blob kept inline rarely spills to overflow pages.
    // Only the process holding blobs.lock opens the index, so it keeps SQLite's own locks for as
    // long as it is open instead of taking them around every statement.
    auto r = exec(
        "PRAGMA locking_mode=EXCLUSIVE;"
        "PRAGMA page_size=32768;"
        "PRAGMA journal_mode=WAL;"
        "PRAGMA synchronous=NORMAL;"
        // Room for the pages a large import changes in one transaction, so that none are
        // written out before it commits.
        "PRAGMA cache_size=-16384;");
    if (!r) return r;
    r = exec((std::string("CREATE TABLE IF NOT EXISTS blobs") + kColumns).c_str());
    if (!r) return r;
    return upgrade();
  }
  // An index made by an earlier version (a table with row ids beside a unique index on the hash,
  // perhaps from before packs and without their column) is rewritten once into the keyed table.
  Result<void> upgrade() {
    sqlite3_stmt* keyed =
        prepared("SELECT wr FROM pragma_table_list WHERE schema='main' AND name='blobs'");
    if (!keyed) return error("blob index");
    int step = sqlite3_step(keyed);
    const bool done = step == SQLITE_ROW && sqlite3_column_int(keyed, 0) == 1;
    sqlite3_reset(keyed);
    if (step != SQLITE_ROW) return error("blob index");
    if (done) return {};
    sqlite3_stmt* has =
        prepared("SELECT 1 FROM pragma_table_info('blobs') WHERE name='pack_offset'");
    if (!has) return error("blob index");
    step = sqlite3_step(has);
    sqlite3_reset(has);
    if (step != SQLITE_ROW && step != SQLITE_DONE) return error("blob index");
    const std::string columns =
        "hash, size, kind, data, path, file_size, mtime_ns, verified, touched";
    const std::string sql = "BEGIN IMMEDIATE; CREATE TABLE blobs_keyed" + std::string(kColumns) +
                            "; INSERT INTO blobs_keyed(" + columns + ", pack_offset) SELECT " +
                            columns + (step == SQLITE_ROW ? ", pack_offset" : ", NULL") +
                            " FROM blobs ORDER BY hash; DROP TABLE blobs;"
                            " ALTER TABLE blobs_keyed RENAME TO blobs; COMMIT;";
    auto r = exec(sql.c_str());
    if (!r) exec("ROLLBACK");
    return r;
  }
  Result<void> exec(const char* sql) {
    char* msg = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &msg) != SQLITE_OK) {
      std::string text = std::string("blob index: ") + (msg ? msg : "error");
      sqlite3_free(msg);
      return fail(Errc::database, text);
    }
    return {};
  }
  std::unexpected<Error> error(const char* what) const {
    return fail(Errc::database,
                std::string(what) + ": " + (db_ ? sqlite3_errmsg(db_) : "out of memory"));
  }
  sqlite3* get() const { return db_; }

 private:
  sqlite3* db_ = nullptr;
  std::unordered_map<const char*, sqlite3_stmt*> cache_;
};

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

int64_t now_seconds() {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
               .count();
  return s < 0 ? 0 : s;
}

int64_t mtime_ns_of(const struct stat& st) {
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

Result<void> pread_all(int fd, uint8_t* buf, size_t len, uint64_t off, const fs::path& path) {
  return pread_exact(fd, buf, len, off, path, "file changed since it was imported: ");
}

Result<void> pwrite_all(int fd, const uint8_t* buf, size_t len, uint64_t off,
                        const fs::path& path) {
  return pwrite_exact(fd, buf, len, off, path, "write");
}

std::string random_suffix() {
  static std::atomic<uint64_t> counter{0};
  std::random_device rd;
  return std::to_string(::getpid()) + "-" + std::to_string(rd()) + "-" +
         std::to_string(counter.fetch_add(1));
}

std::mutex g_open_mutex;
std::map<std::string, std::weak_ptr<Store>> g_open_stores;  // guarded by g_open_mutex

// A pending import: what goes into the index once the bytes are hashed.
// What a row needs comes first: the thread that writes rows reads them for files other threads
// hashed, so each line of this is a miss there.
struct alignas(64) Pending {
  ImportedBlob blob;
  int64_t file_size = 0;  // external
  int64_t mtime_ns = 0;   // external
  Kind kind = kInline;
  std::string path;           // external
  fs::path outboard_tmp;      // external / owned: outboard work file
  fs::path data_tmp;          // owned: data work file
  std::vector<uint8_t> data;  // inline

  bool has_work_files() const { return !outboard_tmp.empty() || !data_tmp.empty(); }
};

void drop_work(const Pending& p) {
  if (!p.data_tmp.empty()) ::unlink(p.data_tmp.c_str());
  if (!p.outboard_tmp.empty()) ::unlink(p.outboard_tmp.c_str());
}

Result<void> sync_file(int fd, const fs::path& path) {
  if (::fdatasync(fd) != 0) return std::unexpected(io_error("sync", path, errno));
  return {};
}

Result<void> sync_folder(const fs::path& dir) {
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

}  // namespace

struct Store::Impl {
  fs::path dir;
  Fd lock_fd;
  mutable Db db;                // used under db_mutex only
  mutable std::mutex db_mutex;  // serialises multi-statement work on `db`
  std::shared_ptr<TagRegistry> tags = std::make_shared<TagRegistry>();
  std::mutex flight_mutex;
  std::unordered_multiset<BlobHash> in_flight;      // guarded by flight_mutex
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

  Result<std::optional<Row>> load(const BlobHash& h) const {
    Stmt st(db,
            "SELECT size, kind, data, path, file_size, mtime_ns, verified, pack_offset FROM blobs "
            "WHERE hash=?1");
    if (!st.ok()) return db.error("blob index");
    st.bind(1, h);
    int rc = st.step();
    if (rc == SQLITE_DONE) return std::optional<Row>{};
    if (rc != SQLITE_ROW) return st.error("blob index");
    Row r;
    r.size = st.i64(0);
    r.kind = static_cast<Kind>(st.i64(1));
    r.data = st.bytes(2);
    r.path = st.text(3);
    r.file_size = st.i64(4);
    r.mtime_ns = st.i64(5);
    r.verified = st.i64(6);
    r.pack_offset = st.i64(7);
    return std::optional<Row>(std::move(r));
  }

  // A referenced file is usable only while it is the regular file we hashed.
  static bool external_unchanged(const Row& r) {
    struct stat st;
    if (::stat(r.path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    return st.st_size == r.file_size && mtime_ns_of(st) == r.mtime_ns;
  }

  bool usable_complete(const Row& r) const {
    if (r.kind == kPartial) return false;
    if (r.kind == kExternal) return external_unchanged(r);
    return true;
  }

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
  // counts as absent and the next fetch brings it again.
  void forget_changed_reference(const BlobHash& h, const std::string& path);
};

namespace {

Result<struct stat> stat_regular(int fd, const fs::path& path) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return std::unexpected(io_error("stat", path, errno));
  if (!S_ISREG(st.st_mode))
    return fail(Errc::invalid_argument, "not a regular file: " + path.string());
  return st;
}

std::unexpected<Error> changed_while_importing(const fs::path& path) {
  return fail(Errc::changed, "file changed while importing: " + path.string());
}

// Reads a file of at most one group, `size` bytes by its stat, into `buf` (room for one byte
// more); false when it is no longer that long. A byte past the size shows a file that grew, and a
// short read of a regular file ends at its end, so one read usually tells. A change within the
// size, in the moment between the stat and the read, needs no second stat: the bytes are hashed
// again whenever they are read, and then no longer match.
Result<bool> read_small(int fd, uint64_t size, uint8_t* buf, const fs::path& path) {
  size_t got = 0;
  while (got < size + 1) {
    ssize_t n = ::pread(fd, buf + got, size + 1 - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(io_error("read", path, errno));
    if (n == 0) break;
    got += static_cast<size_t>(n);
    if (got == size) break;
  }
  return got == size;
}

}  // namespace

// Every file is referenced where it lies. One of at most a group has no outboard: its bytes are
// checked against the hash whenever they are read (open_reader).
Pending Store::Impl::referenced(const fs::path& path, const struct stat& st, const BlobHash& h) {
  Pending p;
  p.blob = {h, static_cast<uint64_t>(st.st_size)};
  p.kind = kExternal;
  if (!path.empty() && path.native().front() == '/') {
    p.path = path.native();
  } else {
    std::error_code ec;
    fs::path abs = fs::absolute(path, ec);
    p.path = (ec ? path : abs).string();
  }
  p.file_size = st.st_size;
  p.mtime_ns = mtime_ns_of(st);
  return p;
}

Result<Pending> Store::Impl::prepare_opened(Fd fd, const fs::path& path, unsigned threads) const {
  if (!fd) return std::unexpected(io_error("open", path, errno));
  auto st = stat_regular(fd.get(), path);
  if (!st) return std::unexpected(st.error());
  const uint64_t size = static_cast<uint64_t>(st->st_size);
  if (size > kGroupLen) return prepare_large(fd.get(), path, *st, threads);
  uint8_t buf[kGroupLen + 1];
  auto same = read_small(fd.get(), size, buf, path);
  if (!same) return std::unexpected(same.error());
  if (!*same) return changed_while_importing(path);
  return referenced(path, *st, hash_bytes({buf, static_cast<size_t>(size)}));
}

// A file of more than one group: hashed with its outboard, then checked unchanged by its stat.
Result<Pending> Store::Impl::prepare_large(int fd, const fs::path& path, const struct stat& before,
                                           unsigned threads) const {
  const uint64_t size = static_cast<uint64_t>(before.st_size);
  fs::path outboard = tmp_path("outboard");
  Fd ob(::open(outboard.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!ob) return std::unexpected(io_error("create", outboard, errno));
  auto h = hash_file_tree(fd, size, ob.get(), threads, path);
  // The outboard is on disk before any row can name it.
  if (h)
    if (auto s = sync_file(ob.get(), outboard); !s) h = std::unexpected(s.error());
  struct stat after;
  const bool same = ::fstat(fd, &after) == 0 && after.st_size == before.st_size &&
                    mtime_ns_of(after) == mtime_ns_of(before);
  if (!h || !same) {
    ::unlink(outboard.c_str());
    if (!h) return std::unexpected(h.error());
    return changed_while_importing(path);
  }
  Pending p = referenced(path, before, *h);
  p.outboard_tmp = std::move(outboard);
  return p;
}

void Store::Impl::prepare_batch(std::span<const fs::path> paths, FolderCache& folders,
                                uint8_t* scratch, Result<Pending>* out) const {
  constexpr size_t kSlot = kGroupLen + 1;
  size_t index[kSmallBatch];
  struct stat stats[kSmallBatch];
  std::span<const uint8_t> bytes[kSmallBatch];
  size_t small = 0;
  for (size_t i = 0; i < paths.size(); ++i) {
    Fd fd = folders.open_file(paths[i]);
    if (!fd) {
      out[i] = std::unexpected(io_error("open", paths[i], errno));
      continue;
    }
    auto st = stat_regular(fd.get(), paths[i]);
    if (!st) {
      out[i] = std::unexpected(st.error());
      continue;
    }
    const uint64_t size = static_cast<uint64_t>(st->st_size);
    if (size > kGroupLen) {
      out[i] = prepare_large(fd.get(), paths[i], *st, 1);
      continue;
    }
    uint8_t* buf = scratch + small * kSlot;
    auto same = read_small(fd.get(), size, buf, paths[i]);
    if (!same || !*same) {
      out[i] = same ? changed_while_importing(paths[i]) : std::unexpected(same.error());
      continue;
    }
    index[small] = i;
    stats[small] = *st;
    bytes[small++] = {buf, static_cast<size_t>(size)};
  }
  BlobHash hashes[kSmallBatch];
  small_blob_hashes({bytes, small}, hashes);
  for (size_t j = 0; j < small; ++j)
    out[index[j]] = referenced(paths[index[j]], stats[j], hashes[j]);
}

Result<Pending> Store::Impl::prepare_bytes(std::span<const uint8_t> data) const {
  Pending p;
  p.blob.size = data.size();
  // Bytes of moderate size (a collection's names and hash sequence, mostly) are kept in their
  // row: the index's own commit makes them durable, where files would each need a sync.
  if (data.size() <= kInlineLimit) {
    p.kind = kInline;
    p.data.assign(data.begin(), data.end());
    p.blob.hash = hash_bytes(data);
    return p;
  }
  p.kind = kOwned;
  p.data_tmp = tmp_path("data");
  p.outboard_tmp = tmp_path("outboard");
  Fd df(::open(p.data_tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!df) return std::unexpected(io_error("create", p.data_tmp, errno));
  Fd ob(::open(p.outboard_tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  auto give_up = [&](Error e) -> Result<Pending> {
    drop_work(p);
    return std::unexpected(std::move(e));
  };
  if (!ob) return give_up(io_error("create", p.outboard_tmp, errno));
  // Hashed from memory as it is written: the data file is never read back.
  auto w = pwrite_all(df.get(), data.data(), data.size(), 0, p.data_tmp);
  if (!w) return give_up(w.error());
  unsigned threads = std::max(1u, std::min(8u, std::thread::hardware_concurrency()));
  auto h = hash_bytes_tree(data, ob.get(), threads, p.outboard_tmp);
  if (!h) return give_up(h.error());
  // Both files are on disk before any row can name them.
  if (auto s = sync_file(df.get(), p.data_tmp); !s) return give_up(s.error());
  if (auto s = sync_file(ob.get(), p.outboard_tmp); !s) return give_up(s.error());
  p.blob.hash = *h;
  return p;
}

void Store::Impl::forget_changed_reference(const BlobHash& h, const std::string& path) {
  {
    std::lock_guard lock(db_mutex);
    Stmt del(db, "DELETE FROM blobs WHERE hash=?1 AND kind=?2 AND path=?3");
    del.bind(1, h);
    del.bind(2, static_cast<int64_t>(kExternal));
    del.bind(3, path);
    if (del.step() != SQLITE_DONE || sqlite3_changes(db.get()) == 0) return;
  }
  remove_files(h, kExternal);
}

Result<void> Store::Impl::remove_files(const BlobHash& h, Kind kind) {
  if (kind == kOwned) ::unlink(data_path(h).c_str());
  if (kind == kOwned || kind == kExternal) ::unlink(outboard_path(h).c_str());
  if (kind == kPartial) {
    ::unlink(partial_data(h).c_str());
    ::unlink(partial_outboard(h).c_str());
  }
  return {};
}

// The row of a prepared import. With `replace` any row of that hash is overwritten; otherwise a
// row already there is left alone. True when the row was written.
Result<bool> Store::Impl::write_row(const Pending& p, int64_t now, bool replace) {
  static constexpr char kInsert[] =
      "INSERT INTO blobs(hash, size, kind, data, path, file_size, mtime_ns, verified, touched) "
      "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, 0, ?8) ON CONFLICT(hash) DO NOTHING";
  static constexpr char kReplace[] =
      "INSERT OR REPLACE INTO blobs(hash, size, kind, data, path, file_size, mtime_ns, verified, "
      "touched) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, 0, ?8)";
  Stmt st(db, replace ? kReplace : kInsert);
  st.bind(1, p.blob.hash).bind(2, static_cast<int64_t>(p.blob.size)).bind(3, int64_t{p.kind});
  if (p.kind == kInline)
    st.bind(4, std::span<const uint8_t>(p.data));
  else
    st.bind_null(4);
  if (p.kind == kExternal)
    st.bind(5, p.path).bind(6, p.file_size).bind(7, p.mtime_ns);
  else
    st.bind_null(5).bind_null(6).bind_null(7);
  st.bind(8, now);
  if (st.step() != SQLITE_DONE) return st.error("blob index");
  return sqlite3_changes(db.get()) > 0;
}

namespace {

// Rows of referenced files go into the index up to this many to a statement: per row, SQLite's
// cost is then mostly the b-tree insert rather than running a statement. A run of another length
// takes statements of its binary digits, so at most eight statements are ever prepared.
constexpr size_t kRowsPerInsert = 128;
constexpr size_t kInsertSizes = 8;  // 1, 2, 4 ... kRowsPerInsert rows
static_assert(kRowsPerInsert == size_t{1} << (kInsertSizes - 1));

std::string insert_many_sql(size_t rows) {
  std::string sql =
      "INSERT INTO blobs(hash, size, kind, path, file_size, mtime_ns, verified, touched) VALUES";
  // Plain "?"s, numbered in order: SQLite looks each numbered one up among those before it.
  for (size_t i = 0; i < rows; ++i) sql += i ? ",(?,?,2,?,?,?,0,?)" : "(?,?,2,?,?,?,0,?)";
  sql += " ON CONFLICT(hash) DO NOTHING";
  return sql;
}

}  // namespace

// Inserts rows of referenced files without work files (a power of two of them, at most
// kRowsPerInsert); returns how many were new (a row already there, or one repeated among them,
// is left alone).
Result<size_t> Store::Impl::insert_new_external(std::span<Pending* const> rows, int64_t now) {
  static const auto kSql = [] {
    std::array<std::string, kInsertSizes> sql;
    for (size_t i = 0; i < kInsertSizes; ++i) sql[i] = insert_many_sql(size_t{1} << i);
    return sql;
  }();
  sqlite3_stmt* st = db.prepared(kSql[static_cast<size_t>(std::countr_zero(rows.size()))].c_str());
  if (!st) return db.error("blob index");
  for (size_t i = 0; i < rows.size(); ++i) {
    const Pending& p = *rows[i];
    const int b = static_cast<int>(i * 6);
    // The rows outlive the statement's run, so nothing is copied.
    sqlite3_bind_blob(st, b + 1, p.blob.hash.bytes.data(), 32, SQLITE_STATIC);
    sqlite3_bind_int64(st, b + 2, static_cast<int64_t>(p.blob.size));
    sqlite3_bind_text(st, b + 3, p.path.data(), static_cast<int>(p.path.size()), SQLITE_STATIC);
    sqlite3_bind_int64(st, b + 4, p.file_size);
    sqlite3_bind_int64(st, b + 5, p.mtime_ns);
    sqlite3_bind_int64(st, b + 6, now);
  }
  int rc = sqlite3_step(st);
  sqlite3_reset(st);
  sqlite3_clear_bindings(st);
  if (rc != SQLITE_DONE) return db.error("blob index");
  return static_cast<size_t>(sqlite3_changes(db.get()));
}

// One prepared import whose row may already be there: a blob already complete and usable keeps
// its row (its work files are dropped); anything else is replaced, its work files moved into
// place first (`moved` then says data/ must be synced before the commit).
Result<void> Store::Impl::settle(Pending& p, int64_t now, bool& moved) {
  auto existing = load(p.blob.hash);
  if (!existing) return std::unexpected(existing.error());
  if (*existing && usable_complete(**existing)) {
    drop_work(p);
    Stmt touch(db, "UPDATE blobs SET touched=?2 WHERE hash=?1");
    touch.bind(1, p.blob.hash).bind(2, now);
    if (touch.step() != SQLITE_DONE) return touch.error("blob index");
    return {};
  }
  if (*existing) remove_files(p.blob.hash, (*existing)->kind);
  if (!p.outboard_tmp.empty()) {
    if (::rename(p.outboard_tmp.c_str(), outboard_path(p.blob.hash).c_str()) != 0)
      return std::unexpected(io_error("move outboard into", dir, errno));
    p.outboard_tmp.clear();
    moved = true;
  }
  if (!p.data_tmp.empty()) {
    if (::rename(p.data_tmp.c_str(), data_path(p.blob.hash).c_str()) != 0)
      return std::unexpected(io_error("move data into", dir, errno));
    p.data_tmp.clear();
    moved = true;
  }
  auto written = write_row(p, now, true);
  if (!written) return std::unexpected(written.error());
  return {};
}

// Puts prepared imports into the index, inside a transaction the caller holds (with db_mutex). A
// blob already complete and usable keeps its row (its work files are dropped); anything else is
// replaced, its work files moved into data/ first (`moved` then says data/ must be synced before
// the commit). On failure the caller rolls back; work files not yet moved are the caller's.
Result<void> Store::Impl::add_rows(std::span<Pending* const> rows, int64_t now, bool& moved) {
  // Rows go in in the order of their keys: the b-tree then takes them page by page, which costs
  // far less than landing each on a random page. Equal hashes keep their order, so of two files
  // alike in one batch the row names the first. The sort looks at a copy of each hash's first
  // bytes, which is almost always enough, rather than follow a pointer per comparison.
  struct Key {
    uint64_t prefix;
    uint32_t index;
  };
  std::vector<Key> keys(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    const Pending& p = *rows[i];
    uint64_t prefix;
    std::memcpy(&prefix, p.blob.hash.bytes.data(), sizeof prefix);
    keys[i] = {std::byteswap(prefix), static_cast<uint32_t>(i)};
    // The rows are visited in their own order here and in the hashes' order below, where each
    // would wait for its memory in turn: what is read there is fetched now, all at once.
    for (size_t line = 64; line < sizeof(Pending); line += 64)
      __builtin_prefetch(reinterpret_cast<const char*>(&p) + line);
    __builtin_prefetch(p.path.data());
  }
  std::sort(keys.begin(), keys.end(), [&](const Key& a, const Key& b) {
    if (a.prefix != b.prefix) return a.prefix < b.prefix;
    int c = std::memcmp(rows[a.index]->blob.hash.bytes.data(),
                        rows[b.index]->blob.hash.bytes.data(), 32);
    return c != 0 ? c < 0 : a.index < b.index;
  });
  std::vector<Pending*> order(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) order[i] = rows[keys[i].index];
  for (size_t i = 0; i < order.size();) {
    // New referenced files (the usual case) go in many to a statement; when some of them were
    // there already, each of that run is looked at on its own.
    size_t run = 0;
    while (run < kRowsPerInsert && i + run < order.size() && order[i + run]->kind == kExternal &&
           !order[i + run]->has_work_files())
      ++run;
    if (run > 0) {
      run = std::bit_floor(run);
      auto fresh = insert_new_external({order.data() + i, run}, now);
      if (!fresh) return std::unexpected(fresh.error());
      if (*fresh < run)
        for (size_t j = i; j < i + run; ++j)
          if (auto s = settle(*order[j], now, moved); !s) return s;
      i += run;
      continue;
    }
    Pending& p = *order[i++];
    // New content without work files costs one statement; a row already there is looked at.
    if (!p.has_work_files()) {
      auto written = write_row(p, now, false);
      if (!written) return std::unexpected(written.error());
      if (*written) continue;
    }
    if (auto s = settle(p, now, moved); !s) return s;
  }
  return {};
}

// Ends a transaction of add_rows: data/ is synced when work files moved there, so that the rows
// never name files a crash could lose.
Result<void> Store::Impl::end_rows(bool moved) {
  if (moved)
    if (auto s = sync_folder(dir / "data"); !s) {
      db.exec("ROLLBACK");
      return s;
    }
  auto c = db.exec("COMMIT");
  if (!c) db.exec("ROLLBACK");
  return c;
}

// Puts prepared imports into the index in one transaction; on failure nothing of them is in the
// index and no work file of them is left (one already moved into data/ is a stray no row names).
Result<void> Store::Impl::commit(std::span<Pending> pending) {
  std::lock_guard lock(db_mutex);
  auto tx = db.exec("BEGIN IMMEDIATE");
  if (tx) {
    bool moved = false;
    std::vector<Pending*> rows;
    for (auto& p : pending) rows.push_back(&p);
    tx = add_rows(rows, now_seconds(), moved);
    if (tx)
      tx = end_rows(moved);
    else
      db.exec("ROLLBACK");
  }
  if (!tx)
    for (auto& p : pending) drop_work(p);
  return tx;
}

// ---------------------------------------------------------------------------------------------
// Opening.

namespace {

Result<void> make_dirs(const fs::path& dir) {
  for (const char* sub : {"", "data", "partial", "tmp"}) {
    std::error_code ec;
    fs::create_directories(dir / sub, ec);
    if (ec) return std::unexpected(io_error("create folder", dir / sub, ec.value()));
  }
  return {};
}

// Tries the folder's lock once. Returns the held lock, an empty Fd when another process has it,
// or an error.
Result<Fd> try_lock(const fs::path& dir) {
  fs::path p = dir / "blobs.lock";
  Fd fd(::open(p.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!fd) return std::unexpected(io_error("open", p, errno));
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return Fd{};
    return std::unexpected(io_error("lock", p, errno));
  }
  return fd;
}

std::unexpected<Error> locked_error(const fs::path& dir) {
  return fail(Errc::locked, "the blob store " + dir.string() + " is in use by another process");
}

}  // namespace

Store::Store(std::unique_ptr<Impl> impl) : dir_(impl->dir), impl_(std::move(impl)) {}

Store::~Store() {
  impl_->pool.join();
  std::lock_guard lock(g_open_mutex);
  auto it = g_open_stores.find(dir_.string());
  if (it != g_open_stores.end() && it->second.expired()) g_open_stores.erase(it);
}

// Removes partial blobs nobody asked for again within kPartialMaxAge, and partial files no row
// names; only while the folder is being opened, when nothing can be writing them.
static void collect_stale_partials(Store::Impl& impl);

// Finishes an open once the lock is held; caller holds g_open_mutex.
static Result<std::shared_ptr<Store>> finish_open(const fs::path& dir, Fd lock) {
  auto impl = std::make_unique<Store::Impl>();
  impl->dir = dir;
  impl->lock_fd = std::move(lock);
  auto r = impl->db.open(dir / "blobs.db");
  if (!r) return std::unexpected(r.error());
  // Work files of an earlier process are garbage; nobody else can be using them now.
  std::error_code ec;
  for (auto& e : fs::directory_iterator(dir / "tmp", ec)) fs::remove(e.path(), ec);
  collect_stale_partials(*impl);
  std::shared_ptr<Store> store(new Store(std::move(impl)));
  g_open_stores[dir.string()] = store;
  return store;
}

static Result<fs::path> prepare_dir(const fs::path& dir) {
  auto made = make_dirs(dir);
  if (!made) return std::unexpected(made.error());
  std::error_code ec;
  fs::path canon = fs::canonical(dir, ec);
  if (ec) return std::unexpected(io_error("resolve", dir, ec.value()));
  return canon;
}

// One attempt at a prepared folder: the store this process has open there already, a new one
// once the lock is held, or null while another process holds the lock.
static Result<std::shared_ptr<Store>> open_once(const fs::path& canon) {
  std::lock_guard lock(g_open_mutex);
  auto it = g_open_stores.find(canon.string());
  if (it != g_open_stores.end())
    if (auto s = it->second.lock()) return s;
  auto fd = try_lock(canon);
  if (!fd) return std::unexpected(fd.error());
  if (*fd) return finish_open(canon, std::move(*fd));
  return std::shared_ptr<Store>{};
}

Result<std::shared_ptr<Store>> Store::open(const fs::path& dir, const OpenOptions& options) {
  auto canon = prepare_dir(dir);
  if (!canon) return std::unexpected(canon.error());
  auto deadline = std::chrono::steady_clock::now() + options.lock_wait;
  for (;;) {
    auto store = open_once(*canon);
    if (!store || *store) return store;
    if (std::chrono::steady_clock::now() >= deadline) return locked_error(*canon);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

asio::awaitable<Result<std::shared_ptr<Store>>> Store::open_async(fs::path dir) {
  auto canon = prepare_dir(dir);
  if (!canon) co_return std::unexpected(canon.error());
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex);
  for (;;) {
    auto store = open_once(*canon);
    if (!store || *store) co_return store;
    timer.expires_after(std::chrono::milliseconds(20));
    auto [ec] = co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    if (ec) co_return fail(Errc::abandoned, "opening the blob store was abandoned");
  }
}

// ---------------------------------------------------------------------------------------------
// Imports and collections.

Result<ImportedBlob> Store::import_file(const fs::path& path) {
  auto p =
      impl_->prepare_file(path, std::max(1u, std::min(8u, std::thread::hardware_concurrency())));
  if (!p) return std::unexpected(p.error());
  std::vector<Pending> v;
  v.push_back(std::move(*p));
  auto c = impl_->commit(v);
  if (!c) return std::unexpected(c.error());
  return v[0].blob;
}

Result<std::vector<ImportedBlob>> Store::import_files(std::span<const fs::path> paths) {
  if (paths.empty()) return std::vector<ImportedBlob>{};
  if (paths.size() == 1) {
    auto one = import_file(paths[0]);  // one file: all threads hash it
    if (!one) return std::unexpected(one.error());
    return std::vector<ImportedBlob>{*one};
  }
  // Workers take files kClaim at a time (neighbours in a folder share its lookup, and small files
  // are hashed together) and hand what they hashed over in their own outboxes; this thread empties
  // the outboxes into the index in whatever order the files were done, so that one slow file (or
  // a worker the system put aside) holds nothing else up. Rows go in kRound or more at a time, all
  // into one transaction while the hashing goes on, so that the index writes each page once
  // rather than once per batch; the transaction ends when everything is in, after kTxRows rows or
  // kTxTime (others wait for the index meanwhile), or when nothing arrives for kIdle. At most
  // about kWindow hashed files wait in the outboxes, so memory stays bounded. Per run of files, a
  // worker takes only its own outbox's lock.
  constexpr size_t kClaim = Impl::kSmallBatch;
  constexpr size_t kRound = 256;
  constexpr size_t kTxRows = 32768;
  constexpr auto kTxTime = std::chrono::milliseconds(50);
  constexpr auto kIdle = std::chrono::milliseconds(2);
  constexpr size_t kWindow = 16384;
  const size_t n = paths.size();
  struct Hashed {
    Result<Pending> result;
    size_t index;
  };
  struct Outbox {
    std::mutex mutex;
    std::vector<Hashed> items;  // guarded by mutex
  };
  const unsigned threads = std::max(1u, std::min(8u, std::thread::hardware_concurrency()));
  const size_t workers = std::min<size_t>(threads, (n + kClaim - 1) / kClaim);
  std::vector<Outbox> outboxes(workers);  // one per worker and one for this thread
  // Counters every worker touches, each on a cache line of its own.
  alignas(64) std::atomic<size_t> next{0};      // next file to claim
  alignas(64) std::atomic<size_t> produced{0};  // files hashed and handed over
  alignas(64) std::atomic<size_t> wake_at{
      SIZE_MAX};  // this thread sleeps until `produced` reaches it
  alignas(64) std::atomic<size_t> allowed{
      kWindow};  // files may be handed over while `produced` is below
  alignas(64) std::atomic<bool> stop{false};
  std::mutex mutex;
  std::condition_variable hashed;  // this thread waits here for files
  std::condition_variable room;    // workers wait here while the window is full
  // Hashes one claimed run of files into `outbox`; a worker first waits for room in the window
  // (this thread, which makes the room, does not).
  struct Hasher {
    FolderCache folders;
    std::vector<uint8_t> scratch = std::vector<uint8_t>(Impl::kSmallBatch * (kGroupLen + 1));
  };
  auto hash_run = [&](size_t b, Outbox& outbox, Hasher& hasher, bool wait_for_room) {
    const size_t end = std::min(n, b + kClaim);
    if (wait_for_room && produced.load() >= allowed.load()) {
      std::unique_lock lock(mutex);
      room.wait(lock, [&] { return stop.load() || produced.load() < allowed.load(); });
    }
    if (stop.load(std::memory_order_relaxed)) return;
    Result<Pending> prepared[kClaim];
    impl_->prepare_batch(paths.subspan(b, end - b), hasher.folders, hasher.scratch.data(),
                         prepared);
    {
      std::lock_guard lock(outbox.mutex);
      for (size_t i = b; i < end; ++i) outbox.items.push_back({std::move(prepared[i - b]), i});
    }
    // The run is counted once: the counter is shared by every worker. Every worker past the
    // mark wakes this thread (until it resets the mark), so a worker the system puts aside
    // right after its run delays nothing.
    if (produced.fetch_add(end - b) + (end - b) >= wake_at.load()) {
      std::lock_guard lock(mutex);
      hashed.notify_one();
    }
  };
  auto work = [&](Outbox& outbox) {
    // Each worker gets a table of open files of its own: opening and closing thousands of files
    // from several threads otherwise queues them all on the process's one table lock. Only the
    // standard streams stay in it, so a diagnostic from this thread still reaches stderr; the
    // worker hands no descriptor to anyone, so nothing else sees the difference. Where the kernel
    // lacks this, the shared table serves.
    ::close_range(3, ~0U, CLOSE_RANGE_UNSHARE);
    Hasher hasher;
    for (size_t b; !stop.load(std::memory_order_relaxed) && (b = next.fetch_add(kClaim)) < n;)
      hash_run(b, outbox, hasher, true);
  };
  // The workers, and this thread's own outbox (the last): while too little waits for the index,
  // this thread hashes too rather than sleep, so the index's work never waits for it to be woken
  // on a busy machine.
  std::vector<std::thread> pool;
  for (size_t w = 0; w + 1 < outboxes.size(); ++w) pool.emplace_back(work, std::ref(outboxes[w]));
  Hasher own_hasher;

  std::vector<ImportedBlob> out(n);
  std::optional<Error> first;  // the failure of the lowest-numbered file seen
  size_t first_index = n;
  std::unique_lock<std::mutex> tx;  // holds db_mutex while a transaction is open
  std::chrono::steady_clock::time_point tx_start;
  size_t tx_rows = 0;
  bool moved = false;
  int64_t now = 0;
  auto end_tx = [&] {
    auto c = impl_->end_rows(moved);
    if (!c && !first) first = c.error();
    tx.unlock();
  };
  // What each outbox held, taken by swapping vectors (the outbox gets back an empty one with room),
  // so no hashed file is moved one by one on this thread.
  std::vector<std::vector<Hashed>> taken(outboxes.size());
  std::vector<Pending*> rows;
  for (size_t done = 0; done < n && !first;) {
    const size_t want = done + std::min(kRound, n - done);
    if (produced.load() < want) {
      if (size_t b = next.fetch_add(kClaim); b < n) {
        hash_run(b, outboxes.back(), own_hasher, false);
        continue;
      }
      bool idle = false;
      {
        std::unique_lock lock(mutex);
        wake_at = want;
        auto arrived = [&] { return produced.load() >= wake_at.load(); };
        if (!tx.owns_lock())
          hashed.wait(lock, arrived);
        else
          idle = !hashed.wait_for(lock, kIdle, arrived);
        wake_at = SIZE_MAX;
      }
      if (idle) {
        end_tx();  // the index is not held while the hashing is slow
        continue;
      }
    }
    rows.clear();
    size_t count = 0;
    for (size_t o = 0; o < outboxes.size(); ++o) {
      taken[o].clear();
      {
        std::lock_guard lock(outboxes[o].mutex);
        taken[o].swap(outboxes[o].items);
      }
      count += taken[o].size();
      for (auto& h : taken[o]) {
        if (h.result) {
          rows.push_back(&*h.result);
        } else if (h.index < first_index) {
          first_index = h.index;
          first = h.result.error();
        }
      }
    }
    if (!first && !tx.owns_lock()) {
      tx = std::unique_lock(impl_->db_mutex);
      if (auto b = impl_->db.exec("BEGIN IMMEDIATE"); !b) {
        first = b.error();
        tx.unlock();
      }
      tx_start = std::chrono::steady_clock::now();
      tx_rows = 0;
      moved = false;
      now = now_seconds();
    }
    if (!first)
      if (auto a = impl_->add_rows(rows, now, moved); !a) first = a.error();
    if (first) {
      for (auto* p : rows) drop_work(*p);
      break;
    }
    for (auto& t : taken)
      for (auto& h : t) out[h.index] = h.result->blob;
    done += count;
    tx_rows += count;
    {
      std::lock_guard lock(mutex);
      allowed = done + kWindow;
    }
    room.notify_all();
    if (done == n || tx_rows >= kTxRows || std::chrono::steady_clock::now() - tx_start >= kTxTime)
      end_tx();
  }
  if (tx.owns_lock()) {
    impl_->db.exec("ROLLBACK");
    tx.unlock();
  }
  {
    std::lock_guard lock(mutex);
    stop = true;
  }
  room.notify_all();
  for (auto& t : pool) t.join();
  if (first) {
    // Files hashed after the failure leave no work files behind.
    for (auto& o : outboxes)
      for (auto& h : o.items)
        if (h.result) drop_work(*h.result);
    return std::unexpected(*first);
  }
  return out;
}

Result<ImportedBlob> Store::import_bytes(std::span<const uint8_t> data) {
  auto p = impl_->prepare_bytes(data);
  if (!p) return std::unexpected(p.error());
  std::vector<Pending> v;
  v.push_back(std::move(*p));
  auto c = impl_->commit(v);
  if (!c) return std::unexpected(c.error());
  return v[0].blob;
}

Result<BlobHash> Store::create_collection(std::span<const CollectionEntry> entries) {
  // The names and the sequence go into the index in one transaction.
  std::vector<Pending> blobs;
  auto meta = impl_->prepare_bytes(encode_collection_meta(entries));
  if (!meta) return std::unexpected(meta.error());
  blobs.push_back(std::move(*meta));
  std::vector<BlobHash> seq;
  seq.reserve(entries.size() + 1);
  seq.push_back(blobs[0].blob.hash);
  for (const auto& e : entries) seq.push_back(e.hash);
  auto root = impl_->prepare_bytes(encode_hash_seq(seq));
  if (!root) {
    drop_work(blobs[0]);
    return std::unexpected(root.error());
  }
  blobs.push_back(std::move(*root));
  if (auto c = impl_->commit(blobs); !c) return std::unexpected(c.error());
  return blobs[1].blob.hash;
}

Result<std::vector<uint8_t>> Store::read_blob(const BlobHash& hash, uint64_t max_size) {
  auto reader = open_reader(hash);
  if (!reader) return std::unexpected(reader.error());
  uint64_t size = (*reader)->size();
  if (size > max_size)
    return fail(Errc::invalid_argument, "blob " + hash.to_hex() + " is too large to read");
  std::vector<uint8_t> out(size);
  auto r = (*reader)->read_data(0, out);
  if (!r) return std::unexpected(r.error());
  return out;
}

Result<std::vector<CollectionEntry>> Store::read_collection(const BlobHash& root) {
  auto seq_bytes = read_blob(root);
  if (!seq_bytes) return std::unexpected(seq_bytes.error());
  auto seq = decode_hash_seq(*seq_bytes);
  if (!seq) return std::unexpected(seq.error());
  auto meta = read_blob((*seq)[0]);
  if (!meta) return std::unexpected(meta.error());
  auto names = decode_collection_names(*meta);
  if (!names) return std::unexpected(names.error());
  return pair_collection(*seq, std::move(*names));
}

BlobStatus Store::status(const BlobHash& hash) {
  std::lock_guard lock(impl_->db_mutex);
  auto row = impl_->load(hash);
  if (!row || !*row) return {};
  const Row& r = **row;
  if (r.kind == kPartial)
    return {BlobState::partial, static_cast<uint64_t>(r.size), static_cast<uint64_t>(r.verified)};
  if (!impl_->usable_complete(r)) return {};
  return {BlobState::complete, static_cast<uint64_t>(r.size), static_cast<uint64_t>(r.size)};
}

// ---------------------------------------------------------------------------------------------
// Reading.

namespace {

// A blob held in memory; one larger than a group has its outboard made on the first read of it.
class MemoryReader : public BlobReader {
 public:
  explicit MemoryReader(std::vector<uint8_t> data) : data_(std::move(data)) {}
  uint64_t size() const override { return data_.size(); }
  Result<void> read_data(uint64_t offset, std::span<uint8_t> out) override {
    if (offset > data_.size() || out.size() > data_.size() - offset)
      return fail(Errc::invalid_argument, "read past the end of a blob");
    if (!out.empty()) std::memcpy(out.data(), data_.data() + offset, out.size());
    return {};
  }
  Result<void> read_outboard(uint64_t offset, std::span<uint8_t> out) override {
    if (out.empty()) return {};
    if (data_.size() <= kGroupLen)
      return fail(Errc::invalid_argument, "a blob of one group has no outboard");
    if (!outboard_) outboard_ = outboard_of(data_);
    if (offset > outboard_->size() || out.size() > outboard_->size() - offset)
      return fail(Errc::invalid_argument, "read past the end of an outboard");
    std::memcpy(out.data(), outboard_->data() + offset, out.size());
    return {};
  }

 private:
  std::vector<uint8_t> data_;
  std::optional<std::vector<uint8_t>> outboard_;
};

class FileReader : public BlobReader {
 public:
  FileReader(Fd data, fs::path data_path, Fd outboard, fs::path outboard_path, uint64_t size)
      : data_(std::move(data)),
        data_path_(std::move(data_path)),
        outboard_(std::move(outboard)),
        outboard_path_(std::move(outboard_path)),
        size_(size) {}
  uint64_t size() const override { return size_; }
  Result<void> read_data(uint64_t offset, std::span<uint8_t> out) override {
    return pread_all(data_.get(), out.data(), out.size(), offset, data_path_);
  }
  Result<void> read_outboard(uint64_t offset, std::span<uint8_t> out) override {
    return pread_all(outboard_.get(), out.data(), out.size(), offset, outboard_path_);
  }

 private:
  Fd data_;
  fs::path data_path_;
  Fd outboard_;
  fs::path outboard_path_;
  uint64_t size_;
};

std::unexpected<Error> not_found(const BlobHash& h) {
  return fail(Errc::not_found, "blob " + h.to_hex() + " is not in the store");
}

}  // namespace

Result<std::unique_ptr<BlobReader>> Store::open_reader(const BlobHash& hash) {
  Row r;
  {
    std::lock_guard lock(impl_->db_mutex);
    auto row = impl_->load(hash);
    if (!row) return std::unexpected(row.error());
    if (!*row || (*row)->kind == kPartial) return not_found(hash);
    r = std::move(**row);
  }
  if (r.kind == kInline) return std::make_unique<MemoryReader>(std::move(r.data));
  if (r.kind == kPacked) {
    fs::path pack = impl_->pack_path(r.path);
    Fd fd(::open(pack.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return std::unexpected(io_error("open", pack, errno));
    std::vector<uint8_t> bytes(static_cast<size_t>(r.size));
    auto read =
        pread_all(fd.get(), bytes.data(), bytes.size(), static_cast<uint64_t>(r.pack_offset), pack);
    if (!read) return std::unexpected(read.error());
    return std::make_unique<MemoryReader>(std::move(bytes));
  }
  fs::path data_path = r.kind == kOwned ? impl_->data_path(hash) : fs::path(r.path);
  Fd data(::open(data_path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!data) {
    if (r.kind == kExternal)
      return fail(Errc::changed, "file changed since it was imported: " + r.path);
    return std::unexpected(io_error("open", data_path, errno));
  }
  if (r.kind == kExternal) {
    struct stat st;
    if (::fstat(data.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != r.file_size ||
        mtime_ns_of(st) != r.mtime_ns)
      return fail(Errc::changed, "file changed since it was imported: " + r.path);
    // A file of one group has no outboard: its bytes are read now and must still hash to it,
    // which also catches a change the size and time do not show.
    if (static_cast<uint64_t>(r.size) <= kGroupLen) {
      std::vector<uint8_t> bytes(static_cast<size_t>(r.size));
      auto read = pread_all(data.get(), bytes.data(), bytes.size(), 0, data_path);
      if (!read || hash_bytes(bytes) != hash)
        return fail(Errc::changed, "file changed since it was imported: " + r.path);
      return std::make_unique<MemoryReader>(std::move(bytes));
    }
  }
  fs::path ob_path = impl_->outboard_path(hash);
  Fd ob(::open(ob_path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!ob) return std::unexpected(io_error("open", ob_path, errno));
  return std::make_unique<FileReader>(std::move(data), data_path, std::move(ob), ob_path,
                                      static_cast<uint64_t>(r.size));
}

// ---------------------------------------------------------------------------------------------
// Export.

namespace {

// The folder an export goes into, opened once so every step after works inside it.
struct ExportFolder {
  fs::path parent;
  std::string name;
  Fd dirfd;
};

Result<ExportFolder> open_export_folder(const fs::path& target) {
  ExportFolder folder{target.parent_path(), target.filename().string(), Fd()};
  if (folder.parent.empty()) folder.parent = ".";
  if (folder.name.empty() || folder.name == "." || folder.name == "..")
    return fail(Errc::invalid_argument, "cannot export to " + target.string());
  // O_NOFOLLOW on the folder itself: a folder that is a link is refused, not followed.
  folder.dirfd = Fd(::open(folder.parent.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder.dirfd) {
    if (errno == ENOTDIR || errno == ELOOP)
      return fail(Errc::invalid_argument,
                  "cannot export through a link: " + folder.parent.string());
    return std::unexpected(io_error("open folder", folder.parent, errno));
  }
  return folder;
}

}  // namespace

Result<uint64_t> Store::export_blob(const BlobHash& hash, const fs::path& target) {
  auto reader = open_reader(hash);
  if (!reader) return std::unexpected(reader.error());
  auto folder = open_export_folder(target);
  if (!folder) return std::unexpected(folder.error());
  auto& [parent, name, dirfd] = *folder;
  std::string tmp = "." + name + ".bc-export-" + random_suffix();
  Fd out(
      ::openat(dirfd.get(), tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!out) return std::unexpected(io_error("create", parent / tmp, errno));
  auto abandon = [&](Error e) -> Result<uint64_t> {
    ::unlinkat(dirfd.get(), tmp.c_str(), 0);
    return std::unexpected(std::move(e));
  };
  uint64_t size = (*reader)->size();
  bool copied = false;
  // Files we can name go through copy_file_range (a reflink where the file system has one).
  int src = -1;
  fs::path src_path;
  Row row;
  {
    std::lock_guard lock(impl_->db_mutex);
    auto r = impl_->load(hash);
    if (r && *r) row = **r;
  }
  Fd src_fd;
  // A file of one group was read and checked by open_reader already: it is written from there.
  if (row.kind == kOwned || (row.kind == kExternal && size > kGroupLen)) {
    src_path = row.kind == kOwned ? impl_->data_path(hash) : fs::path(row.path);
    src_fd = Fd(::open(src_path.c_str(), O_RDONLY | O_CLOEXEC));
    src = src_fd.get();
    if (src >= 0 && row.kind == kExternal) {
      struct stat st;
      if (::fstat(src, &st) != 0 || st.st_size != row.file_size || mtime_ns_of(st) != row.mtime_ns)
        return abandon(Error(Errc::changed, "file changed since it was imported: " + row.path));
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
  if (row.kind == kExternal && size > kGroupLen) {
    const unsigned threads = std::clamp(std::thread::hardware_concurrency(), 1u, 8u);
    auto h = hash_file_tree(out.get(), size, -1, threads, target);
    if (!h) return abandon(h.error());
    if (*h != hash) {
      impl_->forget_changed_reference(hash, row.path);
      return abandon(Error(Errc::changed, "file changed since it was imported: " + row.path));
    }
  }
  if (::close(out.release()) != 0) return abandon(io_error("write", target, errno));
  if (::renameat(dirfd.get(), tmp.c_str(), dirfd.get(), name.c_str()) != 0)
    return abandon(io_error("move into place", target, errno));
  return size;
}

// ---------------------------------------------------------------------------------------------
// Export by moving the store's own file out.

namespace {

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

}  // namespace

Result<uint64_t> Store::export_blob_by_move(const BlobHash& hash, const fs::path& target) {
  std::unique_lock lock(impl_->db_mutex);
  auto row = impl_->load(hash);
  if (!row) return std::unexpected(row.error());
  // Most blobs of a folder are small and kept together: those go to export_blob at once.
  bool movable = *row && (*row)->kind == kOwned && static_cast<uint64_t>((*row)->size) > kGroupLen;
  if (movable) {
    // What a running send serves, or a fetch writes, stays where it is.
    std::unordered_set<BlobHash> tagged;
    impl_->tags->add_protected(tagged);
    std::lock_guard flight(impl_->flight_mutex);
    movable = !tagged.contains(hash) && !impl_->in_flight.contains(hash);
  }
  if (!movable) {
    lock.unlock();
    return export_blob(hash, target);
  }
  auto folder = open_export_folder(target);
  if (!folder) return std::unexpected(folder.error());
  auto& [parent, name, dirfd] = *folder;
  std::error_code ec;
  fs::path where = fs::absolute(target, ec);
  if (ec) where = target;
  const fs::path data = impl_->data_path(hash);
  struct stat st, dir_st;
  Fd src(::open(data.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  // Another file system (or a file not as recorded) is copied instead.
  movable = src && ::fchmod(src.get(), created_file_mode()) == 0 && ::fstat(src.get(), &st) == 0 &&
            S_ISREG(st.st_mode) && static_cast<int64_t>(st.st_size) == (*row)->size &&
            ::fstat(dirfd.get(), &dir_st) == 0 && dir_st.st_dev == st.st_dev;
  if (!movable) {
    lock.unlock();
    return export_blob(hash, target);
  }
  // The row names the exported file before the file moves: a crash in between leaves a row whose
  // file is not there (so the blob counts as absent) and a stray file in data/, never a row of an
  // owned blob whose file is gone.
  auto set_row = [&](bool external) -> Result<void> {
    Stmt u(impl_->db, external ? "UPDATE blobs SET kind=2, path=?2, file_size=?3, mtime_ns=?4, "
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
  std::string tmp = "." + name + ".bc-export-" + random_suffix();
  if (::renameat2(AT_FDCWD, data.c_str(), dirfd.get(), tmp.c_str(), RENAME_NOREPLACE) != 0) {
    int e = errno;
    (void)set_row(false);
    return std::unexpected(io_error("move received blob to", target, e));
  }
  if (::renameat(dirfd.get(), tmp.c_str(), dirfd.get(), name.c_str()) != 0) {
    int e = errno;
    if (::renameat(dirfd.get(), tmp.c_str(), AT_FDCWD, data.c_str()) == 0)
      (void)set_row(false);
    else
      ::unlinkat(dirfd.get(), tmp.c_str(), 0);
    return std::unexpected(io_error("move into place", target, e));
  }
  return static_cast<uint64_t>(st.st_size);
}

// ---------------------------------------------------------------------------------------------
// Tags and collection of garbage.

Result<TempTag> Store::temp_tag(const BlobHash& root, BlobFormat format) {
  std::vector<BlobHash> covered{root};
  if (format == BlobFormat::hash_seq) {
    auto bytes = read_blob(root);
    if (!bytes) return std::unexpected(bytes.error());
    auto seq = decode_hash_seq(*bytes);
    if (!seq) return std::unexpected(seq.error());
    covered.insert(covered.end(), seq->begin(), seq->end());
  } else if (status(root).state != BlobState::complete) {
    return not_found(root);
  }
  uint64_t id = impl_->tags->add(root, format, std::move(covered));
  return TempTag(impl_->tags, id, root, format);
}

bool Store::is_served(const BlobHash& root, BlobFormat format) const {
  return impl_->tags->is_served(root, format);
}

Result<GcStats> Store::collect_garbage(const GcPolicy& policy) {
  std::unordered_set<BlobHash> keep;
  impl_->tags->add_protected(keep);
  {
    std::lock_guard lock(impl_->flight_mutex);
    keep.insert(impl_->in_flight.begin(), impl_->in_flight.end());
  }
  int64_t cutoff = now_seconds() - policy.min_age.count();
  GcStats stats;
  std::lock_guard lock(impl_->db_mutex);
  struct Victim {
    BlobHash hash;
    Kind kind;
    int64_t size;
  };
  std::vector<Victim> victims;
  {
    Stmt st(impl_->db, "SELECT hash, kind, size FROM blobs WHERE touched <= ?1");
    if (!st.ok()) return impl_->db.error("blob index");
    st.bind(1, cutoff);
    int rc;
    while ((rc = st.step()) == SQLITE_ROW) {
      BlobHash h = st.hash(0);
      if (!keep.contains(h)) victims.push_back({h, static_cast<Kind>(st.i64(1)), st.i64(2)});
    }
    if (rc != SQLITE_DONE) return st.error("blob index");
  }
  // Rows go first: a crash between the two leaves stray files, never a row without its files.
  auto tx = impl_->db.exec("BEGIN IMMEDIATE");
  if (!tx) return std::unexpected(tx.error());
  for (const auto& v : victims) {
    Stmt del(impl_->db, "DELETE FROM blobs WHERE hash=?1");
    del.bind(1, v.hash);
    if (del.step() != SQLITE_DONE) {
      auto e = del.error("blob index");
      impl_->db.exec("ROLLBACK");
      return e;
    }
  }
  auto c = impl_->db.exec("COMMIT");
  if (!c) return std::unexpected(c.error());
  for (const auto& v : victims) {
    impl_->remove_files(v.hash, v.kind);
    ++stats.blobs_removed;
    if (v.kind != kExternal) stats.bytes_removed += static_cast<uint64_t>(v.size);
  }
  // Packs no row names any longer (their last blob went, or a crash came before their rows) go
  // too, but not one being written: the folder is listed before the writers are asked, and a
  // writer registers its pack before creating it.
  std::vector<std::string> packs;
  std::error_code ec;
  for (auto& e : fs::directory_iterator(impl_->dir / "data", ec)) {
    std::string name = e.path().filename().string();
    if (name.starts_with("pack-") && name.ends_with(".pack")) packs.push_back(std::move(name));
  }
  std::unordered_set<std::string> busy;
  {
    std::lock_guard flight(impl_->flight_mutex);
    busy = impl_->packs_in_flight;
  }
  std::unordered_set<std::string> named;
  {
    Stmt st(impl_->db, "SELECT DISTINCT path FROM blobs WHERE kind=4");
    int rc;
    while ((rc = st.step()) == SQLITE_ROW) named.insert(st.text(0));
    if (rc != SQLITE_DONE) return st.error("blob index");
  }
  for (const auto& name : packs)
    if (!busy.contains(name) && !named.contains(name)) ::unlink(impl_->pack_path(name).c_str());
  return stats;
}

// ---------------------------------------------------------------------------------------------
// Receiving.

namespace {

// Gathers contiguous writes into one pwrite; groups and parents each arrive in increasing order.
class Coalescer {
 public:
  Coalescer(int fd, fs::path path, size_t cap) : fd_(fd), path_(std::move(path)), cap_(cap) {}
  Result<void> write(uint64_t offset, std::span<const uint8_t> data) {
    if (!buf_.empty() && offset != start_ + buf_.size()) {
      auto f = flush();
      if (!f) return f;
    }
    // A piece as large as the buffer is written as it is, not copied first.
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
  // A second descriptor of the same file opened with O_DIRECT: large aligned pieces go through it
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

}  // namespace

// Small received blobs are appended to a pack file in data/, their bytes written once; rows name
// them only after the pack is on disk, so a blob counted present is always readable. A pack is
// never changed where rows point, and goes when no row names it (collect_garbage).
class PackWriter : public SmallBlobWriter {
 public:
  explicit PackWriter(Store::Impl& impl) : impl_(impl) {}
  ~PackWriter() override {
    (void)commit();
    close_pack();
  }

  Result<void> add(const BlobHash& hash, std::span<const uint8_t> data) override {
    if (data.size() > kGroupLen)
      return fail(Errc::invalid_argument, "blob too large to keep inline");
    if (fd_ && end_ + data.size() > kPackLimit) {
      auto c = commit();
      if (!c) return c;
      close_pack();
    }
    if (!fd_) {
      auto o = open_pack();
      if (!o) return o;
    }
    auto w = out_->write(end_, data);
    if (!w) return w;
    rows_.push_back({hash, end_, data.size()});
    end_ += data.size();
    if (rows_.size() >= kRowsPerCommit) return commit();
    return {};
  }

  Result<void> commit() override {
    if (rows_.empty()) return {};
    auto f = out_->flush();
    if (!f) return f;
    if (::fdatasync(fd_.get()) != 0) return std::unexpected(io_error("sync", path_, errno));
    // The pack's name in data/ must last as long as the rows that will name it.
    if (dir_synced_.valid())
      if (int e = dir_synced_.get(); e != 0)
        return std::unexpected(io_error("sync", impl_.dir / "data", e));
    std::lock_guard lock(impl_.db_mutex);
    auto tx = impl_.db.exec("BEGIN IMMEDIATE");
    if (!tx) return tx;
    int64_t now = now_seconds();
    uint64_t named = 0;
    for (const auto& r : rows_) {
      // A hash fixes the size, and a blob of one group is complete wherever it is kept, so a row
      // that is already there is this very blob.
      Stmt st(impl_.db,
              "INSERT INTO blobs(hash, size, kind, path, verified, touched, pack_offset) "
              "VALUES(?1, ?2, 4, ?3, 0, ?4, ?5) ON CONFLICT(hash) DO NOTHING");
      st.bind(1, r.hash).bind(2, static_cast<int64_t>(r.size)).bind(3, name_).bind(4, now);
      st.bind(5, static_cast<int64_t>(r.offset));
      if (st.step() != SQLITE_DONE) {
        auto e = st.error("blob index");
        impl_.db.exec("ROLLBACK");
        return e;
      }
      named += static_cast<uint64_t>(sqlite3_changes(impl_.db.get()));
    }
    auto c = impl_.db.exec("COMMIT");
    if (!c) return c;
    named_ += named;
    rows_.clear();
    return {};
  }

 private:
  static constexpr uint64_t kPackLimit = 64ull << 20;
  static constexpr size_t kRowsPerCommit = 16384;

  struct PendingRow {
    BlobHash hash;
    uint64_t offset;
    uint64_t size;
  };

  Result<void> open_pack() {
    name_ = "pack-" + random_suffix() + ".pack";
    path_ = impl_.pack_path(name_);
    {
      // Registered before the file exists, so collect_garbage never takes it for a stray.
      std::lock_guard lock(impl_.flight_mutex);
      impl_.packs_in_flight.insert(name_);
    }
    fd_ = Fd(::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!fd_) {
      int e = errno;
      close_pack();
      return std::unexpected(io_error("create", path_, e));
    }
    out_.emplace(fd_.get(), path_, 1 << 20);
    end_ = 0;
    named_ = 0;
    // The folder is synced while the pack fills, off the receiving path; commit() waits for it.
    dir_synced_ = std::async(std::launch::async, [dir = impl_.dir / "data"] {
      Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      return fd && ::fsync(fd.get()) == 0 ? 0 : errno;
    });
    return {};
  }

  // Ends the current pack; one no row names (nothing committed, or every blob already present)
  // is removed at once. Rows not committed are dropped with it.
  void close_pack() {
    if (name_.empty()) return;
    if (dir_synced_.valid()) dir_synced_.wait();
    out_.reset();
    fd_.reset();
    if (named_ == 0) ::unlink(path_.c_str());
    rows_.clear();
    std::lock_guard lock(impl_.flight_mutex);
    impl_.packs_in_flight.erase(name_);
    name_.clear();
  }

  Store::Impl& impl_;
  std::string name_;
  fs::path path_;
  Fd fd_;
  std::optional<Coalescer> out_;
  uint64_t end_ = 0;
  uint64_t named_ = 0;           // rows committed that name this pack
  std::future<int> dir_synced_;  // 0 or the errno of syncing data/ once the pack is in it
  std::vector<PendingRow> rows_;
};

Result<std::unique_ptr<SmallBlobWriter>> Store::begin_small_blobs() {
  return std::unique_ptr<SmallBlobWriter>(std::make_unique<PackWriter>(*impl_));
}

// Removes a partial blob: its files first (their space is what the index may need), then its row.
static void drop_partial(Store::Impl& impl, const BlobHash& hash);

class PartialWriter : public BlobWriter {
 public:
  PartialWriter(Store::Impl& impl, BlobHash hash, uint64_t size, Fd data, Fd outboard)
      : impl_(impl),
        hash_(hash),
        size_(size),
        data_fd_(std::move(data)),
        outboard_fd_(std::move(outboard)),
        data_(data_fd_.get(), impl.partial_data(hash), 1 << 20),
        outboard_(outboard_fd_.get(), impl.partial_outboard(hash), 64 << 10) {
    // Memory file systems have no disk to go to; where a file system has no O_DIRECT the open
    // fails. Either way all writes are buffered.
    struct statfs fs_info;
    if (::fstatfs(data_fd_.get(), &fs_info) == 0 && fs_info.f_type != TMPFS_MAGIC) {
      Fd direct(::open(impl.partial_data(hash).c_str(), O_WRONLY | O_DIRECT | O_CLOEXEC));
      if (direct) data_.use_direct(std::move(direct));
    }
    std::lock_guard lock(impl_.flight_mutex);
    impl_.in_flight.insert(hash_);
  }
  ~PartialWriter() override {
    if (out_of_space_)
      drop_partial(impl_, hash_);
    else if (!finished_)
      save_prefix();
    std::lock_guard lock(impl_.flight_mutex);
    impl_.in_flight.erase(impl_.in_flight.find(hash_));
  }
  Result<void> write_parent(uint64_t index, std::span<const uint8_t, 64> block) override {
    return noted(outboard_.write(index * kParentLen, block));
  }
  // The parents before a group reach the file with it, so that what a killed process leaves on
  // disk can be verified again (recover_partial) without waiting for a recorded prefix.
  Result<void> write_group(uint64_t offset, std::span<const uint8_t> data) override {
    auto w = noted(data_.write(offset, data));
    if (!w) return w;
    return noted(outboard_.flush());
  }
  void keep_prefix(uint64_t verified) override { verified_ = verified; }
  Result<void> finish() override {
    auto a = noted(data_.flush());
    if (!a) return a;
    auto b = noted(outboard_.flush());
    if (!b) return b;
    if (::fdatasync(data_fd_.get()) != 0 || ::fdatasync(outboard_fd_.get()) != 0)
      return noted(std::unexpected(io_error("sync", impl_.partial_data(hash_), errno)));
    std::lock_guard lock(impl_.db_mutex);
    if (::rename(impl_.partial_outboard(hash_).c_str(), impl_.outboard_path(hash_).c_str()) != 0 ||
        ::rename(impl_.partial_data(hash_).c_str(), impl_.data_path(hash_).c_str()) != 0)
      return std::unexpected(io_error("move received blob into", impl_.dir, errno));
    Stmt st(impl_.db,
            "INSERT OR REPLACE INTO blobs(hash, size, kind, verified, touched) "
            "VALUES(?1, ?2, 1, 0, ?3)");
    st.bind(1, hash_).bind(2, static_cast<int64_t>(size_)).bind(3, now_seconds());
    if (st.step() != SQLITE_DONE) return st.error("blob index");
    finished_ = true;
    return {};
  }

 private:
  // The verified prefix is recorded only after its bytes are on disk.
  void save_prefix() {
    if (!data_.flush() || !outboard_.flush()) return;
    if (::fdatasync(data_fd_.get()) != 0 || ::fdatasync(outboard_fd_.get()) != 0) return;
    std::lock_guard lock(impl_.db_mutex);
    Stmt st(impl_.db, "UPDATE blobs SET verified=?2, touched=?3 WHERE hash=?1 AND kind=3");
    st.bind(1, hash_).bind(2, static_cast<int64_t>(verified_)).bind(3, now_seconds()).step();
  }

  // A write that failed for lack of space dooms the partial: kept, it would hold the space that
  // every later write (the indexes' included) needs.
  Result<void> noted(Result<void> r) {
    if (!r && r.error().code() == Errc::no_space) out_of_space_ = true;
    return r;
  }

  Store::Impl& impl_;
  BlobHash hash_;
  uint64_t size_;
  Fd data_fd_;
  Fd outboard_fd_;
  Coalescer data_;
  Coalescer outboard_;
  uint64_t verified_ = 0;
  bool finished_ = false;
  bool out_of_space_ = false;
};

Result<std::unique_ptr<BlobWriter>> Store::begin_blob(const BlobHash& hash, uint64_t size,
                                                      uint64_t from) {
  if (size <= kGroupLen) return fail(Errc::invalid_argument, "a blob of one group is kept inline");
  std::lock_guard lock(impl_->db_mutex);
  auto existing = impl_->load(hash);
  if (!existing) return std::unexpected(existing.error());
  bool resume = from > 0 && *existing && (*existing)->kind == kPartial &&
                static_cast<uint64_t>((*existing)->size) == size &&
                static_cast<uint64_t>((*existing)->verified) >= from;
  if (from > 0 && !resume) return fail(Errc::invalid_argument, "no verified prefix to resume from");
  if (!resume && *existing) impl_->remove_files(hash, (*existing)->kind);
  int flags = O_RDWR | O_CREAT | O_CLOEXEC | (resume ? 0 : O_TRUNC);
  Fd data(::open(impl_->partial_data(hash).c_str(), flags, 0600));
  if (!data) return std::unexpected(io_error("create", impl_->partial_data(hash), errno));
  Fd ob(::open(impl_->partial_outboard(hash).c_str(), flags, 0600));
  if (!ob) return std::unexpected(io_error("create", impl_->partial_outboard(hash), errno));
  if (!resume) {
    Stmt st(impl_->db,
            "INSERT OR REPLACE INTO blobs(hash, size, kind, verified, touched) VALUES(?1, ?2, 3, "
            "0, ?3)");
    st.bind(1, hash).bind(2, static_cast<int64_t>(size)).bind(3, now_seconds());
    if (st.step() != SQLITE_DONE) return st.error("blob index");
  }
  std::unique_ptr<BlobWriter> w =
      std::make_unique<PartialWriter>(*impl_, hash, size, std::move(data), std::move(ob));
  w->keep_prefix(from);
  return w;
}

// ---------------------------------------------------------------------------------------------
// Asynchronous forms.

template <class F>
auto Store::offload(F f) -> asio::awaitable<decltype(f())> {
  using R = decltype(f());
  struct Runner {
    static asio::awaitable<R> run(F fn) { co_return fn(); }
  };
  auto r = co_await asio::co_spawn(impl_->pool, Runner::run(std::move(f)), asio::use_awaitable);
  co_return r;
}

// The lambdas are named locals: GCC 12 mishandles init-captures inside a co_await expression.
asio::awaitable<Result<ImportedBlob>> Store::import_file_async(fs::path path) {
  // The caller's frame keeps the store alive; the work holds only a plain pointer, so the last
  // reference is never dropped on (and the pool never joined from) one of the store's threads.
  auto self = shared_from_this();
  auto work = [s = this, p = std::move(path)] { return s->import_file(p); };
  auto r = co_await offload(std::move(work));
  co_return r;
}

asio::awaitable<Result<std::vector<ImportedBlob>>> Store::import_files_async(
    std::vector<fs::path> paths) {
  auto self = shared_from_this();
  auto work = [s = this, p = std::move(paths)] { return s->import_files(p); };
  auto r = co_await offload(std::move(work));
  co_return r;
}

asio::awaitable<Result<BlobHash>> Store::create_collection_async(
    std::vector<CollectionEntry> entries) {
  auto self = shared_from_this();
  auto work = [s = this, e = std::move(entries)] { return s->create_collection(e); };
  auto r = co_await offload(std::move(work));
  co_return r;
}

asio::awaitable<Result<uint64_t>> Store::export_blob_async(BlobHash hash, fs::path target) {
  auto self = shared_from_this();
  auto work = [s = this, hash, t = std::move(target)] { return s->export_blob(hash, t); };
  auto r = co_await offload(std::move(work));
  co_return r;
}

asio::awaitable<Result<uint64_t>> Store::export_blob_by_move_async(BlobHash hash, fs::path target) {
  auto self = shared_from_this();
  auto work = [s = this, hash, t = std::move(target)] { return s->export_blob_by_move(hash, t); };
  auto r = co_await offload(std::move(work));
  co_return r;
}

// ---------------------------------------------------------------------------------------------
// References that moved.

Result<void> Store::rename_references(const fs::path& from, const fs::path& to) {
  std::lock_guard lock(impl_->db_mutex);
  // Lengths and offsets count characters on both sides, as SQLite's text functions do.
  Stmt st(impl_->db,
          "UPDATE blobs SET path = ?2 || substr(path, length(?1) + 1) WHERE kind = 2 AND "
          "(path = ?1 OR substr(path, 1, length(?1) + 1) = ?1 || '/')");
  if (!st.ok()) return impl_->db.error("blob index");
  st.bind(1, from.string()).bind(2, to.string());
  if (st.step() != SQLITE_DONE) return st.error("blob index");
  return {};
}

// ---------------------------------------------------------------------------------------------
// Partial blobs after a crash, and partial blobs nobody wants.

static void drop_partial(Store::Impl& impl, const BlobHash& hash) {
  ::unlink(impl.partial_data(hash).c_str());
  ::unlink(impl.partial_outboard(hash).c_str());
  std::lock_guard lock(impl.db_mutex);
  Stmt st(impl.db, "DELETE FROM blobs WHERE hash=?1 AND kind=3");
  st.bind(1, hash).step();
}

static void collect_stale_partials(Store::Impl& impl) {
  const int64_t cutoff = now_seconds() - static_cast<int64_t>(kPartialMaxAge.count());
  std::vector<BlobHash> stale;
  std::unordered_set<std::string> named;
  {
    std::lock_guard lock(impl.db_mutex);
    Stmt st(impl.db, "SELECT hash, touched FROM blobs WHERE kind=3");
    if (!st.ok()) return;
    int rc;
    while ((rc = st.step()) == SQLITE_ROW) {
      const BlobHash h = st.hash(0);
      if (st.i64(1) <= cutoff)
        stale.push_back(h);
      else
        named.insert(h.to_hex());
    }
    if (rc != SQLITE_DONE) return;  // unsure what is named: nothing goes
  }
  for (const auto& h : stale) drop_partial(impl, h);
  std::error_code ec;
  for (auto& e : fs::directory_iterator(impl.dir / "partial", ec)) {
    const std::string name = e.path().filename().string();
    const std::string hex = name.substr(0, name.find('.'));
    if (!named.contains(hex)) fs::remove(e.path(), ec);
  }
}

Result<uint64_t> Store::recover_partial(const BlobHash& hash) {
  Row r;
  {
    std::lock_guard lock(impl_->db_mutex);
    auto row = impl_->load(hash);
    if (!row) return std::unexpected(row.error());
    if (!*row || (*row)->kind != kPartial) return 0;
    r = std::move(**row);
  }
  const uint64_t size = static_cast<uint64_t>(r.size);
  uint64_t good = static_cast<uint64_t>(r.verified);
  {
    // A fetch writing it records its own prefix when it ends.
    std::lock_guard flight(impl_->flight_mutex);
    if (impl_->in_flight.contains(hash)) return good;
  }
  Fd data(::open(impl_->partial_data(hash).c_str(), O_RDONLY | O_CLOEXEC));
  Fd outboard(::open(impl_->partial_outboard(hash).c_str(), O_RDONLY | O_CLOEXEC));
  struct stat data_st, outboard_st;
  if (!data || !outboard || ::fstat(data.get(), &data_st) != 0 ||
      ::fstat(outboard.get(), &outboard_st) != 0 || size <= kGroupLen || good >= size)
    return good;
  const uint64_t data_len = static_cast<uint64_t>(data_st.st_size);
  const uint64_t outboard_len = static_cast<uint64_t>(outboard_st.st_size);
  // Everything the files hold is checked against the tree again, from the recorded prefix on:
  // the prefix ends at the first parent or group that is missing or does not match.
  std::vector<uint8_t> group(kGroupLen);
  std::array<uint8_t, 64> block;
  TreeWalk walk(size, good, hash);
  uint64_t reached = good;
  while (auto node = walk.next()) {
    if (node->is_group()) {
      if (node->start + node->len > data_len ||
          !pread_exact(data.get(), group.data(), node->len, node->start, impl_->partial_data(hash),
                       "")
               .has_value() ||
          !group_matches(*node, {group.data(), static_cast<size_t>(node->len)}))
        break;
      reached = node->start + node->len;
    } else {
      if ((node->index + 1) * kParentLen > outboard_len ||
          !pread_exact(outboard.get(), block.data(), block.size(), node->index * kParentLen,
                       impl_->partial_outboard(hash), "")
               .has_value() ||
          parent_cv(block, node->root) != node->expected)
        break;
      ChainingValue left, right;
      std::copy_n(block.begin(), 32, left.begin());
      std::copy_n(block.begin() + 32, 32, right.begin());
      walk.descend(*node, left, right);
    }
  }
  // A resume starts inside the blob: when everything is there, its last group comes again.
  if (reached >= size) reached = (size - 1) / kGroupLen * kGroupLen;
  // The prefix is recorded only once its bytes are on disk, as a fetch records its own.
  if (reached > good && (::fdatasync(data.get()) != 0 || ::fdatasync(outboard.get()) != 0))
    reached = good;
  // Asked for again: it is kept another kPartialMaxAge from now.
  std::lock_guard lock(impl_->db_mutex);
  Stmt st(impl_->db,
          "UPDATE blobs SET verified=max(verified, ?2), touched=?3 WHERE hash=?1 AND kind=3");
  st.bind(1, hash).bind(2, static_cast<int64_t>(reached)).bind(3, now_seconds());
  if (st.step() != SQLITE_DONE) return st.error("blob index");
  return std::max(reached, good);
}

asio::awaitable<Result<uint64_t>> Store::recover_partial_async(BlobHash hash) {
  auto self = shared_from_this();
  auto work = [s = this, hash] { return s->recover_partial(hash); };
  auto r = co_await offload(std::move(work));
  co_return r;
}

}  // namespace bc::blobs
