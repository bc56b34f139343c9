/*
 * Starts a send, follows its events and closes its records when it ends. start_send gets the
 * serving router, subscribes to transfer events, inserts the history row and returns a move-only
 * handle; finishing, failing or releasing that handle closes the row, its package and its progress
 * entry through close_records. The pending flag says whether there is a row to close, and owns_
 * which handle does so on release. When a shared file changes, stop_changed_share ends the row
 * from outside the handle, and a mark kept under changed_mutex stops the later release from
 * overwriting its reason.
 */
#include "core/transfer/outgoing_transfer.hpp"

#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <set>

#include "core/addressing/blob_ticket.hpp"
#include "core/engine/data_dir.hpp"
#include "core/history/live_transfers.hpp"
#include "core/history/transfers.hpp"
#include "core/packages/package_tables.hpp"
#include "core/transfer/endpoint.hpp"
#include "core/transfer/router.hpp"
#include "core/transfer/send_progress.hpp"

namespace bc::core::transfer {

using addressing::blob_ticket_from_address;
using addressing::write_blob_ticket;
using engine::BroadcastReceiver;
using engine::fail;
using engine::history_db_path;
using engine::Result;

namespace {

std::mutex starter_mutex;
RouterStarter& installed_starter() {
  static RouterStarter starter = engine_router_starter();
  return starter;
}

// Hands out a copy, so the lock is not held while the starter runs and a later set_router_starter
// does not touch a start already under way.
RouterStarter current_starter() {
  std::lock_guard lock(starter_mutex);
  return installed_starter();
}

// Rows ended because their shared file changed (stop_changed_share): their release keeps that
// reason. Any other release writes its status as always, a cancelled push's included, which
// then ends "stopped" without error text.
std::mutex changed_mutex;
std::set<std::int64_t>& stopped_as_changed() {
  static std::set<std::int64_t> ids;  // guarded by changed_mutex
  return ids;
}

// Reads and clears the mark in one step under the lock, so one mark spares one release.
bool take_stopped_as_changed(std::int64_t id) {
  std::lock_guard lock(changed_mutex);
  return stopped_as_changed().erase(id) > 0;
}

// The row of each pending send by its tag's id: the provider names the share whose file changed
// by its tag, and two sends of one content (two copies shared apart) share a hash.
std::map<std::uint64_t, std::int64_t>& sends_by_tag() {
  static std::map<std::uint64_t, std::int64_t> rows;  // guarded by changed_mutex
  return rows;
}

std::optional<std::int64_t> send_of_tag(std::uint64_t tag) {
  std::lock_guard lock(changed_mutex);
  auto it = sends_by_tag().find(tag);
  if (it == sends_by_tag().end()) return std::nullopt;
  return it->second;
}

// The three closing steps shared by finishing, failing and stopping.
void close_records(OutgoingTransfer& t, const std::filesystem::path& db, std::string_view status,
                   std::optional<std::string_view> error = std::nullopt) {
  {
    // The lock must end with this block: take_stopped_as_changed locks the same mutex, which is
    // not recursive.
    std::lock_guard lock(changed_mutex);
    sends_by_tag().erase(t.tag.id());
  }
  // With a mark, neither the row nor the package is written here; the progress entry below is
  // ended in both cases.
  if (!take_stopped_as_changed(t.history_id)) {
    (void)history::finish_transfer(db, t.history_id, status, error, std::nullopt);
    if (t.package_id) (void)packages::set_package_status(db, *t.package_id, status);
  }
  progress_end(t.history_id, t.hash);
}

}  // namespace

RouterStarter engine_router_starter() {
  return []() -> asio::awaitable<Result<ServingRouter>> {
    auto endpoint = co_await get_endpoint();
    if (!endpoint) co_return fail(std::move(endpoint.error()));
    auto router = co_await get_router();
    if (!router) co_return fail(std::move(router.error()));
    auto shared = std::make_shared<const p2p::Router>(std::move(*router));
    // The lambda keeps its own endpoint handle and asks for the address at each call, so a ticket
    // gets the address of that moment rather than that of the router's start.
    auto address = [endpoint = std::move(*endpoint)] { return endpoint.address(); };
    co_return ServingRouter{std::move(shared), std::move(address)};
  };
}

void set_router_starter(RouterStarter starter) {
  std::lock_guard lock(starter_mutex);
  installed_starter() = std::move(starter);
}

OutgoingTransfer::OutgoingTransfer(BroadcastReceiver<TransferEvent> subscription)
    : events(std::move(subscription)) {}

OutgoingTransfer::OutgoingTransfer(OutgoingTransfer&& other) noexcept
    : pending(other.pending),
      history_id(other.history_id),
      ticket(std::move(other.ticket)),
      hash(std::move(other.hash)),
      tag(std::move(other.tag)),
      package_id(std::move(other.package_id)),
      router(std::move(other.router)),
      events(std::move(other.events)),
      size(other.size),
      file_count(other.file_count),
      is_folder(other.is_folder),
      owns_(std::exchange(other.owns_, false)) {
  // Together with the exchange of owns_ this leaves the source inert: its destructor closes
  // nothing, and a call to finish or fail on it writes nothing.
  other.pending = false;
}

OutgoingTransfer& OutgoingTransfer::operator=(OutgoingTransfer&& other) noexcept {
  if (this == &other) return *this;
  // The send held so far is stopped first, while its history id, hash, tag and package id are
  // still here to be read.
  if (owns_) stop_outgoing_transfer(*this);
  pending = std::exchange(other.pending, false);
  history_id = other.history_id;
  ticket = std::move(other.ticket);
  hash = std::move(other.hash);
  tag = std::move(other.tag);
  package_id = std::move(other.package_id);
  router = std::move(other.router);
  events = std::move(other.events);
  size = other.size;
  file_count = other.file_count;
  is_folder = other.is_folder;
  owns_ = std::exchange(other.owns_, false);
  return *this;
}

OutgoingTransfer::~OutgoingTransfer() {
  if (owns_) stop_outgoing_transfer(*this);
  // The tag, the subscription and the router share go with the members.
}

asio::awaitable<Result<OutgoingTransfer>> start_send(blobs::TempTag tag, blobs::BlobHash hash,
                                                     blobs::BlobFormat format, bool is_folder,
                                                     std::uint64_t size, std::uint32_t file_count,
                                                     std::string name, std::string path) {
  auto starter = current_starter();
  if (!starter) co_return fail("the router is not available");
  auto serving = co_await starter();
  if (!serving) co_return fail(std::move(serving.error()));

  // Subscribed before the ticket is written, so what a receiver of the ticket does cannot precede
  // the subscription.
  OutgoingTransfer t(transfer_events().subscribe());
  t.router = std::move(serving->router);
  const p2p::PeerAddress address = serving->current_address();

  auto db = history_db_path();
  if (!db) {
    t.owns_ = false;  // nothing recorded yet; the members release the rest
    co_return fail(std::move(db.error()));
  }

  t.hash = hash.to_hex();
  // The row's size is signed. A size of 2^63 or more is stored as 9,223,372,036,854,775,807
  // instead of turning negative; t.size keeps the full value.
  const auto row_size = static_cast<std::int64_t>(
      std::min<std::uint64_t>(size, std::numeric_limits<std::int64_t>::max()));
  // A failed insert does not stop the send. The handle is then not pending, and the closing
  // functions write nothing for it.
  if (auto id = history::insert_transfer(*db, "send", name, path, t.hash, row_size)) {
    t.pending = true;
    t.history_id = *id;
    progress_begin(t.history_id, t.hash, size);
    // Has to come before the tag is moved into the handle below.
    if (tag.live()) {
      std::lock_guard lock(changed_mutex);
      sends_by_tag()[tag.id()] = t.history_id;
    }
  }
  t.ticket = write_blob_ticket(blob_ticket_from_address(address, hash, format));
  t.tag = std::move(tag);
  t.size = size;
  t.file_count = file_count;
  t.is_folder = is_folder;
  co_return std::move(t);
}

namespace {

// The deadline is one fixed point in time, so skipped events do not lengthen the wait. Events are
// matched by hash alone: two sends of one content both get the events of either.
asio::awaitable<Result<std::optional<TransferEvent>>> next_event_until(
    OutgoingTransfer& transfer, std::chrono::steady_clock::time_point deadline,
    bool completions_only) {
  const std::string hash = transfer.hash;
  for (;;) {
    auto got = co_await transfer.events.receive_until(deadline);
    if (got) {
      if (got->hash != hash) continue;
      if (completions_only && got->kind != TransferEvent::Kind::completed) continue;
      co_return std::optional<TransferEvent>(std::move(*got));
    }
    // Lagging means that older events were dropped, not that the channel ended, so the wait goes
    // on with the next one.
    if (got.error().is_lagged()) continue;
    if (got.error().is_closed()) co_return fail("the transfer event channel closed unexpectedly");
    // Any other error is taken as the deadline running out, which gives an empty result and not a
    // failure.
    co_return std::optional<TransferEvent>();
  }
}

}  // namespace

asio::awaitable<Result<std::optional<std::uint64_t>>> wait_for_transfer_event(
    OutgoingTransfer& transfer, std::chrono::steady_clock::duration timeout) {
  auto got = co_await next_event_until(transfer, std::chrono::steady_clock::now() + timeout, true);
  if (!got) co_return fail(std::move(got.error()));
  if (!*got) co_return std::optional<std::uint64_t>();
  co_return std::optional<std::uint64_t>((*got)->payload_bytes);
}

asio::awaitable<Result<std::optional<TransferEvent>>> next_transfer_event(
    OutgoingTransfer& transfer, std::chrono::steady_clock::duration timeout) {
  co_return co_await next_event_until(transfer, std::chrono::steady_clock::now() + timeout, false);
}

void finish_outgoing_transfer(OutgoingTransfer& transfer) {
  // Cleared before anything else, so a second call or the destructor finds nothing left to close.
  const bool was_pending = std::exchange(transfer.pending, false);
  auto db = history_db_path();
  if (!db) return;
  if (was_pending) close_records(transfer, *db, "done");
}

void fail_outgoing_transfer(OutgoingTransfer& transfer, std::string_view reason) {
  const bool was_pending = std::exchange(transfer.pending, false);
  auto db = history_db_path();
  if (!db) return;
  if (was_pending) close_records(transfer, *db, "failed", reason);
}

void stop_outgoing_transfer(OutgoingTransfer& transfer) {
  if (!transfer.pending) return;
  auto db = history_db_path();
  if (!db) return;
  close_records(transfer, *db, "stopped");
}

void stop_changed_share(std::string_view hash, std::string_view reason, std::uint64_t tag) {
  // A nonzero tag that is not known ends the call; the hash is used for tag 0 alone, since it
  // cannot tell two sends of one content apart.
  auto id = tag != 0 ? send_of_tag(tag) : progress_history_id(hash);
  if (!id) return;
  auto db = history_db_path();
  if (!db || !history::is_transfer_live(*db, *id)) return;
  // Marked before the row changes, so a release that comes in between cannot write over it; taken
  // back when the row was not changed after all.
  {
    std::lock_guard lock(changed_mutex);
    stopped_as_changed().insert(*id);
  }
  auto stopped = history::stop_active_transfer(*db, *id, reason);
  // Covers both an error and a row that was not changed. A mark left behind would make the real
  // release skip its own status.
  if (!stopped || !*stopped) (void)take_stopped_as_changed(*id);
  progress_end(*id, hash);
}

void explain_released_send(std::int64_t history_id, std::string_view status,
                           std::string_view reason) {
  if (history_id == 0) return;
  auto db = history_db_path();
  if (!db) return;
  (void)history::explain_stopped_transfer(*db, history_id, status, reason);
}

void set_transfer_peer_by_id(OutgoingTransfer& transfer, std::string_view peer_id,
                             std::string_view peer_name) {
  if (!transfer.pending) return;
  auto db = history_db_path();
  if (!db) return;
  (void)history::set_transfer_peer(*db, transfer.history_id, peer_id, peer_name);
}

}  // namespace bc::core::transfer
