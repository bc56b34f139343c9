#include "desktop/shell/shell_services.hpp"

#include <thread>

#include "platform/launcher.hpp"

namespace bc::desktop::shell {

void RuntimeSpawner::spawn(std::function<void()> task) {
  // Detached: the task answers its call and ends by itself; none is waited for at exit.
  std::thread(std::move(task)).detach();
}

std::expected<void, std::error_code> DesktopLauncher::open_folder(
    const std::filesystem::path& folder) {
  return platform::open_with_default(folder.string());
}

std::expected<void, std::error_code> DesktopLauncher::open_url(const std::string& url) {
  return platform::open_with_default(url);
}

std::expected<void, std::error_code> DesktopLauncher::open_path(const std::filesystem::path& path) {
  return platform::open_path_with_default(path);
}

std::expected<void, std::error_code> DesktopLauncher::reveal(const std::filesystem::path& path) {
  return platform::reveal_in_folder(path);
}

}  // namespace bc::desktop::shell
