// The shell's implementations of the command layer's small interfaces that need no Qt object.
// Runtime-task commands each run on a thread of their own: their bodies wait for the engine's
// asynchronous operations (a share hashing, a receive, a push waiting minutes for its answer, an
// open dialog), and those operations hand work to the blocking pool themselves; waiting on the
// pool from inside the pool could take every pool thread and leave the work nowhere to run.
// Folders are opened with the user's default program.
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
