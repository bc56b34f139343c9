// Warp: how much of what this device transfers it has seen before.
//
// Each accounted file is cut into content-defined chunks (fastcdc.hpp); every distinct chunk is
// kept once in "<data dir>/chunkstore/<BLAKE3 hex>", as one flag byte (1: a zstd frame follows,
// 0: the bytes follow as they are) and the payload. A chunk file is written through a temporary
// file in the store and renamed into place, so a reader never sees a partial chunk; it is never
// changed or deleted afterwards. The settings counters "warp_known_bytes" (bytes of chunks
// already in the store when their file was accounted) and "warp_total_bytes" (sizes of all
// accounted files) only grow, through add_to_setting_counter.
//
// warp_account_file: open the store ("no data dir" when history.db has no folder), chunk the
// file ("reading {path}" around the open failure, "chunking" around a read failure; nothing is
// counted then), sum the lengths of chunks already stored (before storing any: a chunk twice in
// one new file is new both times), store the new chunks (a failure there is ignored), and add
// both counts.
//
// spawn_warp_accounting: when Warp is enabled, queues the path for the one background worker and
// returns at once. The queue holds at most kWarpQueueCapacity paths; a path that finds it full
// is not accounted (Warp is an extra no transfer waits for). Failures are discarded.
//
// warp_enabled: "warp_beta" = "on", or else the service's feature switch "warp_mode" as given by
// the lookup installed with set_warp_feature_lookup (none installed: off).
//
// Thread: any. Concurrent accounting of the same file or of files sharing chunks is safe: both
// writers of a chunk write the same bytes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine/error.hpp"

namespace bc::core::engine {

inline constexpr std::string_view kWarpBetaKey = "warp_beta";
inline constexpr std::string_view kWarpKnownBytesKey = "warp_known_bytes";
inline constexpr std::string_view kWarpTotalBytesKey = "warp_total_bytes";
inline constexpr std::size_t kWarpQueueCapacity = 64;
inline constexpr std::size_t kWarpReadBuffer = 1024 * 1024;

struct ChunkRecord {
  std::string hash;  // 64 lower-case hex digits of the uncompressed bytes
  std::uint32_t length = 0;
};

struct ChunkedFile {
  std::vector<ChunkRecord> chunks;
  std::uint64_t size = 0;
};

// Installs the feature-switch lookup warp_enabled falls back to (nullptr: off).
void set_warp_feature_lookup(std::function<bool(std::string_view)> lookup);
bool warp_enabled();
Result<void> set_warp_beta(bool on);

void spawn_warp_accounting(const std::filesystem::path& path);
// Blocks until every queued path has been accounted (for tests and orderly shutdown).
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

}  // namespace bc::core::engine
