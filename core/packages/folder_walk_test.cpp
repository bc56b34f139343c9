/*
 * These tests run FolderWalk over real temporary folders and check the promises its callers depend
 * on: which entries come out, in what relative order, and how a walk ends. Since the file system
 * chooses the listing order, the checks compare positions with each other and never expect one
 * fixed sequence.
 */
#include "core/packages/folder_walk.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "core/engine/test_support.hpp"

namespace bc::core::packages {
namespace {

namespace fs = std::filesystem;
using engine::testing::TempDir;
using engine::testing::write_file;

// Collects entries until next() gives nullopt or a failure. A failure is recorded by the
// expectation and then ends the loop too, so the caller gets the entries found up to that point.
std::vector<fs::directory_entry> walk_all(const fs::path& folder) {
  std::vector<fs::directory_entry> out;
  FolderWalk walk(folder);
  for (;;) {
    auto next = walk.next();
    EXPECT_TRUE(next) << next.error().full_text();
    if (!next || !*next) return out;
    out.push_back(**next);
  }
}

TEST(FolderWalk, YieldsEveryEntryDepthFirstWithoutFollowingLinks) {
  TempDir dir;
  const fs::path root = dir.path() / "root";
  write_file(root / "a.txt", "a");
  write_file(root / "sub/b.txt", "b");
  write_file(root / "sub/deeper/c.txt", "c");
  fs::create_directories(root / "empty");
  write_file(dir.path() / "outside/secret.txt", "s");
  fs::create_directory_symlink(dir.path() / "outside", root / "link-to-outside");
  fs::create_symlink(root / "a.txt", root / "link-to-a");

  const auto entries = walk_all(root);
  std::map<std::string, std::size_t> position;
  for (std::size_t i = 0; i < entries.size(); ++i)
    position[entries[i].path().lexically_relative(root).generic_string()] = i;
  // Eight names are expected: one file, two folders and two links directly under root, and three
  // entries below sub. The folder outside root must add none.
  EXPECT_EQ(position.size(), 8u) << ::testing::PrintToString(position);
  for (const char* name : {"a.txt", "sub", "sub/b.txt", "sub/deeper", "sub/deeper/c.txt", "empty",
                           "link-to-outside", "link-to-a"})
    EXPECT_TRUE(position.count(name)) << name;
  EXPECT_FALSE(position.count("link-to-outside/secret.txt"));
  // A folder's content follows the folder itself, all of it before anything else of its parent.
  for (const char* folder : {"sub", "sub/deeper", "empty"}) {
    const std::string prefix = std::string(folder) + "/";
    std::size_t inside = 0;
    for (const auto& [name, at] : position)
      if (name.starts_with(prefix)) {
        EXPECT_GT(at, position[folder]) << name;
        ++inside;
      }
    for (const auto& [name, at] : position)
      if (name.starts_with(prefix)) {
        // With the lower bound above, this makes a folder's content one unbroken run. If sub is at
        // position 2, its three descendants must fill positions 3 to 5.
        EXPECT_LE(at, position[folder] + inside) << name;
      }
  }

  std::vector<std::string> regular;
  for (const auto& e : entries)
    if (is_regular_entry(e)) regular.push_back(e.path().lexically_relative(root).generic_string());
  std::sort(regular.begin(), regular.end());
  EXPECT_EQ(regular, (std::vector<std::string>{"a.txt", "sub/b.txt", "sub/deeper/c.txt"}));
}

TEST(FolderWalk, AFolderThatCannotBeReadEndsTheWalk) {
  TempDir dir;
  write_file(dir.path() / "plain.txt", "not a folder");
  for (const fs::path& path : {dir.path() / "plain.txt", dir.path() / "missing"}) {
    FolderWalk walk(path);
    auto next = walk.next();
    ASSERT_FALSE(next);
    EXPECT_TRUE(next.error().full_text().starts_with("could not read " + path.string() + ": "))
        << next.error().full_text();
    // The walk does not try to open its root again: the failed call left it started with nothing
    // on its stack, so the next call reports the end.
    auto after = walk.next();
    ASSERT_TRUE(after);
    EXPECT_FALSE(*after);
  }
}

TEST(FolderWalk, AnEmptyFolderYieldsNothing) {
  TempDir dir;
  EXPECT_TRUE(walk_all(dir.path()).empty());
}

}  // namespace
}  // namespace bc::core::packages
