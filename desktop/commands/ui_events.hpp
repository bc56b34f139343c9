// The program's events to the page: names and their compact JSON payloads, keys in the fixed
// order. Emitting never fails for the caller: an event that cannot be delivered is dropped.
//
//   "history-updated", "people-changed"   payload null
//   "paired-device"                       {"name","device_id"}
//   "transfer-progress"                   {"id","received","total","done","error","dest"}, and
//                                         "waiting" after them on the report of a receive
//                                         that waits ("another_receive": for another receive
//                                         of this device writing the same content); the next
//                                         report without it says the receive goes on. A ticket
//                                         receive's id is its own; a person's send reports
//                                         under its "accepted" event's "receive_id", with no
//                                         final report (its inbox event ends it)
// Thread: any (the Emitter forwards to the page's thread).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/commands/context.hpp"

namespace bc::desktop::commands {

inline constexpr std::string_view kHistoryUpdated = "history-updated";
inline constexpr std::string_view kPeopleChanged = "people-changed";
inline constexpr std::string_view kPairedDevice = "paired-device";
inline constexpr std::string_view kTransferProgress = "transfer-progress";

struct PairedDevice {
  std::string name;
  std::string device_id;
};

struct TransferProgress {
  std::uint64_t id = 0;
  std::uint64_t received = 0;
  std::optional<std::uint64_t> total;
  bool done = false;
  std::optional<std::string> error;
  std::optional<std::string> dest;
  std::optional<std::string> waiting;  // what a receive waits for; the key only when set
};

inline constexpr std::string_view kWaitingForAnotherReceive = "another_receive";

std::string paired_device_json(const PairedDevice& device);
std::string transfer_progress_json(const TransferProgress& progress);

// The forms a ticket receive reports in: progress, a wait (with the bytes and total reported
// before it), success and failure.
TransferProgress progress_report(std::uint64_t id, std::uint64_t received,
                                 std::optional<std::uint64_t> total);
TransferProgress progress_waiting(std::uint64_t id, std::uint64_t received,
                                  std::optional<std::uint64_t> total, std::string waiting);
TransferProgress progress_succeeded(std::uint64_t id, std::uint64_t bytes, std::string dest);
TransferProgress progress_failed(std::uint64_t id, std::string error);

void emit_history_updated(Emitter& emitter);
void emit_people_changed(Emitter& emitter);
void emit_paired_device(Emitter& emitter, const PairedDevice& device);
void emit_transfer_progress(Emitter& emitter, const TransferProgress& progress);

}  // namespace bc::desktop::commands
