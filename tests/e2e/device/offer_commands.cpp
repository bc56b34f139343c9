// Offer commands of the test device: offering a kept send to another device, the wake listener
// registration, contacts, and one pass over the offers parked for this device as the desktop's
// inbox loop makes it (list, claim, decide with the receive inline, report the outcome).
//
//   my_address_code {}                        → {"code": this device's address code}
//   router_start {}                           → {}: the router serves (as after a first send)
//   offer_direct {to, name?}                  → {"answer": text}: one raw exchange on the offer
//                                               protocol with `to` (a made-up offer), nothing else
//   contact_upsert {name, reference, kind?}   → the stored contact (kind "contact" by default)
//   wake_register {}                          → {}: this device registered as a wake listener
//   inbox_open {folder, events?}              → {}: an inbox registered (as the desktop's inbox
//                                               loop does), so direct offers are decided into
//                                               `folder`; its events go out as "inbox-event"
//                                               when `events` is true, else nobody reads them
//   offer_send {send, to, account?, note?, request_id?}
//                                             → {"send": id, "answer": text, "recipient": name}:
//                                               the kept send offered to the device `to` (device
//                                               id or address code); the handle is kept again
//                                               under the new id; a failure has released it
//   package_push {to, paths, voice_path?, note?, account?, recipient?}
//                                             → as offer_send: a package built from the paths
//                                               (and voice note, note), recorded as sent to `to`
//                                               and offered with its summary
//   inbox_pass {folder}                       → [{"id", "from_device", "answer"} | {"id",
//                                               "error"}]: every parked offer claimed and decided
//                                               into `folder`, then "accept" or "fail" (with the
//                                               rejection or failure text) reported; each event
//                                               of the decision and the receive goes out as
//                                               "inbox-event" {"kind", ...fields}
//
// The offer routine is installed at start-up, so this device answers offers on the protocol
// (with the not-accepting answer: nothing registers an inbox).
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "core/addressing/address_code.hpp"
#include "core/cloud/wake_receiver.hpp"
#include "core/contacts/contacts_table.hpp"
#include "core/engine/data_dir.hpp"
#include "core/engine/bounded_channel.hpp"
#include "core/engine/runtime.hpp"
#include "core/offers/offer.hpp"
#include "core/packages/package_titles.hpp"
#include "core/signal/accepted_offer.hpp"
#include "core/signal/inbox_event.hpp"
#include "core/signal/offer_decision.hpp"
#include "core/signal/offer_handler.hpp"
#include "core/signal/offer_protocol.hpp"
#include "core/transfer/endpoint.hpp"
#include "core/transfer/outgoing_package.hpp"
#include "core/transfer/package_building.hpp"
#include "core/transfer/router.hpp"
#include "p2p/address.hpp"
#include "tests/e2e/device/command_registry.hpp"

