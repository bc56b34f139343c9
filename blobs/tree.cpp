#include "blobs/tree.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>

#include <blake3.h>
#if defined(__x86_64__)
#include <immintrin.h>
#endif
extern "C" {
#include <blake3_impl.h>
}

// The chunk and parent primitives below come from the implementation's internal header; its
// contents change between releases, so this code is tied to the release it was written for.
static_assert(std::string_view(BLAKE3_VERSION_STRING) == "1.3.1",
              "blobs/tree.cpp uses blake3_impl.h internals of BLAKE3 1.3.1; recheck them");

namespace bc::blobs {
namespace {

constexpr uint64_t kSegmentLen = 4 * 1024 * 1024;  // unit of parallel hashing
constexpr uint64_t kChunksPerGroup = kGroupLen / kChunkLen;
constexpr size_t kBatchGroups = 4;  // groups hashed per blake3_hash_many call

ChainingValue words_to_cv(uint32_t words[8]) {
  ChainingValue cv;
  store_cv_words(cv.data(), words);
  return cv;
}

ChainingValue chunk_cv(const uint8_t* data, size_t len, uint64_t chunk) {
  uint32_t words[8];
  std::memcpy(words, IV, sizeof words);
  size_t blocks = len == 0 ? 1 : (len + BLAKE3_BLOCK_LEN - 1) / BLAKE3_BLOCK_LEN;
  for (size_t b = 0; b < blocks; ++b) {
    uint8_t block[BLAKE3_BLOCK_LEN] = {};
    size_t n = std::min<size_t>(BLAKE3_BLOCK_LEN, len - b * BLAKE3_BLOCK_LEN);
    if (len == 0) n = 0;
    if (n > 0) std::memcpy(block, data + b * BLAKE3_BLOCK_LEN, n);
    uint8_t flags = (b == 0 ? CHUNK_START : 0) | (b + 1 == blocks ? CHUNK_END : 0);
    blake3_compress_in_place(words, block, static_cast<uint8_t>(n), chunk, flags);
  }
  return words_to_cv(words);
}

ChainingValue subtree_cv_raw(const uint8_t* data, uint64_t len, uint64_t chunk) {
  if (len <= kChunkLen) return chunk_cv(data, len, chunk);
  uint64_t left = left_subtree_len(len);
  std::array<uint8_t, 64> block;
  ChainingValue l = subtree_cv_raw(data, left, chunk);
  ChainingValue r = subtree_cv_raw(data + left, len - left, chunk + left / kChunkLen);
  std::memcpy(block.data(), l.data(), 32);
  std::memcpy(block.data() + 32, r.data(), 32);
  return parent_cv(block, false);
}

// Chaining values of `groups` consecutive full groups, SIMD-wide.
void full_group_cvs(const uint8_t* data, size_t groups, uint64_t first_chunk, ChainingValue* out) {
  const uint8_t* inputs[kBatchGroups * kChunksPerGroup];
  uint8_t a[kBatchGroups * kChunksPerGroup * 32];
  uint8_t b[kBatchGroups * kChunksPerGroup * 32];
  for (size_t g0 = 0; g0 < groups; g0 += kBatchGroups) {
    size_t ng = std::min(kBatchGroups, groups - g0);
    size_t n = ng * kChunksPerGroup;
    const uint8_t* base = data + g0 * kGroupLen;
    for (size_t i = 0; i < n; ++i) inputs[i] = base + i * kChunkLen;
    blake3_hash_many(inputs, n, kChunkLen / BLAKE3_BLOCK_LEN, IV,
                     first_chunk + g0 * kChunksPerGroup, true, 0, CHUNK_START, CHUNK_END, a);
    uint8_t* cur = a;
    uint8_t* nxt = b;
    while (n > ng) {
      for (size_t i = 0; i < n / 2; ++i) inputs[i] = cur + i * 64;
      blake3_hash_many(inputs, n / 2, 1, IV, 0, false, PARENT, 0, 0, nxt);
      n /= 2;
      std::swap(cur, nxt);
    }
    for (size_t i = 0; i < ng; ++i) std::memcpy(out[g0 + i].data(), cur + i * 32, 32);
  }
}

// Builds parents over leaf values of `unit` bytes each (unit is a power-of-two multiple of a
// group), writing each parent's block at its pre-order index relative to `base_index`.
struct ParentBuilder {
  const ChainingValue* leaves;
  uint64_t leaves_start;  // blob offset of leaves[0]
  uint64_t unit;
  uint64_t base_index;  // pre-order index of the first parent stored in `out`
  uint8_t* out;         // contiguous parent blocks, or null to discard

