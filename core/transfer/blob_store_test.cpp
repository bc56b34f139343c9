#include "core/transfer/blob_store.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>

#include <asio/experimental/awaitable_operators.hpp>

#include "core/engine/runtime.hpp"
#include "core/engine/test_support.hpp"

namespace bc::core::transfer {

using engine::block_on;
using engine::Result;

namespace {

TEST(BlobStoreTest, StoreNameFollowsTheExecutableName) {
  const std::pair<std::string, std::string> cases[] = {
      {"/opt/x/Send Files 2.exe", "send-files-2"},
      {"a.b.c.exe", "a-b-c"},
      {".hidden.exe", "-hidden"},
      {".hidden", "-hidden"},
      {"brindlecove", "brindlecove"},
      {"/usr/bin/Brindle_Cove-3", "brindle-cove-3"},
      {"caf\xc3\xa9.exe", "caf-"},   // one non-ASCII letter, one '-'
      {"bad\xff\xfe.bin", "bad--"},  // each ill-formed byte is one replacement character
      {"/usr/bin/", "core"},
      {"", "core"},
  };
  for (const auto& [path, name] : cases) EXPECT_EQ(blob_store_name(path), name) << path;
  EXPECT_EQ(current_blob_store_name(), "bc-core-tests");
}

TEST(BlobStoreTest, AReplacedExecutableKeepsItsStoreName) {
  // What /proc/self/exe names after the binary was removed or replaced under the process.
  const std::pair<std::string, std::string> cases[] = {
      {"/usr/bin/brindlecove (deleted)", "/usr/bin/brindlecove"},
      {"/opt/x/Send Files 2.exe (deleted)", "/opt/x/Send Files 2.exe"},
      {"/usr/bin/brindlecove", "/usr/bin/brindlecove"},
      {"/usr/bin/brindlecove (deleted) (deleted)", "/usr/bin/brindlecove (deleted)"},
      {"/usr/bin/brindlecove(deleted)", "/usr/bin/brindlecove(deleted)"},
  };
  for (const auto& [link, path] : cases) EXPECT_EQ(executable_from_link(link), path) << link;
  EXPECT_EQ(blob_store_name(executable_from_link("/usr/bin/brindlecove (deleted)")), "brindlecove");
  // A file of that very name that is not the running executable does not stop the mark going.
  engine::testing::TempDir dir;
  const auto look_alike = dir.path() / "bc_core_tests (deleted)";
  std::ofstream(look_alike) << "x";
  EXPECT_EQ(executable_from_link(look_alike), dir.path() / "bc_core_tests");
  // The running executable itself is never cut.
  const auto self = std::filesystem::read_symlink("/proc/self/exe");
  EXPECT_EQ(executable_from_link(self), self);
}

// Another holder of the store's lock, as another process would be: an open file description of
// its own with an exclusive flock.
class LockHolder {
 public:
  explicit LockHolder(const std::filesystem::path& lock_file) {
    fd_ = ::open(lock_file.c_str(), O_RDWR | O_CLOEXEC);
    EXPECT_GE(fd_, 0);
    EXPECT_EQ(::flock(fd_, LOCK_EX | LOCK_NB), 0);
  }
  ~LockHolder() { ::close(fd_); }
  static bool is_free(const std::filesystem::path& lock_file) {
    int fd = ::open(lock_file.c_str(), O_RDWR | O_CLOEXEC);
    const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd);
    return free;
  }

 private:
  int fd_ = -1;
};

TEST(BlobStoreTest, AnOpenPastItsLimitIsAbandonedAndTheNextOneStartsAfresh) {
  engine::testing::TempDir dir;
  const auto folder = dir.path() / "store";
  {
    auto first = block_on(open_blob_store(folder, std::chrono::seconds(5)));
    ASSERT_TRUE(first) << first.error().full_text();
  }
  // The store of this process is gone again; now someone else holds the folder.
  const auto lock_file = folder / "blobs.lock";
  {
    LockHolder other(lock_file);
    auto busy = block_on(open_blob_store(folder, std::chrono::milliseconds(300)));
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error().full_text(), kBlobStoreBusyMessage);
  }
  // The abandoned open kept nothing: the lock is free and a new open succeeds.
  EXPECT_TRUE(LockHolder::is_free(lock_file));
  auto again = block_on(open_blob_store(folder, std::chrono::seconds(5)));
  ASSERT_TRUE(again) << again.error().full_text();
  EXPECT_EQ((*again)->dir(), folder);
}

// BLOB_STORE is process-wide and filled only once, so its whole life is one test.
TEST(BlobStoreTest, FailedAttemptsLeaveTheCellEmptyAndConcurrentCallersShareOneStore) {
  {
    engine::testing::ScopedEnv env;
    env.unset("APPDATA");
    env.unset("HOME");
    auto none = block_on(get_blob_store());
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().full_text(), "cannot determine a data directory");
    EXPECT_EQ(BLOB_STORE.get(), nullptr);
  }
  engine::testing::TempDataDir data;
  const auto folder = data.data_dir() / "stores" / "bc-core-tests";
  // A file where the folder should be: the component's own error text, nothing added.
  engine::testing::write_file(folder, "not a folder");
  auto blocked = block_on(get_blob_store());
  ASSERT_FALSE(blocked);
  auto direct = blobs::Store::open(folder);
  ASSERT_FALSE(direct);
  EXPECT_EQ(blocked.error().full_text(), direct.error().message());
  EXPECT_EQ(BLOB_STORE.get(), nullptr);
  std::filesystem::remove(folder);

  using namespace asio::experimental::awaitable_operators;
  auto [a, b] = block_on(
      []() -> asio::awaitable<std::tuple<Result<BlobStoreHandle>, Result<BlobStoreHandle>>> {
        co_return co_await (get_blob_store() && get_blob_store());
      }());
  ASSERT_TRUE(a) << a.error().full_text();
  ASSERT_TRUE(b) << b.error().full_text();
  EXPECT_EQ(a->get(), b->get());
  EXPECT_EQ((*a)->dir(), folder);
  EXPECT_TRUE(std::filesystem::exists(folder / "blobs.db"));
  ASSERT_NE(BLOB_STORE.get(), nullptr);
  EXPECT_EQ(BLOB_STORE.get()->get(), a->get());

  // Filled for good: a later call returns the same store even without a data directory.
  engine::testing::ScopedEnv env;
  env.unset("APPDATA");
  env.unset("HOME");
  auto later = block_on(get_blob_store());
  ASSERT_TRUE(later);
  EXPECT_EQ(later->get(), a->get());
}

}  // namespace
}  // namespace bc::core::transfer
