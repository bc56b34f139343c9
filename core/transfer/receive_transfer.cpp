#include "core/transfer/receive_transfer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>
#include <mutex>
#include <span>
#include <system_error>
#include <utility>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "blobs/collection.hpp"
#include "blobs/fetch.hpp"
#include "blobs/hash.hpp"
#include "blobs/p2p_stream.hpp"
#include "blobs/protocol.hpp"
#include "core/addressing/address_code.hpp"
#include "core/cloud/features.hpp"
#include "core/engine/data_dir.hpp"
#include "core/engine/file_names.hpp"
#include "core/engine/runtime.hpp"
#include "core/engine/unicode.hpp"
#include "core/engine/unique_destination.hpp"
#include "core/history/transfers.hpp"
#include "core/packages/package_tables.hpp"
#include "core/packages/received_packages.hpp"
#include "core/transfer/blob_store.hpp"
#include "core/transfer/connection_path.hpp"
#include "core/transfer/early_files.hpp"
#include "core/transfer/endpoint.hpp"
#include "core/transfer/reachability.hpp"
#include "core/transfer/sender_dial.hpp"
#include "core/transfer/receive_export.hpp"
#include "core/transfer/staging_folders.hpp"
#include "core/transfer/warp.hpp"
#include "p2p/address.hpp"
#include "p2p/relay_protocol.hpp"
#include "platform/no_replace.hpp"

namespace bc::core::transfer {

using addressing::parse_peer_address;
using engine::EngineError;
using engine::fail;
using engine::Result;

namespace fs = std::filesystem;

using detail::blob_error;
using detail::connect_to_sender;
using detail::export_collection;
using detail::export_file;
using detail::folder_target;
using detail::link_refused;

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

// The limit in seconds as people write them: "30", or "1.5" for a test's shorter one.
EngineError stalled_error(std::chrono::milliseconds limit) {
  std::string seconds = std::to_string(limit.count() / 1000);
  if (const auto tenths = (limit.count() % 1000) / 100; tenths != 0)
    seconds += "." + std::to_string(tenths);
  return EngineError::formatted(kStalledMessage, {seconds});
}

// ---------------------------------------------------------------------------------------------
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

// ---------------------------------------------------------------------------------------------
// The steps.

struct ReceiveState {
  addressing::BlobTicket ticket;
  fs::path destination;
  std::optional<TransferSender> sender;
  std::optional<std::string> package_id;
  ReceiveProgress on_progress;
  ReceiveGuards guards;
  fs::path db_path;
  std::optional<fs::path> staging;  // as chosen, not made absolute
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
void report_wait(ReceiveState& state, ReceiveWait now) {
  if (state.waiting == now) return;
  state.waiting = now;
  if (state.on_waiting) state.on_waiting(now);
}

// The hidden folders that earlier receives into `folder` left behind (killed meanwhile) go
// before this one adds its own; those of running receives and of packages still to be published
// stay (see staging_folders.hpp).
asio::awaitable<void> sweep_beside(const ReceiveState& state, fs::path folder) {
  if (folder.empty()) co_return;
  auto job = engine::run_blocking([&state, &folder] {
    return remove_abandoned_staging(folder, staging_folders_to_keep(state.db_path));
  });
  (void)co_await std::move(job);
}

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

// Whether the fetch failed because the connection was lost: no verified byte for the stall
// limit, or the connection ended.
asio::awaitable<bool> connection_lost(const ReceiveState& state, p2p::Connection& connection) {
  if (state.stalled_for) co_return true;
  co_return (co_await connection.paths()).empty();
}

// Whether the sender closed the connection for room (it was let in by the handshake, and then
// turned away, or made room for someone it knows).
asio::awaitable<bool> refused_for_room(p2p::Connection& connection) {
  if (!(co_await connection.paths()).empty()) co_return false;
  auto info = co_await connection.closed();
  co_return info && info->kind == p2p::CloseInfo::Kind::peer && info->code == p2p::kNoRoomCode;
}

// Whether the sender closed the connection because this device took nothing of its answer for
// a while (a disk that stopped, a process stopped in a debugger): the sender stopped waiting.
asio::awaitable<bool> sender_stopped_waiting(p2p::Connection& connection) {
  if (!(co_await connection.paths()).empty()) co_return false;
  auto info = co_await connection.closed();
  co_return info && info->kind == p2p::CloseInfo::Kind::peer &&
      info->reason == p2p::kStalledReason;
}

bool is_busy(const EngineError& error) { return error.short_text() == kSenderBusyMessage; }

// The words for a receive whose connection was lost for good: the relay when it is the one
// offline (the ticket's relay is this device's own, and not connected), else the connection.
asio::awaitable<EngineError> lost_error(const ReceiveState& state, p2p::Endpoint& endpoint,
                                        p2p::Connection& connection) {
  const auto home = endpoint.address().relay_url;
  if (home && state.ticket.relay_url && *home == *state.ticket.relay_url &&
      !co_await endpoint.wait_online(std::chrono::milliseconds(0))) {
    auto url = p2p::parse_relay_url(*home);
    const std::string where = url ? p2p::format_socket_address(asio::ip::udp::endpoint(
                                        url->address.address(), url->address.port()))
                                  : *home;
    co_return EngineError::formatted(kRelayOfflineMessage, {where});
  }
  if (state.stalled_for) co_return stalled_error(*state.stalled_for);
  if (co_await sender_stopped_waiting(connection))
    co_return EngineError::message(std::string(kSenderStoppedWaitingMessage));
  co_return EngineError::message(std::string(kConnectionLostMessage));
}

// Steps 6 to 13; the caller finishes the records.
asio::awaitable<Result<void>> run_receive(ReceiveState& state) {
  if (state.guards.expected_sender) {
    auto expected = parse_peer_address(*state.guards.expected_sender);
    if (!expected || expected->id != state.ticket.device_id) co_return fail(kWrongSenderMessage);
  }
  // A destination of white space alone names no place either (it would be a file of that name in
  // the working folder).
  if (!state.package_id &&
      engine::trim_white_space(engine::path_to_text(state.destination)).empty()) {
    co_return fail(kNoDestinationMessage);
  }
  if (state.package_id) {
    const fs::path parent = state.destination.parent_path();
    if (parent.empty()) co_return fail(kNoParentMessage);
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) co_return fail(EngineError::from_error_code(ec));
    // The staging folder and the published one lie in this folder: as for a single file, it is
    // never a link.
    if (fs::symlink_status(parent, ec).type() == fs::file_type::symlink) {
      co_return fail(link_refused(parent));
    }
    // Claimed here rather than only chosen: a second receive of the same package cannot pick
    // the same folder in the moment between the choice and the export.
    co_await sweep_beside(state, parent);
    auto claimed = StagingClaim::create(parent, staging_folder_name(*state.package_id));
    if (!claimed) co_return std::unexpected(std::move(claimed.error()));
    state.staging = claimed->path();
    state.staging_claim = std::move(*claimed);
  }
  fs::path export_target = state.staging ? *state.staging : state.destination;
  if (export_target.is_relative()) {
    std::error_code ec;
    auto here = fs::current_path(ec);
    if (ec) co_return fail(EngineError::from_error_code(ec));
    export_target = here / export_target;
  }
  if (!state.staging) co_await sweep_beside(state, folder_target(export_target).parent_path());

