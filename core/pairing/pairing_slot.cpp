/*
 * Defines the process-wide code slot and the wiping that Secret relies on when it is moved,
 * assigned or destroyed.
 */
#include "core/pairing/pairing_slot.hpp"

#include <sodium.h>

#include <utility>

namespace bc::core::pairing {

PairingCodeSlot PAIRING_CODE;

void wipe_text(std::string& text) {
  if (!text.empty()) sodium_memzero(text.data(), text.size());
  text.clear();
}

bool same_secret(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

Secret::Secret(Secret&& other) noexcept : text(std::move(other.text)) { wipe_text(other.text); }

// The argument is taken by value, so wiping this text first cannot destroy the source, even in
// self-assignment.
Secret& Secret::operator=(Secret other) noexcept {
  wipe_text(text);
  text = std::move(other.text);
  return *this;
}

Secret::~Secret() { wipe(); }

void Secret::wipe() { wipe_text(text); }

}  // namespace bc::core::pairing
