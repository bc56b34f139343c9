#include "core/transfer/warp.hpp"

#include <gtest/gtest.h>
#include <zstd.h>

#include <fstream>
#include <random>
#include <set>

#include "core/engine/settings.hpp"
#include "core/engine/test_support.hpp"
#include "core/transfer/fastcdc.hpp"

namespace bc::core::engine {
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

TEST(FastCdc, DocumentedTablesAndBounds) {
  // SplitMix64 from state 0, as documented.
  EXPECT_EQ(gear_table()[0], 0xe220a8397b1dcdafull);
  EXPECT_EQ(std::popcount(chunk_mask_small()), 17);
  EXPECT_EQ(std::popcount(chunk_mask_large()), 15);

  const auto data = random_bytes(8 * 1024 * 1024, 1);
  const auto lengths = chunk_lengths(data);
  std::size_t total = 0;
  for (std::size_t i = 0; i < lengths.size(); ++i) {
    EXPECT_LE(lengths[i], kChunkMax);
    if (i + 1 < lengths.size()) EXPECT_GE(lengths[i], kChunkMin);
    total += lengths[i];
  }
  EXPECT_EQ(total, data.size());
  // Around the average on random data (a loose bound; the exact figure is not a contract).
  const double average = static_cast<double>(data.size()) / static_cast<double>(lengths.size());
  EXPECT_GT(average, 32.0 * 1024);
  EXPECT_LT(average, 128.0 * 1024);

  // Zeros never match a mask: every chunk is a maximum one, the last one shorter.
  std::vector<std::uint8_t> zeros(kChunkMax * 2 + 100, 0);
  EXPECT_EQ(chunk_lengths(zeros), (std::vector<std::size_t>{kChunkMax, kChunkMax, 100}));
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
  testing::TempDir dir;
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
  testing::TempDataDir data;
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
  testing::TempDataDir data;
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

TEST(WarpAccounting, SwitchAndBackgroundQueue) {
  testing::TempDataDir data;
  const fs::path file = data.root() / "f.bin";
  const auto bytes = random_bytes(300000, 7);
  write_bytes(file, bytes);

  set_warp_feature_lookup(nullptr);
  EXPECT_FALSE(warp_enabled());
  spawn_warp_accounting(file);
  wait_for_warp_idle();
  EXPECT_EQ(setting_u64(kWarpTotalBytesKey), 0u);

  // "off" is no decision of its own: the service switch still turns Warp on.
  ASSERT_TRUE(set_warp_beta(false));
  set_warp_feature_lookup([](std::string_view name) { return name == "warp_mode"; });
  EXPECT_TRUE(warp_enabled());
  set_warp_feature_lookup(nullptr);
  EXPECT_FALSE(warp_enabled());

  ASSERT_TRUE(set_warp_beta(true));
  EXPECT_EQ(get_setting(kWarpBetaKey).value(), std::optional<std::string>("on"));
  for (int i = 0; i < 3; ++i) spawn_warp_accounting(file);
  wait_for_warp_idle();
  EXPECT_EQ(setting_u64(kWarpTotalBytesKey), 3 * bytes.size());
  EXPECT_EQ(setting_u64(kWarpKnownBytesKey), 2 * bytes.size());
}

}  // namespace
}  // namespace bc::core::engine
