/*
 * Converts endpoint ids to and from hex and makes Ed25519 keys with libsodium. Both ways of making
 * a key end in from_seed, which derives the public half once and stores it beside the seed, so
 * reading the id later needs no derivation.
 */
#include "p2p/identity.hpp"

#include <sodium.h>

#include <cstdlib>

namespace bc::p2p {

namespace {

void ensure_sodium() {
  // sodium_init is idempotent and thread-safe; it fails only when no entropy source exists, and
  // nothing here can work without one.
  if (sodium_init() < 0) std::abort();
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string EndpointId::to_hex() const {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (auto b : bytes_) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

Result<EndpointId> EndpointId::from_hex(std::string_view text) {
  // Checking the length first keeps the loop's highest index, 2 * 31 + 1 = 63, inside the text.
  if (text.size() != size * 2) return fail(ErrorCode::invalid_argument, "an endpoint id is 64 hex digits");
  std::array<std::uint8_t, size> bytes{};
  for (std::size_t i = 0; i < size; ++i) {
    int hi = hex_value(text[2 * i]), lo = hex_value(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return fail(ErrorCode::invalid_argument, "an endpoint id is 64 hex digits");
    // "3f" gives hi 3 and lo 15, so the byte is 48 + 15 = 63.
    bytes[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return EndpointId(bytes);
}

SecretKey SecretKey::generate() {
  ensure_sodium();
  std::array<std::uint8_t, seed_size> seed;
  randombytes_buf(seed.data(), seed.size());
  // Dereferenced unchecked because from_seed fails only on a wrong length, and this array has
  // exactly seed_size bytes.
  auto key = *from_seed(seed);
  sodium_memzero(seed.data(), seed.size());
  return key;
}

Result<SecretKey> SecretKey::from_seed(std::span<const std::uint8_t> seed) {
  if (seed.size() != seed_size) return fail(ErrorCode::invalid_argument, "a secret key seed is 32 bytes");
  ensure_sodium();
  SecretKey key;
  std::copy(seed.begin(), seed.end(), key.seed_.begin());
  std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES> pk;
  std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> sk;
  crypto_sign_seed_keypair(pk.data(), sk.data(), key.seed_.data());
  // Signing keys in libsodium's format contain the seed, so this stack copy is wiped too.
  sodium_memzero(sk.data(), sk.size());
  key.public_ = EndpointId(pk);
  return key;
}

SecretKey::~SecretKey() { sodium_memzero(seed_.data(), seed_.size()); }

}  // namespace bc::p2p
