// Test helpers: deterministic device keys in their text forms, and a temporary directory that is
// removed with everything in it.
#pragma once

#include "core/engine/test_support.hpp"

#include <sodium.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/addressing/address_code.hpp"
#include "core/engine/base32.hpp"
#include "core/engine/hex.hpp"

namespace bc::core::testing {

// The public key made from a seed of 32 bytes all equal to `n`.
inline std::array<std::uint8_t, 32> test_key(std::uint8_t n) {
  if (sodium_init() < 0) std::abort();
  std::array<std::uint8_t, 32> seed{};
  seed.fill(n);
  std::array<std::uint8_t, 32> pk{};
  std::array<std::uint8_t, 64> sk{};
  crypto_sign_seed_keypair(pk.data(), sk.data(), seed.data());
  return pk;
}
inline std::string key_hex(std::uint8_t n) { return engine::hex_encode(test_key(n)); }
inline std::string key_base32(std::uint8_t n) { return engine::base32_encode(test_key(n)); }
// An address code of the key with one relay and one direct address.
inline std::string key_code(std::uint8_t n) {
  addressing::PeerAddress address{addressing::DeviceId(test_key(n)), {}};
  address.addrs.insert(addressing::RelayAddress{"https://relay.test/"});
  address.addrs.insert(*addressing::parse_socket_address("127.0.0.1:4433"));
  return addressing::format_address_code(address);
}

// One temporary-folder helper for every test: two classes of one name would break the build's
// one-definition rule.
using TempDir = engine::testing::TempDir;

}  // namespace bc::core::testing