  auto endpoint = co_await transfer::get_endpoint();
  if (!endpoint) co_return std::unexpected(std::move(endpoint.error()));
  auto store = co_await transfer::get_blob_store();
  if (!store) co_return std::unexpected(std::move(store.error()));
  // What this receive fetches, finds in the store or resumes stays there until it is exported,
  // however old: the store's collection passes it over.
  const blobs::TempTag kept = (*store)->keep(state.ticket.hash, state.ticket.format);

  auto connection = co_await connect_to_sender(*endpoint, peer_address_of(state.ticket));
  if (!connection) co_return std::unexpected(std::move(connection.error()));
  // Released (closed without a reason of its own) whatever happens next; a connection dialled
  // again takes the first one's place.
  struct CloseAtEnd {
    Result<p2p::Connection>& connection;
    ~CloseAtEnd() {
      if (connection) connection->close(0, "");
    }
  } close_at_end{connection};
  // A lost connection is dialled again once, and again while each one lost had verified more
  // (a receiver's disk that stops now and then, whose sender stopped waiting each time), up to
  // kMostDialsAgain; one closed for room is dialled again after each busy pause.
  constexpr int kMostDialsAgain = 8;
  int dials_again = 0;
  std::size_t busy_retries = 0;
  bool unreachable_for_good = false;  // the dial again said why no retry of the ticket can work

