/*
 * Exercises private_user_folder inside a throwaway tree holding a `run` and a `tmp` folder. The
 * fixture points TMPDIR into that tree, and the tests set XDG_RUNTIME_DIR themselves to choose
 * which place is tried first. Both variables belong to the whole process, so SetUp records them
 * before changing anything and TearDown puts them back before the tree goes.
 */
#include "platform/private_folder.hpp"
#include "tests/skip.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace bc::platform {
namespace {

namespace fs = std::filesystem;

// A folder of its own, with XDG_RUNTIME_DIR and TMPDIR set for the test and restored after it.
class PrivateFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    // Has to come before TMPDIR is changed below, because temp_directory_path reads it. mkdtemp
    // writes the final name over the X characters in place, so the string is copied to dir_ only
    // afterwards.
    std::string tmpl = (fs::temp_directory_path() / "bc-private-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    for (const char* name : {"XDG_RUNTIME_DIR", "TMPDIR"}) {
      const char* value = std::getenv(name);
      // An unset variable is kept as nullopt, apart from one set to empty text, so that TearDown
      // can unset it again.
      saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
    }
    fs::create_directory(run());
    // create_directory leaves the mode to the umask: with 002 the folder would be 0775, and its
    // group write bit alone would make usable_runtime_folder turn it down.
    fs::permissions(run(), fs::perms::owner_all);
    fs::create_directory(tmp());
    ::setenv("TMPDIR", tmp().c_str(), 1);
  }
  void TearDown() override {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
    // With an error_code a failed clean-up does not throw out of TearDown.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  fs::path run() const { return dir_ / "run"; }
  fs::path tmp() const { return dir_ / "tmp"; }
  fs::path fallback() const { return tmp() / ("notes-" + std::to_string(::geteuid())); }
  // Looks at the entry itself, not at what a link leads to, and keeps only the 0777 bits, so an
  // inherited setgid bit does not upset a comparison.
  static fs::perms mode(const fs::path& p) {
    return fs::symlink_status(p).permissions() & fs::perms::all;
  }

  fs::path dir_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(PrivateFolder,
       TheSessionsRuntimeFolderWhenItIsUsableElseOneOfTheUsersUnderTheTemporaryFolder) {
  struct Case {
    const char* what;
    // nullopt unsets the variable, while "" sets it to nothing. Neither passes the test for a
    // leading '/', and nor does the relative "run", which starts with 'r'.
    std::optional<std::string> runtime;
    fs::perms runtime_mode;
    bool in_runtime;
  };
  const Case cases[] = {
      {"a runtime folder of the user's", run().string(), fs::perms::owner_all, true},
      {"a runtime folder that does not exist", (dir_ / "gone").string(), fs::perms::owner_all,
       false},
      {"no runtime folder", std::nullopt, fs::perms::owner_all, false},
      {"an empty variable", "", fs::perms::owner_all, false},
      {"a relative name", "run", fs::perms::owner_all, false},
      {"a runtime folder others may write to", run().string(), fs::perms::all, false},
  };
  for (const auto& c : cases) {
    // Clears what the case before made, so that a folder found afterwards comes from this case.
    fs::remove_all(run() / "notes");
    fs::remove_all(fallback());
    // Applied to `run` even when the variable names something else. In the last case 0777 & 022
    // leaves 022, which is not zero, so the runtime folder is passed over.
    fs::permissions(run(), c.runtime_mode);
    if (c.runtime) {
      ::setenv("XDG_RUNTIME_DIR", c.runtime->c_str(), 1);
    } else {
      ::unsetenv("XDG_RUNTIME_DIR");
    }
    auto folder = private_user_folder("notes");
    ASSERT_TRUE(folder.has_value()) << c.what << ": " << folder.error().message();
    EXPECT_EQ(*folder, c.in_runtime ? run() / "notes" : fallback()) << c.what;
    EXPECT_EQ(mode(*folder), fs::perms::owner_all) << c.what;
    // A runtime folder that is missing is passed over, not created.
    EXPECT_FALSE(fs::exists(dir_ / "gone")) << c.what;
  }
  fs::permissions(run(), fs::perms::owner_all);
}

TEST_F(PrivateFolder, AFolderAlreadyThereIsNarrowedAndALinkIsNeverTaken) {
  ::setenv("XDG_RUNTIME_DIR", (dir_ / "gone").c_str(), 1);
  fs::create_directory(fallback());
  fs::permissions(fallback(), fs::perms::all);
  EXPECT_EQ(private_user_folder("notes").value_or(""), fallback());
  EXPECT_EQ(mode(fallback()), fs::perms::owner_all);

  // A link in the runtime folder is passed over; one under the temporary folder is refused.
  fs::remove(fallback());
  fs::create_directory(dir_ / "elsewhere");
  // The link leads to a real folder of the user's, so following it would find nothing to object
  // to. mkdir reports EEXIST, lstat then shows a link, and the EACCES from make_private sends
  // private_user_folder on to the temporary folder.
  fs::create_directory_symlink(dir_ / "elsewhere", run() / "notes");
  ::setenv("XDG_RUNTIME_DIR", run().c_str(), 1);
  EXPECT_EQ(private_user_folder("notes").value_or(""), fallback());
  fs::remove(fallback());
  fs::create_directory_symlink(dir_ / "elsewhere", fallback());
  auto refused = private_user_folder("notes");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), std::errc::permission_denied);
  // Shows that no folder was made through either link.
  EXPECT_TRUE(fs::is_empty(dir_ / "elsewhere"));
}

// Only root can make a folder belong to someone else; as another user the case cannot be set up.
TEST_F(PrivateFolder, SomeoneElsesFolderIsNeverTaken) {
  if (::geteuid() != 0) BC_SKIP_UNLESS_CI() << "only root can give a folder to another user";
  // The checks compare st_uid with geteuid(), so any id but the caller's own would serve.
  const uid_t other = 65534;
  ::setenv("XDG_RUNTIME_DIR", run().c_str(), 1);
  fs::create_directory(run() / "notes");
  // `run` still belongs to the caller and passes usable_runtime_folder; it is make_private that
  // turns down `notes`. Root could enter it anyway, so the owner decides here, not the
  // permissions.
  ASSERT_EQ(::chown((run() / "notes").c_str(), other, other), 0);
  EXPECT_EQ(private_user_folder("notes").value_or(""), fallback());
  fs::remove(fallback());
  fs::create_directory(fallback());
  ASSERT_EQ(::chown(fallback().c_str(), other, other), 0);
  auto refused = private_user_folder("notes");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), std::errc::permission_denied);
  // Nor a runtime folder of someone else's (after su, XDG_RUNTIME_DIR still names the first
  // user's).
  fs::remove(fallback());
  // Removed so that the last check can tell whether a new one was made. Root is able to create it
  // in `run` whoever owns that, so only the owner check in usable_runtime_folder prevents it.
  fs::remove(run() / "notes");
  ASSERT_EQ(::chown(run().c_str(), other, other), 0);
  EXPECT_EQ(private_user_folder("notes").value_or(""), fallback());
  EXPECT_FALSE(fs::exists(run() / "notes"));
}

}  // namespace
}  // namespace bc::platform
