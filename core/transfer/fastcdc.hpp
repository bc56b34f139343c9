// Content-defined chunking for the Warp chunk store: FastCDC in its 2020 form (normalization
// level 1), minimum chunk 16,384 bytes, average 65,536, maximum 262,144.
//
// Chunk names in the store are the BLAKE3 hashes of the chunks, so the cut points are part of
// what the store means: they follow the published algorithm exactly, with its standard gear
// table and masks, and must not change.
//
// Gear table: entry i is the first 8 bytes, read big-endian, of the MD5 digest of 64 bytes all
// of value i (the table of the algorithm's reference implementation; no seed). The second table
// is each entry shifted left by one bit, for the first byte of each two-byte step.
// Masks: the algorithm's masks of 17 one-bits (small, used while the chunk is shorter than the
// average) and of 15 one-bits (large, after that), each also shifted left by one bit for the
// first byte of a step.
//
// Cutting a chunk that starts at data[0]: data of at most 16,384 bytes is one chunk. Otherwise
// the gear hash h = (h << 2) + gear_ls[b0], then h += gear[b1], runs over pairs of bytes from
// offset 16,384, with the small masks before the average (or the end of the data, when that
// comes first) and the large ones after it, up to 262,144 bytes. A match once the byte at
// offset i is in the hash ends the chunk before that byte (length i, as the published algorithm
// has it). With no match the chunk is all of the bytes considered (262,144, or the end of the
// data).
//
// Thread: pure functions and constant tables.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace bc::core::transfer {

inline constexpr std::size_t kChunkMin = 16 * 1024;
inline constexpr std::size_t kChunkAverage = 64 * 1024;
inline constexpr std::size_t kChunkMax = 256 * 1024;

const std::array<std::uint64_t, 256>& gear_table();
std::uint64_t chunk_mask_small();
std::uint64_t chunk_mask_large();

struct ChunkCut {
  std::uint64_t hash = 0;  // the gear hash where the chunk ended (0 for a short chunk)
  std::size_t length = 0;
};

// The cut for any sizes (the chunk store always uses the ones above); `small_mask` and
// `large_mask` unshifted.
ChunkCut fastcdc_cut(std::span<const std::uint8_t> data, std::size_t min_size,
                     std::size_t average_size, std::size_t max_size, std::uint64_t small_mask,
                     std::uint64_t large_mask);

// The length of the chunk that starts at data[0]: at most kChunkMax, all of `data` when it is
// no longer than kChunkMin. Zero only for empty data.
std::size_t next_chunk_length(std::span<const std::uint8_t> data);

}  // namespace bc::core::transfer
