#include "core/history/name_claims.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/engine/data_dir.hpp"
#include "core/engine/unicode.hpp"
#include "core/engine/unique_destination.hpp"
#include "core/engine/unix_now.hpp"
#include "core/history/live_transfers.hpp"
#include "core/history/transfers.hpp"

namespace bc::core::history {

namespace fs = std::filesystem;
using engine::Result;

namespace {

// The claims this process holds: the claimed path (as text) to the database that records it.
// A path may be held more than once for a moment: two receives trying the same free name, one
// of which finds it taken and lets go of its hold.
struct LiveClaims {
  std::mutex mutex;
  std::multimap<std::string, fs::path> claims;  // guarded by mutex
};

LiveClaims& live_claims() {
  static LiveClaims live;
  return live;
}

bool is_live(const std::string& path) {
  LiveClaims& live = live_claims();
  std::lock_guard lock(live.mutex);
  return live.claims.contains(path);
}

std::int64_t modified_ns(const struct stat& st) {
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

// `had_claims`, when given, tells whether the table was there before this open made it.
Result<engine::Database> open_claims_db(const fs::path& db_path, bool* had_claims = nullptr) {
  // The transfers table too: the sweep asks it whether a receive filled a claim.
  auto db = open_transfers_db(db_path);
  if (!db) return db;
  if (had_claims) {
    auto found =
        db->prepare("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'name_claims'");
    if (!found) return engine::fail(std::move(found.error()));
    auto row = found->step();
    if (!row) return engine::fail(std::move(row.error()));
    *had_claims = *row;
  }
  if (auto made = db->exec(kNameClaimsSchema); !made) return engine::fail(std::move(made.error()));
  return db;
}

void record_claim(const fs::path& db_path, const std::string& path, bool as_folder) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return;
  auto db = open_claims_db(db_path);
  if (!db) return;
  // A record left at this path by a claim an earlier run made (and that someone removed since)
  // is replaced: the name is this receive's now.
  (void)db->execute(
      "INSERT OR REPLACE INTO name_claims (path, device, inode, is_folder, modified_ns, "
      "claimed_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
      path, static_cast<std::int64_t>(st.st_dev), static_cast<std::int64_t>(st.st_ino), as_folder,
      modified_ns(st), engine::unix_now());
}

bool is_empty_folder(const std::string& path) {
  std::error_code ec;
  return fs::is_empty(fs::path(path), ec) && !ec;
}

struct RecordedClaim {
  std::string path;
  std::int64_t device = 0;
  std::int64_t inode = 0;
  bool is_folder = false;
  std::int64_t modified_ns = 0;
  std::int64_t claimed_at = 0;
};

// A claim recorded before it was made (device and inode 0): the process may have been killed
// before it made it, after, or while the name was found taken. What is at the path was made by
// it when it came into being at or after the record (its birth time, or the time its inode last
// changed where the file system keeps none), and is still empty.
bool made_after_record(const RecordedClaim& claim) {
  struct statx stx;
  if (::statx(AT_FDCWD, claim.path.c_str(), AT_SYMLINK_NOFOLLOW,
              STATX_BTIME | STATX_CTIME | STATX_TYPE | STATX_SIZE, &stx) != 0)
    return false;
  const std::int64_t born =
      (stx.stx_mask & STATX_BTIME) ? stx.stx_btime.tv_sec : stx.stx_ctime.tv_sec;
  if (born < claim.claimed_at) return false;
  if (claim.is_folder) return S_ISDIR(stx.stx_mode) && is_empty_folder(claim.path);
  return S_ISREG(stx.stx_mode) && stx.stx_size == 0;
}

// What is at the claim's path is still the claim as it was made, and nothing is in it.
bool untouched(const RecordedClaim& claim) {
  if (claim.device == 0 && claim.inode == 0) return made_after_record(claim);
  struct stat st;
  if (::lstat(claim.path.c_str(), &st) != 0) return false;
  if (static_cast<std::int64_t>(st.st_dev) != claim.device ||
      static_cast<std::int64_t>(st.st_ino) != claim.inode || modified_ns(st) != claim.modified_ns) {
    return false;
  }
  if (claim.is_folder) return S_ISDIR(st.st_mode) && is_empty_folder(claim.path);
  return S_ISREG(st.st_mode) && st.st_size == 0;
}

// A receive that began with or after the claim and finished into its path: what is there is what
// it received (an empty folder, say), not a claim left behind.
bool filled_by_a_receive(engine::Database& db, const RecordedClaim& claim) {
  auto found = db.prepare_bound(
      "SELECT 1 FROM transfers WHERE direction = 'receive' AND status = 'done' AND path = ?1 "
      "AND started_at >= ?2 LIMIT 1",
      engine::path_to_text(fs::path(claim.path)), claim.claimed_at);
  if (!found) return true;  // unknown: what is there stays
  auto row = found->step();
  return !row || *row;
}

}  // namespace

Result<fs::path> claim_receive_name(const fs::path& folder, std::string_view name, bool as_folder) {
  auto db_path = engine::history_db_path();
  // Each candidate is recorded before it is made: a process killed right after making it leaves
  // a record the next start can take it back by. The records of candidates found taken go once
  // the claim is made.
  std::optional<engine::Database> db;
  std::vector<std::string> candidates;
  auto before = [&](const fs::path& candidate) {
    if (!db_path) return;
    // Live from its record on: a start's sweep running meanwhile leaves it to this receive.
    {
      LiveClaims& live = live_claims();
      std::lock_guard lock(live.mutex);
      live.claims.emplace(candidate.native(), *db_path);
    }
    candidates.push_back(candidate.native());
    if (!db) {
      auto opened = open_claims_db(*db_path);
      if (!opened) return;
      db.emplace(std::move(*opened));
    }
    // A record an earlier run left at this free path names nothing any more.
    (void)db->execute(
        "INSERT OR REPLACE INTO name_claims (path, device, inode, is_folder, modified_ns, "
        "claimed_at) VALUES (?1, 0, 0, ?2, 0, ?3)",
        candidate.native(), as_folder, engine::unix_now());
  };
  auto claimed = as_folder ? engine::create_unique_directory(folder, name, before)
                           : engine::create_unique_file(folder, name, before);
  // The bytes of the name as the file system has them: the sweep looks the claim up by them.
  const std::string path = claimed ? claimed->native() : std::string();
  if (claimed && &claim_testing::after_made != nullptr) claim_testing::after_made(*claimed);
  for (const auto& candidate : candidates) {
    if (candidate == path) continue;
    {
      LiveClaims& live = live_claims();
      std::lock_guard lock(live.mutex);
      if (auto it = live.claims.find(candidate); it != live.claims.end()) live.claims.erase(it);
    }
    if (db)
      (void)db->execute("DELETE FROM name_claims WHERE path = ?1 AND device = 0 AND inode = 0",
                        candidate);
  }
  if (!claimed || !db_path) return claimed;
  record_claim(*db_path, path, as_folder);
  return claimed;
}

void end_receive_claim(const fs::path& claimed, bool received) {
  if (!received) engine::release_unfilled_claim(claimed);
  const std::string path = claimed.native();
  std::optional<fs::path> db_path;
  {
    LiveClaims& live = live_claims();
    std::lock_guard lock(live.mutex);
    if (auto it = live.claims.find(path); it != live.claims.end()) {
      db_path = std::move(it->second);
      live.claims.erase(it);
    }
  }
  if (!db_path) return;
  auto db = open_claims_db(*db_path);
  if (!db) return;
  (void)db->execute("DELETE FROM name_claims WHERE path = ?1", path);
}

namespace {

// The first start over a database that a build without claims wrote: that build, killed in a
// receive, left the empty file it had made under the real name, and no record names it. An
// unfinished receive row (stopped by this start as closed before it finished, or active and not
// running here) whose path is an empty regular file, and that no later receive finished into,
// names such a file.
std::size_t remove_claims_of_unrecorded_receives(engine::Database& db, const fs::path& db_path) {
  struct Unfinished {
    std::int64_t id = 0;
    std::string path;
    std::int64_t started_at = 0;
  };
  std::vector<Unfinished> rows;
  {
    auto found = db.prepare_bound(
        "SELECT id, path, started_at FROM transfers WHERE direction = 'receive' AND "
        "(status = 'active' OR (status = 'stopped' AND error = ?1))",
        kAppClosedBeforeFinish);
    if (!found) return 0;
    for (;;) {
      auto row = found->step();
      if (!row || !*row) break;
      auto id = found->column_int64(0);
      auto path = found->column_text(1);
      auto at = found->column_int64(2);
      if (!id || !path || !at) continue;
      rows.push_back({*id, std::move(*path), *at});
    }
  }
  std::size_t removed = 0;
  for (const auto& row : rows) {
    if (is_transfer_live(db_path, row.id)) continue;
    const fs::path path(row.path);
    if (is_live(path.native())) continue;
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != 0) continue;
    RecordedClaim claim;
    claim.path = path.native();
    claim.claimed_at = row.started_at;
    if (filled_by_a_receive(db, claim)) continue;
    if (::unlink(path.c_str()) == 0) ++removed;
  }
  return removed;
}

}  // namespace

