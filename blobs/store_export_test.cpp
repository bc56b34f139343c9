// Exports out of the store: a batch into an opened folder (moved where it can be, copied where
// not), never through a link, never over something already at the target, under any name the
// system takes.
#include "blobs/store.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "blobs/test_util.hpp"

namespace bc::blobs {
namespace {

namespace fs = std::filesystem;

// A batch exports into the folder it was handed open, whatever its path becomes, from packs it
// keeps open and from the index alike; a name that is not one component and a blob the store
// lacks are refused, leaving nothing behind.
TEST(Store, ABatchOfExportsGoesIntoTheOpenedFolder) {
  TempDir dir;
  auto store = Store::open(dir.path() / "store");
  ASSERT_TRUE(store);
  std::vector<std::vector<uint8_t>> blobs;
  for (uint32_t i = 0; i < 4; ++i) blobs.push_back(test_bytes(1000 + i, 20 + i));
  for (size_t pack = 0; pack < 2; ++pack) {
    auto writer = (*store)->begin_small_blobs();
    ASSERT_TRUE(writer);
    for (size_t i = pack * 2; i < pack * 2 + 2; ++i)
      ASSERT_TRUE((*writer)->add(hash_bytes(blobs[i]), blobs[i]));
    ASSERT_TRUE((*writer)->commit());
  }
  EXPECT_EQ(files_in(dir.path() / "store" / "data", ".pack"), 2u);
  auto inline_blob = (*store)->import_bytes(test_bytes(50000, 9));
  ASSERT_TRUE(inline_blob);

  fs::create_directories(dir.path() / "out");
  const int fd = ::open((dir.path() / "out").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  struct CloseAtEnd {
    int fd;
    ~CloseAtEnd() { ::close(fd); }
  } close_at_end{fd};
  fs::rename(dir.path() / "out", dir.path() / "moved");
  auto batch = (*store)->begin_exports();
  for (size_t i : {0, 2, 1, 3}) {
    const std::string name = "f" + std::to_string(i);
    auto r = batch->export_by_move(hash_bytes(blobs[i]), fd, name, dir.path() / name);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, blobs[i].size());
    EXPECT_EQ(read_file(dir.path() / "moved" / name), blobs[i]);
  }
  auto r = batch->export_by_move(inline_blob->hash, fd, "inline", dir.path() / "x");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(read_file(dir.path() / "moved" / "inline"), test_bytes(50000, 9));

  r = batch->export_by_move(hash_bytes(blobs[0]), fd, "a/b", dir.path() / "a" / "b");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), Errc::invalid_argument);
  r = batch->export_by_move(hash_bytes(test_bytes(3, 3)), fd, "gone", dir.path() / "g");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), Errc::not_found);
  std::set<std::string> names;
  for (auto& e : fs::directory_iterator(dir.path() / "moved"))
    names.insert(e.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"f0", "f1", "f2", "f3", "inline"}));

  // Into a private folder a copy is created under its own name, and never replaces one.
  auto in_place = (*store)->begin_exports(/*into_private_folder=*/true);
  r = in_place->export_by_move(hash_bytes(blobs[1]), fd, "g1", dir.path() / "g1");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(read_file(dir.path() / "moved" / "g1"), blobs[1]);
  r = in_place->export_by_move(hash_bytes(blobs[2]), fd, "f0", dir.path() / "f0");
  EXPECT_FALSE(r);
  EXPECT_EQ(read_file(dir.path() / "moved" / "f0"), blobs[0]);
  names.clear();
  for (auto& e : fs::directory_iterator(dir.path() / "moved"))
    names.insert(e.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"f0", "f1", "f2", "f3", "g1", "inline"}));
}

TEST(Store, ExportNeverGoesThroughALink) {
  TempDir dir;
  auto store = Store::open(dir.path() / "store");
  ASSERT_TRUE(store);
  auto data = test_bytes(40000, 7);
  auto blob = (*store)->import_bytes(data);
  ASSERT_TRUE(blob);

  // A target that is a link is neither written through nor replaced: the export fails.
  auto victim = dir.path() / "victim";
  write_file(victim, {1, 2, 3});
  fs::create_directories(dir.path() / "out");
  fs::create_symlink(victim, dir.path() / "out" / "file");
  auto r = (*store)->export_blob(blob->hash, dir.path() / "out" / "file");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), Errc::exists);
  EXPECT_TRUE(fs::is_symlink(dir.path() / "out" / "file"));
  EXPECT_EQ(read_file(victim), (std::vector<uint8_t>{1, 2, 3}));

  // A target folder that is a link is refused.
  fs::create_directory_symlink(dir.path() / "out", dir.path() / "linked");
  r = (*store)->export_blob(blob->hash, dir.path() / "linked" / "x");
  ASSERT_FALSE(r);
  EXPECT_FALSE(fs::exists(dir.path() / "out" / "x"));
  // No temporary file is left behind.
  for (auto& e : fs::directory_iterator(dir.path() / "out"))
    EXPECT_FALSE(e.path().filename().string().starts_with(".")) << e.path();
}

