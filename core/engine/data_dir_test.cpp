/*
 * Checks how the data directory is chosen, created and refused, using real environment variables
 * and a real file system. Each test sets the environment through a ScopedEnv before it calls the
 * code, because the path is worked out from the environment on every call.
 */
#include "core/engine/data_dir.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "core/engine/test_support.hpp"

namespace bc::core::engine {
namespace {

TEST(DataDirTest, EnvironmentRules) {
  struct Case {
    const char* name;
    std::optional<std::string> appdata, home;
    std::optional<std::string> expected;  // none: the error
  };
  const Case cases[] = {
      {"APPDATA wins", "/a/roaming", "/home/u", "/a/roaming/brindlecove"},
      {"HOME when APPDATA is unset", std::nullopt, "/home/u", "/home/u/brindlecove"},
      {"empty APPDATA still counts", "", "/home/u", "brindlecove"},
      {"empty HOME still counts", std::nullopt, "", "brindlecove"},
      {"neither", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ScopedEnv env;
    // Both variables are set or unset in every case, so values inherited from the test run cannot
    // decide the result.
    if (c.appdata)
      env.set("APPDATA", *c.appdata);
    else
      env.unset("APPDATA");
    if (c.home)
      env.set("HOME", *c.home);
    else
      env.unset("HOME");
    auto dir = data_dir();
    if (c.expected) {
      ASSERT_TRUE(dir) << dir.error().full_text();
      EXPECT_EQ(dir->string(), *c.expected);
    } else {
      ASSERT_FALSE(dir);
      EXPECT_EQ(dir.error().full_text(), "cannot determine a data directory");
      // Called only in this case: with a base directory set, it would create directories outside
      // any temporary one.
      EXPECT_FALSE(history_db_path());
    }
  }
}

TEST(DataDirTest, DataDirCreatesNothingAndHistoryPathCreatesIt) {
  testing::TempDir temp;
  testing::ScopedEnv env;
  // Two missing levels, so create_directories has to make the parents before mkdir makes the last
  // directory.
  env.set("APPDATA", (temp.path() / "deep" / "er").string());
  auto dir = data_dir();
  ASSERT_TRUE(dir);
  EXPECT_FALSE(std::filesystem::exists(*dir));

  auto db = history_db_path();
  ASSERT_TRUE(db) << db.error().full_text();
  EXPECT_EQ(*db, temp.path() / "deep" / "er" / "brindlecove" / "history.db");
  EXPECT_FALSE(std::filesystem::exists(*db));  // nothing is opened here
  struct stat info {};
  ASSERT_EQ(::stat(dir->c_str(), &info), 0);
  EXPECT_TRUE(S_ISDIR(info.st_mode));
  // The mask drops the file type bits and leaves the permissions.
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  // An existing directory is fine, every time.
  EXPECT_TRUE(history_db_path());
}

TEST(DataDirTest, CreationFailureIsTheSystemError) {
  testing::TempDir temp;
  testing::ScopedEnv env;
  // A file where the data directory belongs (this fails for root too).
  testing::write_file(temp.path() / "brindlecove", "not a folder");
  env.set("APPDATA", temp.path().string());
  auto db = history_db_path();
  ASSERT_FALSE(db);
  // Here mkdir reports EEXIST, and ENOTDIR comes from the stat check that follows.
  EXPECT_EQ(db.error().full_text(), std::string(std::strerror(ENOTDIR)) + " (os error 20)");
  // A file where a parent belongs.
  env.set("APPDATA", (temp.path() / "brindlecove" / "below").string());
  // This time create_directories fails on the parent, before mkdir is reached.
  auto below = history_db_path();
  ASSERT_FALSE(below);
  EXPECT_EQ(below.error().full_text(), std::string(std::strerror(ENOTDIR)) + " (os error 20)");
}

}  // namespace
}  // namespace bc::core::engine