  // A folder's small files are written while the rest still arrives, beside the destination
  // (see EarlyFiles); only where that folder already exists.
  std::optional<EarlyFiles> early;
  if (state.ticket.format == blobs::BlobFormat::hash_seq) {
    const fs::path beside =
        state.staging ? state.staging->parent_path() : folder_target(export_target).parent_path();
    std::error_code ec;
    if (!beside.empty() && fs::symlink_status(beside, ec).type() == fs::file_type::directory)
      early.emplace(beside);
  }
  Result<std::uint64_t> exported = 0;
  for (int round = 1;; ++round) {
    auto fetched = co_await fetch_content(state, **store, *connection,
                                          early && round == 1 ? early->sink() : nullptr);
    // A sender gone silent or away, while another receive of this content completed it: the
    // store has it all, which is all the export needs. (A sender that answered, refusing a share
    // it stopped, is heard.)
    if (!fetched && co_await connection_lost(state, *connection)) {
      auto job = engine::run_blocking(
          [&store, &state] { return content_complete(**store, state.ticket); });
      if (co_await std::move(job)) fetched = Result<void>{};
    }
    // A connection that was lost (the path under it died, the relay went down a while) is not
    // the end: the sender is dialled once more and the fetch resumes from the verified prefix.
    // The small files a folder wrote early stay where they are; the rest come with the export.
    while (!fetched) {
      const bool room = co_await refused_for_room(*connection);
      if (room && busy_retries == kBusyRetryPauses.size())
        co_return fail(EngineError::message(std::string(kSenderBusyMessage)));
      if (!room && (!co_await connection_lost(state, *connection) ||
                    dials_again == kMostDialsAgain || (dials_again > 0 && !state.progressed)))
        break;
      if (room) {
        co_await engine::sleep_for(kBusyRetryPauses[busy_retries++]);
      } else {
        ++dials_again;
      }
      state.progressed = false;
      const auto address = peer_address_of(state.ticket);
      auto again =
          co_await connect_to_sender(*endpoint, address, 1, true, connection->heard_elsewhere());
      if (!again) {
        if (is_busy(again.error())) co_return std::unexpected(std::move(again.error()));
        // With no relay on either side and only private addresses, the dial's own verdict says
        // what would help (a new share, a relay); a retry of the same ticket would end there
        // too. Otherwise a retry may well work.
        if (needs_relay({address}, endpoint->address().relay_url.has_value())) {
          fetched = std::unexpected(std::move(again.error()));
          unreachable_for_good = true;
        } else {
          fetched = std::unexpected(co_await lost_error(state, *endpoint, *connection));
        }
        break;
      }
      connection->close(0, "");
      connection = std::move(again);
      state.stalled_for.reset();
      fetched = co_await fetch_content(state, **store, *connection, nullptr);
    }
    if (!fetched && !unreachable_for_good &&
        (state.stalled_for || co_await connection_lost(state, *connection)))
      fetched = std::unexpected(co_await lost_error(state, *endpoint, *connection));
    if (!fetched) co_return std::move(fetched);
    if (round == 1 && cloud::feature_enabled("speed_hud")) {
      transfer::store_connection_path(*connection, endpoint->public_address_unconfirmed());
    }
    bool copy_changed = false;
    EarlyFiles* early_files = early && round == 1 ? &*early : nullptr;
    if (state.ticket.format == blobs::BlobFormat::raw) {
      exported = co_await export_file(**store, state.ticket.hash, export_target,
                                      state.guards.destination_reserved, copy_changed);
    } else {
      exported = co_await export_collection(**store, state.ticket.hash, export_target,
                                            !state.staging.has_value(), early_files, copy_changed);
    }
    // The store's copy of some of the content was a file that an earlier receive put in place
    // and the user has edited since: the store forgot it, and it comes again from the sender.
    if (exported || !copy_changed || round == 2) break;
    if (state.staging) {
      // What the failed export put into the package's staging folder goes; the folder stays held.
      std::error_code ec;
      for (const auto& entry : fs::directory_iterator(*state.staging, ec)) {
        std::error_code ignored;
        fs::remove_all(entry.path(), ignored);
      }
    }
  }
  if (!exported) co_return std::unexpected(std::move(exported.error()));
  state.received = std::max(state.received, *exported);

  if (state.package_id) {
    const std::string peer_id = state.sender ? state.sender->peer_id : std::string();
    const std::string peer_name = state.sender ? state.sender->peer_name : std::string();
    auto manifest = packages::validate_received_package(state.db_path, *state.package_id,
                                                        *state.staging, peer_id, peer_name);
    if (!manifest) co_return std::unexpected(std::move(manifest.error()));
    co_await detail::test_step("publish_package", state.destination, *state.package_id, 0);
    auto published = packages::publish_received_package(
        state.db_path, *manifest, *state.staging, state.destination,
        state.guards.destination_reserved);
    if (!published) co_return std::move(published);
  }
  co_return Result<void>{};
}

std::string last_component_text(const fs::path& destination) {
  const fs::path name = destination.filename();
  if (name.empty()) return "download";
  return engine::path_to_text(name);
}

}  // namespace

