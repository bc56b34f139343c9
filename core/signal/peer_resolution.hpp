// Tying a device reference to the contacts table.
//
// resolve_peer(to): the recipient of a send. Reads every contact (list_contacts order) from
// history.db. When `to` reads as a device reference, the first contact whose stored reference
// reads and names the same device wins: its shown name, the address read from `to` itself, its
// account. Otherwise the first contact whose shown name equals the trimmed `to` (same byte
// length, ASCII letters compared without case, everything else exactly): its shown name, the
// address read from its stored device_id (a failure there is the result, no other contact is
// tried) and its account. Otherwise `to` itself: the trimmed text as the name, its address, no
// account; or `to`'s parse error. (The device comes first because names are the peers' own
// choice: a contact named like another device's id never takes that device's sends.)
// A contact's account: its own account_id; else, for a 'device' contact (this user's own
// device), the cached account's id when both account_id and account_handle are stored.
//
// find_contact_by_address(reference): the shown name of the first contact (list order) whose
// stored reference reads and names the reference's device; nothing when none does. The
// reference's parse error or the database error otherwise.
//
// Thread: synchronous; each call opens the database itself. No state between calls.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/addressing/address_code.hpp"
#include "core/engine/error.hpp"

namespace bc::core::signal {

using addressing::PeerAddress;
using engine::Result;

struct PeerTarget {
  std::string name;
  PeerAddress addr;
  std::optional<std::string> account_id;
};

Result<PeerTarget> resolve_peer(std::string_view to);
Result<std::optional<std::string>> find_contact_by_address(std::string_view reference);

}  // namespace bc::core::signal