  ChainingValue build(uint64_t start, uint64_t len, uint64_t index, bool root) const {
    if (len <= unit) return leaves[(start - leaves_start) / unit];
    uint64_t left = left_subtree_len(len);
    ChainingValue l = build(start, left, index + 1, false);
    ChainingValue r = build(start + left, len - left, index + left / kGroupLen, false);
    std::array<uint8_t, 64> block;
    std::memcpy(block.data(), l.data(), 32);
    std::memcpy(block.data() + 32, r.data(), 32);
    if (out) std::memcpy(out + (index - base_index) * kParentLen, block.data(), 64);
    return parent_cv(block, root);
  }
};

// Pre-order index of the subtree that starts each segment (segments are subtrees: every split
// above one segment falls on a segment boundary).
void segment_indices(uint64_t start, uint64_t len, uint64_t index, std::vector<uint64_t>& out) {
  if (len <= kSegmentLen) {
    out[start / kSegmentLen] = index;
    return;
  }
  uint64_t left = left_subtree_len(len);
  segment_indices(start, left, index + 1, out);
  segment_indices(start + left, len - left, index + left / kGroupLen, out);
}

Result<void> read_fully(int fd, uint8_t* buf, size_t len, uint64_t offset,
                        const std::filesystem::path& path) {
  size_t done = 0;
  while (done < len) {
    ssize_t n = ::pread(fd, buf + done, len - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(io_error("read", path, errno));
    }
    if (n == 0) return fail(Errc::changed, "file changed while importing: " + path.string());
    done += static_cast<size_t>(n);
  }
  return {};
}

Result<void> write_fully(int fd, const uint8_t* buf, size_t len, uint64_t offset,
                         const std::filesystem::path& path) {
  size_t done = 0;
  while (done < len) {
    ssize_t n = ::pwrite(fd, buf + done, len - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(io_error("write outboard of", path, errno));
    }
    done += static_cast<size_t>(n);
  }
  return {};
}

// Hashes one segment held in `buf`: its group values, its own parents (written to the outboard
// in one piece), and the value of the segment's subtree.
Result<ChainingValue> hash_segment(const uint8_t* buf, uint64_t start, uint64_t len, uint64_t index,
                                   bool root, int outboard_fd, std::vector<ChainingValue>& groups,
                                   std::vector<uint8_t>& parents,
                                   const std::filesystem::path& path) {
  uint64_t full = len / kGroupLen;
  uint64_t rest = len % kGroupLen;
  groups.resize(full + (rest ? 1 : 0));
  full_group_cvs(buf, full, start / kChunkLen, groups.data());
  if (rest)
    groups[full] =
        subtree_cv_raw(buf + full * kGroupLen, rest, (start + full * kGroupLen) / kChunkLen);
  if (len <= kGroupLen) return groups[0];
  parents.resize((groups.size() - 1) * kParentLen);
  ParentBuilder pb{groups.data(), start, kGroupLen, index, parents.data()};
  ChainingValue cv = pb.build(start, len, index, root);
  if (outboard_fd >= 0) {
    auto w = write_fully(outboard_fd, parents.data(), parents.size(), index * kParentLen, path);
    if (!w) return std::unexpected(w.error());
  }
  return cv;
}

}  // namespace

uint64_t group_count(uint64_t size) { return size == 0 ? 1 : (size + kGroupLen - 1) / kGroupLen; }

uint64_t outboard_size(uint64_t size) { return (group_count(size) - 1) * kParentLen; }

uint64_t left_subtree_len(uint64_t len) {
  uint64_t full_chunks = (len - 1) / kChunkLen;
  return std::bit_floor(full_chunks) * kChunkLen;
}

ChainingValue subtree_cv(std::span<const uint8_t> data, uint64_t first_chunk) {
  if (data.size() == kGroupLen) {
    ChainingValue cv;
    full_group_cvs(data.data(), 1, first_chunk, &cv);
    return cv;
  }
  return subtree_cv_raw(data.data(), data.size(), first_chunk);
}

ChainingValue parent_cv(std::span<const uint8_t, 64> block, bool root) {
  uint32_t words[8];
  std::memcpy(words, IV, sizeof words);
  blake3_compress_in_place(words, block.data(), BLAKE3_BLOCK_LEN, 0,
                           static_cast<uint8_t>(PARENT | (root ? ROOT : 0)));
  return words_to_cv(words);
}

TreeWalk::TreeWalk(uint64_t size, uint64_t from, const BlobHash& root) : from_(from) {
  TreeNode node;
  node.start = 0;
  node.len = size;
  node.index = 0;
  node.root = true;
  node.expected = root.bytes;
  stack_.push_back(node);
}

std::optional<TreeNode> TreeWalk::next() {
  if (stack_.empty()) return std::nullopt;
  TreeNode node = stack_.back();
  stack_.pop_back();
  return node;
}

void TreeWalk::descend(const TreeNode& parent, const ChainingValue& left,
                       const ChainingValue& right) {
  uint64_t l = left_subtree_len(parent.len);
  TreeNode r;
  r.start = parent.start + l;
  r.len = parent.len - l;
  r.index = parent.index + l / kGroupLen;
  r.expected = right;
  stack_.push_back(r);
  if (parent.start + l > from_) {
    TreeNode n;
    n.start = parent.start;
    n.len = l;
    n.index = parent.index + 1;
    n.expected = left;
    stack_.push_back(n);
  }
}

bool group_matches(const TreeNode& node, std::span<const uint8_t> data) {
  if (data.size() != node.len) return false;
  if (node.root) return hash_bytes(data).bytes == node.expected;
  return subtree_cv(data, node.start / kChunkLen) == node.expected;
}

Result<BlobHash> hash_file(int fd, uint64_t size, int outboard_fd, unsigned threads,
                           const std::filesystem::path& path) {
  if (size <= kGroupLen) {
    uint8_t buf[kGroupLen];
    auto r = read_fully(fd, buf, size, 0, path);
    if (!r) return std::unexpected(r.error());
    return hash_bytes({buf, size});
  }
  uint64_t segments = (size + kSegmentLen - 1) / kSegmentLen;
  std::vector<uint64_t> indices(segments);
  segment_indices(0, size, 0, indices);
  std::vector<ChainingValue> seg_cvs(segments);
  bool single = segments == 1;

  std::atomic<uint64_t> next{0};
  std::mutex error_mutex;
  std::optional<Error> first_error;  // guarded by error_mutex
  std::atomic<bool> failed{false};
  auto worker = [&] {
    std::unique_ptr<uint8_t[]> buf(new uint8_t[std::min(kSegmentLen, size)]);
    std::vector<ChainingValue> groups;
    std::vector<uint8_t> parents;
    for (;;) {
      uint64_t k = next.fetch_add(1);
      if (k >= segments || failed.load()) return;
      uint64_t start = k * kSegmentLen;
      uint64_t len = std::min(kSegmentLen, size - start);
      Result<ChainingValue> cv = ChainingValue{};
      if (auto r = read_fully(fd, buf.get(), len, start, path); !r) {
        cv = std::unexpected(r.error());
      } else {
        cv = hash_segment(buf.get(), start, len, indices[k], single, outboard_fd, groups, parents,
                          path);
      }
      if (!cv) {
        std::lock_guard lock(error_mutex);
        if (!first_error) first_error = cv.error();
        failed = true;
        return;
      }
      seg_cvs[k] = *cv;
    }
  };
  unsigned n = std::max(1u, std::min<unsigned>(threads, static_cast<unsigned>(segments)));
  std::vector<std::thread> pool;
  for (unsigned i = 1; i < n; ++i) pool.emplace_back(worker);
  worker();
  for (auto& t : pool) t.join();
  if (first_error) return std::unexpected(*first_error);
  if (single) return BlobHash{seg_cvs[0]};

  // Parents above the segments: few (one per segment), written one by one.
  struct TopBuilder {
    const std::vector<ChainingValue>& cvs;
    int fd;
    const std::filesystem::path& path;
    std::optional<Error> error;
    ChainingValue build(uint64_t start, uint64_t len, uint64_t index, bool root) {
      if (len <= kSegmentLen) return cvs[start / kSegmentLen];
      uint64_t left = left_subtree_len(len);
      ChainingValue l = build(start, left, index + 1, false);
      ChainingValue r = build(start + left, len - left, index + left / kGroupLen, false);
      std::array<uint8_t, 64> block;
      std::memcpy(block.data(), l.data(), 32);
      std::memcpy(block.data() + 32, r.data(), 32);
      if (fd >= 0 && !error) {
        auto w = write_fully(fd, block.data(), 64, index * kParentLen, path);
        if (!w) error = w.error();
      }
      return parent_cv(block, root);
    }
  } tb{seg_cvs, outboard_fd, path, std::nullopt};
  ChainingValue root = tb.build(0, size, 0, true);
  if (tb.error) return std::unexpected(*tb.error);
  return BlobHash{root};
}

}  // namespace bc::blobs
