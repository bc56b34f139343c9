#include "blobs/store.hpp"

#include <fcntl.h>
#include <linux/magic.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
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

// Where a blob's bytes are: in its row (inline), in data/ under its hash (owned), in a file we
// reference (external), in partial/ while being received (partial), or at `pack_offset` in a pack
// file of data/ named by `path` (packed: small blobs received together).
enum Kind : int64_t { kInline = 0, kOwned = 1, kExternal = 2, kPartial = 3, kPacked = 4 };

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
    int rc = sqlite3_open_v2(path.c_str(), &db_,
                             SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                             nullptr);
    if (rc != SQLITE_OK) return error("cannot open blob index");
    sqlite3_busy_timeout(db_, 5000);
    // Pages large enough that a blob kept inline (at most 16 KiB) rarely spills to overflow pages.
    // Only the process holding blobs.lock opens the index, so it keeps SQLite's own locks for as
    // long as it is open instead of taking them around every statement.
    auto r = exec(
        "PRAGMA locking_mode=EXCLUSIVE;"
        "PRAGMA page_size=32768;"
        "PRAGMA journal_mode=WAL;"
        "PRAGMA synchronous=NORMAL;"
        "CREATE TABLE IF NOT EXISTS blobs ("
        "  hash BLOB NOT NULL UNIQUE,"
        "  size INTEGER NOT NULL,"
        "  kind INTEGER NOT NULL,"
        "  data BLOB,"
        "  path TEXT,"
        "  file_size INTEGER,"
        "  mtime_ns INTEGER,"
        "  verified INTEGER NOT NULL DEFAULT 0,"
        "  touched INTEGER NOT NULL,"
        "  pack_offset INTEGER"
        ");");
    if (!r) return r;
    // An index made before packs existed gains their column.
    sqlite3_stmt* has =
        prepared("SELECT 1 FROM pragma_table_info('blobs') WHERE name='pack_offset'");
    if (!has) return error("blob index");
    int step = sqlite3_step(has);
    sqlite3_reset(has);
    if (step == SQLITE_ROW) return {};
    return exec("ALTER TABLE blobs ADD COLUMN pack_offset INTEGER");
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
  size_t done = 0;
  while (done < len) {
    ssize_t n = ::pread(fd, buf + done, len - done, static_cast<off_t>(off + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(io_error("read", path, errno));
    }
    if (n == 0) return fail(Errc::changed, "file changed since it was imported: " + path.string());
    done += static_cast<size_t>(n);
  }
  return {};
}

