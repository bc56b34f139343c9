#include "core/transfer/warp.hpp"

#include <fcntl.h>
#include <gnutls/crypto.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zstd.h>

#include <fstream>
#include <random>
#include <set>

#include "core/engine/json.hpp"
#include "core/engine/settings.hpp"
#include "core/engine/test_support.hpp"
#include "core/engine/unix_now.hpp"
#include "core/transfer/fastcdc.hpp"

namespace bc::core::transfer {

using engine::get_setting;
using engine::Json;
using engine::set_setting;
using engine::setting_u64;
using engine::unix_now;
using engine::write_json_sorted;

namespace {

namespace fs = std::filesystem;

std::vector<std::uint8_t> random_bytes(std::size_t n, std::uint32_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<std::uint8_t> out(n);
  for (auto& b : out) b = static_cast<std::uint8_t>(rng());
  return out;
}

void write_bytes(const fs::path& path, std::span<const std::uint8_t> bytes) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
}

std::vector<std::uint8_t> read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<std::size_t> chunk_lengths(std::span<const std::uint8_t> data) {
  std::vector<std::size_t> out;
  while (!data.empty()) {
    const auto n = next_chunk_length(data);
    out.push_back(n);
    data = data.subspan(n);
  }
  return out;
}

// The standard table: entry i is the first 8 bytes (big-endian) of MD5 of 64 bytes of value i.
std::uint64_t md5_gear_entry(std::uint8_t value) {
  const std::vector<std::uint8_t> seed(64, value);
  std::array<std::uint8_t, 16> digest{};
  EXPECT_EQ(gnutls_hash_fast(GNUTLS_DIG_MD5, seed.data(), seed.size(), digest.data()), 0);
  std::uint64_t out = 0;
  for (int i = 0; i < 8; ++i) out = (out << 8) | digest[i];
  return out;
}

// The cut restated one byte at a time: the gear hash over bytes from the minimum on (whole pairs
// only), the small mask before the average; a match at the byte at offset i ends the chunk
// before that byte.
std::size_t reference_cut(std::span<const std::uint8_t> data, std::uint64_t small,
                          std::uint64_t large) {
  static const auto gear = [] {
    std::array<std::uint64_t, 256> table{};
    for (int i = 0; i < 256; ++i) table[i] = md5_gear_entry(static_cast<std::uint8_t>(i));
    return table;
  }();
  if (data.size() <= kChunkMin) return data.size();
  const std::size_t limit = std::min(data.size(), kChunkMax);
  const std::size_t center = std::min(kChunkAverage, limit);
  std::uint64_t hash = 0;
  for (std::size_t i = kChunkMin; i < limit / 2 * 2; ++i) {
    hash = (hash << 1) + gear[data[i]];
    const std::uint64_t mask = i < center / 2 * 2 ? small : large;
    if ((hash & mask) == 0) return i;
  }
  return limit;
}

TEST(FastCdc, StandardTableMasksAndCutPoints) {
  for (int i = 0; i < 256; ++i) {
    ASSERT_EQ(gear_table()[i], md5_gear_entry(static_cast<std::uint8_t>(i))) << "entry " << i;
  }
  // The algorithm's masks of 17 and 15 one-bits.
  EXPECT_EQ(chunk_mask_small(), 0x0000d90703537000ull);
  EXPECT_EQ(chunk_mask_large(), 0x0000d90f03530000ull);

  // The published vector for zeros at 64 / 256 / 1024 bytes (masks of 9 and 7 one-bits).
  const std::vector<std::uint8_t> zeros(10240, 0);
  std::span<const std::uint8_t> rest(zeros);
  for (int i = 0; i < 10; ++i) {
    const auto cut = fastcdc_cut(rest, 64, 256, 1024, 0x0000019000353000ull, 0x0000000018035100ull);
    EXPECT_EQ(cut.hash, 14169102344523991076ull);
    ASSERT_EQ(cut.length, 1024u);
    rest = rest.subspan(cut.length);
  }
  EXPECT_TRUE(rest.empty());

  // Real cut points, chunk by chunk, against the restatement; both parities of match occur.
  auto data = random_bytes(8 * 1024 * 1024 + 1, 1);
  std::span<const std::uint8_t> left(data);
  std::set<std::size_t> parities;
  std::size_t chunks = 0, total = 0;
  while (!left.empty()) {
    const std::size_t n = next_chunk_length(left);
    ASSERT_EQ(n, reference_cut(left, chunk_mask_small(), chunk_mask_large())) << "chunk " << chunks;
    ASSERT_LE(n, kChunkMax);
    if (n < left.size()) {
      ASSERT_GE(n, kChunkMin);
      if (n < kChunkMax) parities.insert(n % 2);
    }
    left = left.subspan(n);
    total += n;
    ++chunks;
  }
  EXPECT_EQ(total, data.size());
  EXPECT_EQ(parities, (std::set<std::size_t>{0, 1}));
  // Around the average on random data (a loose bound; the exact figure is not a contract).
  const double average = static_cast<double>(data.size()) / static_cast<double>(chunks);
  EXPECT_GT(average, 32.0 * 1024);
  EXPECT_LT(average, 128.0 * 1024);

  // Zeros never match a mask: every chunk is a maximum one, the last one shorter.
  std::vector<std::uint8_t> long_zeros(kChunkMax * 2 + 100, 0);
  EXPECT_EQ(chunk_lengths(long_zeros), (std::vector<std::size_t>{kChunkMax, kChunkMax, 100}));
  EXPECT_EQ(chunk_lengths(std::vector<std::uint8_t>(10, 1)), std::vector<std::size_t>{10});
}

TEST(FastCdc, CutPointsFollowContentNotOffsets) {
  const auto data = random_bytes(4 * 1024 * 1024, 2);
  std::vector<std::uint8_t> shifted(data);
  shifted.insert(shifted.begin(), {1, 2, 3});
  auto ends = [](std::span<const std::uint8_t> d, std::size_t skip) {
    std::set<std::size_t> out;
    std::size_t pos = 0;
    for (auto n : chunk_lengths(d)) {
      pos += n;
      out.insert(pos - skip);
    }
    return out;
  };
  const auto a = ends(data, 0);
  const auto b = ends(shifted, 3);
  std::size_t shared = 0;
  for (auto e : a) shared += b.count(e);
  EXPECT_GE(shared + 3, a.size());  // all but the first few cut points survive the insertion
}

TEST(WarpChunks, CompressionChoices) {
  EXPECT_FALSE(compress_chunk(std::vector<std::uint8_t>(127, 0)));
  auto small = compress_chunk(std::vector<std::uint8_t>(128, 0));
  ASSERT_TRUE(small);
  EXPECT_LT(small->size(), 128u);
  // Random bytes look compressed already.
  EXPECT_FALSE(compress_chunk(random_bytes(65536, 3)));
  // A calm sample followed by random bytes: zstd is tried, saves under 5 %, and is not used.
  auto mostly_random = random_bytes(256 * 1024, 4);
  std::fill(mostly_random.begin(), mostly_random.begin() + 4096, 0);
  EXPECT_FALSE(compress_chunk(mostly_random));
  // Text compresses, and the frame decodes to the chunk.
  std::string text;
  while (text.size() < 100000) text += "the quick brown fox jumps over the lazy dog ";
  const std::vector<std::uint8_t> bytes(text.begin(), text.end());
  auto compressed = compress_chunk(bytes);
  ASSERT_TRUE(compressed);
  std::vector<std::uint8_t> back(bytes.size());
  EXPECT_EQ(ZSTD_decompress(back.data(), back.size(), compressed->data(), compressed->size()),
            bytes.size());
  EXPECT_EQ(back, bytes);
}

TEST(WarpChunks, ChunkFilesCarryTheFlagAndNoTemporaryIsLeft) {
  engine::testing::TempDir dir;
  const std::vector<std::uint8_t> tiny(100, 7);
  std::vector<std::uint8_t> text(20000, 'a');
  const auto noise = random_bytes(20000, 5);
  struct Case {
    std::string hash;
    std::span<const std::uint8_t> bytes;
    std::uint8_t flag;
  };
  for (const auto& c : std::vector<Case>{{std::string(64, '1'), tiny, 0},
                                         {std::string(64, '2'), text, 1},
                                         {std::string(64, '3'), noise, 0}}) {
    ASSERT_TRUE(write_chunk(dir.path(), c.hash, c.bytes));
    const auto stored = read_bytes(dir.path() / c.hash);
    ASSERT_FALSE(stored.empty());
    EXPECT_EQ(stored[0], c.flag);
    if (c.flag == 0) {
      EXPECT_TRUE(std::equal(stored.begin() + 1, stored.end(), c.bytes.begin(), c.bytes.end()));
    } else {
      std::vector<std::uint8_t> back(c.bytes.size());
      EXPECT_EQ(ZSTD_decompress(back.data(), back.size(), stored.data() + 1, stored.size() - 1),
                c.bytes.size());
    }
    EXPECT_TRUE(chunk_known(dir.path(), c.hash));
  }
  // An existing chunk file is never rewritten.
  ASSERT_TRUE(write_chunk(dir.path(), std::string(64, '1'), noise));
  EXPECT_EQ(read_bytes(dir.path() / std::string(64, '1')).size(), 101u);
  std::size_t files = 0;
  for (const auto& e : fs::directory_iterator(dir.path())) {
    EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos);
    ++files;
  }
  EXPECT_EQ(files, 3u);
}

