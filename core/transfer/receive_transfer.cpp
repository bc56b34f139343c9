#include "core/transfer/receive_transfer.hpp"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "blobs/hash.hpp"
#include "core/addressing/address_code.hpp"
#include "core/cloud/features.hpp"
#include "core/engine/data_dir.hpp"
#include "core/engine/file_names.hpp"
#include "core/engine/runtime.hpp"
#include "core/engine/unicode.hpp"
#include "core/history/transfers.hpp"
#include "core/packages/package_tables.hpp"
#include "core/packages/received_packages.hpp"
#include "core/transfer/blob_store.hpp"
#include "core/transfer/connection_path.hpp"
#include "core/transfer/early_files.hpp"
#include "core/transfer/endpoint.hpp"
#include "core/transfer/reachability.hpp"
#include "core/transfer/receive_connect.hpp"
#include "core/transfer/receive_export.hpp"
#include "core/transfer/receive_fetch.hpp"
#include "core/transfer/receive_state.hpp"
#include "core/transfer/staging_folders.hpp"
#include "core/transfer/warp.hpp"
#include "p2p/address.hpp"
#include "p2p/relay_protocol.hpp"

namespace bc::core::transfer {

using addressing::parse_peer_address;
using engine::EngineError;
using engine::fail;
using engine::Result;

namespace fs = std::filesystem;

using detail::connect_to_sender;
using detail::content_complete;
using detail::export_collection;
using detail::export_file;
using detail::fetch_content;
using detail::folder_target;
using detail::is_busy;
using detail::link_refused;
using detail::ReceiveState;
using detail::refused_for_room;
using detail::stalled_error;

namespace {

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

// Whether the fetch failed because the connection was lost: no verified byte for the stall
// limit, or the connection ended.
asio::awaitable<bool> connection_lost(const ReceiveState& state, p2p::Connection& connection) {
  if (state.stalled_for) co_return true;
  co_return (co_await connection.paths()).empty();
}

// Whether the sender closed the connection because this device took nothing of its answer for
// a while (a disk that stopped, a process stopped in a debugger): the sender stopped waiting.
asio::awaitable<bool> sender_stopped_waiting(p2p::Connection& connection) {
  if (!(co_await connection.paths()).empty()) co_return false;
  auto info = co_await connection.closed();
  co_return info && info->kind == p2p::CloseInfo::Kind::peer &&
      info->reason == p2p::kStalledReason;
}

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
  // A new send of this sender may end this receive once it is silent: by closing what it waits on.
  const auto& control = state.guards.control;
  auto stoppable_by = [&control](p2p::Connection c) {
    if (control) control->set_stop([c]() mutable { c.close(0, ""); });
  };
  stoppable_by(*connection);
  struct NothingToStop {
    const std::shared_ptr<ReceiveControl>& control;
    ~NothingToStop() {
      if (control) control->set_stop(nullptr);
    }
  } nothing_to_stop{control};
  auto handed_over = [&control] { return control && control->ended_for_new_send(); };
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
    if (!fetched && handed_over())
      co_return fail(EngineError::message(std::string(kSenderStartedAgainMessage)));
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
      stoppable_by(*connection);
      state.stalled_for.reset();
      fetched = co_await fetch_content(state, **store, *connection, nullptr);
      if (!fetched && handed_over())
        co_return fail(EngineError::message(std::string(kSenderStartedAgainMessage)));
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


}  // namespace bc::core::transfer
