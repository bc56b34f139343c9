/*
 * Creates a pairing code, puts it on show in the shared slot and takes it down again. The slow and
 * fallible work, such as the endpoint, router, QR image and expiry, is done in preparation, and
 * the slot's lock is taken only for the short swap afterwards. The caller's invite holds the same
 * secret as the slot, and on destruction it withdraws the code if that is still the one on show.
 */
#include "core/pairing/show_code.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "core/addressing/endpoint_address.hpp"
#include "core/engine/device_name.hpp"
#include "core/pairing/pairing_code.hpp"
#include "core/transfer/endpoint.hpp"
#include "core/transfer/router.hpp"

namespace bc::core::pairing {

using engine::fail;
using engine::Result;

PairingInvite::PairingInvite(std::string payload_text, std::string qr, std::string shown_name,
                             std::string secret)
    : payload(std::move(payload_text)),
      qr_svg(std::move(qr)),
      name(std::move(shown_name)),
      secret_(std::move(secret)) {}

PairingInvite& PairingInvite::operator=(PairingInvite&& other) noexcept {
  if (this != &other) {
    // The invite being replaced withdraws its own code first. A newer code already in the slot has
    // another secret and stays.
    discard();
    payload = std::move(other.payload);
    qr_svg = std::move(other.qr_svg);
    name = std::move(other.name);
    secret_ = std::move(other.secret_);
  }
  return *this;
}

PairingInvite::~PairingInvite() { discard(); }

// An empty secret marks an invite that was moved from or already discarded, so repeated calls do
// nothing. The clear takes the slot's mutex, so the caller must not hold it.
void PairingInvite::discard() {
  if (!secret_.text.empty()) clear_pairing_code_if_current(secret_.text);
  secret_.wipe();
}

std::optional<std::chrono::steady_clock::time_point> pairing_expiry(
    std::chrono::steady_clock::time_point now, std::uint64_t ttl_secs) {
  using Clock = std::chrono::steady_clock;
  const std::uint64_t secs = std::max(ttl_secs, MIN_PAIRING_TTL_SECS);
  const auto room =
      std::chrono::duration_cast<std::chrono::seconds>(Clock::time_point::max() - now);
  // room is cut down to whole seconds, so the addition cannot run past the clock's maximum: with
  // 100.9 seconds left, 100 is accepted and 101 refused.
  if (room.count() < 0 || secs > static_cast<std::uint64_t>(room.count())) return std::nullopt;
  return now + std::chrono::seconds(static_cast<std::int64_t>(secs));
}

asio::awaitable<Result<PreparedCode>> prepare_pairing_code(std::uint64_t ttl_secs) {
  auto found = engine::this_device_name();
  if (!found) co_return std::unexpected(std::move(found.error()));
  auto name = engine::validate_name(*found);
  if (!name) co_return std::unexpected(std::move(name.error()));
  auto endpoint = co_await transfer::get_endpoint();
  if (!endpoint) co_return std::unexpected(std::move(endpoint.error()));
  auto router = co_await transfer::get_router();
  if (!router) co_return std::unexpected(std::move(router.error()));

  std::string address_code = addressing::address_code_of(endpoint->address());
  std::string secret = new_pairing_secret();
  auto payload = format_pairing_code(QrPayload{1, *name, address_code, secret});
  if (!payload) {
    wipe_text(secret);
    co_return std::unexpected(std::move(payload.error()));
  }
  auto svg = render_qr_svg(*payload);
  if (!svg) {
    wipe_text(secret);
    co_return std::unexpected(std::move(svg.error()));
  }
  auto expires_at = pairing_expiry(std::chrono::steady_clock::now(), ttl_secs);
  if (!expires_at) {
    wipe_text(secret);
    co_return fail("that pairing code would never expire");
  }
  auto [sender, receiver] = engine::make_bounded_channel<PairedDevice>(kPairedChannelCapacity);

  // The slot's record copies the secret and name; the invite built next takes the originals by
  // move, so this order matters.
  PairingCode code{Secret(secret), *name, std::move(address_code), std::move(sender), *expires_at};
  PreparedCode out{ShownCode{PairingInvite(std::move(*payload), std::move(*svg), std::move(*name),
                                           std::move(secret)),
                             std::move(receiver)},
                   std::move(code)};
  co_return out;
}

void put_pairing_code(PairingCode code) {
  std::optional<PairingCode> previous;
  {
    std::lock_guard lock(PAIRING_CODE.mutex);
    previous = std::move(PAIRING_CODE.code);
    PAIRING_CODE.code = std::move(code);
  }
  // The old code (and its sending end) goes outside the lock.
}

asio::awaitable<Result<ShownCode>> show_pairing_code(std::uint64_t ttl_secs) {
  auto preparing = prepare_pairing_code(ttl_secs);
  auto prepared = co_await std::move(preparing);
  if (!prepared) co_return std::unexpected(std::move(prepared.error()));
  // Reached only when preparation succeeded, so a failure leaves the code already on show in
  // place.
  put_pairing_code(std::move(prepared->code));
  co_return std::move(prepared->shown);
}

void stop_pairing_code() {
  // Declared before the lock, so it is destroyed after the mutex is released. The reset below is
  // needed because a moved-from optional still holds a value.
  std::optional<PairingCode> previous;
  std::lock_guard lock(PAIRING_CODE.mutex);
  previous = std::move(PAIRING_CODE.code);
  PAIRING_CODE.code.reset();
}

void clear_pairing_code_if_current(std::string_view secret) {
  std::optional<PairingCode> previous;
  std::lock_guard lock(PAIRING_CODE.mutex);
  if (PAIRING_CODE.code && same_secret(PAIRING_CODE.code->secret.text, secret)) {
    previous = std::move(PAIRING_CODE.code);
    PAIRING_CODE.code.reset();
  }
}

}  // namespace bc::core::pairing
