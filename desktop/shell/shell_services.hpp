// The shell's implementations of the command layer's small interfaces that need no Qt object:
// runtime tasks go to the engine runtime's blocking pool (the bodies built so far are
// synchronous), folders are opened with the user's default program.
#pragma once

#include "desktop/commands/context.hpp"

namespace bc::desktop::shell {

class RuntimeSpawner : public commands::Spawner {
 public:
  void spawn(std::function<void()> task) override;
};

class DesktopLauncher : public commands::Launcher {
 public:
  std::expected<void, std::error_code> open_folder(const std::filesystem::path& folder) override;
  std::expected<void, std::error_code> open_url(const std::string& url) override;
  std::expected<void, std::error_code> open_path(const std::filesystem::path& path) override;
  std::expected<void, std::error_code> reveal(const std::filesystem::path& path) override;
};

}  // namespace bc::desktop::shell
