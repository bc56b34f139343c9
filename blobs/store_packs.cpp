// Receiving many small blobs: appended to pack files in data/ and named in the index together,
// once the pack is on disk.
#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <future>
#include <optional>
#include <string>
#include <vector>

#include "blobs/store_internal.hpp"
#include "blobs/tree.hpp"

namespace bc::blobs {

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

}  // namespace bc::blobs
