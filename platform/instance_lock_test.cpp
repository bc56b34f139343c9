/*
 * Exercises the lock within one process, across a fork, and on paths that cannot be opened. Each
 * test works in its own temporary folder, removed at scope end.
 */
#include "platform/instance_lock.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

namespace bc::platform {
namespace {

struct TempDir {
  std::filesystem::path path;
  TempDir() {
    // mkdtemp replaces the XXXXXX in place, so it needs a writable string.
    std::string tmpl = (std::filesystem::temp_directory_path() / "bc-lock-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { std::filesystem::remove_all(path); }
};

TEST(InstanceLock, SecondAcquisitionIsHeldElsewhereUntilTheFirstEnds) {
  TempDir dir;
  const auto file = dir.path / "desktop.instance.lock";
  auto first = acquire_instance_lock(file);
  ASSERT_TRUE(first.has_value());
  auto second = acquire_instance_lock(file);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().kind, LockRefusal::held_elsewhere);
  *first = InstanceLock(-1);  // releases the first lock
  // The lock acquired here is a temporary and is released at the end of the statement.
  EXPECT_TRUE(acquire_instance_lock(file).has_value());
}

TEST(InstanceLock, KeepsExistingContentAndIsCloseOnExec) {
  TempDir dir;
  const auto file = dir.path / "desktop.instance.lock";
  std::ofstream(file) << "leftover";
  auto lock = acquire_instance_lock(file);
  ASSERT_TRUE(lock.has_value());
  // The 8 bytes of "leftover" are still there, so opening did not truncate the file.
  EXPECT_EQ(std::filesystem::file_size(file), 8u);
  EXPECT_NE(::fcntl(lock->fd(), F_GETFD) & FD_CLOEXEC, 0);
}

TEST(InstanceLock, AnotherProcessIsRefusedWhileHeldAndSucceedsAfterTheHolderDies) {
  TempDir dir;
  const auto file = dir.path / "desktop.instance.lock";
  // Two pipes order the processes: ready reports the child's attempt, release tells the child to
  // exit. Without them the parent might try before the child holds the lock.
  int ready[2];
  int release[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(release), 0);
  const pid_t holder = ::fork();
  if (holder == 0) {
    // Taken after the fork, so the child has an open file description of its own, not one shared
    // with the parent.
    auto lock = acquire_instance_lock(file);
    char c = lock ? '1' : '0';
    (void)!::write(ready[1], &c, 1);
    (void)!::read(release[0], &c, 1);
    ::_exit(0);  // the kernel drops the lock with the process
  }
  char c = 0;
  // Blocks until the child has tried; '1' means that it holds the lock.
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, '1');
  auto refused = acquire_instance_lock(file);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, LockRefusal::held_elsewhere);
  (void)!::write(release[1], &c, 1);
  ::waitpid(holder, nullptr, 0);
  // waitpid has returned by now, so the child's descriptors are closed and its lock is gone.
  EXPECT_TRUE(acquire_instance_lock(file).has_value());
  for (int fd : {ready[0], ready[1], release[0], release[1]}) ::close(fd);
}

TEST(InstanceLock, UnopenablePathIsAFailureWithTheSystemError) {
  TempDir dir;
  // A folder where the file should be, and a missing parent: neither is "held elsewhere".
  std::filesystem::create_directory(dir.path / "desktop.instance.lock");
  // Opening a folder for writing fails, and O_CREAT doesn't create missing parents, so both stop
  // at open, before flock.
  for (const auto& path : {dir.path / "desktop.instance.lock", dir.path / "missing" / "lock"}) {
    auto result = acquire_instance_lock(path);
    ASSERT_FALSE(result.has_value()) << path;
    EXPECT_EQ(result.error().kind, LockRefusal::failed);
    EXPECT_TRUE(result.error().error) << path;
  }
}

}  // namespace
}  // namespace bc::platform