TEST(WarpAccounting, SameFileTwiceIsAllKnownTheSecondTime) {
  engine::testing::TempDataDir data;
  const fs::path file = data.root() / "big.bin";
  auto bytes = random_bytes(3 * 1024 * 1024 + 17, 6);
  // Repeat one stretch inside the file: within one new file a repeated chunk still counts new.
  std::copy(bytes.begin(), bytes.begin() + 1024 * 1024, bytes.begin() + 2 * 1024 * 1024);
  write_bytes(file, bytes);

  ASSERT_TRUE(warp_account_file(file));
  EXPECT_EQ(setting_u64(kWarpKnownBytesKey), 0u);
  EXPECT_EQ(setting_u64(kWarpTotalBytesKey), bytes.size());
  auto chunked = chunk_file(file);
  ASSERT_TRUE(chunked);
  EXPECT_EQ(chunked->size, bytes.size());
  std::set<std::string> distinct;
  for (const auto& c : chunked->chunks) distinct.insert(c.hash);
  EXPECT_LT(distinct.size(), chunked->chunks.size());
  std::size_t stored = 0;
  for (const auto& e : fs::directory_iterator(data.data_dir() / "chunkstore")) {
    EXPECT_EQ(e.path().filename().string().size(), 64u);
    ++stored;
  }
  EXPECT_EQ(stored, distinct.size());

  ASSERT_TRUE(warp_account_file(file));
  EXPECT_EQ(setting_u64(kWarpKnownBytesKey), bytes.size());
  EXPECT_EQ(setting_u64(kWarpTotalBytesKey), 2 * bytes.size());
}

