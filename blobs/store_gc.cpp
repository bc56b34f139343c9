// Collection of garbage: untagged content past its age, not being written, goes (rows first, then
// files), and so do packs and data files no row names any longer. What stopped receives left for
// a resume (their partials, and the whole blobs their holds keep) goes once too old for a resume,
// or for room while the disk has less free than it keeps for everything else.
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <optional>
#include <string>
#include <unordered_map>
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

// The file system's free space and what it keeps free for everything else. A file system that
// cannot be asked is taken to have room: nothing is given up on a guess.
struct Room {
  uint64_t free = UINT64_MAX;
  uint64_t keep = 0;
};

Room room_of(const GcPolicy& policy, const fs::path& dir) {
  Room room;
  struct statvfs vfs;
  if (::statvfs(dir.c_str(), &vfs) == 0) {
    room.free = static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;
    room.keep = std::min(static_cast<uint64_t>(vfs.f_blocks) * vfs.f_frsize / kFreeDiskShare,
                         kMostKeptFree);
  }
  if (policy.free_bytes) room.free = *policy.free_bytes;
  if (policy.keep_free_bytes) room.keep = *policy.keep_free_bytes;
  return room;
}

// SQLite reuses a -wal file from its start but never makes it smaller: a collection's one
// transaction of deletes leaves it as large as that transaction made it until the program exits.
// Past this after a collection that removed rows, it is given back.
constexpr int64_t kWalKeptBytes = 4 << 20;

struct Victim {
  BlobHash hash;
  Kind kind;
  int64_t size;
};

