/*
 * Checks on real files which free name is chosen, that claiming one leaves existing entries as
 * they were, and that a release removes only what is still empty. Each test builds up state step
 * by step in its own TempDir: what one call creates takes a name, so the number expected next
 * depends on the steps before it. Reordering steps therefore changes the expected names. Contents
 * such as "old", "new" and "payload" show afterwards which file ended up where.
 */
#include "core/engine/unique_destination.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <vector>

#include "core/engine/test_support.hpp"

namespace bc::core::engine {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// The stream is a temporary, so the file is closed and its bytes written before the next statement
// looks at it. An existing file is truncated.
void touch(const fs::path& path, std::string_view content = "old") {
  std::ofstream(path, std::ios::binary) << content;
}

// A file that cannot be opened reads as empty text, just like an empty one.
std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(UniqueDestination, FirstNumberedChoices) {
  struct Case {
    std::string name;
    std::string second;
  };
  const std::vector<Case> cases = {{"photo.jpg", "photo (2).jpg"},
                                   {"archive.tar.gz", "archive.tar (2).gz"},
                                   {".env", ".env (2)"},
                                   {"notes.", "notes (2)."},
                                   {"README", "README (2)"}};
  TempDir dir;
  // The cases share one folder, so their names must stay distinct: a file left by one case must
  // not take a candidate of another.
  for (const auto& c : cases) {
    auto free_first = unique_destination_path(dir.path(), c.name);
    ASSERT_TRUE(free_first);
    EXPECT_EQ(*free_first, dir.path() / c.name);
    touch(dir.path() / c.name);
    auto second = unique_destination_path(dir.path(), c.name);
    ASSERT_TRUE(second);
    EXPECT_EQ(*second, dir.path() / c.second) << c.name;
    EXPECT_EQ(numbered_name(c.name, 2), c.second);
  }
}

TEST(UniqueDestination, SkipsTakenCandidatesOfAnyKind) {
  TempDir dir;
  touch(dir.path() / "a.txt");
  fs::create_directory(dir.path() / "a (2).txt");
  // A dangling link is taken too: writing there would go through it.
  fs::create_symlink(dir.path() / "nowhere", dir.path() / "a (3).txt");
  auto path = unique_destination_path(dir.path(), "a.txt");
  ASSERT_TRUE(path);
  // The file holds n = 1, the folder n = 2 and the link n = 3, which leaves 4.
  EXPECT_EQ(*path, dir.path() / "a (4).txt");
  // Another letter case is another name on this file system.
  auto upper = unique_destination_path(dir.path(), "A.txt");
  ASSERT_TRUE(upper);
  EXPECT_EQ(*upper, dir.path() / "A.txt");
}

TEST(UniqueDestination, EveryCandidateTakenIsAnError) {
  TempDir dir;
  // n = 1 gives the bare name, so the loop fills x.bin and x (2).bin up to x (9999).bin. They are
  // empty so that a replacement by "new" would show.
  for (int n = 1; n <= kLastNumberedName; ++n) touch(dir.path() / numbered_name("x.bin", n), "");
  auto path = unique_destination_path(dir.path(), "x.bin");
  ASSERT_FALSE(path);
  EXPECT_EQ(path.error().full_text(), "no free name for \"x.bin\" in the destination folder");
  EXPECT_FALSE(create_unique_file(dir.path(), "x.bin"));
  EXPECT_FALSE(create_unique_directory(dir.path(), "x.bin"));
  touch(dir.path() / "source", "new");
  EXPECT_FALSE(move_to_unique_destination(dir.path() / "source", dir.path(), "x.bin"));
  EXPECT_EQ(read_all(dir.path() / "source"), "new");
  EXPECT_EQ(read_all(dir.path() / "x.bin"), "");
}

TEST(UniqueDestination, ClaimsNeverReplace) {
  TempDir dir;
  touch(dir.path() / "f.txt", "old");
  auto file = create_unique_file(dir.path(), "f.txt");
  // The streamed message is evaluated only when the assertion fails, so error() is not asked of a
  // success.
  ASSERT_TRUE(file) << file.error().full_text();
  EXPECT_EQ(*file, dir.path() / "f (2).txt");
  EXPECT_TRUE(fs::is_regular_file(*file));
  EXPECT_EQ(fs::file_size(*file), 0u);
  EXPECT_EQ(read_all(dir.path() / "f.txt"), "old");

  auto folder = create_unique_directory(dir.path(), "f.txt");
  ASSERT_TRUE(folder);
  // Files and folders draw on the same sequence of names: f (2).txt is now the file claimed above.
  EXPECT_EQ(*folder, dir.path() / "f (3).txt");
  EXPECT_TRUE(fs::is_directory(*folder));

  // Lies in the same temporary folder, because the move needs source and destination on one file
  // system.
  const fs::path incoming = dir.path() / "incoming";
  fs::create_directories(incoming / "inner");
  touch(incoming / "inner" / "x", "payload");
  auto moved = move_to_unique_destination(incoming, dir.path(), "f.txt");
  ASSERT_TRUE(moved) << moved.error().full_text();
  EXPECT_EQ(*moved, dir.path() / "f (4).txt");
  EXPECT_EQ(read_all(*moved / "inner" / "x"), "payload");
  EXPECT_FALSE(fs::exists(incoming));
  EXPECT_EQ(read_all(dir.path() / "f.txt"), "old");

  // A caller's own rule marks more names taken.
  touch(dir.path() / "h", "h");
  auto ruled = move_to_unique_destination(dir.path() / "h", dir.path(), "H.txt",
                                          [](std::string_view n) { return n != "H (3).txt"; });
  ASSERT_TRUE(ruled);
  // The rule refuses H.txt and H (2).txt although the disk has neither, so n = 3 is the first name
  // that passes both checks.
  EXPECT_EQ(*ruled, dir.path() / "H (3).txt");

  // A missing source is the system's error, not a search through every name.
  auto missing = move_to_unique_destination(dir.path() / "gone", dir.path(), "g");
  ASSERT_FALSE(missing);
  EXPECT_FALSE(fs::exists(dir.path() / "g"));
}

// A claim that nothing filled goes, and frees its name for the next claim; anything that holds
// something, or is not what a claim makes, stays.
TEST(UniqueDestination, AnUnfilledClaimIsReleasedAndNothingElse) {
  TempDir dir;
  struct Case {
    const char* name;
    // Puts the entry under test at the path it is given.
    std::function<void(const fs::path&)> make;
    // Expected both as the return value and as the entry's disappearance.
    bool released;
  };
  const std::vector<Case> cases = {
      {"empty file", [](const fs::path& p) { touch(p, ""); }, true},
      {"file with bytes", [](const fs::path& p) { touch(p, "x"); }, false},
      {"empty folder", [](const fs::path& p) { fs::create_directory(p); }, true},
      {"folder with a file",
       [](const fs::path& p) {
         fs::create_directory(p);
         touch(p / "inner", "");
       },
       false},
      {"link to an empty file",
       [&dir](const fs::path& p) {
         // An empty regular file, so a release that followed the link would take it for an
         // unfilled claim.
         touch(dir.path() / "target", "");
         fs::create_symlink(dir.path() / "target", p);
       },
       false},
      {"nothing", [](const fs::path&) {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path claimed = dir.path() / c.name;
    c.make(claimed);
    EXPECT_EQ(release_unfilled_claim(claimed), c.released);
    std::error_code ec;
    // symlink_status looks at the link itself, not its target. The "nothing" case is absent
    // without having been released, hence the second condition.
    EXPECT_EQ(fs::symlink_status(claimed, ec).type() == fs::file_type::not_found,
              c.released || std::string_view(c.name) == "nothing");
  }
  EXPECT_TRUE(fs::exists(dir.path() / "target"));

  auto first = create_unique_file(dir.path(), "image.jpg");
  ASSERT_TRUE(first);
  auto second = create_unique_file(dir.path(), "image.jpg");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->filename(), "image (2).jpg");
  EXPECT_TRUE(release_unfilled_claim(*first));
  auto third = create_unique_file(dir.path(), "image.jpg");
  ASSERT_TRUE(third);
  // The search starts again from n = 1, so the released image.jpg is reused although image (2).jpg
  // still exists.
  EXPECT_EQ(*third, *first);
}

}  // namespace
}  // namespace bc::core::engine
