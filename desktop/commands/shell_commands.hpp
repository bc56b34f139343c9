// Bodies of the commands served by the shell's own state: the app lock's user check and the
// inbox registration.
//
// app_lock_verify(purpose?): true when the user was verified, false for every other outcome of the
//   check; rejects with "password check is not configured for this Linux account" when no check
//   is available, or with the check's own failure text. It runs as a task: the check waits for
//   the person on the task's thread while the window and every other command go on. A call made
//   while the check's prompt is up answers false and opens nothing. `purpose` ("unlock",
//   "lock_on", "lock_off"; anything else or none is "unlock") is what the prompt says it is for.
// inbox_info: the registration's two texts as a JSON array, or null (always null: nothing fills
//   the state).
#pragma once

#include "desktop/commands/dispatcher.hpp"

namespace bc::desktop::commands {

inline constexpr std::string_view kAppLockUnavailable =
    "password check is not configured for this Linux account";

inline constexpr std::string_view kOpenUrlRefused = "only web and mail links can be opened";

BodyResult app_lock_verify(Context& context, const Args& args);
UserCheckPurpose user_check_purpose(const std::optional<std::string>& text);
BodyResult inbox_info(Context& context, const Args& args);
// open_url(url): a link whose scheme is http, https or mailto (ASCII case ignored) and that holds
//   no space or control character goes unchanged, as one argument vector item (never through a
//   shell), to the system's URL handler, which is not waited for; answers null, or the system's
//   error text. Any other text is refused with kOpenUrlRefused and starts nothing: the handler
//   would open local files and programs as readily as links.
BodyResult open_url(Context& context, const Args& args);

}  // namespace bc::desktop::commands
