/*
 * Turns the blob provider's callbacks for a request into a running byte count and broadcast
 * events. The provider asks EngineProviderEvents for an observer per request; that observer adds
 * up the blobs it is told of and reports the sum under the request's root hash. Its counting ends
 * with the first completion or abort. The event channel is shared by the whole process.
 */
#include "core/transfer/transfer_events.hpp"

#include <limits>
#include <utility>

#include "core/engine/runtime.hpp"
#include "core/transfer/outgoing_transfer.hpp"
#include "core/transfer/send_progress.hpp"

namespace bc::core::transfer {

using engine::BroadcastSender;

namespace {

// Compares b with the room left, so the test itself cannot wrap: the maximum minus 5, plus 10,
// gives the maximum.
std::uint64_t add_capped(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

class EngineProviderEvents final : public blobs::ProviderEvents {
 public:
  std::shared_ptr<blobs::RequestObserver> get_request(std::uint64_t request,
                                                      const blobs::BlobHash& root,
                                                      blobs::BlobFormat) override {
    return std::make_shared<RequestProgressForwarder>(root.to_hex(), request);
  }
};

}  // namespace

const BroadcastSender<TransferEvent>& transfer_events() {
  static const BroadcastSender<TransferEvent> TRANSFER_EVENTS(kTransferEventCapacity);
  return TRANSFER_EVENTS;
}

void RequestProgressForwarder::started(std::uint64_t, const blobs::BlobHash&, std::uint64_t size) {
  if (ended_) return;
  // The previous blob counts with its full size, whatever offset it last reported: when a 300-byte
  // blob follows one of 100, base_ becomes 100.
  base_ = add_capped(base_, current_size_);
  current_size_ = size;
  progress_advance(hash_, base_);
  if (!std::exchange(announced_, true)) {
    transfer_events().send(TransferEvent{hash_, base_, TransferEvent::Kind::started, request_});
  }
}

void RequestProgressForwarder::progress(std::uint64_t end_offset) {
  if (ended_) return;
  progress_advance(hash_, add_capped(base_, std::min(end_offset, current_size_)));
}

void RequestProgressForwarder::completed(const blobs::TransferStats& stats) {
  if (ended_) return;
  ended_ = true;
  // Moved before the event goes out, so a send woken by it finds the count up to date.
  progress_advance(hash_, stats.payload_bytes);
  transfer_events().send(TransferEvent{hash_, stats.payload_bytes});
}

void RequestProgressForwarder::aborted(const blobs::TransferStats& stats) {
  if (std::exchange(ended_, true)) return;
  transfer_events().send(
      TransferEvent{hash_, stats.payload_bytes, TransferEvent::Kind::aborted, request_});
}

void RequestProgressForwarder::source_changed(const std::string& reason, std::uint64_t tag) {
  // hash_ and reason are copied because the task may outlive this call and the forwarder.
  engine::spawn([hash = hash_, reason, tag]() -> asio::awaitable<void> {
    auto job = engine::run_blocking([&hash, &reason, tag] {
      stop_changed_share(hash, reason, tag);
      return 0;
    });
    (void)co_await std::move(job);
  });
}

std::shared_ptr<blobs::ProviderEvents> spawn_provider_event_loop() {
  return std::make_shared<EngineProviderEvents>();
}

}  // namespace bc::core::transfer
