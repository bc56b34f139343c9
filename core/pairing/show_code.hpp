// Showing a pairing code: the invite the page shows, and the operations that fill and empty
// PAIRING_CODE.
//
// prepare_pairing_code(ttl_secs), in order: this device's name, checked with validate_name (its
// message: a device that pairs under a name the other side cannot store would be left
// half-paired) and trimmed; the endpoint; the router (so "brindlecove/pair/1" is answered before
// the code is handed out); the endpoint's current address as an address code; a new secret; the
// pairing code and its QR image ("could not build a QR code"); a notification channel of 8; the
// expiry, on the steady clock, now + max(ttl_secs, 30) s (a wall clock set back would keep a
// code alive). A lifetime whose expiry the clock cannot represent fails with "that pairing code
// would never expire" instead of overflowing. Each failure is that step's error; nothing touches
// PAIRING_CODE.
// put_pairing_code then puts the code in the slot, dropping whatever was there (and its sending
// end); show_pairing_code is the two together.
//
// A PairingInvite is move-only and owns its code's secret: destroying one that still holds a
// secret runs clear_pairing_code_if_current with it, so a discarded invite never leaves its code
// on show, and a newer code (another secret) is left alone. The secret is wiped as it goes.
//
// Lock order, wherever both are taken: the shell's PairState first, then PAIRING_CODE.
//
// Thread: prepare/show are coroutines on the runtime; the others are synchronous, any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "core/engine/error.hpp"
#include "core/pairing/pairing_slot.hpp"

namespace bc::core::pairing {

using engine::Result;

inline constexpr std::uint64_t MIN_PAIRING_TTL_SECS = 30;

class PairingInvite {
 public:
  PairingInvite() = default;
  PairingInvite(std::string payload, std::string qr_svg, std::string name, std::string secret);
  PairingInvite(PairingInvite&& other) noexcept = default;
  PairingInvite& operator=(PairingInvite&& other) noexcept;
  PairingInvite(const PairingInvite&) = delete;
  PairingInvite& operator=(const PairingInvite&) = delete;
  ~PairingInvite();

  std::string payload;
  std::string qr_svg;
  std::string name;
  const std::string& secret() const { return secret_.text; }

 private:
  void discard();
  Secret secret_;
};

struct ShownCode {
  PairingInvite invite;
  PairedReceiver events;
};

struct PreparedCode {
  ShownCode shown;
  PairingCode code;
};

asio::awaitable<Result<PreparedCode>> prepare_pairing_code(std::uint64_t ttl_secs);
void put_pairing_code(PairingCode code);
asio::awaitable<Result<ShownCode>> show_pairing_code(std::uint64_t ttl_secs);

void stop_pairing_code();
void clear_pairing_code_if_current(std::string_view secret);

// The expiry of a code made at `now` with `ttl_secs`, or none when it cannot be represented.
std::optional<std::chrono::steady_clock::time_point> pairing_expiry(
    std::chrono::steady_clock::time_point now, std::uint64_t ttl_secs);

}  // namespace bc::core::pairing
