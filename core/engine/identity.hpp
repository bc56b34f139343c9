// This device's identity: an Ed25519 key pair whose 32-byte secret seed is the file identity.key
// in the data directory (exactly 32 raw bytes, no header), and the device id derived from it.
//
// load_identity_key creates the data directory (0700) and, when no file exists, a new random key
// file (0600). The file is created exclusively (O_EXCL), so when several threads or processes
// find it missing at once exactly one writes it and every other reads back the winner's key.
// A file whose size is not 32 bytes fails with "identity.key is corrupted (wrong size)" and is
// never rewritten; a read failure is the I/O error under "reading identity key".
//
// Nothing is cached: every call reads the key file again.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "core/engine/error.hpp"

namespace bc::core::engine {

inline constexpr std::size_t kIdentitySeedSize = 32;

// The identity key pair. The seed and secret key are wiped when the value is destroyed.
class IdentityKey {
 public:
  using Seed = std::array<std::uint8_t, 32>;
  using PublicKey = std::array<std::uint8_t, 32>;
  using SecretKey = std::array<std::uint8_t, 64>;  // libsodium's form: seed then public key

  explicit IdentityKey(const Seed& seed);
  IdentityKey(const IdentityKey&) = default;
  IdentityKey& operator=(const IdentityKey&) = default;
  ~IdentityKey();

  const Seed& seed() const { return seed_; }
  const PublicKey& public_key() const { return public_key_; }
  const SecretKey& secret_key() const { return secret_key_; }
  // The public key as 64 lower-case hex digits.
  std::string device_id() const;

 private:
  Seed seed_;
  PublicKey public_key_;
  SecretKey secret_key_;
};

Result<IdentityKey> load_identity_key();
// load_identity_key()'s public key as 64 lower-case hex digits.
Result<std::string> this_device_id();

}  // namespace bc::core::engine
