#include "core/transfer/receive_fetch.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "blobs/collection.hpp"
#include "blobs/hash.hpp"
#include "blobs/p2p_stream.hpp"
#include "blobs/protocol.hpp"
#include "core/engine/runtime.hpp"
#include "core/transfer/receive_export.hpp"

namespace bc::core::transfer {

using engine::EngineError;
using engine::fail;
using engine::Result;

namespace {

// The stall limit (tests shorten it).
struct StallTiming {
  std::mutex mutex;
  std::chrono::milliseconds limit{kStallLimit};  // guarded by mutex
};
StallTiming& stall_timing() {
  static StallTiming timing;
  return timing;
}

std::chrono::milliseconds stall_limit() {
  auto& stall = stall_timing();
  std::lock_guard lock(stall.mutex);
  return stall.limit;
}

// One fetch's progress as the stall watch sees it. The connection's idle timeout does not end a
// fetch whose sender answers keep-alives but sends nothing (stopped in the middle, or a path
// that carries no data), so the receive keeps its own clock: no verified bytes for the stall
// limit, and the fetch's stream is reset.
struct StallWatch {
  std::mutex mutex;
  std::chrono::steady_clock::time_point last_moved;  // guarded by mutex
  bool paused = false;                               // guarded by mutex
  bool stalled = false;                              // guarded by mutex
  std::function<void()> stop;  // guarded by mutex; empty once the fetch ended
  // Whether the content is complete in the store by now (another receive of it finished it
  // while this one's sender went silent); run on the blocking pool. Empty: never asked.
  std::function<bool()> complete_elsewhere;
  bool completed = false;  // guarded by mutex: the fetch was stopped for that
  bool served = false;     // guarded by mutex: the sender sent verified bytes of it

  void moved() {
    std::lock_guard lock(mutex);
    last_moved = std::chrono::steady_clock::now();
    served = true;
  }
  // While the fetch waits for something of this device, no bytes are expected; the clock starts
  // again when the wait ends.
  void pause(bool on) {
    std::lock_guard lock(mutex);
    paused = on;
    last_moved = std::chrono::steady_clock::now();
  }
  bool has_stalled() {
    std::lock_guard lock(mutex);
    return stalled;
  }
  bool was_completed() {
    std::lock_guard lock(mutex);
    return completed;
  }
};

asio::awaitable<void> watch_for_stall(std::shared_ptr<StallWatch> watch,
                                      std::chrono::milliseconds limit) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const auto tick = std::clamp(limit / 8, std::chrono::milliseconds(10), std::chrono::milliseconds(1000));
  // A fetch its sender was serving that has had nothing for a second is asked whether its
  // content became complete meanwhile, once a second. (One whose sender never sent a byte waits
  // for its answer: it may refuse a share it stopped.)
  const auto quiet = std::min<std::chrono::milliseconds>(limit, std::chrono::seconds(1));
  auto asked = std::chrono::steady_clock::now();
  for (;;) {
    timer.expires_after(tick);
    (void)co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    std::function<bool()> check;
    {
      std::lock_guard lock(watch->mutex);
      if (!watch->stop) co_return;
      const auto now = std::chrono::steady_clock::now();
      if (watch->paused) watch->last_moved = now;
      if (now - watch->last_moved >= limit) {
        watch->stalled = true;
        std::exchange(watch->stop, nullptr)();
        co_return;
      }
      if (watch->served && now - watch->last_moved >= quiet && now - asked >= quiet) {
        check = watch->complete_elsewhere;
        asked = now;
      }
    }
    if (!check) continue;
    auto job = engine::run_blocking(std::move(check));
    const bool complete = co_await std::move(job);
    if (!complete) continue;
    std::lock_guard lock(watch->mutex);
    if (!watch->stop) co_return;
    watch->completed = true;
    std::exchange(watch->stop, nullptr)();
    co_return;
  }
}

// A stream that a byte limit can stop: once `stop` is set, the next read abandons the response.

class StoppableStream : public blobs::Stream {
 public:
  StoppableStream(std::unique_ptr<blobs::Stream> inner, std::shared_ptr<std::atomic<bool>> stop)
      : inner_(std::move(inner)), stop_(std::move(stop)) {}
  asio::awaitable<blobs::Result<void>> write_all(std::span<const std::uint8_t> data) override {
    auto r = co_await inner_->write_all(data);
    co_return r;
  }
  asio::awaitable<blobs::Result<void>> finish() override {
    auto r = co_await inner_->finish();
    co_return r;
  }
  asio::awaitable<blobs::Result<std::size_t>> read_some(std::span<std::uint8_t> out) override {
    if (stop_->load()) {
      inner_->reset();
      co_return blobs::fail(blobs::Errc::refused, std::string(kTooManyBytesMessage));
    }
    auto r = co_await inner_->read_some(out);
    co_return r;
  }
  asio::awaitable<blobs::Result<std::size_t>> read_at_least(std::span<std::uint8_t> out,
                                                            std::size_t at_least) override {
    if (stop_->load()) {
      inner_->reset();
      co_return blobs::fail(blobs::Errc::refused, std::string(kTooManyBytesMessage));
    }
    auto r = co_await inner_->read_at_least(out, at_least);
    co_return r;
  }
  void reset() override { inner_->reset(); }

