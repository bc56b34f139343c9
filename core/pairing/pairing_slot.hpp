// PAIRING_CODE: the one pairing code this process has on show, and what a pairing reports.
//
// The slot is empty at start and holds at most one PairingCode. show_pairing_code fills it,
// stop_pairing_code and clear_pairing_code_if_current empty it, and the pairing server empties it
// when it finds the code expired. The lock is held only to swap, compare, copy or empty the
// record, never across a wait.
//
// A PairingCode owns the sending end of its notification channel (8 waiting records); the
// pairing server takes a copy for the length of one request. When the code leaves the slot its
// sending end goes with it, so the receiving end sees the channel closed once the last copy is
// gone. A code's secret is wiped from memory when the record is destroyed.
//
// Thread: any; the slot's mutex guards `code`.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <string>

#include "core/engine/bounded_channel.hpp"

namespace bc::core::pairing {

// What the showing device's page is told for each device that paired with the code on show.
struct PairedDevice {
  std::string name;
  std::string device_id;
};

using PairedSender = engine::BoundedSender<PairedDevice>;
using PairedReceiver = engine::BoundedReceiver<PairedDevice>;
inline constexpr std::size_t kPairedChannelCapacity = 8;

// A text that held a secret: overwritten with zeros before it goes.
struct Secret {
  std::string text;
  Secret() = default;
  explicit Secret(std::string value) : text(std::move(value)) {}
  Secret(const Secret& other) = default;
  Secret(Secret&& other) noexcept;
  Secret& operator=(Secret other) noexcept;
  ~Secret();
  void wipe();
};

struct PairingCode {
  Secret secret;
  std::string name;
  std::string address_code;
  PairedSender notifier;
  // On the steady clock: a wall clock set back (or forward) neither keeps a code alive nor ends it.
  std::chrono::steady_clock::time_point expires_at;
};

struct PairingCodeSlot {
  std::mutex mutex;  // guards code
  std::optional<PairingCode> code;
};

extern PairingCodeSlot PAIRING_CODE;

// Overwrites a text's bytes with zeros and empties it.
void wipe_text(std::string& text);
// Byte-for-byte equality of two secrets: lengths first, then a comparison whose time does not
// depend on where the texts differ.
bool same_secret(std::string_view a, std::string_view b);

}  // namespace bc::core::pairing
