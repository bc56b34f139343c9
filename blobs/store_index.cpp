// The index, blobs.db: one table keyed by hash (made, or upgraded once from the layouts earlier
// versions wrote, when the store opens), the lookup of a blob's row and what it says of the blob,
// and the removal of a blob's row and files.
#include <sqlite3.h>
#include <sys/stat.h>

#include <string>

#include "blobs/store_internal.hpp"

namespace bc::blobs {

namespace {

// The index is keyed by the hash itself: one b-tree, so a row costs one insert rather than two
// (a table and a unique index beside it), and the file is a third smaller.
constexpr char kColumns[] =
    "(hash BLOB NOT NULL PRIMARY KEY, size INTEGER NOT NULL, kind INTEGER NOT NULL, data BLOB,"
    " path TEXT, file_size INTEGER, mtime_ns INTEGER, verified INTEGER NOT NULL DEFAULT 0,"
    " touched INTEGER NOT NULL, pack_offset INTEGER) WITHOUT ROWID";

}  // namespace

Result<void> Db::open(const fs::path& path) {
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
  // Appended rather than concatenated: GCC 12 takes a temporary string's operator+ at -O2 for
  // an out-of-bounds copy (-Warray-bounds) in some include orders.
  std::string create = "CREATE TABLE IF NOT EXISTS blobs";
  create += kColumns;
  r = exec(create.c_str());
  if (!r) return r;
  r = upgrade();
  if (!r) return r;
  return check();
}

// A header written over fails the open itself; a page written over inside the file would only
// fail the first lookup that reads it, over and over for the life of the folder. The quick check
// reads every page once, at the one open a process makes.
Result<void> Db::check() {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db_, "PRAGMA quick_check", -1, &st, nullptr) != SQLITE_OK)
    return error("blob index");
  const int rc = sqlite3_step(st);
  std::string first;
  if (rc == SQLITE_ROW) {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    first = text ? text : "";
  }
  sqlite3_finalize(st);
  if (rc != SQLITE_ROW) return error("blob index");
  if (first == "ok") return {};
  failed_check_ = true;
  return fail(Errc::database, "blob index: " + first);
}

// An index made by an earlier version (a table with row ids beside a unique index on the hash,
// perhaps from before packs and without their column) is rewritten once into the keyed table.
Result<void> Db::upgrade() {
  sqlite3_stmt* keyed =
      prepared("SELECT wr FROM pragma_table_list WHERE schema='main' AND name='blobs'");
  if (!keyed) return error("blob index");
  int step = sqlite3_step(keyed);
  const bool done = step == SQLITE_ROW && sqlite3_column_int(keyed, 0) == 1;
  sqlite3_reset(keyed);
  if (step != SQLITE_ROW) return error("blob index");
  if (done) return {};
  sqlite3_stmt* has = prepared("SELECT 1 FROM pragma_table_info('blobs') WHERE name='pack_offset'");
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

Result<void> Db::exec(const char* sql) {
  char* msg = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &msg) != SQLITE_OK) {
    std::string text = std::string("blob index: ") + (msg ? msg : "error");
    sqlite3_free(msg);
    return fail(Errc::database, text);
  }
  return {};
}

std::unexpected<Error> Db::error(const char* what) const {
  return fail(Errc::database,
              std::string(what) + ": " + (db_ ? sqlite3_errmsg(db_) : "out of memory"));
}

Result<std::optional<Row>> Store::Impl::load(const BlobHash& h) const {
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
bool Store::Impl::external_unchanged(const Row& r) {
  struct stat st;
  if (::stat(r.path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return st.st_size == r.file_size && mtime_ns_of(st) == r.mtime_ns;
}

// A data file of our own shorter than its blob (a crash, or one written over) would fail every
// read of it: the blob then counts as absent, so the next fetch or import of it replaces the row.
bool Store::Impl::owned_file_whole(const BlobHash& h, int64_t size) const {
  struct stat st;
  return ::stat(data_path(h).c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= size;
}

bool Store::Impl::usable_complete(const BlobHash& h, const Row& r) const {
  if (r.kind == kPartial) return false;
  if (r.kind == kExternal) return external_unchanged(r) || repoint_to_shared(h, r);
  if (r.kind == kOwned) return owned_file_whole(h, r.size);
  return true;
}

bool Store::Impl::repoint_to_shared(const BlobHash& h, const Row& r) const {
  for (const ImportedBlob& file : tags->files_of(h, r.path)) {
    Row other;
    other.path = file.path;
    other.file_size = static_cast<int64_t>(file.size);
    other.mtime_ns = file.mtime_ns;
    if (other.file_size != r.size || !external_unchanged(other)) continue;
    Stmt st(db,
            "UPDATE blobs SET path=?3, file_size=?4, mtime_ns=?5 WHERE hash=?1 AND kind=?2 AND "
            "path=?6");
    st.bind(1, h).bind(2, static_cast<int64_t>(kExternal)).bind(3, other.path);
    st.bind(4, other.file_size).bind(5, other.mtime_ns).bind(6, r.path);
    return st.step() == SQLITE_DONE && sqlite3_changes(db.get()) > 0;
  }
  return false;
}

void Store::Impl::forget_changed_reference(const BlobHash& h, const std::string& path) {
  {
    std::lock_guard lock(db_mutex);
    // The bytes no longer match though the size and time do: a share of another copy keeps the
    // content.
    if (auto row = load(h); row && *row && (*row)->kind == kExternal && (*row)->path == path &&
                            repoint_to_shared(h, **row))
      return;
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

BlobStatus Store::status(const BlobHash& hash) {
  std::lock_guard lock(impl_->db_mutex);
  auto row = impl_->load(hash);
  if (!row || !*row) return {};
  const Row& r = **row;
  if (r.kind == kPartial)
    return {BlobState::partial, static_cast<uint64_t>(r.size), static_cast<uint64_t>(r.verified)};
  if (!impl_->usable_complete(hash, r)) return {};
  return {BlobState::complete, static_cast<uint64_t>(r.size), static_cast<uint64_t>(r.size)};
}

}  // namespace bc::blobs
