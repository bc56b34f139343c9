// The process-wide state of the transfer commands.
//
// Shares: the managed state of running shares, registered by the shell at start. The map entry is
// the sole owner of the share's send handle; releasing it (stop_share) stops the send. Only the
// share commands insert; stop_share removes by share id and cancel_transfer by the send's history
// row; the lock is held for one insert, or for one removal together with the release of the
// removed handle.
//
// next_share_id(): NEXT_SHARE_ID, one atomic counter starting at 1, shared by the share commands
// and by receive by ticket (fetch-and-add).
//
// RUNNING_SENDS: history id -> the handle of the task that waits for an accepted push to finish.
// A handle tells whether its task has ended and can ask it to stop; inserting under a present id
// replaces the old handle without stopping its task. The lock is held for one map operation.
//
// Thread: any.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

#include "core/transfer/outgoing_transfer.hpp"

namespace bc::desktop::commands {

struct Shares {
  std::mutex mutex;
  std::map<std::uint64_t, core::transfer::OutgoingTransfer> running;  // guarded by mutex
};

std::uint64_t next_share_id();

// The id a receive by ticket will report under, handed out before it starts so that whoever shows
// the receive knows which reports are its own whatever order receives' first reports come in.
// reserve_receive_id takes the next NEXT_SHARE_ID and keeps it; take_reserved_receive_id answers
// true once for an id kept that way (and forgets it), false for any other.
std::uint64_t reserve_receive_id();
bool take_reserved_receive_id(std::uint64_t id);

// What a waiter task and its handle share. The task marks its send done only while holding
// `mutex` and after seeing no stop request, so a stop request either comes first (the send is
// never marked done) or finds the send already done: a cancel and a completion that arrive in the
// same wait never both take effect.
struct WaiterState {
  std::atomic<bool> finished{false};
  std::mutex mutex;
  bool abort_requested = false;  // guarded by mutex

  bool abort_was_requested() {
    std::lock_guard lock(mutex);
    return abort_requested;
  }
};

class WaiterHandle {
 public:
  explicit WaiterHandle(std::shared_ptr<WaiterState> state) : state_(std::move(state)) {}
  bool is_finished() const { return state_->finished.load(); }
  // Asks the task to stop; it then releases its send without marking it done and emits nothing.
  // Waits while the task is marking its send done (a short database write).
  void abort() const {
    std::lock_guard lock(state_->mutex);
    state_->abort_requested = true;
  }

 private:
  std::shared_ptr<WaiterState> state_;
};

struct RunningSends {
  std::mutex mutex;
  std::map<std::int64_t, WaiterHandle> waiters;  // guarded by mutex
};
RunningSends& running_sends();

void register_running_send(std::int64_t history_id, WaiterHandle handle);
// Removes the entries whose task has ended.
void prune_running_sends();
// Removes the entry of `history_id`, asks its task to stop; true when there was one.
bool abort_running_send(std::int64_t history_id);

}  // namespace bc::desktop::commands
