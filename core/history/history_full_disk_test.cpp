// The history on a disk that is full: each write fails, and says the disk is full, whichever of
// SQLite's files (the log, its index, the database) was the one that could not grow.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "core/engine/test_support.hpp"
#include "core/history/testing.hpp"
#include "core/history/transfers.hpp"
#include "tests/skip.hpp"

namespace bc::core::history {
namespace {

namespace fs = std::filesystem;

// A write that fails on a full disk names it: SQLite's own words for a database that cannot grow,
// never "disk I/O error" (which it gives when the file that could not grow was its log's index).
TEST(HistoryFullDisk, AWriteOnAFullDiskSaysTheDiskIsFull) {
  testing::TempDir dir;
  std::optional<std::string> refused;
  std::thread([&] {
    const fs::path small = dir.path() / "small";
    engine::testing::SmallFileSystem mounted(small, 4 << 20);
    if (mounted.refused()) {
      refused = mounted.refused();
      return;
    }
    struct Case {
      const char* name;
      std::uint64_t left;  // bytes left free before the writes
    };
    // With nothing left the log cannot be made; with a little, the log grows until it cannot.
    const Case cases[] = {
        {"nothing left", 0}, {"8 KiB left", 8 << 10}, {"100 KiB left", 100 << 10}};
    int n = 0;
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      const fs::path db = small / ("history-" + std::to_string(n++) + ".db");
      ASSERT_TRUE(insert_transfer(db, "send", "a.bin", "/a.bin", std::string(64, 'a'), 1));
      const fs::path filler = small / "filler";
      ASSERT_TRUE(engine::testing::fill_leaving(small, c.left, filler));
      std::optional<std::string> failed;
      const std::string long_path(2000, 'p');
      for (int i = 0; i < 100000 && !failed; ++i) {
        auto id = insert_transfer(db, "receive", "b.bin", long_path, std::string(64, 'b'), i);
        if (!id) failed = id.error().full_text();
      }
      ASSERT_TRUE(failed.has_value());
      EXPECT_NE(failed->find("disk is full"), std::string::npos) << *failed;
      EXPECT_EQ(failed->find("disk I/O error"), std::string::npos) << *failed;
      std::error_code ec;
      fs::remove(filler, ec);
      for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(db.string() + suffix, ec);
    }
  }).join();
  if (refused) BC_SKIP_UNLESS_CI() << "no small file system here: " << *refused;
}

}  // namespace
}  // namespace bc::core::history