TEST(WarpAccounting, EmptyFilesFoldersAndMissingFiles) {
  engine::testing::TempDataDir data;
  const fs::path empty = data.root() / "empty";
  write_bytes(empty, {});
  ASSERT_TRUE(warp_account_file(empty));
  EXPECT_EQ(setting_u64(kWarpKnownBytesKey), 0u);
  EXPECT_EQ(setting_u64(kWarpTotalBytesKey), 0u);

  fs::create_directories(data.root() / "folder");
  auto folder = warp_account_file(data.root() / "folder");
  ASSERT_FALSE(folder);
  EXPECT_TRUE(folder.error().full_text().starts_with("chunking: ")) << folder.error().full_text();
  auto missing = warp_account_file(data.root() / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "reading " + (data.root() / "missing").string());
  EXPECT_EQ(setting_u64(kWarpTotalBytesKey), 0u);
  EXPECT_EQ(setting_u64(kWarpKnownBytesKey), 0u);
}

// The service's switch as the cached feature document holds it, fetched just now (so no
// refresh starts).
void cache_warp_mode(std::optional<bool> on) {
  Json features = Json::object();
  if (on) features["warp_mode"] = *on;
  ASSERT_TRUE(set_setting("features_cache", write_json_sorted(features)));
  ASSERT_TRUE(set_setting("features_fetched_at", std::to_string(unix_now())));
}

TEST(WarpAccounting, TheUsersSwitchAndTheServiceSwitch) {
  engine::testing::TempDataDir data;
  const fs::path file = data.root() / "f.bin";
  const auto bytes = random_bytes(300000, 7);
  write_bytes(file, bytes);

  cache_warp_mode(std::nullopt);
  EXPECT_FALSE(warp_enabled());  // the service's default is off
  spawn_warp_accounting(file);
  wait_for_warp_idle();
  EXPECT_EQ(setting_u64(kWarpTotalBytesKey), 0u);

  // "off" is no decision of its own: the service switch still turns Warp on.
  ASSERT_TRUE(set_warp_beta(false));
  cache_warp_mode(true);
  EXPECT_TRUE(warp_enabled());
  spawn_warp_accounting(file);
  wait_for_warp_idle();
  EXPECT_EQ(setting_u64(kWarpTotalBytesKey), bytes.size());
  cache_warp_mode(false);
  EXPECT_FALSE(warp_enabled());

  ASSERT_TRUE(set_warp_beta(true));
  EXPECT_EQ(get_setting(kWarpBetaKey).value(), std::optional<std::string>("on"));
  EXPECT_TRUE(warp_enabled());
  for (int i = 0; i < 3; ++i) spawn_warp_accounting(file);
  wait_for_warp_idle();
  EXPECT_EQ(setting_u64(kWarpTotalBytesKey), 4 * bytes.size());
  EXPECT_EQ(setting_u64(kWarpKnownBytesKey), 3 * bytes.size());
}

