#include "blobs/hash.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "blobs/test_util.hpp"
#include "blobs/tree.hpp"

namespace bc::blobs {
namespace {

namespace fs = std::filesystem;

class OpenFile {
 public:
  OpenFile(const fs::path& path, int flags) : fd_(::open(path.c_str(), flags | O_CLOEXEC, 0600)) {}
  ~OpenFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// Sizes around a group, a read piece and a segment, and blobs of several segments whose tree
// has parents above the segments (an uneven number of them, a short last one).
constexpr uint64_t kTreeSizes[] = {0,
                                   1,
                                   kGroupLen,
                                   kGroupLen + 1,
                                   256 * 1024 + 7,
                                   4 * 1024 * 1024,
                                   4 * 1024 * 1024 + 1,
                                   (9ull << 20) + 5000,
                                   (12ull << 20) + kGroupLen};

TEST(HashTree, FilesAndBytesGiveTheBlake3RootAndTheOutboardTheTreeWalkReads) {
  TempDir dir;
  for (uint64_t size : kTreeSizes) {
    SCOPED_TRACE(size);
    auto data = test_bytes(size, static_cast<uint32_t>(size + 1));
    auto path = dir.path() / "f";
    write_file(path, data);
    OpenFile file(path, O_RDONLY);
    ASSERT_GE(file.get(), 0);
    // The outboard made in memory is the reference the file and byte forms must match; the tree
    // tests walk the file form's outboard against the blob itself.
    const auto reference = outboard_of(data);
    for (unsigned threads : {1u, 3u}) {
      SCOPED_TRACE(threads);
      auto from_file = dir.path() / "from-file";
      auto from_bytes = dir.path() / "from-bytes";
      {
        OpenFile ob(from_file, O_RDWR | O_CREAT | O_TRUNC);
        auto h = hash_file_tree(file.get(), size, ob.get(), threads, path);
        ASSERT_TRUE(h) << h.error().message();
        EXPECT_EQ(*h, hash_bytes(data));
      }
      {
        OpenFile ob(from_bytes, O_RDWR | O_CREAT | O_TRUNC);
        auto h = hash_bytes_tree(data, ob.get(), threads, from_bytes);
        ASSERT_TRUE(h) << h.error().message();
        EXPECT_EQ(*h, hash_bytes(data));
      }
      EXPECT_EQ(read_file(from_file).size(), outboard_size(size));
      EXPECT_TRUE(read_file(from_file) == reference);
      EXPECT_TRUE(read_file(from_bytes) == reference);
    }
    // Without an outboard only the root is computed.
    auto h = hash_file_tree(file.get(), size, -1, 2, path);
    ASSERT_TRUE(h);
    EXPECT_EQ(*h, hash_bytes(data));
  }
}

TEST(HashTree, AFileShorterThanItsSizeFailsAsChanged) {
  TempDir dir;
  auto path = dir.path() / "f";
  for (uint64_t size : {uint64_t{100}, uint64_t{5} << 20}) {
    write_file(path, test_bytes(size, 1));
    OpenFile file(path, O_RDONLY);
    auto h = hash_file_tree(file.get(), size + 70000, -1, 2, path);
    ASSERT_FALSE(h);
    EXPECT_EQ(h.error().code(), Errc::changed);
  }
}

}  // namespace
}  // namespace bc::blobs