Result<void> pwrite_all(int fd, const uint8_t* buf, size_t len, uint64_t off,
                        const fs::path& path) {
  size_t done = 0;
  while (done < len) {
    ssize_t n = ::pwrite(fd, buf + done, len - done, static_cast<off_t>(off + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(io_error("write", path, errno));
    }
    done += static_cast<size_t>(n);
  }
  return {};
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
struct Pending {
  ImportedBlob blob;
  Kind kind = kInline;
  std::vector<uint8_t> data;  // inline
  fs::path outboard_tmp;      // external / owned: outboard work file
  fs::path data_tmp;          // owned: data work file
  std::string path;           // external
  int64_t file_size = 0;
  int64_t mtime_ns = 0;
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

  Result<Pending> prepare_file(const fs::path& path, unsigned threads) const;
  Result<Pending> prepare_bytes(std::span<const uint8_t> data) const;
  Result<bool> write_row(const Pending& p, int64_t now, bool replace);
  Result<void> commit(std::vector<Pending>& pending);
  Result<void> remove_files(const BlobHash& h, Kind kind);
};

Result<Pending> Store::Impl::prepare_file(const fs::path& path, unsigned threads) const {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::unexpected(io_error("open", path, errno));
  struct stat before;
  if (::fstat(fd.get(), &before) != 0) return std::unexpected(io_error("stat", path, errno));
  if (!S_ISREG(before.st_mode))
    return fail(Errc::invalid_argument, "not a regular file: " + path.string());
  uint64_t size = static_cast<uint64_t>(before.st_size);
  Pending p;
  p.blob.size = size;
  // Every file is referenced where it lies. One of at most a group has no outboard: its bytes are
  // checked against the hash whenever they are read (open_reader).
  p.kind = kExternal;
  Result<BlobHash> h;
  if (size <= kGroupLen) {
    uint8_t buf[kGroupLen];
    auto r = pread_all(fd.get(), buf, size, 0, path);
    h = r ? Result<BlobHash>(hash_bytes({buf, size})) : std::unexpected(r.error());
  } else {
    p.outboard_tmp = tmp_path("outboard");
    Fd ob(::open(p.outboard_tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!ob) return std::unexpected(io_error("create", p.outboard_tmp, errno));
    h = hash_file(fd.get(), size, ob.get(), threads, path);
  }
  struct stat after;
  bool same = ::fstat(fd.get(), &after) == 0 && after.st_size == before.st_size &&
              mtime_ns_of(after) == mtime_ns_of(before);
  if (!h || !same) {
    if (!p.outboard_tmp.empty()) ::unlink(p.outboard_tmp.c_str());
    if (!h) return std::unexpected(h.error());
    return fail(Errc::changed, "file changed while importing: " + path.string());
  }
  p.blob.hash = *h;
  std::error_code ec;
  fs::path abs = path.is_absolute() ? path : fs::absolute(path, ec);
  p.path = (ec ? path : abs).string();
  p.file_size = before.st_size;
  p.mtime_ns = mtime_ns_of(before);
  return p;
}

Result<Pending> Store::Impl::prepare_bytes(std::span<const uint8_t> data) const {
  Pending p;
  p.blob.size = data.size();
  if (data.size() <= kGroupLen) {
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
  auto cleanup = [&] {
    ::unlink(p.data_tmp.c_str());
    ::unlink(p.outboard_tmp.c_str());
  };
  if (!ob) {
    cleanup();
    return std::unexpected(io_error("create", p.outboard_tmp, errno));
  }
  auto w = pwrite_all(df.get(), data.data(), data.size(), 0, p.data_tmp);
  if (!w) {
    cleanup();
    return std::unexpected(w.error());
  }
  auto h = hash_file(df.get(), data.size(), ob.get(), 1, p.data_tmp);
  if (!h) {
    cleanup();
    return std::unexpected(h.error());
  }
  p.blob.hash = *h;
  return p;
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

// Puts prepared imports into the index in one transaction. A blob already complete and usable
// keeps its row (its work files are dropped); anything else is replaced.
Result<void> Store::Impl::commit(std::vector<Pending>& pending) {
  std::lock_guard lock(db_mutex);
  auto drop_work = [](const Pending& p) {
    if (!p.data_tmp.empty()) ::unlink(p.data_tmp.c_str());
    if (!p.outboard_tmp.empty()) ::unlink(p.outboard_tmp.c_str());
  };
  auto tx = db.exec("BEGIN IMMEDIATE");
  if (!tx) {
    for (auto& p : pending) drop_work(p);
    return tx;
  }
  int64_t now = now_seconds();
  for (size_t i = 0; i < pending.size(); ++i) {
    Pending& p = pending[i];
    // Gives up the whole batch: nothing of it is in the index, no work file of it is left.
    auto undo = [&](size_t from, Error e) -> Result<void> {
      db.exec("ROLLBACK");
      for (size_t j = from; j < pending.size(); ++j) drop_work(pending[j]);
      return std::unexpected(std::move(e));
    };
    // New content without work files (the usual case) costs one statement; a row already there
    // is looked at below.
    if (p.data_tmp.empty() && p.outboard_tmp.empty()) {
      auto written = write_row(p, now, false);
      if (!written) return undo(i, written.error());
      if (*written) continue;
    }
    auto existing = load(p.blob.hash);
    if (!existing) return undo(i, existing.error());
    if (*existing && usable_complete(**existing)) {
      drop_work(p);
      Stmt touch(db, "UPDATE blobs SET touched=?2 WHERE hash=?1");
      touch.bind(1, p.blob.hash).bind(2, now).step();
      continue;
    }
    if (*existing) remove_files(p.blob.hash, (*existing)->kind);
    // Work files move into place before the row names them.
    if (!p.outboard_tmp.empty() &&
        ::rename(p.outboard_tmp.c_str(), outboard_path(p.blob.hash).c_str()) != 0)
      return undo(i, io_error("move outboard into", dir, errno));
    if (!p.data_tmp.empty() && ::rename(p.data_tmp.c_str(), data_path(p.blob.hash).c_str()) != 0)
      return undo(i, io_error("move data into", dir, errno));
    auto written = write_row(p, now, true);
    if (!written) return undo(i + 1, written.error());
  }
  return db.exec("COMMIT");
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
  // Workers hash files at most a window ahead of the index, so what waits in memory stays
  // bounded, while this thread puts each finished batch into the index in one transaction.
  // Batches double from kFirst up to kBatch, so that the index starts work early and then keeps
  // pace with the hashing.
  constexpr size_t kFirst = 256;
  constexpr size_t kBatch = 2048;
  constexpr size_t kGrowing = std::bit_width(kBatch / kFirst) - 1;   // batches below kBatch
  constexpr size_t kGrown = kFirst * ((size_t{1} << kGrowing) - 1);  // where they end
  constexpr size_t kWindow = 3 * kBatch;
  const size_t n = paths.size();
  auto batch_of = [&](size_t i) -> size_t {
    if (i < kGrown) return std::bit_width(i / kFirst + 1) - 1;
    return kGrowing + (i - kGrown) / kBatch;
  };
  auto batch_start = [&](size_t k) {
    size_t start =
        k <= kGrowing ? kFirst * ((size_t{1} << k) - 1) : kGrown + (k - kGrowing) * kBatch;
    return std::min(n, start);
  };
  const size_t batches = batch_of(n - 1) + 1;
  std::vector<ImportedBlob> out;
  out.reserve(n);
  std::vector<std::optional<Result<Pending>>> window(std::min(n, kWindow));  // slot: i % kWindow
  std::mutex mutex;
  std::condition_variable batch_hashed;   // wakes this thread once a whole batch is hashed
  std::condition_variable window_moved;   // wakes workers once a batch is in the index
  std::atomic<size_t> committed{0};       // written under mutex: paths before it are in the index
  std::vector<size_t> ready(batches, 0);  // guarded by mutex: hashed files of each batch
  std::atomic<bool> stop{false};
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t i; (i = next.fetch_add(1)) < n;) {
      if (i >= committed.load() + kWindow) {
        std::unique_lock lock(mutex);
        window_moved.wait(lock, [&] { return stop.load() || i < committed.load() + kWindow; });
      }
      if (stop.load()) return;
      auto r = impl_->prepare_file(paths[i], 1);
      bool whole = false;
      {
        std::lock_guard lock(mutex);
        window[i % kWindow] = std::move(r);
        size_t k = batch_of(i);
        whole = ++ready[k] == batch_start(k + 1) - batch_start(k);
      }
      if (whole) batch_hashed.notify_one();
    }
  };
  unsigned threads = std::max(1u, std::min(8u, std::thread::hardware_concurrency()));
  std::vector<std::thread> pool;
  for (unsigned i = 0; i < std::min<size_t>(threads, n); ++i) pool.emplace_back(work);
  auto drop_work = [](Pending& p) {
    if (!p.data_tmp.empty()) ::unlink(p.data_tmp.c_str());
    if (!p.outboard_tmp.empty()) ::unlink(p.outboard_tmp.c_str());
  };
  std::optional<Error> first;
  for (size_t k = 0; k < batches && !first; ++k) {
    const size_t b = batch_start(k);
    const size_t count = batch_start(k + 1) - b;
    std::vector<Pending> pending;
    pending.reserve(count);
    {
      std::unique_lock lock(mutex);
      batch_hashed.wait(lock, [&] { return ready[k] == count; });
      for (size_t i = b; i < b + count; ++i) {
        auto& slot = window[i % kWindow];
        if (*slot)
          pending.push_back(std::move(**slot));
        else if (!first)
          first = slot->error();
        slot.reset();
      }
    }
    if (first) {
      for (auto& p : pending) drop_work(p);
    } else if (auto c = impl_->commit(pending); !c) {
      first = c.error();
    } else {
      for (auto& p : pending) out.push_back(p.blob);
    }
    {
      std::lock_guard lock(mutex);
      committed = b + count;
      if (first) stop = true;
    }
    window_moved.notify_all();
  }
  for (auto& t : pool) t.join();
  if (first) {
    // Files hashed ahead of the failure leave no work files behind.
    for (auto& slot : window)
      if (slot && *slot) drop_work(**slot);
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
  auto meta = import_bytes(encode_collection_meta(entries));
  if (!meta) return std::unexpected(meta.error());
  std::vector<BlobHash> seq;
  seq.reserve(entries.size() + 1);
  seq.push_back(meta->hash);
  for (const auto& e : entries) seq.push_back(e.hash);
  auto root = import_bytes(encode_hash_seq(seq));
  if (!root) return std::unexpected(root.error());
  return root->hash;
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
  Result<void> read_outboard(uint64_t, std::span<uint8_t> out) override {
    if (!out.empty()) return fail(Errc::invalid_argument, "a blob of one group has no outboard");
    return {};
  }

 private:
  std::vector<uint8_t> data_;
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

Result<uint64_t> Store::export_blob(const BlobHash& hash, const fs::path& target) {
  auto reader = open_reader(hash);
  if (!reader) return std::unexpected(reader.error());
  fs::path parent = target.parent_path();
  if (parent.empty()) parent = ".";
  std::string name = target.filename().string();
  if (name.empty() || name == "." || name == "..")
    return fail(Errc::invalid_argument, "cannot export to " + target.string());
  // O_NOFOLLOW on the folder itself: a folder that is a link is refused, not followed.
  Fd dirfd(::open(parent.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dirfd) {
    if (errno == ENOTDIR || errno == ELOOP)
      return fail(Errc::invalid_argument, "cannot export through a link: " + parent.string());
    return std::unexpected(io_error("open folder", parent, errno));
  }
  std::string tmp = "." + name + ".bc-export-" + random_suffix();
  Fd out(::openat(dirfd.get(), tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                  0644));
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
  fs::path parent = target.parent_path();
  if (parent.empty()) parent = ".";
  std::string name = target.filename().string();
  if (name.empty() || name == "." || name == "..")
    return fail(Errc::invalid_argument, "cannot export to " + target.string());
  Fd dirfd(::open(parent.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dirfd) {
    if (errno == ENOTDIR || errno == ELOOP)
      return fail(Errc::invalid_argument, "cannot export through a link: " + parent.string());
    return std::unexpected(io_error("open folder", parent, errno));
  }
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
    if (!finished_) save_prefix();
    std::lock_guard lock(impl_.flight_mutex);
    impl_.in_flight.erase(impl_.in_flight.find(hash_));
  }
  Result<void> write_parent(uint64_t index, std::span<const uint8_t, 64> block) override {
    return outboard_.write(index * kParentLen, block);
  }
  Result<void> write_group(uint64_t offset, std::span<const uint8_t> data) override {
    return data_.write(offset, data);
  }
  void keep_prefix(uint64_t verified) override { verified_ = verified; }
  Result<void> finish() override {
    auto a = data_.flush();
    if (!a) return a;
    auto b = outboard_.flush();
    if (!b) return b;
    if (::fdatasync(data_fd_.get()) != 0 || ::fdatasync(outboard_fd_.get()) != 0)
      return std::unexpected(io_error("sync", impl_.partial_data(hash_), errno));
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

  Store::Impl& impl_;
  BlobHash hash_;
  uint64_t size_;
  Fd data_fd_;
  Fd outboard_fd_;
  Coalescer data_;
  Coalescer outboard_;
  uint64_t verified_ = 0;
  bool finished_ = false;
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

}  // namespace bc::blobs
