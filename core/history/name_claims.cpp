#include "core/history/name_claims.hpp"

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
#include "core/history/transfers.hpp"

namespace bc::core::history {

namespace fs = std::filesystem;
using engine::Result;

namespace {

constexpr std::string_view kClaimsSchema =
    "CREATE TABLE IF NOT EXISTS name_claims (\n"
    "    path        TEXT PRIMARY KEY,\n"
    "    device      INTEGER NOT NULL,\n"
    "    inode       INTEGER NOT NULL,\n"
    "    is_folder   INTEGER NOT NULL,\n"
    "    modified_ns INTEGER NOT NULL,\n"
    "    claimed_at  INTEGER NOT NULL\n"
    ")";

// The claims this process holds: the claimed path (as text) to the database that records it.
struct LiveClaims {
  std::mutex mutex;
  std::map<std::string, fs::path> claims;  // guarded by mutex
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

Result<engine::Database> open_claims_db(const fs::path& db_path) {
  // The transfers table too: the sweep asks it whether a receive filled a claim.
  auto db = open_transfers_db(db_path);
  if (!db) return db;
  if (auto made = db->exec(kClaimsSchema); !made) return engine::fail(std::move(made.error()));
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

// What is at the claim's path is still the claim as it was made, and nothing is in it.
bool untouched(const RecordedClaim& claim) {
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
  auto claimed = as_folder ? engine::create_unique_directory(folder, name)
                           : engine::create_unique_file(folder, name);
  if (!claimed) return claimed;
  auto db_path = engine::history_db_path();
  if (!db_path) return claimed;
  // The bytes of the name as the file system has them: the sweep looks the claim up by them.
  const std::string path = claimed->native();
  {
    LiveClaims& live = live_claims();
    std::lock_guard lock(live.mutex);
    live.claims[path] = *db_path;
  }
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

std::size_t remove_abandoned_claims(const fs::path& db_path) {
  auto db = open_claims_db(db_path);
  if (!db) return 0;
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
  return removed;
}

}  // namespace bc::core::history
