// Imports: a file is read and hashed where it lies (and referenced there), bytes are hashed and
// kept in their row or in data/, and what is hashed becomes a pending import that
// store_import_rows.cpp puts into the index. Many files are hashed on worker threads while this
// thread writes their rows; a collection is two byte blobs put in together.
#include <fcntl.h>
#include <linux/close_range.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "blobs/hash.hpp"
#include "blobs/store_internal.hpp"
#include "blobs/tree.hpp"

namespace bc::blobs {

namespace {

// Imported bytes up to this size are kept in their row; their outboard, when they have one, is
// computed when they are read.
constexpr uint64_t kInlineLimit = 1 << 20;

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
  unsigned threads = hashing_threads();
  auto h = hash_bytes_tree(data, ob.get(), threads, p.outboard_tmp);
  if (!h) return give_up(h.error());
  // Both files are on disk before any row can name them.
  if (auto s = sync_file(df.get(), p.data_tmp); !s) return give_up(s.error());
  if (auto s = sync_file(ob.get(), p.outboard_tmp); !s) return give_up(s.error());
  p.blob.hash = *h;
  return p;
}

Result<ImportedBlob> Store::import_file(const fs::path& path) {
  auto p = impl_->prepare_file(path, hashing_threads());
  if (!p) return std::unexpected(p.error());
  std::vector<Pending> v;
  v.push_back(std::move(*p));
  auto c = impl_->commit(v);
  if (!c) return std::unexpected(c.error());
  return imported_of(v[0]);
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
  const unsigned threads = hashing_threads();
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
      for (auto& h : t) out[h.index] = imported_of(*h.result);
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
  return imported_of(v[0]);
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

}  // namespace bc::blobs
