// Endpoint identity: an Ed25519 key pair. The 32-byte public key is the endpoint's id; peers dial
// by it and TLS proves possession of the matching secret key in every handshake.
#pragma once

#include <array>
#include <cstring>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "p2p/error.hpp"

namespace bc::p2p {

// The public half: 32 bytes, compared and hashed by value.
class EndpointId {
 public:
  static constexpr std::size_t size = 32;

  EndpointId() = default;
  explicit EndpointId(const std::array<std::uint8_t, size>& bytes) : bytes_(bytes) {}

  // Lower-case hex, 64 digits.
  std::string to_hex() const;
  // Accepts exactly 64 hex digits (either case).
  static Result<EndpointId> from_hex(std::string_view text);

  const std::array<std::uint8_t, size>& bytes() const { return bytes_; }
  friend bool operator==(const EndpointId&, const EndpointId&) = default;

 private:
  std::array<std::uint8_t, size> bytes_{};
};

// The secret half, kept as the 32-byte Ed25519 seed from which libsodium derives the key pair.
// The seed is wiped when the object dies.
class SecretKey {
 public:
  static constexpr std::size_t seed_size = 32;

  // A fresh random key.
  static SecretKey generate();
  // The key for a stored seed; fails unless the span holds exactly 32 bytes.
  static Result<SecretKey> from_seed(std::span<const std::uint8_t> seed);

  SecretKey(const SecretKey&) = default;
  SecretKey& operator=(const SecretKey&) = default;
  ~SecretKey();

  const std::array<std::uint8_t, seed_size>& seed() const { return seed_; }
  EndpointId public_key() const { return public_; }

 private:
  SecretKey() = default;
  std::array<std::uint8_t, seed_size> seed_{};
  EndpointId public_;
};

}  // namespace bc::p2p

template <>
struct std::hash<bc::p2p::EndpointId> {
  std::size_t operator()(const bc::p2p::EndpointId& id) const noexcept {
    std::size_t h;
    static_assert(sizeof(h) <= bc::p2p::EndpointId::size);
    std::memcpy(&h, id.bytes().data(), sizeof(h));
    return h;
  }
};
