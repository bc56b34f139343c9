// Content-defined chunking (FastCDC in its 2020 form, normalization level 1) for the Warp chunk
// store: minimum chunk 16,384 bytes, average 65,536, maximum 262,144.
//
// The rolling hash is the gear hash h = (h << 1) + gear[byte]. After the first 16,384 bytes of a
// chunk, the chunk ends after the first byte at which (h & small_mask) == 0 while fewer than
// 65,536 bytes are in the chunk, or (h & large_mask) == 0 after that; it ends at 262,144 bytes
// (or at the end of the data) otherwise. The 2020 form's two-bytes-per-step loop (gear values
// and masks shifted left by one for the first byte of each pair) finds exactly these cut points,
// so the plain form is written here.
//
// Gear table: 256 values from SplitMix64 started at state 0 (state += 0x9e3779b97f4a7c15; z =
// state; z = (z ^ z >> 30) * 0xbf58476d1ce4e5b9; z = (z ^ z >> 27) * 0x94d049bb133111eb; value =
// z ^ z >> 31), one value per byte, byte 0 first. Masks: 17 one-bits (small) and 15 one-bits
// (large), the j-th one-bit of k at bit 63 - (j * 48) / k, spread over the upper 48 bits where
// the hash holds the longest history. No peer reads the chunks, so only determinism matters.
//
// Thread: pure functions and constant tables.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace bc::core::engine {

inline constexpr std::size_t kChunkMin = 16 * 1024;
inline constexpr std::size_t kChunkAverage = 64 * 1024;
inline constexpr std::size_t kChunkMax = 256 * 1024;

const std::array<std::uint64_t, 256>& gear_table();
std::uint64_t chunk_mask_small();
std::uint64_t chunk_mask_large();

// The length of the chunk that starts at data[0]: at most kChunkMax, all of `data` when it is
// no longer than kChunkMin. Zero only for empty data.
std::size_t next_chunk_length(std::span<const std::uint8_t> data);

}  // namespace bc::core::engine
