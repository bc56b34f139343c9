// The BLAKE3 tree of a blob, cut at 16 KiB chunk groups, as used for verified streaming.
//
// A blob is BLAKE3's binary tree over 1 KiB chunks. We never keep the levels below a 16 KiB group:
// the outboard of a blob holds only the parent nodes (left and right chaining value, 64 bytes)
// whose subtree is larger than one group, in pre-order, so a blob of n groups has an outboard of
// 64 × (n − 1) bytes. A blob of at most one group has no outboard; its root hash covers it whole.
//
// Pre-order index of a parent: the root is 0; a parent's left child is index + 1 and its right
// child is index + (bytes of the left subtree / 16 KiB). Every subtree's parents are contiguous.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

#include "blobs/error.hpp"
#include "blobs/hash.hpp"

namespace bc::blobs {

inline constexpr uint64_t kChunkLen = 1024;
inline constexpr uint64_t kGroupLen = 16 * 1024;
inline constexpr uint64_t kParentLen = 64;

using ChainingValue = std::array<uint8_t, 32>;

// Number of groups of a blob of `size` bytes (an empty blob has one, empty, group).
uint64_t group_count(uint64_t size);
// Bytes of the outboard of a blob of `size` bytes.
uint64_t outboard_size(uint64_t size);
// BLAKE3's split of a subtree of `len` > 1 KiB bytes: the bytes of its left subtree.
uint64_t left_subtree_len(uint64_t len);

// Chaining value of a non-root subtree over `data` whose first chunk has index `first_chunk`.
// `data` must be a whole BLAKE3 subtree (at a power-of-two chunk boundary), at most one group here.
ChainingValue subtree_cv(std::span<const uint8_t> data, uint64_t first_chunk);
// Chaining value of a parent node from its 64-byte block; with `root`, the value is the root hash.
ChainingValue parent_cv(std::span<const uint8_t, 64> block, bool root);
// Chaining values of `groups` consecutive whole groups whose first chunk is `first_chunk`, into
// out[0 .. groups): the chunks of a batch go through the SIMD routine together, then each level
// of parents below the groups, halving until one value per group is left.
void full_group_cvs(const uint8_t* data, size_t groups, uint64_t first_chunk, ChainingValue* out);
// Root hashes of blobs of at most one group each (out[i] of blobs[i]), as hash_bytes gives them:
// chunk by chunk position, the chunks of many blobs go through the SIMD routine together, filling
// the lanes that one small blob alone leaves empty.
void small_blob_hashes(std::span<const std::span<const uint8_t>> blobs, BlobHash* out);

// One node of the walk below. A node of at most one group is a group (data follows on the wire);
// a larger one is a parent (its 64-byte block follows on the wire).
struct TreeNode {
  uint64_t start = 0;        // first byte of the subtree within the blob
  uint64_t len = 0;          // bytes of the subtree
  uint64_t index = 0;        // pre-order parent index (meaningful for parents)
  bool root = false;         // the whole blob
  ChainingValue expected{};  // the value this node must hash to (the root hash for the root)
  bool is_group() const { return len <= kGroupLen; }
};

// Pre-order walk over the nodes of a blob that cover bytes at or after `from` (a multiple of
// 16 KiB). Both ends of the protocol walk the same sequence; the receiver feeds each verified
// parent's two child values back through descend(), the sender may pass anything.
class TreeWalk {
 public:
  TreeWalk(uint64_t size, uint64_t from, const BlobHash& root);
  std::optional<TreeNode> next();
  void descend(const TreeNode& parent, const ChainingValue& left, const ChainingValue& right);

 private:
  uint64_t from_;
  std::vector<TreeNode> stack_;
};

// Checks one group's bytes against its node. The root group is checked as a whole blob.
bool group_matches(const TreeNode& node, std::span<const uint8_t> data);

}  // namespace bc::blobs
