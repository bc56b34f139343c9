/*
 * Computes BLAKE3 hashes in pieces, so that one group of a blob can be checked against the blob's
 * root hash without the rest. Bytes become chunk values, and parent_cv joins these pairwise into
 * subtree values; whole groups and batches of small blobs take the SIMD path, odd lengths the
 * recursive one. TreeWalk hands out the nodes still to be checked, left to right. Its caller takes
 * a node from next(), gives a parent's two child values to descend() before calling next() again,
 * and tests group data with group_matches().
 */
#include "blobs/tree.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <string_view>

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

constexpr uint64_t kChunksPerGroup = kGroupLen / kChunkLen;
constexpr size_t kBatchGroups = 16;  // groups per blake3_hash_many round: whole SIMD lanes

ChainingValue words_to_cv(uint32_t words[8]) {
  ChainingValue cv;
  store_cv_words(cv.data(), words);
  return cv;
}

// Takes at most one chunk, with chunk as its position in the whole blob. ROOT is not set, so the
// result is an inner tree value and not a finished hash, even for a lone chunk.
ChainingValue chunk_cv(const uint8_t* data, size_t len, uint64_t chunk) {
  uint32_t words[8];
  std::memcpy(words, IV, sizeof words);
  // Empty input still takes one compression, of a zeroed block with length 0. 130 bytes take three
  // blocks, the last with n = 2.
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
  // The right half continues the chunk numbering where the left half stops, since the counter is
  // mixed into each chunk value.
  ChainingValue r = subtree_cv_raw(data + left, len - left, chunk + left / kChunkLen);
  std::memcpy(block.data(), l.data(), 32);
  std::memcpy(block.data() + 32, r.data(), 32);
  return parent_cv(block, false);
}

}  // namespace

void full_group_cvs(const uint8_t* data, size_t groups, uint64_t first_chunk, ChainingValue* out) {
  const uint8_t* inputs[kBatchGroups * kChunksPerGroup];
  uint8_t a[kBatchGroups * kChunksPerGroup * BLAKE3_OUT_LEN];
  uint8_t b[kBatchGroups * kChunksPerGroup / 2 * BLAKE3_OUT_LEN];
  for (size_t g0 = 0; g0 < groups; g0 += kBatchGroups) {
    size_t ng = std::min(kBatchGroups, groups - g0);
    size_t n = ng * kChunksPerGroup;
    const uint8_t* base = data + g0 * kGroupLen;
    for (size_t i = 0; i < n; ++i) inputs[i] = base + i * kChunkLen;
    // The counter rises by one per input here, so the inputs must be consecutive chunks of the
    // same blob.
    blake3_hash_many(inputs, n, kChunkLen / BLAKE3_BLOCK_LEN, IV,
                     first_chunk + g0 * kChunksPerGroup, true, 0, CHUNK_START, CHUNK_END, a);
    uint8_t* cur = a;
    uint8_t* nxt = b;
    // Each round halves the values until one per group is left, which relies on kChunksPerGroup
    // being a power of two. Sibling values lie next to each other in cur, so a pointer to every
    // second one is already a 64-byte parent block. The two buffers swap roles so that no round
    // overwrites its own input.
    while (n > ng) {
      for (size_t i = 0; i < n / 2; ++i) inputs[i] = cur + i * 2 * BLAKE3_OUT_LEN;
      blake3_hash_many(inputs, n / 2, 1, IV, 0, false, PARENT, 0, 0, nxt);
      n /= 2;
      cur = nxt;
      nxt = nxt == b ? a : b;
    }
    for (size_t i = 0; i < ng; ++i) std::memcpy(out[g0 + i].data(), cur + i * 32, 32);
  }
}

namespace {

// The value of the subtree over the chunk values cvs[0 .. n): BLAKE3 puts the largest power of
// two of chunks short of the whole on the left.
ChainingValue tree_over(const ChainingValue* cvs, size_t n, bool root) {
  // A single value is returned without the ROOT flag, so a caller that passes root must have at
  // least two.
  if (n == 1) return cvs[0];
  const size_t left = std::bit_floor(n - 1);
  std::array<uint8_t, 64> block;
  ChainingValue l = tree_over(cvs, left, false);
  ChainingValue r = tree_over(cvs + left, n - left, false);
  std::memcpy(block.data(), l.data(), 32);
  std::memcpy(block.data() + 32, r.data(), 32);
  return parent_cv(block, root);
}

}  // namespace

