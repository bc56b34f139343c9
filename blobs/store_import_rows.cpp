// Pending imports into the index: new rows of referenced files many to a statement in the order
// of their keys, rows already there looked at one by one, work files moved into data/ and synced
// before the transaction that names them commits.
#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <string>
#include <vector>

#include "blobs/store_internal.hpp"

namespace bc::blobs {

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
  if (*existing && usable_complete(p.blob.hash, **existing)) {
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

}  // namespace bc::blobs
