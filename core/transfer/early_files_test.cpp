#include "core/transfer/early_files.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "blobs/test_util.hpp"

namespace bc::core::transfer {
namespace {

namespace fs = std::filesystem;

std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) out.insert(e.path().filename().string());
  return out;
}

struct Folder {
  explicit Folder(const fs::path& p) : fd(::open(p.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)) {}
  ~Folder() { ::close(fd); }
  int fd;
};

// Entries arrive as blobs 2, 3, ...; each is moved into place once, never over what is there, and
// the hidden folder goes with the object whatever was left in it.
TEST(EarlyFiles, WritesArrivingEntriesAndMovesEachIntoPlaceOnce) {
  blobs::TempDir dir;
  const fs::path beside = dir.path() / "Downloads";
  const fs::path target = beside / ".staging";
  fs::create_directories(target);
  {
    EarlyFiles early(beside);
    auto sink = early.sink();
    sink(0, bytes_of("the hash sequence"));
    sink(1, bytes_of("the names"));
    sink(2, bytes_of("alpha"));
    sink(3, bytes_of(""));
    sink(5, bytes_of("delta"));
    sink(6, bytes_of("left behind"));
    early.finish();
    EXPECT_EQ(early.written(), 4u);
    sink(7, bytes_of("after the end"));  // too late: not written

    Folder folder(target);
    EXPECT_EQ(early.take(0, folder.fd, "a.txt"), std::optional<std::uint64_t>(5));
    EXPECT_EQ(early.take(0, folder.fd, "again.txt"), std::nullopt);  // moved already
    EXPECT_EQ(early.take(1, folder.fd, "empty.txt"), std::optional<std::uint64_t>(0));
    EXPECT_EQ(early.take(2, folder.fd, "c.txt"), std::nullopt);  // never arrived
    EXPECT_EQ(early.take(5, folder.fd, "x.txt"), std::nullopt);
    // A name that is taken keeps what it holds; the early copy is dropped and the caller writes
    // the entry its own way.
    { std::ofstream(target / "d.txt") << "mine"; }
    EXPECT_EQ(early.take(3, folder.fd, "d.txt"), std::nullopt);
    EXPECT_EQ(read_text(target / "d.txt"), "mine");
    EXPECT_EQ(early.take(3, folder.fd, "other.txt"), std::nullopt);

    EXPECT_EQ(read_text(target / "a.txt"), "alpha");
    EXPECT_EQ(read_text(target / "empty.txt"), "");
    const auto mode = fs::status(target / "a.txt").permissions();
    EXPECT_EQ(mode & fs::perms::owner_write, fs::perms::owner_write);
    EXPECT_EQ(mode & fs::perms::others_write, fs::perms::none);
  }
  // Entry 4 was never taken: gone with the hidden folder.
  EXPECT_EQ(names_in(beside), std::set<std::string>{".staging"});
  EXPECT_EQ(names_in(target), (std::set<std::string>{"a.txt", "empty.txt", "d.txt"}));
}

// Without a folder to write into nothing is written and every entry is left to the export.
TEST(EarlyFiles, WithoutItsFolderEveryEntryIsLeftToTheExport) {
  blobs::TempDir dir;
  const fs::path target = dir.path() / "target";
  fs::create_directories(target);
  EarlyFiles early(dir.path() / "missing");
  auto sink = early.sink();
  for (std::uint64_t i = 2; i < 10; ++i) sink(i, bytes_of("x"));
  early.finish();
  EXPECT_EQ(early.written(), 0u);
  Folder folder(target);
  EXPECT_EQ(early.take(0, folder.fd, "a"), std::nullopt);
  EXPECT_TRUE(names_in(target).empty());
}

// Dropped while files still wait (a failed receive): nothing is left behind.
TEST(EarlyFiles, DroppedMidWayLeavesNothing) {
  blobs::TempDir dir;
  {
    EarlyFiles early(dir.path());
    auto sink = early.sink();
    const std::string block(4096, 'b');
    for (std::uint64_t i = 2; i < 2000; ++i) sink(i, bytes_of(block));
  }
  EXPECT_TRUE(names_in(dir.path()).empty());
}

}  // namespace
}  // namespace bc::core::transfer
