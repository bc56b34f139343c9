#include "blobs/tree.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <random>
#include <vector>

#include "blobs/hash.hpp"
#include "blobs/test_util.hpp"

namespace bc::blobs {
namespace {

std::vector<uint8_t> pattern(uint64_t size, uint32_t seed) {
  std::vector<uint8_t> v(size);
  std::mt19937 rng(seed);
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

// Sizes around every boundary the tree code treats differently: chunk, group, segment (4 MiB),
// and uneven tails that make the last subtree small.
const uint64_t kSizes[] = {0,
                           1,
                           1023,
                           1024,
                           1025,
                           16383,
                           16384,
                           16385,
                           3 * 16384 + 5,
                           65536,
                           1 << 20,
                           (1 << 22) - 1,
                           1 << 22,
                           (1 << 22) + 1,
                           (1 << 22) + 16384,
                           9'000'001,
                           3 * (1 << 22)};

// A walk over the outboard recomputes every parent from its children and checks it against the
// value its own parent promised, down to the data of each group; this is what the receiver does.
void check_outboard(const std::vector<uint8_t>& data, const std::vector<uint8_t>& outboard,
                    const BlobHash& root) {
  TreeWalk walk(data.size(), 0, root);
  uint64_t parents = 0, groups_bytes = 0;
  while (auto node = walk.next()) {
    if (node->is_group()) {
      ASSERT_TRUE(group_matches(*node, {data.data() + node->start, node->len}))
          << "group at " << node->start;
      groups_bytes += node->len;
      continue;
    }
    ASSERT_EQ(node->index, parents) << "parents come in pre-order";
    std::span<const uint8_t, 64> block(outboard.data() + node->index * 64, 64);
    ASSERT_EQ(parent_cv(block, node->root), node->expected) << "parent " << node->index;
    ChainingValue l, r;
    std::copy_n(block.begin(), 32, l.begin());
    std::copy_n(block.begin() + 32, 32, r.begin());
    walk.descend(*node, l, r);
    ++parents;
  }
  EXPECT_EQ(parents * 64, outboard.size());
  EXPECT_EQ(groups_bytes, data.size());
}

TEST(Tree, AnImportedFilesOutboardVerifiesAgainstItsRoot) {
  TempDir dir;
  for (uint64_t size : kSizes) {
    SCOPED_TRACE(size);
    auto data = pattern(size, static_cast<uint32_t>(size));
    auto path = dir.path() / "f";
    write_file(path, data);
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    int ob = ::open((dir.path() / "ob").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    for (unsigned threads : {1u, 4u}) {
      auto h = hash_file_tree(fd, size, ob, threads, path);
      ASSERT_TRUE(h) << h.error().message();
      EXPECT_EQ(*h, hash_bytes(data)) << "threads " << threads;
    }
    auto outboard = read_file(dir.path() / "ob");
    EXPECT_EQ(outboard.size(), outboard_size(size));
    check_outboard(data, outboard, hash_bytes(data));
    ::close(fd);
    ::close(ob);
  }
}

// Small blobs hashed together match each hashed alone, across every size class that takes a
// different path (one chunk, whole chunks, a partial last chunk) and more blobs than one pass.
TEST(Tree, SmallBlobsHashedTogetherMatchHashBytes) {
  const uint64_t sizes[] = {0, 1, 1023, 1024, 1025, 2048, 3000, 4096, 5000, 8191, 16383, 16384};
  std::vector<std::vector<uint8_t>> data;
  for (uint32_t i = 0; i < 40; ++i) data.push_back(pattern(sizes[(i * 7) % std::size(sizes)], i));
  std::vector<std::span<const uint8_t>> blobs(data.begin(), data.end());
  for (size_t count : {size_t{1}, size_t{5}, size_t{16}, data.size()}) {
    std::vector<BlobHash> out(count);
    small_blob_hashes({blobs.data(), count}, out.data());
    for (size_t i = 0; i < count; ++i)
      EXPECT_EQ(out[i], hash_bytes(data[i]))
          << "blob " << i << " of " << data[i].size() << " bytes, " << count << " together";
  }
}

TEST(Tree, WalkFromOffsetVisitsOnlyTheTailAndItsPath) {
  // 10 groups; resuming at group 6 must revisit the parents on the path to group 6 and every
  // group from 6 on, nothing else.
  uint64_t size = 10 * kGroupLen - 7;
  BlobHash root{};
  TreeWalk walk(size, 6 * kGroupLen, root);
  std::vector<uint64_t> groups;
  uint64_t parents = 0;
  while (auto node = walk.next()) {
    if (node->is_group()) {
      groups.push_back(node->start / kGroupLen);
    } else {
      ++parents;
      walk.descend(*node, {}, {});
    }
  }
  EXPECT_EQ(groups, (std::vector<uint64_t>{6, 7, 8, 9}));
  // root(16|... ) -> [0,8) [8,10); [0,8) -> [4,8); [4,8) -> [6,8); [6,8); [8,10)
  EXPECT_EQ(parents, 5u);
}

}  // namespace
}  // namespace bc::blobs
