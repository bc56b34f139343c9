// Shows the window when a second start asks for it: reads `desktop.activate` every 250 ms (the
// wait starts after each read) and calls `on_activate` when its bytes are non-empty and differ
// from the last ones seen. A stamp present at start does not count; a read error skips a pass.
// The watcher runs on a thread of its own until it is destroyed; `on_activate` is called there.
#pragma once

#include <filesystem>
#include <functional>
#include <thread>

namespace bc::desktop::shell {

class ActivationWatcher {
 public:
  ActivationWatcher(std::filesystem::path stamp_file, std::function<void()> on_activate);

 private:
  std::jthread thread_;
};

}  // namespace bc::desktop::shell
