// Transfer events and provider events: turns what the blob provider reports while it serves a
// fetch into progress of the running send and one completion event per finished get request.
//
// Contract:
// - transfer_events() is TRANSFER_EVENTS: one process-wide broadcast channel of TransferEvent with
//   room for 64, created on first use (by a subscribing send or a completed request). It keeps no
//   receiver of its own, so an event sent while no send listens is dropped; a subscriber sees only
//   later events and is told how many it missed when it falls more than 64 behind.
// - spawn_provider_event_loop() returns the provider events the blob protocol is created with.
//   Every get request is forwarded by its own RequestProgressForwarder over the request's hash
//   written as 64 lower-case hex digits; get-many requests do not exist in our transfer protocol,
//   and uploads are refused by the provider before any notification.
// - RequestProgressForwarder (one per request, updates in the provider's order):
//     started(size):  base += current_size (saturating), current_size = size, advance(base);
//     progress(e):    advance(base + min(e, current_size)) (saturating);
//     started(size), the request's first: also TransferEvent {hash, base, started, request};
//     completed(p):   advance(p), then TransferEvent {hash, p} on TRANSFER_EVENTS; nothing after;
//     aborted(p):     TransferEvent {hash, p, aborted, request}; nothing after.
//   The started and aborted events tell a waiting send that a fetch of it is under way, and
//   that one ended unfinished (its receiver went, or let it go), so the send need not wait for a
//   completion that will never come.
//   "advance" is progress_advance of the send progress registry, which ignores hashes no send
//   registered and clamps to the send's size.
// The provider calls its observers on the coroutine serving the request; each update here only
// takes the registry's short lock or sends on the broadcast channel (which never waits), so the
// forwarding runs inline instead of on a task and channel of its own, in the same order.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "blobs/provider.hpp"
#include "core/engine/broadcast.hpp"

namespace bc::core::transfer {

using engine::BroadcastSender;

struct TransferEvent {
  enum class Kind : std::uint8_t {
    completed,  // a get request of the hash finished: payload_bytes is what it carried
    started,    // a get request of the hash began sending
    aborted,    // a get request of the hash ended unfinished, after payload_bytes
  };
  std::string hash;
  std::uint64_t payload_bytes = 0;
  Kind kind = Kind::completed;
  std::uint64_t request = 0;  // the provider's id of the request (0 in a completion)

  friend bool operator==(const TransferEvent&, const TransferEvent&) = default;
};

inline constexpr std::size_t kTransferEventCapacity = 64;

const BroadcastSender<TransferEvent>& transfer_events();

class RequestProgressForwarder final : public blobs::RequestObserver {
 public:
  explicit RequestProgressForwarder(std::string hash, std::uint64_t request = 0)
      : hash_(std::move(hash)), request_(request) {}

  void started(std::uint64_t index, const blobs::BlobHash& hash, std::uint64_t size) override;
  void progress(std::uint64_t end_offset) override;
  void completed(const blobs::TransferStats& stats) override;
  void aborted(const blobs::TransferStats& stats) override;
  // Ends the row of the share `tag` on the blocking pool (see stop_changed_share).
  void source_changed(const std::string& reason, std::uint64_t tag) override;

 private:
  std::string hash_;
  std::uint64_t request_ = 0;
  bool announced_ = false;
  std::uint64_t base_ = 0;
  std::uint64_t current_size_ = 0;
  bool ended_ = false;
};

std::shared_ptr<blobs::ProviderEvents> spawn_provider_event_loop();

}  // namespace bc::core::transfer
