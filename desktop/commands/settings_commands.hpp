// Bodies of the preference commands and of the receive folder.
//
// settings_all: every stored "ui." preference as one JSON object of texts ({} when none).
// settings_set(key, value): check_preference_key, then a value of more than 4096 bytes fails
//   with "that value is too long", then the pair is stored; answers null. Nothing is written
//   when a check fails.
// default_download_dir: the preference "ui.download_dir" when it holds a non-empty absolute path
//   (exactly as stored); otherwise the user's Downloads folder joined with "Brindlecove"; "." when
//   no Downloads folder is known. A failing read counts as no preference. Never fails, creates
//   nothing.
// open_download_dir: that folder, created with its missing parents, then opened in the file
//   manager; answers null; rejects with the operating system's text.
#pragma once

#include <filesystem>

#include "desktop/commands/dispatcher.hpp"

namespace bc::desktop::commands {

inline constexpr std::size_t kMaxPreferenceValueBytes = 4096;

std::filesystem::path default_download_dir(Context& context);

BodyResult settings_all(Context& context, const Args& args);
BodyResult settings_set(Context& context, const Args& args);
BodyResult default_download_dir_command(Context& context, const Args& args);
BodyResult open_download_dir(Context& context, const Args& args);

}  // namespace bc::desktop::commands