p2p::PeerAddress peer_address_of(const addressing::BlobTicket& ticket) {
  p2p::PeerAddress address{p2p::EndpointId(ticket.device_id.bytes()), ticket.relay_url, {}};
  for (const auto& a : ticket.direct_addresses) {
    if (a.is_v6) {
      asio::ip::address_v6::bytes_type bytes;
      std::copy_n(a.address.begin(), 16, bytes.begin());
      address.direct_addresses.emplace_back(asio::ip::address_v6(bytes), a.port);
    } else {
      asio::ip::address_v4::bytes_type bytes;
      std::copy_n(a.address.begin(), 4, bytes.begin());
      address.direct_addresses.emplace_back(asio::ip::address_v4(bytes), a.port);
    }
  }
  return address;
}

std::string staging_folder_name(std::string_view package_id) {
  const std::string clean = engine::sanitize_file_name(package_id);
  return std::string(kStagingPrefix) + std::string(engine::first_scalars(clean, 12));
}

asio::awaitable<Result<std::uint64_t>> receive_transfer(std::string ticket, fs::path destination,
                                                        std::optional<TransferSender> sender,
                                                        std::optional<std::string> package_id,
                                                        ReceiveProgress on_progress,
                                                        ReceiveGuards guards,
                                                        ReceiveWaiting on_waiting) {
  auto read = addressing::read_blob_ticket(engine::trim_white_space(ticket));
  if (!read) co_return fail(EngineError::ticket_context(read.error().full_text()));
  auto db_path = engine::history_db_path();
  if (!db_path) co_return std::unexpected(std::move(db_path.error()));

  ReceiveState state{std::move(*read),      std::move(destination), std::move(sender),
                     std::move(package_id), std::move(on_progress), std::move(guards),
                     std::move(*db_path),   std::nullopt,           0};
  state.on_waiting = std::move(on_waiting);

  std::optional<std::int64_t> history_id;
  if (auto id = history::insert_transfer(
          state.db_path, "receive", last_component_text(state.destination),
          engine::path_to_text(state.destination), state.ticket.hash.to_hex(), 0)) {
    history_id = *id;
  }
  if (history_id && state.sender) {
    (void)history::set_transfer_peer(state.db_path, *history_id, state.sender->peer_id,
                                     state.sender->peer_name);
  }
  // The package's records are touched only when the id is this sender's own received package;
  // a sender naming someone else's package id must not flip that package's status. Validation
  // refuses the merge itself.
  const bool package_is_ours =
      state.package_id &&
      packages::refuse_foreign_package_id(
          state.db_path, *state.package_id,
          state.sender ? std::string_view(state.sender->peer_id) : std::string_view())
          .has_value();
  if (history_id && package_is_ours) {
    (void)packages::link_transfer_to_package(state.db_path, *history_id, *state.package_id);
  }

  auto outcome = co_await run_receive(state);

  if (!outcome && state.staging_claim) state.staging_claim->remove();
  if (history_id) {
    if (!outcome && closing_for_exit()) {
      // The endpoint was closed because the program is quitting: this receive did not fail, the
      // app closed before it finished, as a start after a crash would record it.
      (void)history::finish_transfer(state.db_path, *history_id, "stopped",
                                     history::kAppClosedBeforeFinish, std::nullopt);
      if (package_is_ours) {
        (void)packages::set_package_status(state.db_path, *state.package_id, "stopped");
      }
    } else if (!outcome) {
      const std::string shown = outcome.error().short_text();
      (void)history::finish_transfer(state.db_path, *history_id, "failed", shown, std::nullopt);
      if (package_is_ours) {
        (void)packages::set_package_status(state.db_path, *state.package_id, "failed");
      }
    } else {
      (void)history::finish_transfer(state.db_path, *history_id, "done", std::nullopt,
                                     state.received);
      if (package_is_ours) {
        (void)packages::set_package_status(state.db_path, *state.package_id, "done");
      }
      transfer::spawn_warp_accounting(state.destination);
    }
  }
  if (!outcome) co_return std::unexpected(std::move(outcome.error()));
  co_return state.received;
}

namespace receive_testing {
void set_stall_limit(std::optional<std::chrono::milliseconds> limit) {
  auto& stall = stall_timing();
  std::lock_guard lock(stall.mutex);
  stall.limit = limit.value_or(kStallLimit);
}
}  // namespace receive_testing

}  // namespace bc::core::transfer
