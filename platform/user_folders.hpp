// The user's well-known folders (the XDG user directories).
//
// `user_folder(kind)` reads `$XDG_CONFIG_HOME/user-dirs.dirs` (else `$HOME/.config/user-dirs.dirs`)
// the way xdg-user-dir does: a line `XDG_DOWNLOAD_DIR="$HOME/Downloads"` names the folder, "$HOME"
// at its start is replaced, and only absolute results count. Without such a line the folder is
// `$HOME/Downloads` or `$HOME/Pictures`. No value when HOME is unset or empty. Reads the
// environment and one small file; creates nothing; any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace bc::platform {

enum class UserFolder { downloads, pictures };

std::optional<std::filesystem::path> user_folder(UserFolder kind);

// The parser alone, for a given file content and home folder.
std::optional<std::filesystem::path> parse_user_dirs(std::string_view content, std::string_view key,
                                                     std::string_view home);

}  // namespace bc::platform
