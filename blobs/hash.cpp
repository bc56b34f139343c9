#include "blobs/hash.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <blake3.h>
extern "C" {
#include <blake3_impl.h>
}

#include "blobs/file_io.hpp"
#include "blobs/tree.hpp"

// The chunk and parent primitives come from the implementation's internal header; tree.cpp holds
// the check that it is the release this code was written for.

namespace bc::blobs {

std::string BlobHash::to_hex() const {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(64, '0');
  for (size_t i = 0; i < 32; ++i) {
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 15];
  }
  return out;
}

static int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<BlobHash> BlobHash::from_hex(std::string_view text) {
  if (text.size() != 64) return std::nullopt;
  BlobHash h;
  for (size_t i = 0; i < 32; ++i) {
    int hi = hex_value(text[2 * i]);
    int lo = hex_value(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    h.bytes[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return h;
}

BlobHash hash_bytes(std::span<const uint8_t> data) {
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  blake3_hasher_update(&hasher, data.data(), data.size());
  BlobHash h;
  blake3_hasher_finalize(&hasher, h.bytes.data(), 32);
  return h;
}

// ---------------------------------------------------------------------------------------------
// Hashing a whole blob with its outboard.

namespace {

constexpr uint64_t kSegmentLen = 4 * 1024 * 1024;  // unit of parallel work; a subtree of the blob
constexpr uint64_t kPieceLen = 256 * 1024;         // read at a time: hashed while still in cache

ChainingValue join(const ChainingValue& l, const ChainingValue& r, bool root,
                   std::span<uint8_t, 64> block) {
  std::memcpy(block.data(), l.data(), 32);
  std::memcpy(block.data() + 32, r.data(), 32);
  return parent_cv(block, root);
}

// Parents over the values of consecutive subtrees of `unit` bytes (a power-of-two number of
// groups; the last may be shorter), each block stored at its pre-order index less `base`.
struct Parents {
  const ChainingValue* leaves;
  uint64_t leaves_start;  // blob offset of leaves[0]
  uint64_t unit;
  uint64_t base;
  uint8_t* out;  // or null: the blocks are not kept

  ChainingValue build(uint64_t start, uint64_t len, uint64_t index, bool root) const {
    if (len <= unit) return leaves[(start - leaves_start) / unit];
    uint64_t left = left_subtree_len(len);
    ChainingValue l = build(start, left, index + 1, false);
    ChainingValue r = build(start + left, len - left, index + left / kGroupLen, false);
    std::array<uint8_t, 64> scratch;
    std::span<uint8_t, 64> block =
        out ? std::span<uint8_t, 64>(out + (index - base) * kParentLen, 64) : scratch;
    return join(l, r, root, block);
  }
};

// Pre-order index of the parent (or group) heading each segment: every split above a segment
// falls on a segment boundary, so segments are subtrees of the blob.
void segment_indices(uint64_t start, uint64_t len, uint64_t index, std::vector<uint64_t>& out) {
  if (len <= kSegmentLen) {
    out[start / kSegmentLen] = index;
    return;
  }
  uint64_t left = left_subtree_len(len);
  segment_indices(start, left, index + 1, out);
  segment_indices(start + left, len - left, index + left / kGroupLen, out);
}

// Where the bytes come from: memory, or a file read a piece at a time into the thread's buffer.
struct Source {
  bool in_memory;
  const uint8_t* memory;
  int fd;
  const std::filesystem::path& path;
  Result<const uint8_t*> piece(uint64_t offset, size_t len, uint8_t* buf) const {
    if (in_memory) return memory + offset;
    auto r = pread_exact(fd, buf, len, offset, path, "file changed while importing: ");
    if (!r) return std::unexpected(r.error());
    return buf;
  }
};

// Where the outboard goes: a file, memory of outboard_size() bytes, or nowhere.
struct Sink {
  int fd = -1;
  uint8_t* memory = nullptr;
  bool wanted() const { return fd >= 0 || memory; }
  Result<void> write(const uint8_t* data, size_t len, uint64_t offset,
                     const std::filesystem::path& path) const {
    if (memory) {
      std::memcpy(memory + offset, data, len);
      return {};
    }
    return pwrite_exact(fd, data, len, offset, path, "write outboard of");
  }
};

Result<BlobHash> hash_tree(const Source& src, uint64_t size, const Sink& outboard,
                           unsigned threads) {
  if (size <= kGroupLen) {
    uint8_t buf[kGroupLen];
    auto p = src.piece(0, size, buf);
    if (!p) return std::unexpected(p.error());
    return hash_bytes({*p, size});
  }
  const uint64_t segments = (size + kSegmentLen - 1) / kSegmentLen;
  std::vector<uint64_t> indices(segments);
  segment_indices(0, size, 0, indices);
  std::vector<ChainingValue> seg_cvs(segments);
  const bool single = segments == 1;

  std::atomic<uint64_t> next{0};
  std::atomic<bool> failed{false};
  std::mutex error_mutex;
  std::optional<Error> first_error;  // guarded by error_mutex
  auto worker = [&] {
    std::unique_ptr<uint8_t[]> buf(src.in_memory ? nullptr : new uint8_t[kPieceLen]);
    std::vector<ChainingValue> groups;
    std::vector<uint8_t> parents;
    auto segment = [&](uint64_t k) -> Result<ChainingValue> {
      const uint64_t start = k * kSegmentLen;
      const uint64_t len = std::min(kSegmentLen, size - start);
      groups.resize((len + kGroupLen - 1) / kGroupLen);
      for (uint64_t off = 0; off < len; off += kPieceLen) {
        const size_t n = static_cast<size_t>(std::min(kPieceLen, len - off));
        auto p = src.piece(start + off, n, buf.get());
        if (!p) return std::unexpected(p.error());
        const size_t full = n / kGroupLen;
        ChainingValue* out = groups.data() + off / kGroupLen;
        full_group_cvs(*p, full, (start + off) / kChunkLen, out);
        if (n % kGroupLen)  // the blob's last, short group
          out[full] = subtree_cv({*p + full * kGroupLen, n % kGroupLen},
                                 (start + off + full * kGroupLen) / kChunkLen);
      }
      if (groups.size() == 1) return groups[0];
      parents.resize((groups.size() - 1) * kParentLen);
      Parents pb{groups.data(), start, kGroupLen, indices[k], parents.data()};
      ChainingValue cv = pb.build(start, len, indices[k], single);
      if (outboard.wanted()) {
        auto w = outboard.write(parents.data(), parents.size(), indices[k] * kParentLen, src.path);
        if (!w) return std::unexpected(w.error());
      }
      return cv;
    };
    for (uint64_t k;
         !failed.load(std::memory_order_relaxed) && (k = next.fetch_add(1)) < segments;) {
      auto cv = segment(k);
      if (!cv) {
        std::lock_guard lock(error_mutex);
        if (!first_error) first_error = cv.error();
        failed = true;
        return;
      }
      seg_cvs[k] = *cv;
    }
  };
  const unsigned n = static_cast<unsigned>(std::clamp<uint64_t>(threads, 1, segments));
  std::vector<std::thread> pool;
  pool.reserve(n - 1);
  for (unsigned i = 1; i < n; ++i) pool.emplace_back(worker);
  worker();
  for (auto& t : pool) t.join();
  if (first_error) return std::unexpected(*first_error);
  if (single) return BlobHash{seg_cvs[0]};

  // The parents above the segments, one per segment less one, gathered and written in one piece:
  // they sit between the segments' own parents, so each is written where its index puts it.
  std::vector<uint8_t> top((segments - 1) * kParentLen);
  std::vector<uint64_t> top_index;
  top_index.reserve(segments - 1);
  struct Top {
    const std::vector<ChainingValue>& cvs;
    std::vector<uint8_t>& blocks;
    std::vector<uint64_t>& where;
    ChainingValue build(uint64_t start, uint64_t len, uint64_t index, bool root) {
      if (len <= kSegmentLen) return cvs[start / kSegmentLen];
      uint64_t left = left_subtree_len(len);
      size_t slot = where.size();
      where.push_back(index);
      ChainingValue l = build(start, left, index + 1, false);
      ChainingValue r = build(start + left, len - left, index + left / kGroupLen, false);
      return join(l, r, root, std::span<uint8_t, 64>(blocks.data() + slot * kParentLen, 64));
    }
  } tb{seg_cvs, top, top_index};
  ChainingValue root = tb.build(0, size, 0, true);
  if (outboard.wanted())
    for (size_t i = 0; i < top_index.size(); ++i) {
      auto w = outboard.write(top.data() + i * kParentLen, kParentLen, top_index[i] * kParentLen,
                              src.path);
      if (!w) return std::unexpected(w.error());
    }
  return BlobHash{root};
}

}  // namespace

Result<BlobHash> hash_file_tree(int fd, uint64_t size, int outboard_fd, unsigned threads,
                                const std::filesystem::path& path) {
  return hash_tree(Source{false, nullptr, fd, path}, size, Sink{outboard_fd, nullptr}, threads);
}

Result<BlobHash> hash_bytes_tree(std::span<const uint8_t> data, int outboard_fd, unsigned threads,
                                 const std::filesystem::path& path) {
  return hash_tree(Source{true, data.data(), -1, path}, data.size(), Sink{outboard_fd, nullptr},
                   threads);
}

std::vector<uint8_t> outboard_of(std::span<const uint8_t> data) {
  std::vector<uint8_t> out(static_cast<size_t>(outboard_size(data.size())));
  const std::filesystem::path none;
  // Nothing here can fail: the bytes are in memory and so is the outboard.
  (void)hash_tree(Source{true, data.data(), -1, none}, data.size(), Sink{-1, out.data()}, 1);
  return out;
}

}  // namespace bc::blobs
