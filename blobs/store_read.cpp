// Reading a complete blob: from its row, its pack, its data file or the file it references (which
// must still be as it was imported), and the whole bytes of a blob or the entries of a collection.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "blobs/hash.hpp"
#include "blobs/store_internal.hpp"
#include "blobs/tree.hpp"

namespace bc::blobs {

namespace {

// A blob held in memory; one larger than a group has its outboard made on the first read of it.
class MemoryReader : public BlobReader {
 public:
  explicit MemoryReader(std::vector<uint8_t> data) : data_(std::move(data)) {}
  uint64_t size() const override { return data_.size(); }
  Result<void> read_data(uint64_t offset, std::span<uint8_t> out) override {
    if (offset > data_.size() || out.size() > data_.size() - offset)
      return fail(Errc::invalid_argument, "read past the end of a blob");
    if (!out.empty()) std::memcpy(out.data(), data_.data() + offset, out.size());
    return {};
  }
  Result<void> read_outboard(uint64_t offset, std::span<uint8_t> out) override {
    if (out.empty()) return {};
    if (data_.size() <= kGroupLen)
      return fail(Errc::invalid_argument, "a blob of one group has no outboard");
    if (!outboard_) outboard_ = outboard_of(data_);
    if (offset > outboard_->size() || out.size() > outboard_->size() - offset)
      return fail(Errc::invalid_argument, "read past the end of an outboard");
    std::memcpy(out.data(), outboard_->data() + offset, out.size());
    return {};
  }

