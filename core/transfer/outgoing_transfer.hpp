// Outgoing transfers: what makes a blob already in the store fetchable by other devices, and the
// bookkeeping of the send until it completes or is given up.
//
// start_send, in order: makes sure the router serves (so the provider serves the blob), subscribes
// to TRANSFER_EVENTS, reads this device's address, finds history.db, inserts the "send" row (a
// failed insert is dropped: the send goes on without a row and is never pending), registers the
// progress ("preparing") and writes the ticket. The subscription comes before the row, the
// progress entry and the ticket exist, so no receiver can complete before the send listens. When
// the router or the data directory fails, nothing is recorded and the tag is released.
//
// The handle (OutgoingTransfer) has one owner. While it lives, its temporary tag keeps the blob
// in the store and its router share keeps the serving going. finish_outgoing_transfer marks a
// pending send "done" (row, and package when one is linked) and ends its progress entry. Releasing
// a handle that is still pending marks it "stopped" the same way; releasing a finished one
// changes nothing in the database. History and package writes never fail a send.
//
// wait_for_transfer_event returns the first completion event of the handle's hash within the
// time-out (events of other hashes and kinds, and lag reports, are skipped without moving the
// deadline), nullopt when the time-out passes, or "the transfer event channel closed
// unexpectedly". next_transfer_event is the same for an event of any kind.
// fail_outgoing_transfer ends a pending send "failed" with its reason (row, and package when one
// is linked) and ends its progress entry; its release then changes nothing in the database.
//
// The router is started through the installed RouterStarter. The process starts with
// engine_router_starter(): it awaits get_endpoint() and get_router() (their errors unchanged) and
// reports the endpoint's current address. Tests may replace it; an empty starter makes
// start_send fail with "the router is not available".
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "blobs/hash.hpp"
#include "blobs/store.hpp"
#include "core/engine/broadcast.hpp"
#include "core/engine/error.hpp"
#include "core/transfer/transfer_events.hpp"
#include "p2p/address.hpp"

namespace bc::core::transfer {

using engine::BroadcastReceiver;
using engine::Result;

// A running router as start_send needs it: a share that keeps it serving while a send lives,
// and this device's current address.
struct ServingRouter {
  std::shared_ptr<const void> router;
  std::function<p2p::PeerAddress()> current_address;
};
using RouterStarter = std::function<asio::awaitable<Result<ServingRouter>>()>;

// Replaces the process-wide starter; thread-safe.
void set_router_starter(RouterStarter starter);
// The engine's own starter, the one installed at process start.
RouterStarter engine_router_starter();

class OutgoingTransfer {
 public:
  OutgoingTransfer(OutgoingTransfer&& other) noexcept;
  OutgoingTransfer& operator=(OutgoingTransfer&& other) noexcept;
  OutgoingTransfer(const OutgoingTransfer&) = delete;
  OutgoingTransfer& operator=(const OutgoingTransfer&) = delete;
  // The release: stop_outgoing_transfer, then the tag, the subscription and the router share go.
  ~OutgoingTransfer();

  bool pending = false;
  std::int64_t history_id = 0;
  std::string ticket;
  std::string hash;
  blobs::TempTag tag;
  std::optional<std::string> package_id;
  std::shared_ptr<const void> router;
  BroadcastReceiver<TransferEvent> events;
  std::uint64_t size = 0;
  std::uint32_t file_count = 0;
  bool is_folder = false;

 private:
  friend asio::awaitable<Result<OutgoingTransfer>> start_send(blobs::TempTag, blobs::BlobHash,
                                                              blobs::BlobFormat, bool,
                                                              std::uint64_t, std::uint32_t,
                                                              std::string, std::string);
  explicit OutgoingTransfer(BroadcastReceiver<TransferEvent> subscription);
  bool owns_ = true;  // false once moved from: a moved-from handle releases nothing
};

asio::awaitable<Result<OutgoingTransfer>> start_send(blobs::TempTag tag, blobs::BlobHash hash,
                                                     blobs::BlobFormat format, bool is_folder,
                                                     std::uint64_t size, std::uint32_t file_count,
                                                     std::string name, std::string path);

// The payload bytes of the first completion of the handle's hash, or nullopt on time-out.
asio::awaitable<Result<std::optional<std::uint64_t>>> wait_for_transfer_event(
    OutgoingTransfer& transfer, std::chrono::steady_clock::duration timeout);

// The handle's hash's next event of any kind, or nullopt on time-out.
asio::awaitable<Result<std::optional<TransferEvent>>> next_transfer_event(
    OutgoingTransfer& transfer, std::chrono::steady_clock::duration timeout);

void finish_outgoing_transfer(OutgoingTransfer& transfer);
void fail_outgoing_transfer(OutgoingTransfer& transfer, std::string_view reason);
// What releasing a handle does; called only by the release.
void stop_outgoing_transfer(OutgoingTransfer& transfer);
// A shared file behind `hash` changed since it was shared: the send whose temporary tag is `tag`
// (TempTag::id; for 0, the send `hash` maps to in the progress registry), while still pending,
// becomes "stopped" with `reason` (and its package with it), its progress ends, and its release
// later changes nothing in the database. Another send of the same content, made of another
// file, goes on. Blocking (database).
void stop_changed_share(std::string_view hash, std::string_view reason, std::uint64_t tag = 0);
// Gives a send that its release stopped without a reason the reason it ended for (see
// history::explain_stopped_transfer): `history_id` is the released handle's row, 0 for none.
// Blocking (database).
void explain_released_send(std::int64_t history_id, std::string_view status,
                           std::string_view reason);
void set_transfer_peer_by_id(OutgoingTransfer& transfer, std::string_view peer_id,
                             std::string_view peer_name);

}  // namespace bc::core::transfer
