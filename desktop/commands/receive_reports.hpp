// How a running receive reaches the page: "transfer-progress" reports under the receive's id
// (ui_events.hpp), the same for a receive by ticket and one of a person's send.
//
// ReceiveReports(emitter, id, held): progress() and waiting() are the receive's observers.
//   - progress: the bytes and total, reported at most once per kProgressEventInterval (the last
//     ones are kept either way);
//   - waiting: each change of what the receive waits for, reported at once and never throttled
//     away (a row would go on saying the receive waits): "another_receive" as the "waiting" key
//     with the bytes and total last reported, `none` as a plain report of them;
//   - held: nothing goes out until announce(), which then tells what was last reported, if
//     anything (the wait itself when the receive waits). A person's send is held until its
//     "accepted" event has gone, so that the page knows whose id it is before the first report.
// The end of a receive is its caller's to tell (a final report, or the inbox's own event).
// An emitter of nullptr reports nothing.
//
// Thread: any; reports go out in the order they are made (they are made under one lock).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "core/signal/accepted_offer.hpp"
#include "core/transfer/receive_transfer.hpp"
#include "desktop/commands/context.hpp"

namespace bc::desktop::commands {

class ReceiveReports : public std::enable_shared_from_this<ReceiveReports> {
 public:
  ReceiveReports(Emitter* emitter, std::uint64_t id, bool held);

  // Observers that keep this object alive.
  core::transfer::ReceiveProgress progress();
  core::transfer::ReceiveWaiting waiting();
  core::signal::ReceiveObservers observers() { return {progress(), waiting()}; }
  void announce();

 private:
  void on_progress(std::uint64_t received, std::optional<std::uint64_t> total);
  void on_waiting(core::transfer::ReceiveWait wait);
  void report_locked();

  Emitter* emitter_;
  std::uint64_t id_;
  std::mutex mutex_;
  bool held_;                                     // guarded by mutex_
  bool told_ = false;                             // guarded by mutex_: something to report
  std::chrono::steady_clock::time_point last_{};  // guarded by mutex_
  std::uint64_t received_ = 0;                    // guarded by mutex_
  std::optional<std::uint64_t> total_;            // guarded by mutex_
  core::transfer::ReceiveWait wait_ = core::transfer::ReceiveWait::none;  // guarded by mutex_
};

}  // namespace bc::desktop::commands
