// Collection of garbage: untagged content past its age, not being written, goes (rows first, then
// files), and so do packs no row names any longer; partial blobs go once too old for a resume, or
// the oldest first while together they take more of the disk than they may.
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <string>
#include <unordered_set>
#include <vector>

#include "blobs/store_internal.hpp"

namespace bc::blobs {

namespace {

// What a file takes on disk (its allocated blocks: a partial's data file may have holes); 0 when
// it is not there.
uint64_t disk_bytes(const fs::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return 0;
  return static_cast<uint64_t>(st.st_blocks) * 512;
}

uint64_t partial_budget(const GcPolicy& policy, const fs::path& dir) {
  if (policy.partial_max_bytes) return *policy.partial_max_bytes;
  struct statvfs vfs;
  if (::statvfs(dir.c_str(), &vfs) != 0) return UINT64_MAX;
  return static_cast<uint64_t>(vfs.f_blocks) * vfs.f_frsize / kPartialDiskShare;
}

}  // namespace

Result<GcStats> Store::collect_garbage(const GcPolicy& policy) {
  std::unordered_set<BlobHash> keep;
  std::vector<BlobHash> kept_sequences;
  impl_->tags->add_protected(keep, &kept_sequences);
  // What a receive's hash sequence names is kept as soon as the sequence is here; read before
  // db_mutex is taken (reading takes it).
  for (const BlobHash& root : kept_sequences) {
    auto bytes = read_blob(root);
    if (!bytes) continue;
    auto seq = decode_hash_seq(*bytes);
    if (seq) keep.insert(seq->begin(), seq->end());
  }
  const int64_t now = now_seconds();
  const int64_t cutoff = now - policy.min_age.count();
  const int64_t partial_cutoff = now - policy.partial_max_age.count();
  const uint64_t budget = partial_budget(policy, impl_->dir);
  GcStats stats;
  // Held throughout, and before the writers are looked at: begin_blob holds it while it starts a
  // writer, so none starts on what goes here.
  std::lock_guard lock(impl_->db_mutex);
  {
    std::lock_guard flight(impl_->flight_mutex);
    keep.insert(impl_->in_flight.begin(), impl_->in_flight.end());
  }
  struct Victim {
    BlobHash hash;
    Kind kind;
    int64_t size;
  };
  std::vector<Victim> victims;
  struct Partial {
    BlobHash hash;
    int64_t touched;
    uint64_t bytes;
  };
  std::vector<Partial> partials;
  uint64_t partial_bytes = 0;
  {
    Stmt st(impl_->db,
            "SELECT hash, kind, size, touched FROM blobs WHERE touched <= ?1 OR kind = 3");
    if (!st.ok()) return impl_->db.error("blob index");
    st.bind(1, cutoff);
    int rc;
    while ((rc = st.step()) == SQLITE_ROW) {
      const BlobHash h = st.hash(0);
      const Kind kind = static_cast<Kind>(st.i64(1));
      if (kind == kPartial) {
        const uint64_t bytes =
            disk_bytes(impl_->partial_data(h)) + disk_bytes(impl_->partial_outboard(h));
        partial_bytes += bytes;
        if (!keep.contains(h)) partials.push_back({h, st.i64(3), bytes});
        continue;
      }
      if (!keep.contains(h)) victims.push_back({h, kind, st.i64(2)});
    }
    if (rc != SQLITE_DONE) return st.error("blob index");
  }
  // Too old to be resumed, then the oldest while the partials take more than the budget.
  std::sort(partials.begin(), partials.end(),
            [](const Partial& a, const Partial& b) { return a.touched < b.touched; });
  for (const Partial& p : partials) {
    if (p.touched > partial_cutoff && partial_bytes <= budget) break;
    victims.push_back({p.hash, kPartial, static_cast<int64_t>(p.bytes)});
    partial_bytes -= std::min(partial_bytes, p.bytes);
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
    if (v.kind == kPartial) ++stats.partials_removed;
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