 private:
  std::vector<uint8_t> data_;
  std::optional<std::vector<uint8_t>> outboard_;
};

// The size and time a referenced file was imported with, and where it is.
struct ImportedAs {
  int64_t file_size = 0;
  int64_t mtime_ns = 0;
  std::string path;
};

class FileReader : public BlobReader {
 public:
  FileReader(Fd data, fs::path data_path, Fd outboard, fs::path outboard_path, uint64_t size,
             std::optional<ImportedAs> imported)
      : data_(std::move(data)),
        data_path_(std::move(data_path)),
        outboard_(std::move(outboard)),
        outboard_path_(std::move(outboard_path)),
        size_(size),
        imported_(std::move(imported)) {}
  uint64_t size() const override { return size_; }
  Result<void> read_data(uint64_t offset, std::span<uint8_t> out) override {
    return pread_all(data_.get(), out.data(), out.size(), offset, data_path_);
  }
  Result<void> read_data_slices(uint64_t offset,
                                std::span<const std::span<uint8_t>> slices) override {
    return preadv_exact(data_.get(), slices, offset, data_path_,
                        "file changed since it was imported: ");
  }
  // A response reads the outboard in order, one parent (64 bytes) before each pair of groups:
  // it is read ahead a slice at a time, not with a system call per parent (a 1 GiB blob has
  // 65,536 of them). The outboard is the store's own and never changes while the blob is kept.
  Result<void> read_outboard(uint64_t offset, std::span<uint8_t> out) override {
    if (out.size() > kOutboardAhead)
      return pread_all(outboard_.get(), out.data(), out.size(), offset, outboard_path_);
    if (offset < ahead_start_ || offset - ahead_start_ + out.size() > ahead_len_) {
      if (!ahead_) ahead_ = std::make_unique<uint8_t[]>(kOutboardAhead);
      size_t got = 0;
      while (got < kOutboardAhead) {
        const ssize_t n = ::pread(outboard_.get(), ahead_.get() + got, kOutboardAhead - got,
                                  static_cast<off_t>(offset + got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
      }
      ahead_start_ = offset;
      ahead_len_ = got;
      // Short of what was asked (the file ends, or the read failed): the plain read says why.
      if (got < out.size()) {
        ahead_len_ = 0;
        return pread_all(outboard_.get(), out.data(), out.size(), offset, outboard_path_);
      }
    }
    if (!out.empty()) std::memcpy(out.data(), ahead_.get() + (offset - ahead_start_), out.size());
    return {};
  }
  Result<void> check_unchanged() override {
    if (!imported_) return {};
    struct stat st;
    if (::fstat(data_.get(), &st) != 0 || st.st_size != imported_->file_size ||
        mtime_ns_of(st) != imported_->mtime_ns)
      return fail(Errc::changed, "file changed since it was imported: " + imported_->path);
    return {};
  }

 private:
  Fd data_;
  fs::path data_path_;
  Fd outboard_;
  fs::path outboard_path_;
  uint64_t size_;
  std::optional<ImportedAs> imported_;  // a referenced file's, none for the store's own
  static constexpr size_t kOutboardAhead = 16 * 1024;
  std::unique_ptr<uint8_t[]> ahead_;  // outboard bytes [ahead_start_, + ahead_len_)
  uint64_t ahead_start_ = 0;
  size_t ahead_len_ = 0;
};

}  // namespace

Result<std::unique_ptr<BlobReader>> Store::open_reader(const BlobHash& hash) {
  Row r;
  {
    std::lock_guard lock(impl_->db_mutex);
    auto row = impl_->load(hash);
    if (!row) return std::unexpected(row.error());
    if (!*row) return not_found(hash);
    r = std::move(**row);
  }
  return impl_->open_row_reader(hash, std::move(r), nullptr);
}

Result<std::unique_ptr<BlobReader>> Store::open_reader(const ImportedBlob& file) {
  Row r;
  r.kind = kExternal;
  r.size = static_cast<int64_t>(file.size);
  r.path = file.path;
  r.file_size = r.size;
  r.mtime_ns = file.mtime_ns;
  return impl_->open_row_reader(file.hash, std::move(r), nullptr);
}

Result<std::unique_ptr<BlobReader>> Store::Impl::open_row_reader(const BlobHash& hash, Row r,
                                                                 PackFiles* packs) const {
  if (r.kind == kPartial) return not_found(hash);
  if (r.kind == kInline) return std::make_unique<MemoryReader>(std::move(r.data));
  if (r.kind == kPacked) {
    fs::path pack = pack_path(r.path);
    Fd own;
    int fd = packs ? packs->open(r.path, pack) : -1;
    if (!packs) {
      own = Fd(::open(pack.c_str(), O_RDONLY | O_CLOEXEC));
      fd = own.get();
    }
    if (fd < 0) return std::unexpected(io_error("open", pack, errno));
    std::vector<uint8_t> bytes(static_cast<size_t>(r.size));
    auto read =
        pread_all(fd, bytes.data(), bytes.size(), static_cast<uint64_t>(r.pack_offset), pack);
    if (!read) return std::unexpected(read.error());
    return std::make_unique<MemoryReader>(std::move(bytes));
  }
  fs::path data_path = r.kind == kOwned ? this->data_path(hash) : fs::path(r.path);
  Fd data(::open(data_path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!data) {
    if (r.kind == kExternal)
      return fail(Errc::changed, "file changed since it was imported: " + r.path);
    return std::unexpected(io_error("open", data_path, errno));
  }
  if (r.kind == kOwned) {
    struct stat st;
    if (::fstat(data.get(), &st) != 0 || st.st_size < r.size) return not_found(hash);
  }
  if (r.kind == kExternal) {
    struct stat st;
    if (::fstat(data.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != r.file_size ||
        mtime_ns_of(st) != r.mtime_ns)
      return fail(Errc::changed, "file changed since it was imported: " + r.path);
    // A file of one group has no outboard: its bytes are read now and must still hash to it,
    // which also catches a change the size and time do not show.
    if (static_cast<uint64_t>(r.size) <= kGroupLen) {
      std::vector<uint8_t> bytes(static_cast<size_t>(r.size));
      auto read = pread_all(data.get(), bytes.data(), bytes.size(), 0, data_path);
      if (!read || hash_bytes(bytes) != hash)
        return fail(Errc::changed, "file changed since it was imported: " + r.path);
      return std::make_unique<MemoryReader>(std::move(bytes));
    }
  }
  fs::path ob_path = outboard_path(hash);
  Fd ob(::open(ob_path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!ob) return std::unexpected(io_error("open", ob_path, errno));
  std::optional<ImportedAs> imported;
  if (r.kind == kExternal) imported = ImportedAs{r.file_size, r.mtime_ns, r.path};
  return std::make_unique<FileReader>(std::move(data), data_path, std::move(ob), ob_path,
                                      static_cast<uint64_t>(r.size), std::move(imported));
}

Result<std::vector<uint8_t>> Store::read_blob(const BlobHash& hash, uint64_t max_size) {
  auto reader = open_reader(hash);
  if (!reader) return std::unexpected(reader.error());
  uint64_t size = (*reader)->size();
  if (size > max_size)
    return fail(Errc::invalid_argument, "blob " + hash.to_hex() + " is too large to read");
  std::vector<uint8_t> out(size);
  auto r = (*reader)->read_data(0, out);
  if (!r) return std::unexpected(r.error());
  return out;
}

Result<std::vector<CollectionEntry>> Store::read_collection(const BlobHash& root) {
  auto seq_bytes = read_blob(root);
  if (!seq_bytes) return std::unexpected(seq_bytes.error());
  auto seq = decode_hash_seq(*seq_bytes);
  if (!seq) return std::unexpected(seq.error());
  auto meta = read_blob((*seq)[0]);
  if (!meta) return std::unexpected(meta.error());
  auto names = decode_collection_names(*meta);
  if (!names) return std::unexpected(names.error());
  return pair_collection(*seq, std::move(*names));
}

}  // namespace bc::blobs
