// BlobHash: the 32-byte BLAKE3 root hash that names a blob, the two formats a root can have, and
// the hashing of what is imported (bytes in memory, files, with the outboard of tree.hpp).
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "blobs/error.hpp"

namespace bc::blobs {

struct BlobHash {
  std::array<uint8_t, 32> bytes{};

  // 64 lower-case hex digits.
  std::string to_hex() const;
  // Accepts exactly 64 hex digits of either case; anything else gives nullopt.
  static std::optional<BlobHash> from_hex(std::string_view text);
  static BlobHash from_bytes(std::span<const uint8_t, 32> raw) {
    BlobHash h;
    std::memcpy(h.bytes.data(), raw.data(), 32);
    return h;
  }

  auto operator<=>(const BlobHash&) const = default;
};

// How the content under a root is read: one blob, or a hash sequence whose entries are fetched
// and served along with it.
enum class BlobFormat : uint8_t { raw = 0, hash_seq = 1 };

// BLAKE3 of a byte string held in memory.
BlobHash hash_bytes(std::span<const uint8_t> data);

// The root hash of a blob and, when `outboard_fd` >= 0, its outboard (tree.hpp) written there with
// pwrite from offset 0, in one pass over the bytes. The blob is cut into 4 MiB segments shared out
// over up to `threads` threads. hash_file_tree reads `size` bytes of `fd` with pread, a piece small
// enough to stay in the core's cache at a time, so memory is one piece per thread whatever the
// size (the file is never mapped: a file cut short while being read fails with Errc::changed
// instead of faulting). `path` names the file (or the outboard) in error messages.
Result<BlobHash> hash_file_tree(int fd, uint64_t size, int outboard_fd, unsigned threads,
                                const std::filesystem::path& path);
Result<BlobHash> hash_bytes_tree(std::span<const uint8_t> data, int outboard_fd, unsigned threads,
                                 const std::filesystem::path& path);
// The outboard of bytes held in memory, in memory (for blobs small enough to keep so).
std::vector<uint8_t> outboard_of(std::span<const uint8_t> data);

}  // namespace bc::blobs

template <>
struct std::hash<bc::blobs::BlobHash> {
  size_t operator()(const bc::blobs::BlobHash& h) const noexcept {
    size_t v;
    std::memcpy(&v, h.bytes.data(), sizeof v);
    return v;
  }
};
