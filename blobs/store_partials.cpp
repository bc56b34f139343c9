// Receiving a blob larger than one group: verified bytes written to partial/ (keeping the verified
// prefix for a resume), moved into data/ when it is complete.
#include <fcntl.h>
#include <linux/magic.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include "blobs/store_internal.hpp"
#include "blobs/tree.hpp"

namespace bc::blobs {

class PartialWriter : public BlobWriter {
 public:
  PartialWriter(Store::Impl& impl, BlobHash hash, uint64_t size, Fd data, Fd outboard)
      : impl_(impl),
        hash_(hash),
        size_(size),
        data_fd_(std::move(data)),
        outboard_fd_(std::move(outboard)),
        data_(data_fd_.get(), impl.partial_data(hash), 1 << 20),
        outboard_(outboard_fd_.get(), impl.partial_outboard(hash), 64 << 10) {
    // Memory file systems have no disk to go to; where a file system has no O_DIRECT the open
    // fails. Either way all writes are buffered.
    struct statfs fs_info;
    if (::fstatfs(data_fd_.get(), &fs_info) == 0 && fs_info.f_type != TMPFS_MAGIC) {
      Fd direct(::open(impl.partial_data(hash).c_str(), O_WRONLY | O_DIRECT | O_CLOEXEC));
      if (direct) data_.use_direct(std::move(direct));
    }
    flight_->last_write = std::chrono::steady_clock::now().time_since_epoch().count();
    std::lock_guard lock(impl_.flight_mutex);
    impl_.in_flight.insert(hash_);
    // A writer set aside is still in in_flight (until it is gone) but no longer named here.
    impl_.writers[hash_] = flight_;
  }
  ~PartialWriter() override {
    if (set_aside()) {
      // Its files and row are the new writer's now; the bytes it still holds are the blob's
      // true bytes at their offsets, but need not go anywhere.
    } else if (out_of_space_ || doomed_) {
      drop_partial(impl_, hash_);
    } else if (!finished_) {
      save_prefix();
    }
    std::lock_guard lock(impl_.flight_mutex);
    impl_.in_flight.erase(impl_.in_flight.find(hash_));
    if (auto it = impl_.writers.find(hash_); it != impl_.writers.end() && it->second == flight_)
      impl_.writers.erase(it);
  }
  Result<void> write_parent(uint64_t index, std::span<const uint8_t, 64> block) override {
    if (set_aside()) return taken_over();
    return noted(outboard_.write(index * kParentLen, block));
  }
  // The parents before a group reach the file with it, so that what a killed process leaves on
  // disk can be verified again (recover_partial) without waiting for a recorded prefix.
  Result<void> write_group(uint64_t offset, std::span<const uint8_t> data) override {
    if (set_aside()) return taken_over();
    auto w = noted(data_.write(offset, data));
    if (!w) return w;
    flight_->last_write = std::chrono::steady_clock::now().time_since_epoch().count();
    return noted(outboard_.flush());
  }
  Result<void> write_slices(uint64_t offset,
                            std::span<const std::span<const uint8_t>> slices) override {
    if (set_aside()) return taken_over();
    auto w = noted(data_.write_slices(offset, slices));
    if (!w) return w;
    flight_->last_write = std::chrono::steady_clock::now().time_since_epoch().count();
    return noted(outboard_.flush());
  }
  // Written around the page cache, the data goes in one aligned slice; through it, where it lies.
  bool takes_slices() const override { return !data_.direct(); }
  void keep_prefix(uint64_t verified) override { verified_ = verified; }
  Result<void> finish() override {
    if (set_aside()) return taken_over();
    auto a = noted(data_.flush());
    if (!a) return a;
    auto b = noted(outboard_.flush());
    if (!b) return b;
    if (::fdatasync(data_fd_.get()) != 0 || ::fdatasync(outboard_fd_.get()) != 0)
      return noted(std::unexpected(io_error("sync", impl_.partial_data(hash_), errno)));
    std::lock_guard lock(impl_.db_mutex);
    // Set aside after the check above, the new writer has the files: checked again under
    // db_mutex, which begin_blob holds while it sets a writer aside.
    if (set_aside()) return taken_over();
    // Only the files this writer wrote become the blob: what lies at the partial names now must
    // be them, and hold the whole blob.
    auto ours = own_files_in_place();
    if (!ours) {
      // What the partial names hold is not known any more: nothing of it is kept.
      doomed_ = true;
      return ours;
    }
    if (::rename(impl_.partial_outboard(hash_).c_str(), impl_.outboard_path(hash_).c_str()) != 0 ||
        ::rename(impl_.partial_data(hash_).c_str(), impl_.data_path(hash_).c_str()) != 0)
      return std::unexpected(io_error("move received blob into", impl_.dir, errno));
    Stmt st(impl_.db,
            "INSERT OR REPLACE INTO blobs(hash, size, kind, verified, touched) "
            "VALUES(?1, ?2, 1, 0, ?3)");
    st.bind(1, hash_).bind(2, static_cast<int64_t>(size_)).bind(3, now_seconds());
    if (st.step() != SQLITE_DONE) return st.error("blob index");
    finished_ = true;
    return {};
  }

