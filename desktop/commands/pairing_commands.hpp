// Bodies of the own-device and pairing commands, and the managed state `PairState`.
//
// set_device_name (runtime task): store_device_name (its name-rule message); then, not awaited,
//   a profile sync in a task of its own (its result dropped); answers null.
// device_pair (main thread): a device contact from `name` and `code`; null.
// my_devices (main thread): the device contacts as Contact objects, by nickname-or-name.
// sync_devices (runtime task): sync_my_devices; the number stored.
// refresh_device_names (runtime task): sync_device_profiles, awaited;
//   {"total","reachable","updated"}.
// pair_invite (runtime task): prepares a code with `ttlSecs`, then under PairState's lock puts it
//   on show and swaps the invite (the previous one released inside the lock, which empties the
//   slot only if it still held that invite's secret); starts the task that turns each
//   PairedDevice of the code into the page event "paired-device" until the code's channel
//   closes; answers {"payload","qr_svg","name"}.
// pair_scan (runtime task): scan_pairing_code; the name the other device answered, as text.
// pair_stop (main thread): releases PairState's invite inside its lock, then stop_pairing_code;
//   null. Never fails.
//
// Thread: as listed; PairState's mutex guards its invite and is taken before PAIRING_CODE's.
#pragma once

#include <mutex>
#include <optional>

#include "core/pairing/show_code.hpp"
#include "desktop/commands/dispatcher.hpp"

namespace bc::desktop::commands {

struct PairState {
  std::mutex mutex;  // guards invite
  std::optional<core::pairing::PairingInvite> invite;
};

BodyResult set_device_name(Context& context, const Args& args);
BodyResult device_pair(Context& context, const Args& args);
BodyResult my_devices(Context& context, const Args& args);
BodyResult sync_devices(Context& context, const Args& args);
BodyResult refresh_device_names(Context& context, const Args& args);
BodyResult pair_invite(Context& context, const Args& args);
BodyResult pair_scan(Context& context, const Args& args);
BodyResult pair_stop(Context& context, const Args& args);

}  // namespace bc::desktop::commands