// What appeared at the target after the caller looked (another receive's file) is never
// replaced, by a copy nor by a move out of the store: the export fails with Errc::exists, the
// file there keeps its bytes, and a moved blob stays in the store.
TEST(Store, AnExportNeverReplacesAFileAtItsTarget) {
  TempDir dir;
  auto store = Store::open(dir.path() / "store");
  ASSERT_TRUE(store);
  const auto small = test_bytes(1000, 3);           // in the index: copied
  const auto large = test_bytes((3 << 20) + 5, 4);  // a data file of the store's own: moved
  auto small_blob = (*store)->import_bytes(small);
  ASSERT_TRUE(small_blob);
  ASSERT_TRUE((*store)->import_bytes(large));
  fs::create_directories(dir.path() / "out");
  const std::vector<uint8_t> theirs = {9, 9, 9};
  for (const auto& hash : {small_blob->hash, hash_bytes(large)}) {
    SCOPED_TRACE(hash.to_hex());
    const fs::path target = dir.path() / "out" / ("taken-" + hash.to_hex().substr(0, 4));
    write_file(target, theirs);
    auto moved = (*store)->export_blob_by_move(hash, target);
    ASSERT_FALSE(moved);
    EXPECT_EQ(moved.error().code(), Errc::exists);
    auto copied = (*store)->export_blob(hash, target);
    ASSERT_FALSE(copied);
    EXPECT_EQ(copied.error().code(), Errc::exists);
    EXPECT_EQ(read_file(target), theirs);
    EXPECT_EQ((*store)->status(hash).state, BlobState::complete);
  }
  for (auto& e : fs::directory_iterator(dir.path() / "out"))
    EXPECT_FALSE(e.path().filename().string().starts_with(".")) << e.path();
}

// The work file of a copy is named apart from its target: a target name up to the system's
// limit of 255 bytes is exported whatever its length, copied or moved.
TEST(Store, AnExportTakesAnyNameTheSystemTakes) {
  TempDir dir;
  auto store = Store::open(dir.path() / "store");
  ASSERT_TRUE(store);
  const auto small = test_bytes(1000, 5);           // in the index: copied
  const auto large = test_bytes((1 << 20) + 7, 6);  // a data file of the store's own: moved
  const auto shared = test_bytes(100'000, 8);       // a file referenced where it lies: copied
  write_file(dir.path() / "shared.bin", shared);
  ASSERT_TRUE((*store)->import_bytes(small));
  ASSERT_TRUE((*store)->import_bytes(large));
  ASSERT_TRUE((*store)->import_file(dir.path() / "shared.bin"));
  std::string cjk;
  for (int i = 0; i < 85; ++i) cjk += "\u540d";  // 255 bytes
  const std::vector<std::string> names = {std::string(231, 'a'), std::string(240, 'b'),
                                          std::string(255, 'c'), cjk};
  fs::create_directories(dir.path() / "out");
  int n = 0;
  for (const auto* bytes : {&small, &large, &shared}) {
    for (const auto& name : names) {
      SCOPED_TRACE(std::to_string(bytes->size()) + " bytes to a name of " +
                   std::to_string(name.size()));
      const fs::path folder = dir.path() / "out" / std::to_string(n++);
      fs::create_directory(folder);
      auto copied = (*store)->export_blob(hash_bytes(*bytes), folder / name);
      ASSERT_TRUE(copied) << copied.error().message();
      EXPECT_EQ(read_file(folder / name), *bytes);
      fs::remove(folder / name);
      auto moved = (*store)->export_blob_by_move(hash_bytes(*bytes), folder / name);
      ASSERT_TRUE(moved) << moved.error().message();
      EXPECT_EQ(read_file(folder / name), *bytes);
      // Nothing but the exported file is left in the folder.
      std::vector<std::string> left;
      for (auto& e : fs::directory_iterator(folder)) left.push_back(e.path().filename().string());
      EXPECT_EQ(left, std::vector<std::string>{name});
      // A moved blob lives at its exported name now; the next round copies it from there.
    }
  }
}

}  // namespace
}  // namespace bc::blobs