namespace bc::tests::device {

using core::engine::fail;
using core::engine::Result;

namespace {

namespace engine = core::engine;
namespace signal = core::signal;

[[maybe_unused]] const bool kOfferRoutineInstalled = (signal::install_offer_handler(), true);

json optional_json(const std::optional<std::string>& text) {
  return text ? json(*text) : json(nullptr);
}

json event_json(const signal::InboxEvent& event) {
  json out = {{"kind", std::string(signal::inbox_event_kind(event))}};
  std::visit(
      [&out](const auto& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, signal::InboxAccepted>) {
          out.update({{"from", e.from},
                      {"from_name", e.from_name},
                      {"name", e.name},
                      {"size", e.size},
                      {"note", optional_json(e.note)},
                      {"package_id", optional_json(e.package_id)},
                      {"voice_name", optional_json(e.voice_name)},
                      {"item_count", e.item_count}});
        } else if constexpr (std::is_same_v<E, signal::InboxRejectedUnknown>) {
          out.update({{"from", e.from}, {"name", e.name}});
        } else if constexpr (std::is_same_v<E, signal::InboxRejectedTooLarge>) {
          out.update({{"from_name", e.from_name},
                      {"name", e.name},
                      {"size", e.size},
                      {"limit_mb", e.limit_mb}});
        } else if constexpr (std::is_same_v<E, signal::InboxRejectedNoSpace>) {
          out.update({{"from_name", e.from_name},
                      {"name", e.name},
                      {"size", e.size},
                      {"available", e.available}});
        } else if constexpr (std::is_same_v<E, signal::InboxUnknownBurst>) {
          out.update({{"count", e.count}});
        } else if constexpr (std::is_same_v<E, signal::InboxDownloaded>) {
          out.update({{"from_name", e.from_name},
                      {"name", e.name},
                      {"path", e.path},
                      {"bytes", e.bytes},
                      {"package_id", optional_json(e.package_id)},
                      {"note", optional_json(e.note)},
                      {"voice_name", optional_json(e.voice_name)},
                      {"item_count", e.item_count}});
        } else {
          out.update({{"name", e.name}, {"error", e.error}});
        }
      },
      event);
  return out;
}

const CommandRegistration kMyAddressCode(
    "my_address_code", [](json) -> asio::awaitable<Result<json>> {
      auto endpoint = co_await core::transfer::get_endpoint();
      if (!endpoint) co_return std::unexpected(std::move(endpoint.error()));
      const auto current = endpoint->address();
      core::addressing::PeerAddress address;
      address.id = core::addressing::DeviceId(current.id.bytes());
      for (const auto& socket : current.direct_addresses) {
        auto parsed = core::addressing::parse_socket_address(p2p::format_socket_address(socket));
        if (parsed) address.addrs.insert(*parsed);
      }
      co_return json{{"code", core::addressing::format_address_code(address)}};
    });

const CommandRegistration kRouterStart("router_start", [](json) -> asio::awaitable<Result<json>> {
  auto router = co_await core::transfer::get_router();
  if (!router) co_return std::unexpected(std::move(router.error()));
  co_return json::object();
});

// An offer announcing what `transfer` serves.
core::offers::Offer offer_of(const core::transfer::OutgoingTransfer& transfer,
                             std::string request_id, std::string name) {
  core::offers::Offer offer;
  offer.request_id = std::move(request_id);
  offer.name = std::move(name);
  offer.size = transfer.size;
  offer.file_count = transfer.file_count;
  offer.is_folder = transfer.is_folder;
  offer.ticket = transfer.ticket;
  return offer;
}

asio::awaitable<Result<json>> offer_direct(json args) {
  auto to = text_arg(args, "to");
  if (!to) co_return std::unexpected(std::move(to.error()));
  auto address = core::addressing::parse_peer_address(*to);
  if (!address) co_return std::unexpected(std::move(address.error()));
  auto endpoint = co_await core::transfer::get_endpoint();
  if (!endpoint) co_return std::unexpected(std::move(endpoint.error()));
  p2p::PeerAddress dial{p2p::EndpointId(address->id.bytes()), std::nullopt, {}};
  for (const auto& entry : address->addrs) {
    if (const auto* socket = std::get_if<core::addressing::SocketAddress>(&entry)) {
      auto parsed = p2p::parse_socket_address(core::addressing::format_socket_address(*socket));
      if (parsed) dial.direct_addresses.push_back(*parsed);
    }
  }
  // Coroutines here are made first and then awaited: GCC 12 may destroy the argument
  // temporaries of a call inside a co_await expression twice.
  auto connecting = endpoint->connect(std::move(dial), std::string(signal::OFFER_ALPN));
  auto connection = co_await std::move(connecting);
  if (!connection) co_return fail(connection.error().message);
  auto stream = co_await connection->open_bi();
  if (!stream) co_return fail(stream.error().message);
  core::offers::Offer offer;
  offer.request_id = "probe";
  offer.name = args.value("name", std::string("probe.txt"));
  offer.ticket = "blobticket";
  const std::string bytes = core::offers::write_offer_json(offer);
  auto written = co_await stream->write_all(
      std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  if (!written) co_return fail(written.error().message);
  auto finished = co_await stream->finish();
  if (!finished) co_return fail(finished.error().message);
  auto answer = co_await stream->read_to_end(signal::OFFER_ANSWER_LIMIT);
  if (!answer) co_return fail(answer.error().message);
  connection->close(0, signal::kDoneReason);
  co_return json{{"answer", std::string(answer->begin(), answer->end())}};
}
const CommandRegistration kOfferDirect("offer_direct", offer_direct);

const CommandRegistration kContactUpsert(
    "contact_upsert", [](json args) -> asio::awaitable<Result<json>> {
      auto name = text_arg(args, "name");
      if (!name) co_return std::unexpected(std::move(name.error()));
      auto reference = text_arg(args, "reference");
      if (!reference) co_return std::unexpected(std::move(reference.error()));
      auto kind = optional_text_arg(args, "kind");
      if (!kind) co_return std::unexpected(std::move(kind.error()));
      auto db = engine::history_db_path();
      if (!db) co_return std::unexpected(std::move(db.error()));
      auto stored =
          core::contacts::upsert_contact(*db, *name, *reference, kind->value_or("contact"));
      if (!stored) co_return std::unexpected(std::move(stored.error()));
      co_return json(core::contacts::write_contact_json(*stored));
    });

const CommandRegistration kInboxOpen("inbox_open", [](json args) -> asio::awaitable<Result<json>> {
  auto folder = text_arg(args, "folder");
  if (!folder) co_return std::unexpected(std::move(folder.error()));
  std::error_code ec;
  std::filesystem::create_directories(*folder, ec);
  // Events beyond the room are dropped once the unread end is gone.
  auto [events, unread] = engine::make_bounded_channel<signal::InboxEvent>(8);
  if (args.value("events", false)) {
    // Read for as long as the device runs; each wait is bounded and the loop ends with the
    // channel.
    auto reader = [](engine::BoundedReceiver<signal::InboxEvent> inbox) -> asio::awaitable<void> {
      for (;;) {
        auto receiving = inbox.receive_for(std::chrono::seconds(1));
        auto next = co_await std::move(receiving);
        if (next) {
          emit_event("inbox-event", event_json(*next));
        } else if (!next.error().is_timed_out()) {
          co_return;
        }
      }
    };
    asio::co_spawn(co_await asio::this_coro::executor, reader(std::move(unread)), asio::detached);
  }
  std::lock_guard lock(signal::INBOX_REGISTRATION.mutex);
  signal::INBOX_REGISTRATION.registration = signal::InboxRegistration{*folder, false, events};
  co_return json::object();
});

const CommandRegistration kWakeRegister("wake_register", [](json) -> asio::awaitable<Result<json>> {
  auto job = [] { return core::cloud::register_desktop_wake_listener(); };
  auto registering = engine::run_blocking(std::move(job));
  auto registered = co_await std::move(registering);
  if (!registered) co_return std::unexpected(std::move(registered.error()));
  co_return json::object();
});

asio::awaitable<Result<json>> offer_send(json args) {
  auto id = integer_arg(args, "send");
  if (!id) co_return std::unexpected(std::move(id.error()));
  auto to = text_arg(args, "to");
  if (!to) co_return std::unexpected(std::move(to.error()));
  auto account = optional_text_arg(args, "account");
  if (!account) co_return std::unexpected(std::move(account.error()));
  auto note = optional_text_arg(args, "note");
  if (!note) co_return std::unexpected(std::move(note.error()));
  auto address = core::addressing::parse_peer_address(*to);
  if (!address) co_return std::unexpected(std::move(address.error()));
  auto kept = find_send(*id);
  if (!kept) co_return fail("no kept send " + std::to_string(*id));
  // The offer takes the handle over; the kept entry is left empty and dropped.
  core::transfer::OutgoingTransfer transfer = std::move(*kept);
  release_send(*id);

  core::offers::Offer offer =
      offer_of(transfer, "req-" + std::to_string(*id), args.value("name", std::string("offer")));
  offer.note = *note;
  auto sending = signal::send_offer(std::move(transfer), args.value("recipient", "peer"),
                                    std::move(offer), std::move(*account), std::move(*address));
  auto sent = co_await std::move(sending);
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  const auto again = keep_send(std::move(sent->transfer));
  co_return json{{"send", again}, {"answer", sent->answer}, {"recipient", sent->recipient_name}};
}
const CommandRegistration kOfferSend("offer_send", offer_send);

// The road of a push as the send command takes it: build, record, offer.
asio::awaitable<Result<json>> package_push(json args) {
  auto to = text_arg(args, "to");
  if (!to) co_return std::unexpected(std::move(to.error()));
  auto package = package_args(args);
  if (!package) co_return std::unexpected(std::move(package.error()));
  auto account = optional_text_arg(args, "account");
  if (!account) co_return std::unexpected(std::move(account.error()));
  auto address = core::addressing::parse_peer_address(*to);
  if (!address) co_return std::unexpected(std::move(address.error()));
  const std::string recipient = args.value("recipient", std::string("peer"));

  auto building = core::transfer::build_package(
      std::move(package->paths), std::move(package->voice_path), std::move(package->note));
  auto built = co_await std::move(building);
  if (!built) co_return std::unexpected(std::move(built.error()));
  const std::string peer_id = address->id.to_hex();
  core::transfer::record_outgoing_package(built->transfer, built->manifest, peer_id, recipient,
                                          std::filesystem::path(), built->item_paths);

  const auto summary = core::packages::package_title(built->manifest);
  core::offers::Offer offer = offer_of(built->transfer, "push-" + summary.id, summary.title);
  offer.note = summary.note;
  offer.package = summary;
  auto sending = signal::send_offer(std::move(built->transfer), recipient, std::move(offer),
                                    std::move(*account), std::move(*address));
  auto sent = co_await std::move(sending);
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  const auto again = keep_send(std::move(sent->transfer));
  co_return json{{"send", again},
                 {"answer", sent->answer},
                 {"recipient", sent->recipient_name},
                 {"package_id", summary.id}};
}
const CommandRegistration kPackagePush("package_push", package_push);

asio::awaitable<Result<json>> inbox_pass(json args) {
  auto folder = text_arg(args, "folder");
  if (!folder) co_return std::unexpected(std::move(folder.error()));
  std::error_code ec;
  std::filesystem::create_directories(*folder, ec);
  auto list = [] { return core::cloud::pending_wake_offers(); };
  auto listing = engine::run_blocking(std::move(list));
  auto pending = co_await std::move(listing);
  if (!pending) co_return std::unexpected(std::move(pending.error()));
  json outcomes = json::array();
  for (const auto& parked : *pending) {
    const auto parked_id = parked.id;
    auto claim = [parked_id] { return core::cloud::claim_wake_offer(parked_id); };
    auto claiming = engine::run_blocking(std::move(claim));
    auto claimed = co_await std::move(claiming);
    if (!claimed) {
      outcomes.push_back({{"id", parked_id}, {"error", claimed.error().full_text()}});
      continue;
    }
    // Room for the decision's event and the receive's while nobody reads.
    auto [events, inbox] = engine::make_bounded_channel<signal::InboxEvent>(8);
    auto deciding = signal::decide_incoming_offer(std::move(claimed->offer), events, *folder,
                                                  claimed->from_device, true);
    auto decided = co_await std::move(deciding);
    for (;;) {
      auto receiving = inbox.receive_for(std::chrono::milliseconds(0));
      auto next = co_await std::move(receiving);
      if (!next) break;
      emit_event("inbox-event", event_json(*next));
    }
    std::string word = "accept";
    std::optional<std::string> error;
    json outcome = {{"id", parked_id}, {"from_device", claimed->from_device}};
    if (!decided) {
      word = "fail";
      error = decided.error().short_text();
      outcome["answer"] = *error;
    } else {
      outcome["answer"] = decided->answer();
      if (!decided->accepted()) {
        word = "fail";
        error = decided->rejection;
      }
    }
    auto report = [parked_id, word, error] {
      std::optional<std::string_view> text;
      if (error) text = *error;
      return core::cloud::send_wake_decision(parked_id, word, text);
    };
    auto reporting = engine::run_blocking(std::move(report));
    auto reported = co_await std::move(reporting);
    if (!reported) outcome["report_error"] = reported.error().full_text();
    outcomes.push_back(std::move(outcome));
  }
  co_return outcomes;
}
const CommandRegistration kInboxPass("inbox_pass", inbox_pass);

}  // namespace
}  // namespace bc::tests::device
