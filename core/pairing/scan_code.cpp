/*
 * Carries out the scanning side of a pairing. It checks the code, its address and this device's
 * name before it brings up the network, then sends one request to the showing device. If the reply
 * accepts, the other device is stored as a contact under a reference matched against the id the
 * connection proved.
 */
#include "core/pairing/scan_code.hpp"

#include <utility>

#include "core/addressing/address_code.hpp"
#include "core/addressing/endpoint_address.hpp"
#include "core/contacts/contacts_table.hpp"
#include "core/engine/data_dir.hpp"
#include "core/engine/device_name.hpp"
#include "core/pairing/pair_protocol.hpp"
#include "core/pairing/pairing_code.hpp"
#include "core/pairing/pairing_slot.hpp"
#include "core/transfer/endpoint.hpp"
#include "core/transfer/router.hpp"

namespace bc::core::pairing {

using engine::EngineError;
using engine::fail;
using engine::Result;

asio::awaitable<Result<std::string>> scan_pairing_code(std::string text) {
  auto payload = parse_pairing_code(text);
  if (!payload) co_return std::unexpected(std::move(payload.error()));
  auto showing = addressing::parse_peer_address(payload->a);
  if (!showing) {
    wipe_text(payload->k);
    co_return fail(
        EngineError::wrap("pairing code carries a bad address", std::move(showing.error())));
  }
  auto found = engine::this_device_name();
  if (!found) co_return std::unexpected(std::move(found.error()));
  auto name = engine::validate_name(*found);
  if (!name) {
    wipe_text(payload->k);
    co_return std::unexpected(std::move(name.error()));
  }
  auto endpoint = co_await transfer::get_endpoint();
  if (!endpoint) co_return std::unexpected(std::move(endpoint.error()));
  {
    auto router = co_await transfer::get_router();
    if (!router) co_return std::unexpected(std::move(router.error()));
  }
  PairRequest request{*name, addressing::address_code_of(endpoint->address()), payload->k};
  // Wiped only after the request has been built from it; any earlier, an empty secret would be
  // sent.
  wipe_text(payload->k);

  auto requesting =
      request_pairing(*endpoint, addressing::dial_address(*showing), std::move(request));
  auto outcome = co_await std::move(requesting);
  if (!outcome) co_return std::unexpected(std::move(outcome.error()));
  PairReply& reply = outcome->reply;
  if (!reply.ok) {
    if (!reply.error) co_return fail("the other device declined");
    co_return fail(EngineError::message(*reply.error));
  }
  // reply.addr is only a claim by the peer, whereas remote_device_id comes from the connection, so
  // the claim is used only if the two agree.
  const std::string reference = pick_device_reference(reply.addr, outcome->remote_device_id);
  auto db = engine::history_db_path();
  if (!db) co_return std::unexpected(std::move(db.error()));
  auto stored = contacts::upsert_contact(*db, reply.name, reference, contacts::kDeviceKind);
  if (!stored) co_return std::unexpected(std::move(stored.error()));
  // The name is moved out last, since the contact upsert above still needs it.
  co_return std::move(reply.name);
}

}  // namespace bc::core::pairing