void small_blob_hashes(std::span<const std::span<const uint8_t>> blobs, BlobHash* out) {
  constexpr size_t kLanes = kBatchGroups;  // blobs per pass: one SIMD lane each
  for (size_t b0 = 0; b0 < blobs.size(); b0 += kLanes) {
    const size_t nb = std::min(kLanes, blobs.size() - b0);
    // There is room for one group per blob, so no blob may be longer than kGroupLen.
    ChainingValue cvs[kLanes][kChunksPerGroup];
    size_t full[kLanes];  // whole chunks of each blob that go through the SIMD routine
    size_t most = 0;
    for (size_t i = 0; i < nb; ++i) {
      const size_t len = blobs[b0 + i].size();
      // A blob of one chunk is its own root, finished with other flags: it is hashed whole.
      full[i] = len <= kChunkLen ? 0 : len / kChunkLen;
      most = std::max(most, full[i]);
    }
    // Chunk k of every blob has the counter k, so the chunks go through position by position.
    for (size_t k = 0; k < most; ++k) {
      const uint8_t* inputs[kLanes];
      // Shorter blobs drop out as k grows, so lane j no longer means blob j; who maps it back.
      size_t who[kLanes];
      size_t n = 0;
      for (size_t i = 0; i < nb; ++i)
        if (full[i] > k) {
          inputs[n] = blobs[b0 + i].data() + k * kChunkLen;
          who[n++] = i;
        }
      uint8_t values[kLanes * BLAKE3_OUT_LEN];
      blake3_hash_many(inputs, n, kChunkLen / BLAKE3_BLOCK_LEN, IV, k, false, 0, CHUNK_START,
                       CHUNK_END, values);
      for (size_t j = 0; j < n; ++j)
        std::memcpy(cvs[who[j]][k].data(), values + j * BLAKE3_OUT_LEN, BLAKE3_OUT_LEN);
    }
    for (size_t i = 0; i < nb; ++i) {
      const auto blob = blobs[b0 + i];
      if (full[i] == 0) {
        out[b0 + i] = hash_bytes(blob);
        continue;
      }
      size_t chunks = full[i];
      // A blob of two chunks and 10 bytes has its tail hashed with counter 2, giving three values
      // to join.
      if (const size_t tail = blob.size() - chunks * kChunkLen; tail > 0) {
        cvs[i][chunks] = chunk_cv(blob.data() + chunks * kChunkLen, tail, chunks);
        ++chunks;
      }
      out[b0 + i].bytes = tree_over(cvs[i], chunks, true);
    }
  }
}

uint64_t group_count(uint64_t size) { return size == 0 ? 1 : (size + kGroupLen - 1) / kGroupLen; }

// Joining n groups in a binary tree takes n - 1 parents, so a blob of one group, or an empty one,
// needs none.
uint64_t outboard_size(uint64_t size) { return (group_count(size) - 1) * kParentLen; }

uint64_t left_subtree_len(uint64_t len) {
  // Subtracting one keeps the right side from being empty: four exact chunks split 2 and 2, five
  // split 4 and 1. len must exceed kChunkLen for there to be a split.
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

// Parents are numbered in pre-order. A left side of four groups holds three parents, so with the
// parent at index 0 the left child gets 1 and the right child 4. The parent must be longer than a
// group, and both values are stored as the expected ones without a check here.
void TreeWalk::descend(const TreeNode& parent, const ChainingValue& left,
                       const ChainingValue& right) {
  uint64_t l = left_subtree_len(parent.len);
  TreeNode r;
  r.start = parent.start + l;
  r.len = parent.len - l;
  r.index = parent.index + l / kGroupLen;
  r.expected = right;
  // Pushed first so that the left child, when wanted, is popped before it.
  stack_.push_back(r);
  // A left side that ends at or before from_ is skipped whole.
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
  // A root node is the entire blob, whose last compression carries the ROOT flag, so a plain
  // subtree value would never match it.
  if (node.root) return hash_bytes(data).bytes == node.expected;
  return subtree_cv(data, node.start / kChunkLen) == node.expected;
}

}  // namespace bc::blobs
