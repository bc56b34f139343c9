// What the multi-process tests share: a store of this process to fetch into, folders to share
// from a peer process (bc_blobs_peer), checks of what a fetch brought, and where in a response a
// given chunk group travels (to have the peer corrupt it). Test code only.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "blobs/store.hpp"
#include "blobs/test_util.hpp"
#include "blobs/tree.hpp"

namespace bc::blobs {

class TwoProcessFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = Store::open(dir.path() / "store");
    ASSERT_TRUE(opened) << opened.error().message();
    store = *opened;
  }

  // Writes `count` files into dir/share (file i named by name_of(i), size_of(i) bytes of seed
  // i) and returns their contents by name.
  std::map<std::string, std::vector<uint8_t>> write_share(
      int count, const std::function<std::string(int)>& name_of,
      const std::function<size_t(int)>& size_of) {
    std::map<std::string, std::vector<uint8_t>> files;
    for (int i = 0; i < count; ++i) {
      std::string name = name_of(i);
      files[name] = test_bytes(size_of(i), static_cast<uint32_t>(i));
      std::filesystem::create_directories((share() / name).parent_path());
      write_file(share() / name, files[name]);
    }
    return files;
  }
  std::filesystem::path share() const { return dir.path() / "share"; }
  std::filesystem::path peer_store() const { return dir.path() / "peer-store"; }

  // The fetched collection names exactly `files`, and each exports with its content.
  void expect_collection(const BlobHash& root,
                         const std::map<std::string, std::vector<uint8_t>>& files) {
    auto entries = store->read_collection(root);
    ASSERT_TRUE(entries) << entries.error().message();
    ASSERT_EQ(entries->size(), files.size());
    for (auto& e : *entries) {
      auto out = dir.path() / "out" / e.name;
      std::filesystem::create_directories(out.parent_path());
      ASSERT_TRUE(store->export_blob(e.hash, out)) << e.name;
      EXPECT_EQ(read_file(out), files.at(e.name)) << e.name;
    }
  }

  // The peer reported exactly one completion, with these payload bytes.
  static void expect_one_completion(Child& peer, uint64_t payload_bytes) {
    EXPECT_EQ(peer.read_line(), "completed " + std::to_string(payload_bytes));
    peer.close_stdin();
    EXPECT_FALSE(peer.read_line()) << "exactly one completion";
  }

  // Where the first byte of the group at `group_start` travels in the response to a request for
  // a whole raw blob of `size` bytes: after the 11 bytes of its frame header and the nodes the
  // walk sends before it.
  static int64_t response_offset_of_group(uint64_t size, uint64_t group_start) {
    int64_t offset = 11;
    TreeWalk walk(size, 0, BlobHash{});
    while (auto node = walk.next()) {
      if (node->is_group()) {
        if (node->start == group_start) break;
        offset += static_cast<int64_t>(node->len);
      } else {
        offset += 64;
        walk.descend(*node, {}, {});
      }
    }
    return offset;
  }

  TempDir dir;
  std::shared_ptr<Store> store;
};

}  // namespace bc::blobs