// What one stopped receive left that the room rule may give up: a partial no hold names, or a
// hold with everything it keeps.
struct Leftover {
  BlobHash root;
  int64_t since = 0;
  uint64_t bytes = 0;     // what giving it up frees on disk
  uint64_t verified = 0;  // what of it was received and verified
  std::optional<size_t> hold;
  std::vector<Victim> goes;
};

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
  // The young holds, and the holds that name each blob: a hold's root and, for a hash sequence
  // the store holds, what it names (read here too, before db_mutex).
  std::vector<ResumeHold> holds;
  std::unordered_map<BlobHash, std::vector<size_t>> held_by;
  for (const ResumeHold& hold : policy.holds) {
    if (hold.since <= partial_cutoff) continue;
    const size_t index = holds.size();
    holds.push_back(hold);
    auto name = [&held_by, index](const BlobHash& h) {
      auto& by = held_by[h];
      if (by.empty() || by.back() != index) by.push_back(index);
    };
    name(hold.root);
    const BlobStatus root = status(hold.root);
    // A sequence is whole hashes; one of a million entries is far more than a receive names.
    if (root.state != BlobState::complete || root.size % 32 != 0 || root.size > (32u << 20))
      continue;
    auto bytes = read_blob(hold.root);
    if (!bytes) continue;
    if (auto seq = decode_hash_seq(*bytes))
      for (const BlobHash& h : *seq) name(h);
  }
  GcStats stats;
  // Held throughout, and before the writers are looked at: begin_blob holds it while it starts a
  // writer, so none starts on what goes here.
  std::lock_guard lock(impl_->db_mutex);
  {
    std::lock_guard flight(impl_->flight_mutex);
    keep.insert(impl_->in_flight.begin(), impl_->in_flight.end());
  }
  std::vector<Victim> victims;
  std::vector<Leftover> leftovers;
  for (size_t i = 0; i < holds.size(); ++i)
    leftovers.push_back({holds[i].root, holds[i].since, 0, 0, i, {}});
  auto with_holds = [&leftovers](const std::vector<size_t>& by, const Victim& v, uint64_t bytes,
                                 uint64_t verified) {
    for (size_t index : by) {
      Leftover& l = leftovers[index];
      l.bytes += bytes;
      l.verified += verified;
      l.goes.push_back(v);
    }
  };
  {
    Stmt st(impl_->db,
            "SELECT hash, kind, size, touched, verified FROM blobs WHERE touched <= ?1 OR kind = 3");
    if (!st.ok()) return impl_->db.error("blob index");
    st.bind(1, cutoff);
    int rc;
    while ((rc = st.step()) == SQLITE_ROW) {
      const BlobHash h = st.hash(0);
      if (keep.contains(h)) continue;
      const Kind kind = static_cast<Kind>(st.i64(1));
      const auto held = held_by.find(h);
      if (kind == kPartial) {
        const uint64_t bytes =
            disk_bytes(impl_->partial_data(h)) + disk_bytes(impl_->partial_outboard(h));
        const Victim v{h, kPartial, static_cast<int64_t>(bytes)};
        const uint64_t verified = static_cast<uint64_t>(std::max<int64_t>(0, st.i64(4)));
        // With its holds, whatever its own age: they stopped no earlier than it was written.
        if (held != held_by.end()) {
          with_holds(held->second, v, bytes, verified);
        } else if (st.i64(3) <= partial_cutoff) {
          victims.push_back(v);
        } else {
          leftovers.push_back({h, st.i64(3), bytes, verified, std::nullopt, {v}});
        }
        continue;
      }
      const Victim v{h, kind, st.i64(2)};
      if (held != held_by.end()) {
        // A referenced file is the owner's: giving it up frees nothing of the disk.
        const uint64_t size = static_cast<uint64_t>(std::max<int64_t>(0, v.size));
        with_holds(held->second, v, kind == kExternal ? 0 : size, size);
        continue;
      }
      if (policy.holds_unread && st.i64(3) > partial_cutoff) {
        const uint64_t size = static_cast<uint64_t>(std::max<int64_t>(0, v.size));
        leftovers.push_back({h, st.i64(3), kind == kExternal ? 0 : size, size, std::nullopt, {v}});
        continue;
      }
      victims.push_back(v);
    }
    if (rc != SQLITE_DONE) return st.error("blob index");
  }
  // For room only, and only while the disk has less free than it keeps: the oldest first and, of
  // equal age, the least verified, so that the newest and largest is the last to go.
  std::sort(leftovers.begin(), leftovers.end(), [](const Leftover& a, const Leftover& b) {
    return a.since != b.since ? a.since < b.since : a.verified < b.verified;
  });
  Room room = room_of(policy, impl_->dir);
  std::vector<bool> hold_given_up(holds.size(), false);
  std::vector<const Leftover*> given_up;
  for (const Leftover& l : leftovers) {
    if (room.free >= room.keep) break;
    if (l.bytes == 0) continue;
    given_up.push_back(&l);
    if (l.hold) hold_given_up[*l.hold] = true;
    room.free += l.bytes;
    stats.given_up.push_back({l.root, l.verified});
  }
  // A blob two holds name goes only with both.
  std::unordered_set<BlobHash> going;
  for (const Leftover* l : given_up) {
    for (const Victim& v : l->goes) {
      const auto held = held_by.find(v.hash);
      if (held != held_by.end() &&
          std::any_of(held->second.begin(), held->second.end(),
                      [&hold_given_up](size_t i) { return !hold_given_up[i]; }))
        continue;
      if (going.insert(v.hash).second) victims.push_back(v);
    }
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
  // writer registers its pack before creating it. So do a blob's own data and outboard files that
  // no row names (a crash between a collection's commit and its unlinks, or an import's move and
  // its commit): files reach data/ only under db_mutex, each with its row.
  std::vector<std::string> packs;
  std::vector<std::string> files;
  std::error_code ec;
  for (auto& e : fs::directory_iterator(impl_->dir / "data", ec)) {
    std::string name = e.path().filename().string();
    if (name.starts_with("pack-") && name.ends_with(".pack"))
      packs.push_back(std::move(name));
    else if (name.ends_with(".data") || name.ends_with(".obao"))
      files.push_back(std::move(name));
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
  for (const auto& name : files) {
    const bool data = name.ends_with(".data");
    const auto hash = BlobHash::from_hex(std::string_view(name).substr(0, name.size() - 5));
    if (!hash) continue;
    Stmt st(impl_->db, "SELECT kind FROM blobs WHERE hash=?1");
    st.bind(1, *hash);
    const int rc = st.step();
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) return st.error("blob index");
    const bool has_row = rc == SQLITE_ROW;
    const Kind kind = has_row ? static_cast<Kind>(st.i64(0)) : kPartial;
    const bool wanted = has_row && (kind == kOwned || (!data && kind == kExternal));
    if (!wanted) ::unlink((impl_->dir / "data" / name).c_str());
  }
  if (!victims.empty() && disk_bytes(impl_->dir / "blobs.db-wal") > kWalKeptBytes)
    (void)impl_->db.exec("PRAGMA wal_checkpoint(TRUNCATE)");
  return stats;
}

}  // namespace bc::blobs
