// The protocol router: what accepts other devices' connections and hands each one to the handler
// registered for the application protocol the peer asked for.
//
// Contract:
// - ROUTER is empty at process start and filled by the first successful get_router(); it is
//   never emptied or replaced, and the router serves until the process ends. Until it is filled
//   the endpoint accepts no incoming connection at all.
// - get_router(): get_endpoint()'s error unchanged; then the blob store through the installed
//   blob protocol source (its error unchanged; ENDPOINT stays filled, ROUTER empty); then the
//   router in ROUTER, or, for the one caller holding the creation slot, a new one: the provider
//   events are taken once (provider_events() runs once per process), the blob protocol handler is
//   made over the store with them, and start_router() registers and starts. Concurrent first
//   callers queue in arrival order and all get the one router.
// - The process starts with engine_blob_protocol_source() installed (get_blob_store() and
//   spawn_provider_event_loop()); tests may replace it, and an empty source leaves the blob
//   protocol out.
// - Registrations, in this order: the blob store's transfer protocol (when a blob protocol source
//   is installed), then "brindlecove/offer/1", "brindlecove/pair/1" and "brindlecove/profile/1",
//   each only once its serving routine is installed. A name that is not registered is refused at
//   the handshake, so its peer is not served.
// - OfferHandler, PairHandler and ProfileHandler are fieldless: every connection is served from
//   scratch by the routine installed for the handler, which owns the connection. The routine's
//   failure reaches the router as its accept error carrying the failure's short text; the router
//   then closes that one connection and goes on serving every other one.
// - The installers are meant for start-up, before the first get_router(); a routine installed
//   after the router started is used by later connections only if its protocol was registered.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include <asio/awaitable.hpp>

#include "blobs/provider.hpp"
#include "blobs/store.hpp"
#include "core/engine/async_once_cell.hpp"
#include "core/engine/error.hpp"
#include "p2p/connection.hpp"
#include "p2p/endpoint.hpp"
#include "p2p/router.hpp"

namespace bc::core::transfer {

using engine::AsyncOnceCell;
using engine::EngineError;
using engine::Result;

extern AsyncOnceCell<p2p::Router, EngineError> ROUTER;

// Test-only: the transfer layer's process-wide cells as a new process finds them: the router
// stopped and ROUTER, ENDPOINT and BLOB_STORE emptied (the endpoint closed), the engine's blob
// protocol source installed again and no connection path remembered. For tests that share one
// process; call it when no operation of the previous test is still running.
void reset_transfer_cells_for_testing();

asio::awaitable<Result<p2p::Router>> get_router();

// The routine that serves one established connection of an own protocol; it owns the connection.
using ServingRoutine = std::function<asio::awaitable<Result<void>>(p2p::Connection)>;

struct OfferHandler {
  static constexpr std::string_view protocol = "brindlecove/offer/1";
  static constexpr std::string_view debug_text() { return "OfferHandler"; }
  asio::awaitable<p2p::Result<void>> serve(p2p::Connection connection) const;
};

struct PairHandler {
  static constexpr std::string_view protocol = "brindlecove/pair/1";
  static constexpr std::string_view debug_text() { return "PairHandler"; }
  asio::awaitable<p2p::Result<void>> serve(p2p::Connection connection) const;
};

struct ProfileHandler {
  static constexpr std::string_view protocol = "brindlecove/profile/1";
  static constexpr std::string_view debug_text() { return "ProfileHandler"; }
  asio::awaitable<p2p::Result<void>> serve(p2p::Connection connection) const;
};

// Installs the serving routine behind one handler (serve_offer, serve_pair_connection,
// serve_profile_request).
void set_offer_routine(ServingRoutine routine);
void set_pair_routine(ServingRoutine routine);
void set_profile_routine(ServingRoutine routine);

// What the router needs from the blob-store side: the store (get_blob_store) and the provider
// events the blob protocol reports through (spawn_provider_event_loop).
struct BlobProtocolSource {
  std::function<asio::awaitable<Result<std::shared_ptr<blobs::Store>>>()> open_store;
  std::function<std::shared_ptr<blobs::ProviderEvents>()> provider_events;
};
void set_blob_protocol_source(BlobProtocolSource source);
// The engine's own source, the one installed at process start.
BlobProtocolSource engine_blob_protocol_source();

// Builds a router on `endpoint` with the registrations above (the blob protocol over `provider`
// when it is not null) and starts it. Starting cannot fail.
p2p::Router start_router(p2p::Endpoint endpoint, std::shared_ptr<blobs::Provider> provider);

namespace serve_testing {
// Defined only by test builds that want to slow what this device sends (the product has no
// definition, and the blob protocol then serves every connection as it is): given each incoming
// connection of the blob protocol, answers the connection the provider serves instead. Called
// on the router's task.
[[gnu::weak]] std::unique_ptr<blobs::Connection> served_connection(
    std::unique_ptr<blobs::Connection> connection);
}  // namespace serve_testing

}  // namespace bc::core::transfer
