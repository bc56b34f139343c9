// Commands that share and receive as the engine does them for the application's commands, and,
// underneath those operations, sends and fetches of the blob store itself: a file as one blob, a
// hand-made collection (names of the test's choosing, unsafe ones included, to play a sender that
// does not follow the rules), and the waits and releases of a kept send.
//
//   share_path {path}                   → describe_send of share_path
//   build_package {paths, voice_path?, note?, peer_id?, peer_name?, root?}
//                                       → describe_send of the built package's send, plus
//                                         "manifest" (its text as stored in the package) and
//                                         "item_paths" ([[entry, local path]]). With a peer_id the
//                                         package is recorded as sent to that peer
//                                         (record_outgoing_package; root defaults to the first
//                                         path, else "text note"), as the send command does
//   receive {ticket, destination, peer_id?, peer_name?, package_id?, progress?, expected_sender?,
//            max_bytes?}
//                                       → {"bytes": n} of receive_transfer (a sender when peer_id
//                                         is given; the guards of an accepted offer when
//                                         expected_sender / max_bytes are); with progress true
//                                         each report is the event "receive_progress"
//                                         {"destination", "bytes", "total"}
//   send_file {path}                    → describe_send: the file imported as one raw blob
//   share_collection {name?, entries: [{name, text} | {name, path}]}
//                                       → describe_send: a collection of those entries, in order,
//                                         sent as a folder
//   send_wait {send, timeout_ms?}       → {"payload_bytes": n|null, "sent_bytes": n}: the first
//                                         completion of the send within the time (default 30 s);
//                                         on a completion the send is finished ("done").
//                                         "sent_bytes" adds to the completion's payload what the
//                                         send's requests that ended unfinished meanwhile had
//                                         carried: all the send moved to reach its completion
//   send_release {send}                 → {}: the handle goes (a pending send becomes "stopped")
//   send_info {send}                    → describe_send of the kept handle
//   fetch_blob {ticket, destination}    → {"bytes", "payload_bytes", "fetch_ms", "export_ms"}: a
//                                         raw blob fetched by ticket and exported, without any of
//                                         the receive's bookkeeping; the times split the two steps
//   store_collection {min_age_ms?, every_ms?}
//                                       → {}: the store's collection under that timing (left
//                                         out: the product's), from its next turn on, which
//                                         starts at once when one waits; each collection is the
//                                         event "store_collected" {"blobs", "bytes", "partials"}
//                                         or {"error"}
#include <chrono>
#include <filesystem>
#include <vector>

#include <nlohmann/json.hpp>

#include "blobs/collection.hpp"
#include "blobs/fetch.hpp"
#include "blobs/p2p_stream.hpp"
#include "blobs/protocol.hpp"
#include "core/addressing/blob_ticket.hpp"
#include "core/packages/package_records.hpp"
#include "core/transfer/blob_store.hpp"
#include "core/transfer/endpoint.hpp"
#include "core/transfer/outgoing_package.hpp"
#include "core/transfer/outgoing_transfer.hpp"
#include "core/transfer/package_building.hpp"
#include "core/transfer/receive_transfer.hpp"
#include "core/transfer/share_path.hpp"
#include "core/transfer/transfer_events.hpp"
#include "tests/e2e/device/command_registry.hpp"

