// What one receive knows while it runs, shared by its steps (receive_transfer.cpp), its
// connection to the sender (receive_connect.cpp) and its fetch (receive_fetch.cpp); only those
// include this.
//
// Thread: the receive's own task.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "core/addressing/blob_ticket.hpp"
#include "core/transfer/receive_transfer.hpp"
#include "core/transfer/staging_folders.hpp"

namespace bc::core::transfer::detail {

struct ReceiveState {
  addressing::BlobTicket ticket;
  std::filesystem::path destination;
  std::optional<TransferSender> sender;
  std::optional<std::string> package_id;
  ReceiveProgress on_progress;
  ReceiveGuards guards;
  std::filesystem::path db_path;
  std::optional<std::filesystem::path> staging;  // as chosen, not made absolute
  std::uint64_t received = 0;
  std::optional<StagingClaim> staging_claim;  // holds `staging` until the receive ends
  ReceiveWaiting on_waiting;
  ReceiveWait waiting = ReceiveWait::none;  // as last told to on_waiting
  // Set by a fetch that no verified byte reached for the stall limit.
  std::optional<std::chrono::milliseconds> stalled_for;
  // A verified byte arrived since the sender was last dialled.
  bool progressed = false;
};

// Tells the observer what the receive waits for, once per change: a fetch asked again after a
// wait starts from `none` without having waited anew.
inline void report_wait(ReceiveState& state, ReceiveWait now) {
  if (state.waiting == now) return;
  state.waiting = now;
  if (state.on_waiting) state.on_waiting(now);
}

}  // namespace bc::core::transfer::detail
