// Collection of garbage: untagged content past its age, not being written, goes (rows first, then
// files), and so do packs no row names any longer.
#include <sqlite3.h>

#include <string>
#include <unordered_set>
#include <vector>

#include "blobs/store_internal.hpp"

namespace bc::blobs {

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

}  // namespace bc::blobs