std::size_t remove_abandoned_claims(const fs::path& db_path) {
  bool had_claims = true;
  auto db = open_claims_db(db_path, &had_claims);
  if (!db) return 0;
  const std::size_t unrecorded =
      had_claims ? 0 : remove_claims_of_unrecorded_receives(*db, db_path);
  std::vector<RecordedClaim> claims;
  {
    auto rows = db->prepare(
        "SELECT path, device, inode, is_folder, modified_ns, claimed_at FROM name_claims");
    if (!rows) return 0;
    for (;;) {
      auto row = rows->step();
      if (!row || !*row) break;
      RecordedClaim claim;
      auto path = rows->column_text(0);
      auto device = rows->column_int64(1);
      auto inode = rows->column_int64(2);
      auto folder = rows->column_int64(3);
      auto modified = rows->column_int64(4);
      auto at = rows->column_int64(5);
      if (!path || !device || !inode || !folder || !modified || !at) continue;
      claims.push_back({std::move(*path), *device, *inode, *folder != 0, *modified, *at});
    }
  }
  std::size_t removed = 0;
  for (const auto& claim : claims) {
    // A receive of this process holds it (a start that sweeps while a receive already runs).
    if (is_live(claim.path)) continue;
    if (!filled_by_a_receive(*db, claim) && untouched(claim)) {
      const bool gone =
          claim.is_folder ? ::rmdir(claim.path.c_str()) == 0 : ::unlink(claim.path.c_str()) == 0;
      if (gone) ++removed;
    }
    // Only this record: a live claim made at the same path meanwhile has another inode.
    (void)db->execute("DELETE FROM name_claims WHERE path = ?1 AND device = ?2 AND inode = ?3",
                      claim.path, claim.device, claim.inode);
  }
  return removed + unrecorded;
}

}  // namespace bc::core::history
