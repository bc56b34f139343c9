// Bodies of the status commands that read the cached service facts; none contacts the service.
//
// about_status: {account_ready, build, latest_server_version, platform, server, vault_key,
//   version, wake_announced, wake_enabled} in that order: account_ready when the setting
//   `cloud_token` has a row (a read error counts as none); build "release"; latest_server_version
//   from the cached feature document (or null); platform "linux" (the platform this build runs on);
//   server the service's base URL in use; vault_key where the vault key's wrapping key is kept, as
//   the header of `<data dir>/vault.key.dpapi` records it: "keyring" (the Secret Service), "file"
//   (a key file of this user, used when no keyring answered), "none" (no vault key yet) or
//   "unknown" (a file that cannot be read or is not a key blob); version this build's version;
//   wake_announced when the cached document is an object with a member "wake_delivery",
//   wake_enabled when that member is true.
// update_check(current): the cached latest version when it is newer than `current`, else null.
// startup_notices: the notices kept for the user since the last window start (a database found
//   damaged and started afresh, core/engine/damaged_databases.hpp), oldest first, as an array of
//   texts; each is answered once.
#pragma once

#include "desktop/commands/dispatcher.hpp"

namespace bc::desktop::commands {

inline constexpr std::string_view kPlatformName = "linux";

BodyResult about_status(Context& context, const Args& args);
BodyResult update_check(Context& context, const Args& args);
BodyResult startup_notices(Context& context, const Args& args);

}  // namespace bc::desktop::commands