 private:
  std::unique_ptr<blobs::Stream> inner_;
  std::shared_ptr<std::atomic<bool>> stop_;
};

// What a fetch of the ticket's content ended with: nothing (success), or the blob error.
using FetchOutcome = blobs::Result<void>;

// A sender whose file changed can never complete this ticket: the verified prefix of what was
// partly received is of no use, and goes now rather than when it ages out.
void drop_unfinishable(blobs::Store& store, const addressing::BlobTicket& ticket) {
  store.drop_partial_blob(ticket.hash);
  if (ticket.format != blobs::BlobFormat::hash_seq) return;
  auto bytes = store.read_blob(ticket.hash);
  if (!bytes) return;
  auto seq = blobs::decode_hash_seq(*bytes);
  if (!seq) return;
  for (const auto& hash : *seq) {
    if (store.status(hash).state == blobs::BlobState::partial) store.drop_partial_blob(hash);
  }
}

}  // namespace

namespace detail {

// The limit in seconds as people write them: "30", or "1.5" for a test's shorter one.
EngineError stalled_error(std::chrono::milliseconds limit) {
  std::string seconds = std::to_string(limit.count() / 1000);
  if (const auto tenths = (limit.count() % 1000) / 100; tenths != 0)
    seconds += "." + std::to_string(tenths);
  return EngineError::formatted(kStalledMessage, {seconds});
}

// Whether the ticket's whole content is in the store: the root and, for a hash sequence, every
// blob it names (the export needs nothing else).
bool content_complete(blobs::Store& store, const addressing::BlobTicket& ticket) {
  if (store.status(ticket.hash).state != blobs::BlobState::complete) return false;
  if (ticket.format != blobs::BlobFormat::hash_seq) return true;
  auto bytes = store.read_blob(ticket.hash);
  if (!bytes) return false;
  auto seq = blobs::decode_hash_seq(*bytes);
  if (!seq) return false;
  for (const auto& hash : *seq) {
    if (store.status(hash).state != blobs::BlobState::complete) return false;
  }
  return true;
}

namespace {

// One request of the ticket's content on `transport`.
asio::awaitable<Result<FetchOutcome>> fetch_once(ReceiveState& state, blobs::Store& store,
                                                 blobs::Connection& transport,
                                                 blobs::SmallBlobSink on_small_blob,
                                                 std::uint64_t& earlier) {
  auto opened = co_await transport.open_bi();
  if (!opened) co_return FetchOutcome(std::unexpected(opened.error()));
  auto stop = std::make_shared<std::atomic<bool>>(false);
  StoppableStream stream(std::move(*opened), stop);
  // Resetting the stream ends whatever read the fetch waits in.
  const auto stall = stall_limit();
  auto watch = std::make_shared<StallWatch>();
  watch->last_moved = std::chrono::steady_clock::now();
  watch->stop = [&stream] { stream.reset(); };
  watch->complete_elsewhere = [&store, ticket = state.ticket] {
    return content_complete(store, ticket);
  };
  struct EndWatch {
    StallWatch& watch;
    ~EndWatch() {
      std::lock_guard lock(watch.mutex);
      watch.stop = nullptr;
    }
  } end_watch{*watch};
  asio::co_spawn(co_await asio::this_coro::executor, watch_for_stall(watch, stall),
                 asio::detached);
  // Checking the store's partial blobs is this device's own work: only the wait for another
  // receive is told.
  blobs::FetchWaiting waiting = [&watch, &state](blobs::FetchWait what) {
    watch->pause(what != blobs::FetchWait::none);
    if (state.guards.control) state.guards.control->waiting(what != blobs::FetchWait::none);
    report_wait(state, what == blobs::FetchWait::other_fetch ? ReceiveWait::another_receive
                                                             : ReceiveWait::none);
  };
  const auto limit = state.guards.max_bytes;
  bool exceeded = false;
  // A single file is one blob whose size its frame announces before the bytes; a collection's
  // total is known only once every frame has begun, so it has none. A file resumed after its
  // verified prefix reports that prefix as received too, so its bar ends full, as its final
  // count (the exported size) does.
  std::optional<std::uint64_t> total;
  std::uint64_t held = 0;
  blobs::BlobStarted started = [&state, &total, &held](std::uint64_t index, std::uint64_t size,
                                                       std::uint64_t from) {
    if (index != 0 || state.ticket.format != blobs::BlobFormat::raw) return;
    total = size;
    held = from;
  };
  const std::string root_hex =
      &receive_testing::at_step != nullptr ? state.ticket.hash.to_hex() : std::string();
  blobs::FetchProgress progress = [&state, &exceeded, &total, &held, &earlier, limit, stop, &watch,
                                   &root_hex](std::uint64_t this_fetch) {
    watch->moved();
    state.progressed = true;
    if (state.guards.control) state.guards.control->moved();
    const std::uint64_t so_far = earlier + this_fetch;
    state.received = so_far;
    if (limit && so_far > *limit) {
      exceeded = true;
      stop->store(true);
    }
    if (state.on_progress) state.on_progress(total ? held + this_fetch : so_far, total);
    // Where the verified bytes are written: a hold here is a disk that stops.
    if (&receive_testing::at_step != nullptr)
      receive_testing::at_step("verified", state.destination, root_hex, so_far);
  };
  auto fetched =
      co_await blobs::fetch(store, stream, state.ticket.hash, state.ticket.format,
                            std::move(progress), std::move(on_small_blob), std::move(started),
                            std::move(waiting));
  if (exceeded) co_return fail(kTooManyBytesMessage);
  // Another receive of the same content completed it while this one's sender was silent: the
  // store has it all, which is all the export needs.
  if (!fetched && watch->was_completed()) co_return FetchOutcome{};
  if (!fetched && watch->has_stalled()) {
    state.stalled_for = stall;
    co_return fail(stalled_error(stall));
  }
  if (!fetched) {
    earlier = state.received;
    co_return FetchOutcome(std::unexpected(fetched.error()));
  }
  state.received = earlier + fetched->payload_bytes_read;
  if (limit && state.received > *limit) co_return fail(kTooManyBytesMessage);
  co_return FetchOutcome{};
}

}  // namespace

asio::awaitable<Result<void>> fetch_content(ReceiveState& state, blobs::Store& store,
                                            p2p::Connection connection,
                                            blobs::SmallBlobSink on_small_blob) {
  auto transport = blobs::make_p2p_connection(connection);
  std::uint64_t earlier = 0;
  // Wrong bytes once the sender was asked again after a reset or after wrong bytes, or wrong
  // bytes a second time, each asked from what was verified before: the sender's file no longer
  // holds the content, though its size and time still say it does (rewritten in place, keeping
  // both; a sender resets a stream whose file's time moved under it). So it is however many
  // requests another receive of this device made this one send in between (Errc::busy): that
  // one met the same bytes, and may have dropped or taken over the prefix this one resumed from.
  bool asked_again = false;
  int mismatches = 0;
  auto judged = [&mismatches, &asked_again](FetchOutcome o) {
    if (!o && o.error().code() == blobs::Errc::verification && (++mismatches > 1 || asked_again))
      return FetchOutcome(blobs::fail(blobs::Errc::peer_changed, o.error().message()));
    return o;
  };
  auto first = co_await fetch_once(state, store, *transport, on_small_blob, earlier);
  if (!first) co_return std::unexpected(std::move(first.error()));
  FetchOutcome outcome = judged(std::move(*first));
  // A fetch that met another fetch of this device writing the same content ends with
  // Errc::busy when a new request does better than its own: the blob it waited for is complete
  // now, or the prefix it resumed from went. Each such end follows a blob the other fetch
  // completed or restarted, so the requests are bounded by the content; the cap is a backstop.
  constexpr int kMostRequestsAgain = 256;
  for (int requests = 0; !outcome && requests < kMostRequestsAgain; ++requests) {
    const auto code = outcome.error().code();
    if (code == blobs::Errc::busy) {
      auto next = co_await fetch_once(state, store, *transport, on_small_blob, earlier);
      if (!next) co_return std::unexpected(std::move(next.error()));
      outcome = judged(std::move(*next));
      continue;
    }
    // A stream the sender reset, or bytes that do not match their hash, is what a file changing
    // while it is read looks like from here. The sender's answer to one more request (from the
    // verified prefix on) tells: it refuses a changed file as such.
    if (asked_again || (code != blobs::Errc::closed && code != blobs::Errc::verification)) break;
    asked_again = true;
    auto again = co_await fetch_once(state, store, *transport, on_small_blob, earlier);
    if (!again) co_return std::unexpected(std::move(again.error()));
    *again = judged(std::move(*again));
    // A root no longer served (its share stopped while this fetch ran: the sender reset the
    // stream) says why as well.
    if (!*again && again->error().code() != blobs::Errc::peer_changed &&
        again->error().code() != blobs::Errc::busy &&
        again->error().code() != blobs::Errc::not_found)
      break;  // the first error says more
    outcome = std::move(*again);
  }
  if (outcome) co_return Result<void>{};
  if (outcome.error().code() == blobs::Errc::peer_changed) {
    auto job = engine::run_blocking([&store, &state] {
      drop_unfinishable(store, state.ticket);
      return 0;
    });
    (void)co_await std::move(job);
    co_return fail(kSenderFileChangedMessage);
  }
  if (outcome.error().code() == blobs::Errc::not_found)
    co_return fail(kSenderStoppedSharingMessage);
  co_return fail(blob_error(outcome.error()));
}

}  // namespace detail

namespace receive_testing {
void set_stall_limit(std::optional<std::chrono::milliseconds> limit) {
  auto& stall = stall_timing();
  std::lock_guard lock(stall.mutex);
  stall.limit = limit.value_or(kStallLimit);
}
}  // namespace receive_testing

}  // namespace bc::core::transfer
