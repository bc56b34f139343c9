// BlobHash: the 32-byte BLAKE3 root hash that names a blob, and the two formats a root can have.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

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

}  // namespace bc::blobs

template <>
struct std::hash<bc::blobs::BlobHash> {
  size_t operator()(const bc::blobs::BlobHash& h) const noexcept {
    size_t v;
    std::memcpy(&v, h.bytes.data(), sizeof v);
    return v;
  }
};
