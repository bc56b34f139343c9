/*
 * Turns a receive's callbacks into page reports. Each callback stores the newest state under
 * mutex_, and report_locked sends that state unless the object is still held or the progress
 * throttle applies.
 */
#include "desktop/commands/receive_reports.hpp"

#include <string>

#include "desktop/commands/transfer_commands.hpp"
#include "desktop/commands/ui_events.hpp"

namespace bc::desktop::commands {

ReceiveReports::ReceiveReports(Emitter* emitter, std::uint64_t id, bool held)
    : emitter_(emitter), id_(id), held_(held) {}

// shared_from_this needs a std::shared_ptr that already owns this object; otherwise it throws
// std::bad_weak_ptr.
core::transfer::ReceiveProgress ReceiveReports::progress() {
  return [self = shared_from_this()](std::uint64_t received, std::optional<std::uint64_t> total) {
    self->on_progress(received, total);
  };
}

core::transfer::ReceiveWaiting ReceiveReports::waiting() {
  return [self = shared_from_this()](core::transfer::ReceiveWait wait) { self->on_waiting(wait); };
}

void ReceiveReports::announce() {
  std::lock_guard lock(mutex_);
  if (!held_) return;
  held_ = false;
  if (told_) report_locked();
}

void ReceiveReports::on_progress(std::uint64_t received, std::optional<std::uint64_t> total) {
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(mutex_);
  received_ = received;
  total_ = total;
  told_ = true;
  if (held_) return;
  // A last_ still at its default means nothing went out yet, so the first progress is never
  // throttled.
  if (last_ != std::chrono::steady_clock::time_point{} && now - last_ < kProgressEventInterval)
    return;
  report_locked();
}

void ReceiveReports::on_waiting(core::transfer::ReceiveWait wait) {
  std::lock_guard lock(mutex_);
  wait_ = wait;
  told_ = true;
  if (!held_) report_locked();
}

void ReceiveReports::report_locked() {
  // Wait changes and announce() come through here too, so they also restart the interval for the
  // next progress.
  last_ = std::chrono::steady_clock::now();
  if (!emitter_) return;
  emit_transfer_progress(*emitter_, wait_ == core::transfer::ReceiveWait::another_receive
                                        ? progress_waiting(id_, received_, total_,
                                                           std::string(kWaitingForAnotherReceive))
                                        : progress_report(id_, received_, total_));
}

}  // namespace bc::desktop::commands
