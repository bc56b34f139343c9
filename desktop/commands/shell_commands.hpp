// Bodies of the commands served by the shell's own state: the app lock's user check and the
// inbox registration.
//
// app_lock_verify: true when the user was verified, false for every other outcome of the check;
//   rejects with "password check is not configured for this Linux account" when no check is
//   available, or with the check's own failure text.
// inbox_info: the registration's two texts as a JSON array, or null (always null: nothing fills
//   the state).
#pragma once

#include "desktop/commands/dispatcher.hpp"

namespace bc::desktop::commands {

inline constexpr std::string_view kAppLockUnavailable =
    "password check is not configured for this Linux account";

BodyResult app_lock_verify(Context& context, const Args& args);
BodyResult inbox_info(Context& context, const Args& args);
// open_url(url): the text goes unchanged, as one argument vector item (never through a shell), to
//   the system's URL handler, which is not waited for; answers null, or the system's error text.
BodyResult open_url(Context& context, const Args& args);

}  // namespace bc::desktop::commands
