// Scanning a pairing code: pairing with the device that shows it.
//
// scan_pairing_code(text), in order: parse_pairing_code (its messages); the code's address
// ("pairing code carries a bad address" around the parse error, before anything is dialled);
// this device's name, checked with validate_name (its message, before anything is dialled: the
// showing side would store this device under a name this device itself refuses) and trimmed;
// the endpoint; the router (from now on this device answers every protocol); this device's
// current address code; request_pairing with {name, address code, the code's secret} (its
// messages); a refusal ends with the reply's error exactly as sent, or "the other device
// declined" without one; then the showing device is stored as a device contact under the
// reply's name as sent (trimmed by the contact store, which refuses a blank one with "needs a
// name") with pick_device_reference (its own address code when it names the proven id).
// Returns the reply's name as received.
//
// Thread: a coroutine on the runtime; holds no lock.
#pragma once

#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "core/engine/error.hpp"

namespace bc::core::pairing {

using engine::Result;

asio::awaitable<Result<std::string>> scan_pairing_code(std::string text);

}  // namespace bc::core::pairing