// A FIFO stands for a file that takes long to read: its accounting waits for data until the
// test writes and closes it. The accounting reads a file twice (count, then store): before the
// first read ends, a regular file of the same bytes takes the FIFO's name for the second.
class SlowFile {
 public:
  explicit SlowFile(fs::path path) : path_(std::move(path)) {
    EXPECT_EQ(::mkfifo(path_.c_str(), 0600), 0);
  }
  const fs::path& path() const { return path_; }
  // Returns once a reader (the accounting thread) has the FIFO open.
  void wait_for_reader() {
    writer_ = ::open(path_.c_str(), O_WRONLY | O_CLOEXEC);
    EXPECT_GE(writer_, 0);
  }
  void finish(std::span<const std::uint8_t> bytes) {
    const fs::path regular = path_.string() + ".regular";
    write_bytes(regular, bytes);
    fs::rename(regular, path_);
    EXPECT_EQ(::write(writer_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ::close(writer_);
    writer_ = -1;
  }
  ~SlowFile() {
    if (writer_ >= 0) ::close(writer_);
  }

 private:
  fs::path path_;
  int writer_ = -1;
};

TEST(WarpAccounting, EveryFileIsAccountedHoweverManyWait) {
  engine::testing::TempDataDir data;
  ASSERT_TRUE(set_warp_beta(true));
  SlowFile slow(data.root() / "slow");
  spawn_warp_accounting(slow.path());
  slow.wait_for_reader();

  const fs::path file = data.root() / "small.bin";
  const auto bytes = random_bytes(20000, 8);
  write_bytes(file, bytes);
  constexpr std::size_t kFiles = 70;  // more than any fixed queue of 64
  for (std::size_t i = 0; i < kFiles; ++i) spawn_warp_accounting(file);
  const auto slow_bytes = random_bytes(5000, 9);
  slow.finish(slow_bytes);
  wait_for_warp_idle();
  // The size comes from the file's metadata, which is 0 for the FIFO.
  EXPECT_EQ(setting_u64(kWarpTotalBytesKey), kFiles * bytes.size());
}

// The child half of QuittingDoesNotWaitForAFileBeingRead, run in a process of its own: starts
// the accounting of a FIFO that never gets data, waits until the accounting thread has it open,
// and lets the process end with the thread still reading.
TEST(WarpQuitChild, EndsWhileAFileIsBeingRead) {
  const char* fifo = std::getenv("BC_WARP_QUIT_FIFO");
  if (fifo == nullptr) GTEST_SKIP() << "runs as the child of QuittingDoesNotWaitForAFileBeingRead";
  ASSERT_TRUE(set_warp_beta(true));
  spawn_warp_accounting(fifo);
  // Kept open until the process ends, so the reader waits for data for as long as it lives.
  const int writer = ::open(fifo, O_WRONLY | O_CLOEXEC);
  ASSERT_GE(writer, 0);
}

TEST(WarpAccounting, QuittingDoesNotWaitForAFileBeingRead) {
  engine::testing::TempDataDir data;
  const fs::path fifo = data.root() / "never-ending";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  engine::testing::ScopedEnv env("BC_WARP_QUIT_FIFO", fifo.string());

  const std::string self = fs::read_symlink("/proc/self/exe").string();
  std::string filter = "--gtest_filter=WarpQuitChild.EndsWhileAFileIsBeingRead";
  char* argv[] = {const_cast<char*>(self.c_str()), filter.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t child = -1;
  ASSERT_EQ(posix_spawn(&child, self.c_str(), &actions, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&actions);

  // The child's reader never gets data or an end: only a process that does not wait for it ends.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, child, 0));
  ASSERT_GE(pidfd, 0);
  pollfd ended{pidfd, POLLIN, 0};
  const int ready = ::poll(&ended, 1, 60'000);
  ::close(pidfd);
  if (ready != 1) ::kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_EQ(ready, 1) << "the process was still waiting for its Warp thread a minute later";
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace bc::core::transfer
