#include "core/addressing/device_id.hpp"

#include <algorithm>

#include "core/engine/base32.hpp"
#include "core/engine/hex.hpp"

namespace bc::core::addressing {

using engine::fail;
using engine::Result;

namespace {

// Arithmetic modulo p = 2^255 - 19 on four little-endian 64-bit limbs. Every operation takes and
// returns canonical values (below p). Speed does not matter here: one check per device id read.
__extension__ typedef unsigned __int128 u128;
struct Fe {
  std::uint64_t v[4];
};

constexpr Fe kP = {
    {0xffffffffffffffedULL, 0xffffffffffffffffULL, 0xffffffffffffffffULL, 0x7fffffffffffffffULL}};
// p - 2: the exponent of inversion.
constexpr Fe kPMinus2 = {
    {0xffffffffffffffebULL, 0xffffffffffffffffULL, 0xffffffffffffffffULL, 0x7fffffffffffffffULL}};
// (p - 1) / 2: the exponent of Euler's criterion.
constexpr Fe kHalfPMinus1 = {
    {0xfffffffffffffff6ULL, 0xffffffffffffffffULL, 0xffffffffffffffffULL, 0x3fffffffffffffffULL}};

bool geq(const Fe& a, const Fe& b) {
  for (int i = 3; i >= 0; --i) {
    if (a.v[i] != b.v[i]) return a.v[i] > b.v[i];
  }
  return true;
}

bool is_zero(const Fe& a) { return (a.v[0] | a.v[1] | a.v[2] | a.v[3]) == 0; }
bool equal(const Fe& a, const Fe& b) { return std::equal(a.v, a.v + 4, b.v); }

// a - b for a >= b.
Fe raw_sub(const Fe& a, const Fe& b) {
  Fe r{};
  std::uint64_t borrow = 0;
  for (int i = 0; i < 4; ++i) {
    u128 d = static_cast<u128>(a.v[i]) - b.v[i] - borrow;
    r.v[i] = static_cast<std::uint64_t>(d);
    borrow = static_cast<std::uint64_t>(d >> 64) != 0 ? 1 : 0;
  }
  return r;
}

Fe reduce_once(Fe a) {
  while (geq(a, kP)) a = raw_sub(a, kP);
  return a;
}

// a + b without reduction; both below p < 2^255, so the sum fits in 256 bits.
Fe raw_add(const Fe& a, const Fe& b) {
  Fe r{};
  u128 carry = 0;
  for (int i = 0; i < 4; ++i) {
    carry += static_cast<u128>(a.v[i]) + b.v[i];
    r.v[i] = static_cast<std::uint64_t>(carry);
    carry >>= 64;
  }
  return r;
}

Fe add(const Fe& a, const Fe& b) { return reduce_once(raw_add(a, b)); }

Fe sub(const Fe& a, const Fe& b) {
  if (geq(a, b)) return raw_sub(a, b);
  return raw_sub(raw_add(a, kP), b);
}

Fe mul(const Fe& a, const Fe& b) {
  std::uint64_t t[8] = {};
  for (int i = 0; i < 4; ++i) {
    u128 carry = 0;
    for (int j = 0; j < 4; ++j) {
      carry += static_cast<u128>(a.v[i]) * b.v[j] + t[i + j];
      t[i + j] = static_cast<std::uint64_t>(carry);
      carry >>= 64;
    }
    t[i + 4] = static_cast<std::uint64_t>(carry);
  }
  // 2^256 = 38 (mod p): fold the high half into the low half.
  std::uint64_t r[5] = {};
  u128 carry = 0;
  for (int i = 0; i < 4; ++i) {
    carry += static_cast<u128>(t[i]) + static_cast<u128>(t[i + 4]) * 38;
    r[i] = static_cast<std::uint64_t>(carry);
    carry >>= 64;
  }
  r[4] = static_cast<std::uint64_t>(carry);
  // 2^255 = 19 (mod p): fold everything from bit 255 up.
  std::uint64_t top = (r[4] << 1) | (r[3] >> 63);
  r[3] &= 0x7fffffffffffffffULL;
  carry = static_cast<u128>(top) * 19;
  Fe out{};
  for (int i = 0; i < 4; ++i) {
    carry += r[i];
    out.v[i] = static_cast<std::uint64_t>(carry);
    carry >>= 64;
  }
  return reduce_once(out);
}

Fe pow(const Fe& base, const Fe& exponent) {
  Fe result = {{1, 0, 0, 0}};
  for (int bit = 255; bit >= 0; --bit) {
    result = mul(result, result);
    if ((exponent.v[bit / 64] >> (bit % 64)) & 1) result = mul(result, base);
  }
  return result;
}

Fe small(std::uint64_t n) { return Fe{{n, 0, 0, 0}}; }

// d = -121665 / 121666 (mod p), the curve constant of edwards25519.
const Fe& curve_d() {
  static const Fe d = mul(sub(small(0), small(121665)), pow(small(121666), kPMinus2));
  return d;
}

Fe from_bytes(std::span<const std::uint8_t, 32> bytes) {
  Fe r{};
  for (int i = 0; i < 32; ++i) r.v[i / 8] |= static_cast<std::uint64_t>(bytes[i]) << (8 * (i % 8));
  return r;
}

}  // namespace

bool is_curve_point(std::span<const std::uint8_t, 32> bytes) {
  const bool x_negative = (bytes[31] & 0x80) != 0;
  Fe y = from_bytes(bytes);
  y.v[3] &= 0x7fffffffffffffffULL;
  if (geq(y, kP)) return false;  // a non-canonical y is no encoding of a point
  const Fe one = small(1);
  const Fe yy = mul(y, y);
  const Fe u = sub(yy, one);                  // y^2 - 1
  const Fe v = add(mul(curve_d(), yy), one);  // d*y^2 + 1, never 0 since -1/d is no square
  if (is_zero(u)) return !x_negative;         // x = 0 has no negative form
  const Fe x2 = mul(u, pow(v, kPMinus2));
  return equal(pow(x2, kHalfPMinus1), one);
}

std::string DeviceId::to_hex() const { return engine::hex_encode(bytes_); }

Result<DeviceId> parse_device_id(std::string_view text) {
  std::array<std::uint8_t, 32> bytes{};
  if (text.size() == 64) {
    auto decoded = engine::hex_decode_32(text, engine::HexCase::lower_only);
    if (!decoded) return fail("invalid hexadecimal device id");
    bytes = *decoded;
  } else {
    auto decoded = engine::base32_decode(text);
    if (!decoded) return fail("invalid base32 device id");
    if (decoded->size() != 32) return fail("device id must be 32 bytes");
    std::copy(decoded->begin(), decoded->end(), bytes.begin());
  }
  if (!is_curve_point(bytes)) return fail("not a valid Ed25519 public key");
  return DeviceId(bytes);
}

}  // namespace bc::core::addressing
