// A receive whose sender started again. A sender killed (or whose program was restarted) in the
// middle of a send leaves this device's receive waiting on a connection that leads nowhere until
// its stall limit; meanwhile the person there may well send the same again. When an offer comes
// from a device one of whose receives here had verified bytes from it and then has none for
// kSilentBeforeHandOver (waiting for nothing of this device meanwhile, and counting from its last
// byte, which may have come before the offer), the sender it hears from is evidently not the one
// that receive waits on: that receive is ended (kSenderStartedAgainMessage) and given up to
// kHandOverWait to let go of the name it claimed and of what it verified (its partial is then
// recorded), so that the new receive lands under that name and moves only what is missing. One
// that moves a byte meanwhile is alive and left alone (the offer waits at most
// kSilentBeforeHandOver for that), and so is one that never had a byte (still reaching its
// sender: silence tells nothing there).
//
// A receive of an accepted offer registers under its sender's device id (RunningReceive) for
// as long as it holds its name; receive_transfer reports its verified bytes and its waits on the
// control, and gives it the means to stop (its connection's close).
//
// Thread: any; one mutex guards the registry, each control its own stop.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

namespace bc::core::transfer {

inline constexpr std::chrono::seconds kSilentBeforeHandOver{3};
inline constexpr std::chrono::seconds kHandOverWait{5};
inline constexpr std::string_view kSenderStartedAgainMessage =
    "the sender started again and sent this anew: the new receive takes over what arrived";

class ReceiveControl {
 public:
  ReceiveControl();
  // A verified byte arrived.
  void moved();
  // The receive waits for something of this device (no bytes are expected), or no longer does.
  void waiting(bool on);
  // How the receive is stopped now; empty once it has nothing left to stop.
  void set_stop(std::function<void()> stop);
  // Whether it was ended for a new send of its sender.
  bool ended_for_new_send() const { return ended_.load(); }
  // Whether a verified byte ever came.
  bool served() const { return served_.load(); }

  // For the registry: ends the receive when it has been silent for `quiet`; whether it did.
  bool end_if_silent(std::chrono::steady_clock::duration quiet);
  // Whether a verified byte came (or a wait began or ended) after `since`, or it waits now.
  bool heard_since(std::chrono::steady_clock::time_point since) const;

 private:
  std::atomic<std::chrono::steady_clock::rep> last_moved_;
  std::atomic<bool> waiting_{false};
  std::atomic<bool> served_{false};  // a verified byte came: its sender was there once
  std::atomic<bool> ended_{false};
  std::mutex mutex_;
  std::function<void()> stop_;  // guarded by mutex_
};

// Registered for as long as the returned handle lives.
class RunningReceive {
 public:
  RunningReceive(std::string sender, std::shared_ptr<ReceiveControl> control);
  ~RunningReceive();
  RunningReceive(const RunningReceive&) = delete;
  RunningReceive& operator=(const RunningReceive&) = delete;
  const std::shared_ptr<ReceiveControl>& control() const { return control_; }

 private:
  std::uint64_t id_;
  std::shared_ptr<ReceiveControl> control_;
};

// Ends the silent receives from `sender` (see above) and waits, up to kHandOverWait, until each
// has let go; returns how many were ended. Returns at once when none runs.
asio::awaitable<std::size_t> end_silent_receives_from(std::string sender);

}  // namespace bc::core::transfer
