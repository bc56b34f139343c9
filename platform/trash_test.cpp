#include "platform/trash.hpp"

#include "platform/no_replace_testing.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace bc::platform {
namespace {

namespace fs = std::filesystem;

struct Tmp {
  Tmp() {
    std::string t = (fs::temp_directory_path() / "bc-trash-XXXXXX").string();
    path = ::mkdtemp(t.data());
    old_data_home = std::getenv("XDG_DATA_HOME") ? std::getenv("XDG_DATA_HOME") : "";
    ::setenv("XDG_DATA_HOME", (path / "data").c_str(), 1);
  }
  ~Tmp() {
    if (old_data_home.empty())
      ::unsetenv("XDG_DATA_HOME");
    else
      ::setenv("XDG_DATA_HOME", old_data_home.c_str(), 1);
    fs::remove_all(path);
  }
  fs::path path;
  std::string old_data_home;
};

std::string read_all(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(Trash, MovesTheEntryIntoFilesWithItsInfo) {
  Tmp tmp;
  const fs::path file = tmp.path / "my report.txt";
  std::ofstream(file) << "x";
  auto moved = move_to_trash(file);
  ASSERT_TRUE(moved) << moved.error();
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(*moved, tmp.path / "data/Trash/files/my report.txt");
  const std::string info = read_all(tmp.path / "data/Trash/info/my report.txt.trashinfo");
  EXPECT_EQ(
      info.rfind(
          "[Trash Info]\nPath=" + (tmp.path / "my%20report.txt").string() + "\nDeletionDate=", 0),
      0u)
      << info;

  // A second entry of the same name takes the next free name; nothing in the trash is replaced.
  std::ofstream(file) << "y";
  auto again = move_to_trash(file);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->filename(), "my report (2).txt");
  EXPECT_EQ(read_all(tmp.path / "data/Trash/files/my report.txt"), "x");
  EXPECT_TRUE(fs::exists(tmp.path / "data/Trash/info/my report (2).txt.trashinfo"));
}

TEST(Trash, ALinkIsTrashedItselfNotItsTarget) {
  Tmp tmp;
  fs::create_directory(tmp.path / "target");
  std::ofstream(tmp.path / "target/keep.txt") << "keep";
  fs::create_directory_symlink(tmp.path / "target", tmp.path / "link");
  ASSERT_TRUE(move_to_trash(tmp.path / "link"));
  EXPECT_TRUE(fs::is_symlink(tmp.path / "data/Trash/files/link"));
  EXPECT_EQ(read_all(tmp.path / "target/keep.txt"), "keep");
}

TEST(Trash, MissingPathsAndRootsAreRefused) {
  Tmp tmp;
  auto missing = move_to_trash(tmp.path / "nothing-here");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("No such file or directory"), std::string::npos);
  EXPECT_FALSE(move_to_trash("/"));
  EXPECT_FALSE(move_to_trash("relative.txt"));
  // A refused move leaves no info file behind.
  EXPECT_FALSE(fs::exists(tmp.path / "data/Trash/info/nothing-here.trashinfo"));
}

// Where the file system lacks RENAME_NOREPLACE (a network home folder), the entry still goes to
// the trash, and a taken name in the trash still takes the next free one.
TEST(Trash, WorksWithoutTheNoReplaceFlag) {
  no_replace_testing::ScopedFlagError flag(EINVAL);
  Tmp tmp;
  const fs::path file = tmp.path / "notes.txt";
  std::ofstream(file) << "first";
  auto moved = move_to_trash(file);
  ASSERT_TRUE(moved) << moved.error();
  std::ofstream(file) << "second";
  auto again = move_to_trash(file);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->filename(), "notes (2).txt");
  EXPECT_EQ(read_all(*moved), "first");
  EXPECT_EQ(read_all(*again), "second");
  EXPECT_FALSE(fs::exists(file));
}

}  // namespace
}  // namespace bc::platform
