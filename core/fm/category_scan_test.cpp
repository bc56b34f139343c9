/*
 * Builds trees of real files in a temporary folder and compares what the scans and the places list
 * return with fixed expectations. The scan test makes one tree whose files differ in depth, size,
 * age and name, then asks several questions of it. The places test instead steers the result
 * through environment variables and the folders it creates.
 */
#include "core/fm/category_scan.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <fstream>

#include "core/engine/test_support.hpp"

namespace bc::core::fm {
namespace {

namespace fs = std::filesystem;
using engine::testing::ScopedEnv;
using engine::testing::TempDir;

// Sets the access and modification times to `mtime`, in seconds, after the stream has closed; a
// later write would replace them with the current time and spoil the newest-first order.
void write_file(const fs::path& p, std::size_t size, std::time_t mtime) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << std::string(size, 'x');
  struct utimbuf times {
    mtime, mtime
  };
  ::utime(p.c_str(), &times);
}
std::vector<std::string> names(const std::vector<FmEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.name);
  return out;
}

TEST(CategoryScan, NewestFirstWithinSixLevelsWithoutNoise) {
  TempDir t;
  const fs::path r = t.path();
  write_file(r / "old.pdf", 5000, 1000);
  write_file(r / "new.pdf", 5000, 3000);
  write_file(r / "same1.dat", 5000, 2000);
  write_file(r / "same2.dat", 5000, 2000);
  // Five folders plus the file name make six levels, the deepest still reached; the next file lies
  // one level further down.
  write_file(r / "1/2/3/4/5/six.pdf", 5000, 500);
  write_file(r / "1/2/3/4/5/6/seven.pdf", 5000, 4000);
  write_file(r / ".env", 5000, 5000);
  write_file(r / ".git/config.txt", 5000, 5000);
  write_file(r / "node_modules/x.js", 5000, 5000);
  // The noise rule alone would keep this file (kind "other", not empty), yet the clean scan is
  // expected to leave its name out.
  write_file(r / "cache", 5000, 5000);
  write_file(r / "empty.txt", 0, 5000);
  write_file(r / "thumbs.db", 5000, 5000);
  write_file(r / "icon.png", 10 * 1024, 5000);
  fs::create_symlink(r / "new.pdf", r / "link.pdf");

  // Equal times keep the walk's (the file system's) order, so only the pair is sorted here.
  auto recent = names(scan_recent_files(r, 400, false));
  // Must stop the test on a wrong count, because the sort below steps three places into the list.
  ASSERT_EQ(recent.size(), 5u);
  std::sort(recent.begin() + 1, recent.begin() + 3);
  EXPECT_EQ(recent,
            (std::vector<std::string>{"new.pdf", "same1.dat", "same2.dat", "old.pdf", "six.pdf"}));
  const auto noisy = scan_recent_files(r, 400, true);
  EXPECT_EQ(noisy.size(), 12u);  // every ordinary file within reach, links and seven.pdf aside
  // A limit of 0 is expected to give one entry, not none.
  EXPECT_EQ(scan_recent_files(r, 0, false).size(), 1u);
  EXPECT_EQ(names(scan_category_files(r, "document", 400, false)),
            (std::vector<std::string>{"new.pdf", "old.pdf", "six.pdf"}));
  // icon.png is in reach of this noisy scan, so the empty answer shows that kind words are matched
  // with their case.
  EXPECT_TRUE(scan_category_files(r, "Image", 400, true).empty());
  EXPECT_TRUE(scan_category_files(r, "folder", 400, true).empty());
  EXPECT_TRUE(scan_recent_files(r / "missing", 10, true).empty());
  const auto other = scan_category_files(r, "other", 400, true);
  EXPECT_FALSE(other.empty());
  for (const auto& e : other) EXPECT_EQ(e.kind, "other");
}

TEST(Places, HomeFoldersThatExistInOrder) {
  TempDir t;
  ScopedEnv env;
  env.unset("HOME");
  env.set("USERPROFILE", t.path().string());
  // Pictures is created before Downloads, but the result must list Downloads first.
  for (const char* f : {"Pictures", "Downloads", "brindlecove-inbox"})
    fs::create_directory(t.path() / f);
  std::ofstream(t.path() / "Music") << "a file, not a folder";
  const auto places = fm_places();
  ASSERT_EQ(places.size(), 4u);
  EXPECT_EQ(places[0], (std::pair<std::string, std::string>{"Home", t.path().string()}));
  EXPECT_EQ(places[1].first, "Downloads");
  EXPECT_EQ(places[2].first, "Pictures");
  EXPECT_EQ(places[3], (std::pair<std::string, std::string>{
                           "Brindlecove inbox", (t.path() / "brindlecove-inbox").string()}));
  EXPECT_EQ(write_places({{"Home", "/h"}}), R"([["Home","/h"]])");
  env.unset("USERPROFILE");
  EXPECT_TRUE(fm_places().empty());
}

}  // namespace
}  // namespace bc::core::fm
