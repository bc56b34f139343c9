// After a crash, and after a move: partial blobs a killed fetch left behind are verified again and
// kept for a later fetch to resume (or dropped when nobody asks for them), and referenced files
// that a receive moved into place keep being found.
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <unordered_set>
#include <vector>

#include "blobs/file_io.hpp"
#include "blobs/store_internal.hpp"
#include "blobs/tree.hpp"

namespace bc::blobs {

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

// Partial blobs after a crash, and partial blobs nobody wants.

void drop_partial(Store::Impl& impl, const BlobHash& hash) {
  ::unlink(impl.partial_data(hash).c_str());
  ::unlink(impl.partial_outboard(hash).c_str());
  std::lock_guard lock(impl.db_mutex);
  Stmt st(impl.db, "DELETE FROM blobs WHERE hash=?1 AND kind=3");
  st.bind(1, hash).step();
}

void Store::drop_partial_blob(const BlobHash& hash) {
  // Held across the check and the removal, in the order begin_blob takes them, so no writer
  // starts on the files in between.
  std::lock_guard lock(impl_->db_mutex);
  std::lock_guard flight(impl_->flight_mutex);
  if (impl_->in_flight.contains(hash)) return;
  Stmt st(impl_->db, "DELETE FROM blobs WHERE hash=?1 AND kind=3");
  st.bind(1, hash);
  if (st.step() != SQLITE_DONE || sqlite3_changes(impl_->db.get()) == 0) return;
  ::unlink(impl_->partial_data(hash).c_str());
  ::unlink(impl_->partial_outboard(hash).c_str());
}

void collect_stale_partials(Store::Impl& impl) {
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

uint64_t Store::likely_held(const BlobHash& hash) {
  Row r;
  {
    std::lock_guard lock(impl_->db_mutex);
    auto row = impl_->load(hash);
    if (!row || !*row || (*row)->kind != kPartial) return 0;
    r = std::move(**row);
  }
  const uint64_t recorded = static_cast<uint64_t>(r.verified);
  struct stat st;
  if (r.size <= 0 || ::stat(impl_->partial_data(hash).c_str(), &st) != 0) return recorded;
  const uint64_t on_file =
      std::min<uint64_t>(static_cast<uint64_t>(st.st_size), static_cast<uint64_t>(r.size) - 1);
  return std::max(recorded, on_file / kGroupLen * kGroupLen);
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
  // A fetch writing it records its own prefix when it ends. One whose writer went idle (its sender
  // silent, or gone without the fetch knowing yet) may not end for long: what its files hold is
  // checked now, and a read that meets a write under way only stops the prefix early.
  if (being_written(hash)) return good;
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
}  // namespace bc::blobs