namespace bc::tests::device {

using core::engine::EngineError;
using core::engine::fail;
using core::engine::Result;

namespace {

namespace engine = core::engine;
namespace fs = std::filesystem;

EngineError store_error(const blobs::Error& error) {
  return EngineError::from_library(error.message());
}

asio::awaitable<Result<json>> share_path(json args) {
  auto path = text_arg(args, "path");
  if (!path) co_return std::unexpected(std::move(path.error()));
  auto shared = co_await core::transfer::share_path(*path);
  if (!shared) co_return std::unexpected(std::move(shared.error()));
  const auto id = keep_send(std::move(*shared));
  co_return describe_send(id, *find_send(id));
}
const CommandRegistration kSharePath("share_path", share_path);

asio::awaitable<Result<json>> build_package(json args) {
  auto package = package_args(args);
  if (!package) co_return std::unexpected(std::move(package.error()));
  auto peer_id = optional_text_arg(args, "peer_id");
  if (!peer_id) co_return std::unexpected(std::move(peer_id.error()));
  auto peer_name = optional_text_arg(args, "peer_name");
  if (!peer_name) co_return std::unexpected(std::move(peer_name.error()));
  auto root = optional_text_arg(args, "root");
  if (!root) co_return std::unexpected(std::move(root.error()));

  const fs::path record_root = root->value_or(
      package->paths.empty() ? std::string("text note") : package->paths.front().string());
  auto building = core::transfer::build_package(
      std::move(package->paths), std::move(package->voice_path), std::move(package->note));
  auto built = co_await std::move(building);
  if (!built) co_return std::unexpected(std::move(built.error()));
  if (*peer_id) {
    core::transfer::record_outgoing_package(built->transfer, built->manifest, **peer_id,
                                            peer_name->value_or(""), record_root,
                                            built->item_paths);
  }
  json item_paths = json::array();
  for (const auto& item : built->item_paths) {
    item_paths.push_back(json::array({item.entry, item.path.string()}));
  }
  const std::string manifest = core::packages::write_package_manifest_json(built->manifest);
  const auto id = keep_send(std::move(built->transfer));
  json out = describe_send(id, *find_send(id));
  out["manifest"] = manifest;
  out["item_paths"] = std::move(item_paths);
  co_return out;
}
const CommandRegistration kBuildPackage("build_package", build_package);

asio::awaitable<Result<json>> receive(json args) {
  auto ticket = text_arg(args, "ticket");
  if (!ticket) co_return std::unexpected(std::move(ticket.error()));
  auto destination = text_arg(args, "destination");
  if (!destination) co_return std::unexpected(std::move(destination.error()));
  auto peer_id = optional_text_arg(args, "peer_id");
  if (!peer_id) co_return std::unexpected(std::move(peer_id.error()));
  auto peer_name = optional_text_arg(args, "peer_name");
  if (!peer_name) co_return std::unexpected(std::move(peer_name.error()));
  auto package_id = optional_text_arg(args, "package_id");
  if (!package_id) co_return std::unexpected(std::move(package_id.error()));
  auto expected_sender = optional_text_arg(args, "expected_sender");
  if (!expected_sender) co_return std::unexpected(std::move(expected_sender.error()));

  std::optional<core::transfer::TransferSender> sender;
  if (*peer_id) sender = core::transfer::TransferSender{**peer_id, peer_name->value_or("")};
  core::transfer::ReceiveProgress on_progress;
  if (args.value("progress", false)) {
    on_progress = [where = *destination](std::uint64_t received,
                                         std::optional<std::uint64_t> total) {
      emit_event("receive_progress", json{{"destination", where},
                                          {"bytes", received},
                                          {"total", total ? json(*total) : json(nullptr)}});
    };
  }
  core::transfer::ReceiveGuards guards;
  guards.expected_sender = *expected_sender;
  if (args.contains("max_bytes") && args["max_bytes"].is_number_unsigned()) {
    guards.max_bytes = args["max_bytes"].get<std::uint64_t>();
  }
  auto bytes = co_await core::transfer::receive_transfer(*ticket, *destination, std::move(sender),
                                                         *package_id, std::move(on_progress),
                                                         std::move(guards));
  if (!bytes) co_return std::unexpected(std::move(bytes.error()));
  co_return json{{"bytes", *bytes}};
}
const CommandRegistration kReceive("receive", receive);

asio::awaitable<Result<json>> send_file(json args) {
  auto path = text_arg(args, "path");
  if (!path) co_return std::unexpected(std::move(path.error()));
  auto store = co_await core::transfer::get_blob_store();
  if (!store) co_return std::unexpected(std::move(store.error()));
  auto imported = co_await (*store)->import_file_async(*path);
  if (!imported) co_return fail(store_error(imported.error()));
  auto tag = (*store)->temp_tag(imported->hash, blobs::BlobFormat::raw);
  if (!tag) co_return fail(store_error(tag.error()));
  const std::string name = fs::path(*path).filename().string();
  auto started =
      co_await core::transfer::start_send(std::move(*tag), imported->hash, blobs::BlobFormat::raw,
                                          false, imported->size, 1, name, *path);
  if (!started) co_return std::unexpected(std::move(started.error()));
  const auto id = keep_send(std::move(*started));
  co_return describe_send(id, *find_send(id));
}
const CommandRegistration kSendFile("send_file", send_file);

asio::awaitable<Result<json>> share_collection(json args) {
  if (!args.is_object() || !args.contains("entries") || !args["entries"].is_array()) {
    co_return fail("argument entries must be an array");
  }
  auto name = optional_text_arg(args, "name");
  if (!name) co_return std::unexpected(std::move(name.error()));
  auto store = co_await core::transfer::get_blob_store();
  if (!store) co_return std::unexpected(std::move(store.error()));
  std::vector<blobs::CollectionEntry> entries;
  std::uint64_t size = 0;
  for (const auto& entry : args["entries"]) {
    if (!entry.is_object() || !entry.contains("name") || !entry["name"].is_string()) {
      co_return fail("each entry needs a name");
    }
    blobs::Result<blobs::ImportedBlob> imported = blobs::ImportedBlob{};
    if (entry.contains("text") && entry["text"].is_string()) {
      const auto text = entry["text"].get<std::string>();
      imported = (*store)->import_bytes(
          std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    } else if (entry.contains("path") && entry["path"].is_string()) {
      imported = co_await (*store)->import_file_async(entry["path"].get<std::string>());
    } else {
      co_return fail("each entry needs text or a path");
    }
    if (!imported) co_return fail(store_error(imported.error()));
    size += imported->size;
    entries.push_back(blobs::CollectionEntry{entry["name"].get<std::string>(), imported->hash});
  }
  auto root = co_await (*store)->create_collection_async(entries);
  if (!root) co_return fail(store_error(root.error()));
  auto tag = (*store)->temp_tag(*root, blobs::BlobFormat::hash_seq);
  if (!tag) co_return fail(store_error(tag.error()));
  const auto count = static_cast<std::uint32_t>(entries.size());
  auto started = co_await core::transfer::start_send(
      std::move(*tag), *root, blobs::BlobFormat::hash_seq, true, size, count,
      name->value_or("crafted"), "crafted collection");
  if (!started) co_return std::unexpected(std::move(started.error()));
  const auto id = keep_send(std::move(*started));
  co_return describe_send(id, *find_send(id));
}
const CommandRegistration kShareCollection("share_collection", share_collection);

Result<std::shared_ptr<core::transfer::OutgoingTransfer>> kept_send(const json& args) {
  auto id = integer_arg(args, "send");
  if (!id) return std::unexpected(std::move(id.error()));
  auto send = find_send(*id);
  if (!send) return fail("no kept send " + std::to_string(*id));
  return send;
}

asio::awaitable<Result<json>> send_wait(json args) {
  auto send = kept_send(args);
  if (!send) co_return std::unexpected(std::move(send.error()));
  const auto timeout = std::chrono::milliseconds(integer_arg_or(args, "timeout_ms", 30'000));
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::uint64_t unfinished = 0;
  for (;;) {
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) break;
    auto waiting = core::transfer::next_transfer_event(**send, left);
    auto event = co_await std::move(waiting);
    if (!event) co_return std::unexpected(std::move(event.error()));
    if (!*event) break;
    if ((*event)->kind == core::transfer::TransferEvent::Kind::aborted) {
      unfinished += (*event)->payload_bytes;
    } else if ((*event)->kind == core::transfer::TransferEvent::Kind::completed) {
      core::transfer::finish_outgoing_transfer(**send);
      co_return json{{"payload_bytes", (*event)->payload_bytes},
                     {"sent_bytes", unfinished + (*event)->payload_bytes}};
    }
  }
  co_return json{{"payload_bytes", nullptr}, {"sent_bytes", unfinished}};
}
const CommandRegistration kSendWait("send_wait", send_wait);

const CommandRegistration kSendRelease("send_release",
                                       [](json args) -> asio::awaitable<Result<json>> {
                                         auto id = integer_arg(args, "send");
                                         if (!id) co_return std::unexpected(std::move(id.error()));
                                         if (!release_send(*id))
                                           co_return fail("no kept send " + std::to_string(*id));
                                         co_return json::object();
                                       });

const CommandRegistration kSendInfo("send_info", [](json args) -> asio::awaitable<Result<json>> {
  auto send = kept_send(args);
  if (!send) co_return std::unexpected(std::move(send.error()));
  co_return describe_send(integer_arg_or(args, "send", 0), **send);
});

asio::awaitable<Result<json>> fetch_blob(json args) {
  auto text = text_arg(args, "ticket");
  if (!text) co_return std::unexpected(std::move(text.error()));
  auto destination = text_arg(args, "destination");
  if (!destination) co_return std::unexpected(std::move(destination.error()));
  auto ticket = core::addressing::read_blob_ticket(*text);
  if (!ticket) co_return std::unexpected(std::move(ticket.error()));
  if (ticket->format != blobs::BlobFormat::raw) co_return fail("fetch_blob takes raw blobs only");
  auto endpoint = co_await core::transfer::get_endpoint();
  if (!endpoint) co_return std::unexpected(std::move(endpoint.error()));
  auto store = co_await core::transfer::get_blob_store();
  if (!store) co_return std::unexpected(std::move(store.error()));
  auto connection = co_await endpoint->connect(core::transfer::peer_address_of(*ticket),
                                               std::string(blobs::kTransferProtocolName));
  if (!connection) co_return fail(connection.error().message);
  auto stream = blobs::make_p2p_connection(*connection);
  const auto fetch_start = std::chrono::steady_clock::now();
  auto fetched = co_await blobs::fetch(**store, *stream, ticket->hash, ticket->format);
  connection->close(0, "done");
  if (!fetched) co_return fail(store_error(fetched.error()));
  const auto export_start = std::chrono::steady_clock::now();
  auto exported = co_await (*store)->export_blob_async(ticket->hash, *destination);
  if (!exported) co_return fail(store_error(exported.error()));
  const auto end = std::chrono::steady_clock::now();
  auto ms = [](auto d) { return std::chrono::duration<double, std::milli>(d).count(); };
  co_return json{{"bytes", *exported},
                 {"payload_bytes", fetched->payload_bytes_read},
                 {"fetch_ms", ms(export_start - fetch_start)},
                 {"export_ms", ms(end - export_start)}};
}
const CommandRegistration kFetchBlob("fetch_blob", fetch_blob);

std::optional<std::chrono::milliseconds> ms_arg(const json& args, const char* key) {
  if (!args.contains(key)) return std::nullopt;
  return std::chrono::milliseconds(integer_arg_or(args, key, 0));
}

const CommandRegistration kStoreCollection(
    "store_collection", [](json args) -> asio::awaitable<Result<json>> {
      core::transfer::blob_store_testing::on_collected(
          [](const blobs::Result<blobs::GcStats>& stats) {
            if (!stats) {
              emit_event("store_collected", json{{"error", stats.error().message()}});
              return;
            }
            emit_event("store_collected", json{{"blobs", stats->blobs_removed},
                                               {"bytes", stats->bytes_removed},
                                               {"partials", stats->partials_removed}});
          });
      core::transfer::blob_store_testing::set_collection(ms_arg(args, "min_age_ms"),
                                                         ms_arg(args, "every_ms"));
      co_return json::object();
    });

}  // namespace
}  // namespace bc::tests::device
