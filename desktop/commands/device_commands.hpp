// Bodies of the device facts the page frame shows.
//
// device_id and pairing_code: this device's id (64 lower-case hex digits) as a JSON string.
// device_name: this device's display name as a JSON string.
// Errors: the engine's (identity key or settings store).
#pragma once

#include "desktop/commands/dispatcher.hpp"

namespace bc::desktop::commands {

BodyResult device_id(Context& context, const Args& args);
BodyResult device_name(Context& context, const Args& args);

}  // namespace bc::desktop::commands
