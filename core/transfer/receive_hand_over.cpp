#include "core/transfer/receive_hand_over.hpp"

#include <map>
#include <utility>
#include <vector>

#include "core/engine/runtime.hpp"

namespace bc::core::transfer {

namespace {

struct HandOverRegistry {
  std::mutex mutex;
  std::uint64_t next = 0;  // guarded by mutex
  std::map<std::uint64_t, std::pair<std::string, std::shared_ptr<ReceiveControl>>>
      running;  // guarded by mutex
};

HandOverRegistry& hand_over_registry() {
  static HandOverRegistry& r = *new HandOverRegistry();
  return r;
}

std::chrono::steady_clock::rep steady_now() {
  return std::chrono::steady_clock::now().time_since_epoch().count();
}

}  // namespace

ReceiveControl::ReceiveControl() : last_moved_(steady_now()) {}

void ReceiveControl::moved() {
  last_moved_.store(steady_now());
  served_.store(true);
}

void ReceiveControl::waiting(bool on) {
  waiting_.store(on);
  last_moved_.store(steady_now());
}

void ReceiveControl::set_stop(std::function<void()> stop) {
  std::function<void()> now;
  {
    std::lock_guard lock(mutex_);
    stop_ = std::move(stop);
    // Ended before it could be stopped: it stops as soon as it can.
    if (ended_.load() && stop_) now = stop_;
  }
  if (now) now();
}

bool ReceiveControl::end_if_silent(std::chrono::steady_clock::duration quiet) {
  // One still reaching its sender, or that never heard from it, tells nothing of a restart.
  if (waiting_.load() || !served_.load()) return false;
  const std::chrono::steady_clock::duration since(steady_now() - last_moved_.load());
  if (since < quiet) return false;
  std::function<void()> stop;
  {
    std::lock_guard lock(mutex_);
    if (ended_.exchange(true)) return false;
    stop = stop_;
  }
  if (stop) stop();
  return true;
}

bool ReceiveControl::heard_since(std::chrono::steady_clock::time_point since) const {
  return waiting_.load() || last_moved_.load() > since.time_since_epoch().count();
}

RunningReceive::RunningReceive(std::string sender, std::shared_ptr<ReceiveControl> control)
    : control_(std::move(control)) {
  auto& r = hand_over_registry();
  std::lock_guard lock(r.mutex);
  id_ = ++r.next;
  r.running.emplace(id_, std::make_pair(std::move(sender), control_));
}

RunningReceive::~RunningReceive() {
  auto& r = hand_over_registry();
  std::lock_guard lock(r.mutex);
  r.running.erase(id_);
}

asio::awaitable<std::size_t> end_silent_receives_from(std::string sender) {
  std::vector<std::pair<std::uint64_t, std::shared_ptr<ReceiveControl>>> from;
  {
    auto& r = hand_over_registry();
    std::lock_guard lock(r.mutex);
    for (const auto& [id, entry] : r.running)
      if (entry.first == sender) from.emplace_back(id, entry.second);
  }
  // Each is alive (heard from since the offer came), or silent long enough to be ended; the
  // offer waits no longer than the silence that decides.
  std::vector<std::uint64_t> ended;
  const auto asked = std::chrono::steady_clock::now();
  while (!from.empty()) {
    std::erase_if(from, [&](const auto& running) {
      const auto& [id, control] = running;
      // Nothing to wait for in one that never heard from its sender: silence decides nothing.
      if (!control->served() || control->heard_since(asked)) return true;
      if (!control->end_if_silent(kSilentBeforeHandOver)) return false;
      ended.push_back(id);
      return true;
    });
    if (from.empty() || std::chrono::steady_clock::now() - asked > kSilentBeforeHandOver) break;
    co_await engine::sleep_for(std::chrono::milliseconds(50));
  }
  if (ended.empty()) co_return 0;
  const auto deadline = std::chrono::steady_clock::now() + kHandOverWait;
  auto still_running = [&ended] {
    auto& r = hand_over_registry();
    std::lock_guard lock(r.mutex);
    for (std::uint64_t id : ended)
      if (r.running.contains(id)) return true;
    return false;
  };
  while (still_running() && std::chrono::steady_clock::now() < deadline)
    co_await engine::sleep_for(std::chrono::milliseconds(20));
  co_return ended.size();
}

}  // namespace bc::core::transfer
