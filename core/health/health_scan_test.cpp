#include "core/health/health_scan.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>

#include "core/engine/test_support.hpp"

namespace bc::core::health {
namespace {

namespace fs = std::filesystem;
using engine::testing::TempDir;

void write_file(const fs::path& p, std::size_t size, char fill = 'x') {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << std::string(size, fill);
}

const JunkItem* junk_at(const HealthReport& r, const fs::path& p) {
  for (const auto& j : r.junk) {
    if (j.path == p.string()) return &j;
  }
  return nullptr;
}

TEST(HealthScan, DuplicatesBySizeThenContent) {
  TempDir t;
  const fs::path r = t.path();
  write_file(r / "a1.jpg", 1000, 'a');
  write_file(r / "sub/a2.jpg", 1000, 'a');
  write_file(r / "sub/deeper/a3.jpg", 1000, 'a');
  write_file(r / "b.jpg", 1000, 'b');  // same size, other content
  write_file(r / "c1.txt", 10, 'c');
  write_file(r / "c2.txt", 10, 'd');  // same size, different content: no group
  write_file(r / "e1", 0);
  write_file(r / "e2", 0);                          // empty files never group
  fs::create_symlink(r / "a1.jpg", r / "sym.jpg");  // links are neither counted nor entered

  const HealthReport report = scan_health(r.string(), 8, kHealthHashBudget);
  EXPECT_EQ(report.total_files, 8u);
  EXPECT_EQ(report.total_bytes, 4020u);
  ASSERT_EQ(report.duplicates.size(), 1u);
  const auto& g = report.duplicates[0];
  EXPECT_EQ(g.size, 1000u);
  EXPECT_EQ(g.paths.size(), 3u);
  EXPECT_EQ(g.wasted, 2000u);
  EXPECT_EQ(g.hash.size(), 64u);
  EXPECT_EQ(report.dup_wasted, 2000u);
  ASSERT_FALSE(report.breakdown.empty());
  EXPECT_EQ(report.breakdown[0].kind, "image");
  EXPECT_EQ(report.breakdown[0].files, 4u);
  EXPECT_EQ(report.largest.size(), 8u);
  EXPECT_EQ(report.largest.front().size, 1000u);

  const HealthReport none = scan_health(r.string(), 0, kHealthHashBudget);
  EXPECT_TRUE(none.largest.empty());
  EXPECT_EQ(none.dup_wasted, 2000u);

  // A budget smaller than the next candidate ends the search, dropping that size's groups.
  write_file(r / "s1", 5, 's');
  write_file(r / "s2", 5, 's');
  const HealthReport budget = scan_health(r.string(), 8, 1500);
  ASSERT_EQ(budget.duplicates.size(), 1u);
  EXPECT_EQ(budget.duplicates[0].size, 5u);
}

// Every path of a hard-linked file is a file of the tree: each counts in the totals, the
// breakdown, the largest files and the litter. For duplicates the paths of one inode are one
// file (recycling one of them frees nothing), so it joins a group once, at the first path met.
TEST(HealthScan, HardLinksCountAtEveryPathAndAsOneFileForDuplicates) {
  TempDir t;
  const fs::path r = t.path();
  write_file(r / "b.jpg", 1000, 'b');
  ASSERT_EQ(::link((r / "b.jpg").c_str(), (r / "b-link.jpg").c_str()), 0);
  write_file(r / "t/thumbs.db", 7, 't');
  fs::create_directories(r / "u");
  ASSERT_EQ(::link((r / "t/thumbs.db").c_str(), (r / "u/thumbs.db").c_str()), 0);
  write_file(r / "c.bin", 500, 'c');
  ASSERT_EQ(::link((r / "c.bin").c_str(), (r / "c-link.bin").c_str()), 0);
  write_file(r / "c-copy.bin", 500, 'c');
  write_file(r / "cache/x", 100, 'x');  // 'x' content of its own size: no duplicate
  ASSERT_EQ(::link((r / "cache/x").c_str(), (r / "cache/y").c_str()), 0);

  const HealthReport report = scan_health(r.string(), 8, kHealthHashBudget);
  EXPECT_EQ(report.total_files, 9u);
  EXPECT_EQ(report.total_bytes, 2u * 1000 + 2u * 7 + 3u * 500 + 2u * 100);
  // A junk folder's total adds up the sizes of the files below it, every path too.
  ASSERT_NE(junk_at(report, r / "cache"), nullptr);
  EXPECT_EQ(junk_at(report, r / "cache")->bytes, 200u);
  std::uint64_t image_files = 0;
  for (const auto& k : report.breakdown) {
    if (k.kind == "image") image_files = k.files;
  }
  EXPECT_EQ(image_files, 2u);
  EXPECT_EQ(report.largest.size(), 8u);
  ASSERT_GE(report.largest.size(), 2u);
  EXPECT_EQ(report.largest[0].size, 1000u);
  EXPECT_EQ(report.largest[1].size, 1000u);
  EXPECT_NE(junk_at(report, r / "t/thumbs.db"), nullptr);
  EXPECT_NE(junk_at(report, r / "u/thumbs.db"), nullptr);
  // b.jpg and its link are one file: no group. c.bin with its link and a real copy: one group of
  // two, with one path of the linked pair.
  ASSERT_EQ(report.duplicates.size(), 1u);
  const auto& g = report.duplicates[0];
  EXPECT_EQ(g.size, 500u);
  ASSERT_EQ(g.paths.size(), 2u);
  EXPECT_NE(std::find(g.paths.begin(), g.paths.end(), (r / "c-copy.bin").string()), g.paths.end());
  EXPECT_EQ(g.wasted, 500u);
  EXPECT_EQ(report.dup_wasted, 500u);
}

TEST(HealthScan, JunkFoldersAndLitter) {
  TempDir t;
  const fs::path r = t.path();
  write_file(r / "cache/big.bin", 10000);
  write_file(r / "cache/thumbs.db", 7);
  write_file(r / "cache/tmp/inner.bin", 5000);
  write_file(r / "cache2/x", 1);
  write_file(r / "tmp/empty1", 0);
  write_file(r / "tmp/x.tmp", 0);
  write_file(r / "temp/y", 3);
  write_file(r / "TMP/y", 3);
  write_file(r / "Temp/z", 4);
  write_file(r / "DESKTOP.INI", 2);
  write_file(r / "notes.TMP", 9);
  write_file(r / "dl.crdownload", 11);
  write_file(r / "dl.part", 11);

  const HealthReport report = scan_health(r.string(), 8, 0);
  const JunkItem* cache = junk_at(report, r / "cache");
  ASSERT_NE(cache, nullptr);
  EXPECT_EQ(cache->bytes, 15007u);
  EXPECT_EQ(cache->why, "application cache — apps rebuild this on demand");
  EXPECT_EQ(junk_at(report, r / "cache/thumbs.db"), nullptr);
  EXPECT_EQ(junk_at(report, r / "cache/tmp"), nullptr);
  EXPECT_EQ(junk_at(report, r / "cache2"), nullptr);
  EXPECT_EQ(junk_at(report, r / "tmp"), nullptr);  // only empty files
  ASSERT_NE(junk_at(report, r / "tmp/x.tmp"), nullptr);
  EXPECT_EQ(junk_at(report, r / "tmp/x.tmp")->bytes, 0u);
  EXPECT_EQ(junk_at(report, r / "temp"), nullptr);
  EXPECT_EQ(junk_at(report, r / "TMP"), nullptr);
  ASSERT_NE(junk_at(report, r / "Temp"), nullptr);
  EXPECT_EQ(junk_at(report, r / "Temp")->why, "temporary files");
  EXPECT_EQ(junk_at(report, r / "DESKTOP.INI")->why, "OS thumbnail/metadata litter");
  EXPECT_EQ(junk_at(report, r / "notes.TMP")->why, "leftover temporary / interrupted download");
  EXPECT_NE(junk_at(report, r / "dl.crdownload"), nullptr);
  EXPECT_EQ(junk_at(report, r / "dl.part"), nullptr);
  EXPECT_EQ(report.junk.front().path, (r / "cache").string());  // largest first
  std::uint64_t sum = 0;
  for (const auto& j : report.junk) sum += j.bytes;
  EXPECT_EQ(report.junk_bytes, sum);
  // The litter file inside the cache still counts everywhere else.
  EXPECT_EQ(report.total_files, 13u);

  const HealthReport temp_root = scan_health((r / "Temp").string(), 8, 0);
  ASSERT_EQ(temp_root.junk.size(), 1u);
  EXPECT_EQ(temp_root.junk[0].path, (r / "Temp").string());

  const HealthReport one = scan_health((r / "DESKTOP.INI").string(), 8, 0);
  EXPECT_EQ(one.total_files, 1u);
  ASSERT_EQ(one.largest.size(), 1u);
  EXPECT_EQ(one.junk.size(), 1u);

  const HealthReport missing = scan_health((r / "missing").string(), 8, 0);
  EXPECT_EQ(missing.total_files, 0u);
  EXPECT_EQ(missing.root, (r / "missing").string());
}

TEST(HealthScan, ReportJsonKeepsItsKeyOrder) {
  HealthReport r;
  r.root = "/x";
  r.breakdown.push_back({"image", 1, 2});
  r.largest.push_back({"/x/a", 2});
  r.duplicates.push_back({"ab", 2, {"/x/a", "/x/b"}, 2});
  r.junk.push_back({"/x/cache", 3, "temporary files"});
  EXPECT_EQ(
      write_health_report(r),
      R"({"root":"/x","total_files":0,"total_bytes":0,"breakdown":[{"kind":"image","files":1,"bytes":2}],"largest":[{"path":"/x/a","size":2}],"duplicates":[{"hash":"ab","size":2,"paths":["/x/a","/x/b"],"wasted":2}],"dup_wasted":0,"junk":[{"path":"/x/cache","bytes":3,"why":"temporary files"}],"junk_bytes":0})");
}

}  // namespace
}  // namespace bc::core::health
