// Bodies of two commands the dispatcher carries out itself.
//
// open_private_payload(path): a plain playback copy of the private voice file in the per-user
//   playback folder; answers the copy's path as text (invalid UTF-8 replaced), or the vault's or
//   the file system's error.
// contact_remove(nameOrId): whether a contact was removed (remove_contact_by_name_or_id).
#pragma once

#include "desktop/commands/dispatcher.hpp"

namespace bc::desktop::commands {

BodyResult open_private_payload(Context& context, const Args& args);
BodyResult contact_remove(Context& context, const Args& args);

}  // namespace bc::desktop::commands