 private:
  Result<void> own_files_in_place() const {
    struct stat data_fd_st, outboard_fd_st, data_st, outboard_st;
    const bool same =
        ::fstat(data_fd_.get(), &data_fd_st) == 0 &&
        ::fstat(outboard_fd_.get(), &outboard_fd_st) == 0 &&
        ::lstat(impl_.partial_data(hash_).c_str(), &data_st) == 0 &&
        ::lstat(impl_.partial_outboard(hash_).c_str(), &outboard_st) == 0 &&
        data_st.st_dev == data_fd_st.st_dev && data_st.st_ino == data_fd_st.st_ino &&
        outboard_st.st_dev == outboard_fd_st.st_dev && outboard_st.st_ino == outboard_fd_st.st_ino;
    if (!same)
      return fail(Errc::changed, "the partial files of blob " + hash_.to_hex() +
                                     " were replaced while it was received");
    if (static_cast<uint64_t>(data_fd_st.st_size) < size_)
      return fail(Errc::changed, "the partial data of blob " + hash_.to_hex() + " is short");
    return {};
  }

  bool set_aside() const { return flight_->set_aside.load(); }
  std::unexpected<Error> taken_over() const {
    return fail(Errc::busy, "blob " + hash_.to_hex() + " was taken over by another fetch");
  }

  // The verified prefix is recorded only after its bytes are on disk.
  void save_prefix() {
    if (!data_.flush() || !outboard_.flush()) return;
    if (::fdatasync(data_fd_.get()) != 0 || ::fdatasync(outboard_fd_.get()) != 0) return;
    std::lock_guard lock(impl_.db_mutex);
    Stmt st(impl_.db, "UPDATE blobs SET verified=?2, touched=?3 WHERE hash=?1 AND kind=3");
    st.bind(1, hash_).bind(2, static_cast<int64_t>(verified_)).bind(3, now_seconds()).step();
  }

  // A write that failed for lack of space dooms the partial: kept, it would hold the space that
  // every later write (the indexes' included) needs.
  Result<void> noted(Result<void> r) {
    if (!r && r.error().code() == Errc::no_space) out_of_space_ = true;
    return r;
  }

  Store::Impl& impl_;
  BlobHash hash_;
  uint64_t size_;
  Fd data_fd_;
  Fd outboard_fd_;
  Coalescer data_;
  Coalescer outboard_;
  uint64_t verified_ = 0;
  bool finished_ = false;
  bool out_of_space_ = false;
  bool doomed_ = false;
  std::shared_ptr<Store::Impl::Flight> flight_ = std::make_shared<Store::Impl::Flight>();
};

Result<std::unique_ptr<BlobWriter>> Store::begin_blob(const BlobHash& hash, uint64_t size,
                                                      uint64_t from) {
  if (size <= kGroupLen) return fail(Errc::invalid_argument, "a blob of one group is kept inline");
  std::lock_guard lock(impl_->db_mutex);
  // One writer per blob: a second start would remove the first one's files (and the first's
  // finish would then move the second's unfinished ones into data/). The claim is made below, by
  // the writer, while db_mutex is still held, so no other start can come in between. A writer
  // gone idle is set aside only once the new one's files are open.
  if (being_written(hash))
    return fail(Errc::busy, "blob " + hash.to_hex() + " is being received by another fetch");
  std::shared_ptr<Impl::Flight> set_aside;
  {
    std::lock_guard flight(impl_->flight_mutex);
    if (auto it = impl_->writers.find(hash); it != impl_->writers.end()) set_aside = it->second;
  }
  auto existing = impl_->load(hash);
  if (!existing) return std::unexpected(existing.error());
  bool resume = from > 0 && *existing && (*existing)->kind == kPartial &&
                static_cast<uint64_t>((*existing)->size) == size &&
                static_cast<uint64_t>((*existing)->verified) >= from;
  if (from > 0 && !resume) return fail(Errc::invalid_argument, "no verified prefix to resume from");
  if (!resume && *existing) impl_->remove_files(hash, (*existing)->kind);
  int flags = O_RDWR | O_CREAT | O_CLOEXEC | (resume ? 0 : O_TRUNC);
  Fd data(::open(impl_->partial_data(hash).c_str(), flags, 0600));
  if (!data) return std::unexpected(io_error("create", impl_->partial_data(hash), errno));
  Fd ob(::open(impl_->partial_outboard(hash).c_str(), flags, 0600));
  if (!ob) return std::unexpected(io_error("create", impl_->partial_outboard(hash), errno));
  if (!resume) {
    Stmt st(impl_->db,
            "INSERT OR REPLACE INTO blobs(hash, size, kind, verified, touched) VALUES(?1, ?2, 3, "
            "0, ?3)");
    st.bind(1, hash).bind(2, static_cast<int64_t>(size)).bind(3, now_seconds());
    if (st.step() != SQLITE_DONE) return st.error("blob index");
  }
  if (set_aside) set_aside->set_aside = true;
  std::unique_ptr<BlobWriter> w =
      std::make_unique<PartialWriter>(*impl_, hash, size, std::move(data), std::move(ob));
  w->keep_prefix(from);
  return w;
}

bool Store::being_written(const BlobHash& hash) const {
  std::lock_guard lock(impl_->flight_mutex);
  auto it = impl_->writers.find(hash);
  if (it == impl_->writers.end()) {
    // Only writers set aside, on their way out.
    return false;
  }
  const std::chrono::steady_clock::duration last(it->second->last_write.load());
  return std::chrono::steady_clock::now().time_since_epoch() - last < kWriterIdleLimit;
}

}  // namespace bc::blobs
