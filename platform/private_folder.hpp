// A folder of this program's that only the user can enter, for short-lived plain files (voice
// notes waiting to be sent, playback copies of private voice notes).
//
// private_user_folder(name): `$XDG_RUNTIME_DIR/{name}` when XDG_RUNTIME_DIR names an absolute
// folder that belongs to the user and that nobody else may write to, else
// `{temporary folder}/brindlecove-{uid}-{six random characters}/{name}` (the temporary folder is
// TMPDIR's, else /tmp): the parent is made 0700 by mkdtemp, so no one else can make it first, and
// found again by later calls and runs (the first by name of the real folders of that pattern the
// user owns and no one else may enter). The folder is created 0700 when missing; one already
// there is taken only when it is a real folder (not a link) owned by the user, and its mode is
// narrowed to 0700. A place under XDG_RUNTIME_DIR that fails any of this (the variable names a
// missing folder, as after `su` or in some containers; someone else's folder; a link) is passed
// over for the temporary folder; there a failure is the answer, with the system's error (EACCES
// for a folder of someone else's or a link).
// `name` is one path component. Any thread; reads the environment and touches nothing else.
#pragma once

#include <expected>
#include <filesystem>
#include <string_view>
#include <system_error>

namespace bc::platform {

std::expected<std::filesystem::path, std::error_code> private_user_folder(std::string_view name);

}  // namespace bc::platform
