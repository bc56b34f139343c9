/*
 * Runs load_identity_key and this_device_id against real files, with a new TempDataDir for every
 * scenario. The tests either let the first load create identity.key or put something at its path
 * beforehand, then compare the returned key or error with what is on disk. The last test starts
 * forked processes and threads together and gathers their device ids through pipes and a shared
 * vector, expecting one id from all of them.
 */
#include "core/engine/identity.hpp"

#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <thread>

#include "core/engine/test_support.hpp"

namespace bc::core::engine {
namespace {

bool is_lower_hex(const std::string& text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

TEST(IdentityTest, CreatesOnePrivateKeyAndKeepsIt) {
  testing::TempDataDir data;
  auto first = load_identity_key();
  ASSERT_TRUE(first) << first.error().full_text();
  const auto path = data.data_dir() / "identity.key";
  const std::string stored = testing::read_file(path);
  ASSERT_EQ(stored.size(), 32u);
  // The file holds the raw seed and nothing else, so its bytes must equal the seed in memory.
  EXPECT_EQ(stored, std::string(first->seed().begin(), first->seed().end()));
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(data.data_dir().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  // No temporary file is left beside the key.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(data.data_dir()), {}), 1);

  // Each load reads the file again, so equal seeds show that an existing key is reused and not
  // replaced by a new random one.
  for (int i = 0; i < 3; ++i) {
    auto again = load_identity_key();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->seed(), first->seed());
  }
  auto id = this_device_id();
  ASSERT_TRUE(id);
  EXPECT_EQ(id->size(), 64u);
  EXPECT_TRUE(is_lower_hex(*id)) << *id;
  EXPECT_EQ(*id, first->device_id());
}

TEST(IdentityTest, PublicKeyFollowsFromTheSeed) {
  testing::TempDataDir data;
  IdentityKey::Seed seed{};
  // The seed is the bytes 0 to 31, planted as the key file so that the expected key pair can be
  // computed separately with libsodium below.
  for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(i);
  testing::write_file(data.data_dir() / "identity.key",
                      std::string(reinterpret_cast<const char*>(seed.data()), seed.size()));
  auto key = load_identity_key();
  ASSERT_TRUE(key);
  std::uint8_t pk[crypto_sign_PUBLICKEYBYTES];
  std::uint8_t sk[crypto_sign_SECRETKEYBYTES];
  ASSERT_EQ(crypto_sign_seed_keypair(pk, sk, seed.data()), 0);
  EXPECT_TRUE(std::equal(key->public_key().begin(), key->public_key().end(), pk));
  EXPECT_TRUE(std::equal(key->secret_key().begin(), key->secret_key().end(), sk));
  // A signature made with the key verifies under the device id's key.
  const std::uint8_t message[] = {1, 2, 3};
  std::uint8_t signature[crypto_sign_BYTES];
  crypto_sign_detached(signature, nullptr, message, sizeof message, key->secret_key().data());
  EXPECT_EQ(crypto_sign_verify_detached(signature, message, sizeof message, pk), 0);
}

TEST(IdentityTest, WrongSizeIsCorruptedAndNeverRewritten) {
  // 31 and 33 sit on either side of the valid size. An empty file still counts as existing, so it
  // is corrupted and not a reason to create a key. For 4096 the reader stops after its first
  // 64-byte chunk, already past 32.
  for (const std::size_t size : {0u, 1u, 31u, 33u, 64u, 4096u}) {
    SCOPED_TRACE(size);
    testing::TempDataDir data;
    const auto path = data.data_dir() / "identity.key";
    const std::string content(size, '\x5a');
    testing::write_file(path, content);
    auto key = load_identity_key();
    ASSERT_FALSE(key);
    EXPECT_EQ(key.error().full_text(), "identity.key is corrupted (wrong size)");
    auto id = this_device_id();
    ASSERT_FALSE(id);
    EXPECT_EQ(id.error().full_text(), "identity.key is corrupted (wrong size)");
    EXPECT_EQ(testing::read_file(path), content);
  }
}

TEST(IdentityTest, UnreadableKeyIsWrappedWithContext) {
  testing::TempDataDir data;
  // A folder in place of the key file: its metadata exists but it cannot be read as a file.
  std::filesystem::create_directories(data.data_dir() / "identity.key");
  // stat succeeds on a folder, so loading takes the read path and creates nothing; opening it
  // read-only works too, and it is the read that fails with EISDIR.
  auto key = load_identity_key();
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error().short_text(), "reading identity key");
  EXPECT_EQ(key.error().full_text(), std::string("reading identity key: ") + std::strerror(EISDIR));
  EXPECT_TRUE(std::filesystem::is_directory(data.data_dir() / "identity.key"));
}

TEST(IdentityTest, DataDirFailureIsReturned) {
  testing::TempDataDir data;
  // A plain file takes the place of the data directory, so the load fails before it gets to the
  // key.
  testing::write_file(data.data_dir(), "a file, not a folder");
  auto key = load_identity_key();
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error().full_text(), std::string(std::strerror(ENOTDIR)) + " (os error 20)");
}

// Several processes and threads that start together on an empty data directory end up with one
// key: the first to publish wins and everyone else reads the winner's key back.
TEST(IdentityTest, ConcurrentFirstStartsAgreeOnOneKey) {
  constexpr int kRounds = 10;
  constexpr int kChildren = 4;
  constexpr int kThreads = 3;
  for (int round = 0; round < kRounds; ++round) {
    testing::TempDataDir data;
    // Used as a starting gate: nothing is ever written to it, and children wait until end of file.
    int go[2];
    ASSERT_EQ(::pipe(go), 0);
    std::vector<std::pair<pid_t, int>> children;
    for (int c = 0; c < kChildren; ++c) {
      int result[2];
      ASSERT_EQ(::pipe(result), 0);
      // All children of a round are forked before its threads start, because fork copies only the
      // calling thread and a lock held by another would stay locked in the child.
      const pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      // The child closes its own copy of the gate's write end, or end of file would never come. It
      // leaves through _exit, so the fixture's destructors and the exit handlers inherited from
      // the parent do not run.
      if (pid == 0) {
        ::close(go[1]);
        ::close(result[0]);
        char byte;
        // Returns 0 once the last write end is closed; only an interrupted read is retried.
        while (::read(go[0], &byte, 1) < 0 && errno == EINTR) {
        }
        auto id = this_device_id();
        const std::string answer = id ? *id : "error: " + id.error().full_text();
        ssize_t ignored = ::write(result[1], answer.data(), answer.size());
        (void)ignored;
        ::_exit(id ? 0 : 1);
      }
      ::close(result[1]);
      children.emplace_back(pid, result[0]);
    }
    ::close(go[0]);
    // Sized in advance so that each thread assigns its own element without a lock; the vector
    // grows only after the threads are joined.
    std::vector<std::string> ids(kThreads);
    std::vector<std::thread> threads;
    ::close(go[1]);  // releases every child at once
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&ids, t] {
        auto id = this_device_id();
        ids[t] = id ? *id : "error: " + id.error().full_text();
      });
    }
    for (auto& thread : threads) thread.join();
    // The parent closed its write end of each result pipe, so reading ends when the child exits,
    // and waitpid then collects its status.
    for (auto [pid, fd] : children) {
      std::string answer;
      char buffer[256];
      ssize_t n;
      while ((n = ::read(fd, buffer, sizeof buffer)) > 0) answer.append(buffer, n);
      ::close(fd);
      int status = 0;
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << answer;
      ids.push_back(answer);
    }
    // Three threads and four children give seven answers that must collapse to one. Error texts
    // count as answers too, so the comparison with a fresh load below also rules out everyone
    // failing alike.
    const std::set<std::string> distinct(ids.begin(), ids.end());
    ASSERT_EQ(distinct.size(), 1u) << "round " << round << ": " << *distinct.begin();
    auto key = load_identity_key();
    ASSERT_TRUE(key);
    EXPECT_EQ(key->device_id(), *distinct.begin());
    // Losing creators must remove their temporary files as well, leaving identity.key alone in the
    // directory.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(data.data_dir()), {}), 1);
  }
}

}  // namespace
}  // namespace bc::core::engine
