/*
 * Finds a user's download or picture folder from the environment and the user-dirs.dirs file.
 * user_folder picks the config folder, reads the file whole and passes its text to
 * parse_user_dirs, which touches neither disk nor environment. If the parser finds no usable line,
 * or the file cannot be opened, a fixed name under HOME is returned without checking that it
 * exists.
 */
#include "platform/user_folders.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace bc::platform {

std::optional<std::filesystem::path> parse_user_dirs(std::string_view content, std::string_view key,
                                                     std::string_view home) {
  std::optional<std::filesystem::path> found;
  std::size_t pos = 0;
  // `<=` allows a last pass at pos == size, where substr is still valid and gives an empty line. A
  // last line without a newline sets pos to size + 1 and ends the loop.
  while (pos <= content.size()) {
    std::size_t end = content.find('\n', pos);
    if (end == std::string_view::npos) end = content.size();
    std::string_view line = content.substr(pos, end - pos);
    pos = end + 1;
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    if (line.empty() || line.front() == '#') continue;
    // The size test guards the index after it, and the '=' must follow the key directly.
    if (!line.starts_with(key) || line.size() <= key.size() || line[key.size()] != '=') continue;
    std::string_view value = line.substr(key.size() + 1);
    while (!value.empty() &&
           (value.back() == ' ' || value.back() == '\t' || value.back() == '\r')) {
      value.remove_suffix(1);
    }
    // A lone quote is both front and back; without the size test, size() - 2 would wrap around.
    if (value.size() < 2 || value.front() != '"' || value.back() != '"') continue;
    value = value.substr(1, value.size() - 2);
    std::string path;
    // With home "/home/u", "$HOME/Dl" leaves path "/home/u" and value "/Dl", joined below. Home
    // itself is not unescaped.
    if (value.starts_with("$HOME")) {
      path.assign(home);
      value.remove_prefix(5);
    } else if (!value.starts_with("/")) {
      continue;
    }
    // The file escapes '"', '\\', '$' and '`' with a backslash.
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (value[i] == '\\' && i + 1 < value.size()) ++i;
      path.push_back(value[i]);
    }
    // A later line that is malformed or relative leaves an earlier good one standing.
    if (!path.empty() && path.front() == '/') found = std::filesystem::path(path);  // last one wins
  }
  return found;
}

std::optional<std::filesystem::path> user_folder(UserFolder kind) {
  const char* home = std::getenv("HOME");
  if (!home || !*home) return std::nullopt;
  std::filesystem::path config;
  // A relative XDG_CONFIG_HOME is ignored like an unset one.
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg == '/') {
    config = xdg;
  } else {
    config = std::filesystem::path(home) / ".config";
  }
  const std::string_view key =
      kind == UserFolder::downloads ? "XDG_DOWNLOAD_DIR" : "XDG_PICTURES_DIR";
  std::ifstream in(config / "user-dirs.dirs", std::ios::binary);
  if (in) {
    std::ostringstream content;
    content << in.rdbuf();
    if (auto path = parse_user_dirs(content.str(), key, home)) return path;
  }
  return std::filesystem::path(home) / (kind == UserFolder::downloads ? "Downloads" : "Pictures");
}

}  // namespace bc::platform
