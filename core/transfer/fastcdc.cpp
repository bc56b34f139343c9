#include "core/transfer/fastcdc.hpp"

#include <algorithm>
#include <bit>

namespace bc::core::engine {

namespace {

constexpr std::array<std::uint64_t, 256> make_gear_table() {
  std::array<std::uint64_t, 256> table{};
  std::uint64_t state = 0;
  for (auto& value : table) {
    state += 0x9e3779b97f4a7c15ull;
    std::uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    value = z ^ (z >> 31);
  }
  return table;
}

constexpr std::uint64_t make_mask(int ones) {
  std::uint64_t mask = 0;
  for (int j = 0; j < ones; ++j) mask |= std::uint64_t{1} << (63 - (j * 48) / ones);
  return mask;
}

constexpr auto kGear = make_gear_table();
constexpr std::uint64_t kMaskSmall = make_mask(17);
constexpr std::uint64_t kMaskLarge = make_mask(15);
static_assert(std::popcount(kMaskSmall) == 17 && std::popcount(kMaskLarge) == 15);

}  // namespace

const std::array<std::uint64_t, 256>& gear_table() { return kGear; }
std::uint64_t chunk_mask_small() { return kMaskSmall; }
std::uint64_t chunk_mask_large() { return kMaskLarge; }

std::size_t next_chunk_length(std::span<const std::uint8_t> data) {
  const std::size_t n = std::min(data.size(), kChunkMax);
  if (n <= kChunkMin) return n;
  const std::size_t barrier = std::min(kChunkAverage, n);
  std::uint64_t hash = 0;
  std::size_t i = kChunkMin;
  for (; i < barrier; ++i) {
    hash = (hash << 1) + kGear[data[i]];
    if ((hash & kMaskSmall) == 0) return i + 1;
  }
  for (; i < n; ++i) {
    hash = (hash << 1) + kGear[data[i]];
    if ((hash & kMaskLarge) == 0) return i + 1;
  }
  return n;
}

}  // namespace bc::core::engine
