#include "platform/private_folder.hpp"
#include "tests/skip.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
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
    std::string tmpl = (fs::temp_directory_path() / "bc-private-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    for (const char* name : {"XDG_RUNTIME_DIR", "TMPDIR"}) {
      const char* value = std::getenv(name);
      saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
    }
    fs::create_directory(run());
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
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  fs::path run() const { return dir_ / "run"; }
  fs::path tmp() const { return dir_ / "tmp"; }
  // Where the folder goes when the runtime folder will not do: `notes` in a folder of the user's
  // with a name no one else can know, made under the temporary folder; empty while none is made.
  fs::path fallback() const {
    const std::string prefix = "brindlecove-" + std::to_string(::geteuid()) + "-";
    for (const auto& entry : fs::directory_iterator(tmp())) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with(prefix) && name.size() == prefix.size() + 6 &&
          entry.symlink_status().type() == fs::file_type::directory)
        return entry.path() / "notes";
    }
    return {};
  }
  // The predictable name the folder once had there, which anyone could take first.
  fs::path predictable() const { return tmp() / ("notes-" + std::to_string(::geteuid())); }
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
    fs::remove_all(run() / "notes");
    if (!fallback().empty()) fs::remove_all(fallback().parent_path());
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
    if (!c.in_runtime) {
      EXPECT_EQ(mode(folder->parent_path()), fs::perms::owner_all) << c.what;
    }
    EXPECT_FALSE(fs::exists(dir_ / "gone")) << c.what;
  }
  fs::permissions(run(), fs::perms::owner_all);
}

TEST_F(PrivateFolder, AFolderAlreadyThereIsNarrowedAndALinkIsNeverTaken) {
  ::setenv("XDG_RUNTIME_DIR", (dir_ / "gone").c_str(), 1);
  const auto first = private_user_folder("notes");
  ASSERT_TRUE(first.has_value()) << first.error().message();
  ASSERT_EQ(*first, fallback());
  fs::permissions(fallback(), fs::perms::all);
  // Found again, by a later call as by a later run: what an earlier run left there can be removed.
  EXPECT_EQ(private_user_folder("notes").value_or(""), fallback());
  EXPECT_EQ(mode(fallback()), fs::perms::owner_all);

  // A link in the runtime folder is passed over; one in the user's folder under the temporary
  // folder is refused.
  fs::remove(fallback());
  fs::create_directory(dir_ / "elsewhere");
  fs::create_directory_symlink(dir_ / "elsewhere", run() / "notes");
  ::setenv("XDG_RUNTIME_DIR", run().c_str(), 1);
  EXPECT_EQ(private_user_folder("notes").value_or(""), fallback());
  fs::remove(fallback());
  fs::create_directory_symlink(dir_ / "elsewhere", fallback());
  auto refused = private_user_folder("notes");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), std::errc::permission_denied);
  EXPECT_TRUE(fs::is_empty(dir_ / "elsewhere"));
}

// The temporary folder is everyone's: whatever another user puts there first, at the name the
// folder once had or at one that looks like the user's own, never keeps the user from a private
// folder, nor becomes it.
TEST_F(PrivateFolder, NothingPlantedUnderTheTemporaryFolderBlocksItOrIsTaken) {
  ::unsetenv("XDG_RUNTIME_DIR");
  fs::create_directory(dir_ / "elsewhere");
  const std::string lookalike = "brindlecove-" + std::to_string(::geteuid()) + "-AAAAAA";
  struct Case {
    const char* what;
    std::function<void()> plant;
  };
  const Case cases[] = {
      {"a file at the predictable name", [&] { std::ofstream(predictable()) << "x"; }},
      {"a link at the predictable name",
       [&] { fs::create_directory_symlink(dir_ / "elsewhere", predictable()); }},
      {"a folder others may write at the predictable name",
       [&] {
         fs::create_directory(predictable());
         fs::permissions(predictable(), fs::perms::all);
       }},
      {"a link that looks like the user's folder",
       [&] { fs::create_directory_symlink(dir_ / "elsewhere", tmp() / lookalike); }},
      {"a file that looks like the user's folder",
       [&] { std::ofstream(tmp() / lookalike) << "x"; }},
  };
  for (const auto& c : cases) {
    for (const auto& entry : fs::directory_iterator(tmp())) fs::remove_all(entry.path());
    c.plant();
    auto folder = private_user_folder("notes");
    ASSERT_TRUE(folder.has_value()) << c.what << ": " << folder.error().message();
    EXPECT_EQ(*folder, fallback()) << c.what;
    EXPECT_EQ(fs::symlink_status(*folder).type(), fs::file_type::directory) << c.what;
    EXPECT_EQ(mode(*folder), fs::perms::owner_all) << c.what;
    EXPECT_EQ(mode(folder->parent_path()), fs::perms::owner_all) << c.what;
    EXPECT_EQ(folder->parent_path().parent_path(), tmp()) << c.what;
    EXPECT_EQ(private_user_folder("notes").value_or(""), *folder) << c.what;
    EXPECT_TRUE(fs::is_empty(dir_ / "elsewhere")) << c.what;
  }
}

// Only root can make a folder belong to someone else; as another user the case cannot be set up.
TEST_F(PrivateFolder, SomeoneElsesFolderIsNeverTaken) {
  if (::geteuid() != 0) BC_SKIP_UNLESS_CI() << "only root can give a folder to another user";
  const uid_t other = 65534;
  ::setenv("XDG_RUNTIME_DIR", run().c_str(), 1);
  fs::create_directory(run() / "notes");
  ASSERT_EQ(::chown((run() / "notes").c_str(), other, other), 0);
  const auto passed_over = private_user_folder("notes");
  EXPECT_EQ(passed_over.value_or(""), fallback());
  // Someone else's folder under the temporary folder, at the predictable name or one that looks
  // like the user's, is passed over for one of the user's own.
  const fs::path own = fallback();
  fs::remove_all(own.parent_path());
  const fs::path lookalike = tmp() / ("brindlecove-" + std::to_string(::geteuid()) + "-AAAAAA");
  for (const fs::path& planted : {predictable(), lookalike}) {
    fs::create_directory(planted);
    fs::permissions(planted, fs::perms::owner_all);
    ASSERT_EQ(::chown(planted.c_str(), other, other), 0);
  }
  auto mine = private_user_folder("notes");
  ASSERT_TRUE(mine.has_value()) << mine.error().message();
  EXPECT_NE(mine->parent_path(), lookalike);
  struct stat st {};
  ASSERT_EQ(::lstat(mine->parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, ::geteuid());
  EXPECT_TRUE(fs::is_empty(lookalike));
  EXPECT_TRUE(fs::is_empty(predictable()));
  // A folder of someone else's inside the user's own is refused.
  fs::remove(*mine);
  fs::create_directory(*mine);
  ASSERT_EQ(::chown(mine->c_str(), other, other), 0);
  auto refused = private_user_folder("notes");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), std::errc::permission_denied);
  // Nor a runtime folder of someone else's (after su, XDG_RUNTIME_DIR still names the first
  // user's).
  fs::remove(*mine);
  fs::remove(run() / "notes");
  ASSERT_EQ(::chown(run().c_str(), other, other), 0);
  EXPECT_EQ(private_user_folder("notes").value_or(""), *mine);
  EXPECT_FALSE(fs::exists(run() / "notes"));
}

}  // namespace
}  // namespace bc::platform
