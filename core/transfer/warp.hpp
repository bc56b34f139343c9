// Warp: how much of what this device transfers it has seen before.
//
// Each accounted file is cut into content-defined chunks (fastcdc.hpp); every distinct chunk is
// kept once in "<data dir>/chunkstore/<BLAKE3 hex>", as one flag byte (1: a zstd frame follows,
// 0: the bytes follow as they are) and the payload. A chunk file is written through a temporary
// file in the store, synced, and renamed into place, so neither a reader nor a crash leaves a
// partial chunk under a chunk's name; it is never changed or deleted afterwards. The settings
// counters "warp_known_bytes" (bytes of chunks already in the store when their file was
// accounted) and "warp_total_bytes" (sizes of all accounted files) only grow, through
// add_to_setting_counter.
//
// warp_account_file: open the store ("no data dir" when history.db has no folder), chunk the
// file ("reading {path}" around the open failure, "chunking" around a read failure; nothing is
// counted then), sum the lengths of chunks already stored (before storing any: a chunk twice in
// one new file is new both times), store the new chunks (a failure there is ignored), and add
// both counts.
//
// spawn_warp_accounting: when Warp is enabled, starts a detached thread of its own (2 MiB stack)
// that accounts the path, and returns at once; nobody joins it, so quitting never waits for it.
// At most kWarpConcurrentFiles of these threads read files at once; the others wait their turn
// before allocating anything. A thread that cannot be started leaves that file unaccounted (Warp
// is an extra no transfer waits for). Failures are discarded.
//
// warp_enabled: "warp_beta" = "on", or else the service's feature switch "warp_mode"
// (cloud::feature_enabled, which may start its background refresh).
//
// Thread: any. Concurrent accounting of the same file or of files sharing chunks is safe: both
// writers of a chunk write the same bytes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine/error.hpp"

namespace bc::core::transfer {

using engine::Result;

inline constexpr std::string_view kWarpBetaKey = "warp_beta";
inline constexpr std::string_view kWarpKnownBytesKey = "warp_known_bytes";
inline constexpr std::string_view kWarpTotalBytesKey = "warp_total_bytes";
inline constexpr std::size_t kWarpThreadStack = 2 * 1024 * 1024;
inline constexpr std::size_t kWarpConcurrentFiles = 4;
inline constexpr std::size_t kWarpReadBuffer = 1024 * 1024;

struct ChunkRecord {
  std::string hash;  // 64 lower-case hex digits of the uncompressed bytes
  std::uint32_t length = 0;
};

struct ChunkedFile {
  std::vector<ChunkRecord> chunks;
  std::uint64_t size = 0;
};

bool warp_enabled();
Result<void> set_warp_beta(bool on);

void spawn_warp_accounting(const std::filesystem::path& path);
// Blocks until every thread spawned so far has finished (for tests).
void wait_for_warp_idle();

Result<void> warp_account_file(const std::filesystem::path& path);
Result<std::filesystem::path> open_chunk_store();
Result<ChunkedFile> chunk_file(const std::filesystem::path& path);
bool chunk_known(const std::filesystem::path& store, std::string_view hash);
Result<void> store_new_chunks(const std::filesystem::path& store,
                              const std::filesystem::path& path);
Result<void> write_chunk(const std::filesystem::path& store, std::string_view hash,
                         std::span<const std::uint8_t> bytes);
// zstd level 6, or none: for 127 bytes or less, for a sample (the first 4096 bytes) above 7.4
// bits of entropy per byte, on a compression failure, or when less than 5 % would be saved.
std::optional<std::vector<std::uint8_t>> compress_chunk(std::span<const std::uint8_t> bytes);

}  // namespace bc::core::transfer
