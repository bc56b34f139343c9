/*
 * Polls a stamp file on its own thread and runs a callback when the content changes. Destroying
 * the watcher requests stop and joins, so it waits for a running callback to return.
 */
#include "desktop/shell/activation_watcher.hpp"

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>

namespace bc::desktop::shell {
namespace {

std::optional<std::string> read_all(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

}  // namespace

ActivationWatcher::ActivationWatcher(std::filesystem::path stamp_file,
                                     std::function<void()> on_activate)
    : thread_([path = std::move(stamp_file),
               on_activate = std::move(on_activate)](std::stop_token stop) {
        std::string last = read_all(path).value_or(std::string());
        std::mutex mutex;
        std::condition_variable_any wake;
        while (!stop.stop_requested()) {
          {
            std::unique_lock lock(mutex);
            // The predicate is constantly false, so only the timeout or a stop request ends the
            // wait; stopping need not sit out the 250 ms.
            wake.wait_for(lock, stop, std::chrono::milliseconds(250), [] { return false; });
          }
          if (stop.stop_requested()) break;
          auto now = read_all(path);
          // last survives a missing or empty file, so the same stamp reappearing does not fire
          // again.
          if (!now || now->empty() || *now == last) continue;
          last = std::move(*now);
          on_activate();
        }
      }) {}

}  // namespace bc::desktop::shell
