/*
 * Keeps one started protocol router per process and builds it on first demand. get_router() awaits
 * the endpoint, opens the store through the installed source, and lets ROUTER run create_router(),
 * which makes the provider and passes it to start_router(). The serving routines and the blob
 * source sit in one mutex-guarded Installed object that the set_ functions fill. A routine has to
 * be there before start_router() runs, because that is when protocol names are registered; the
 * routine itself is looked up again for each connection.
 */
#include "core/transfer/router.hpp"

#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "blobs/p2p_stream.hpp"
#include "blobs/protocol.hpp"
#include "core/engine/runtime.hpp"
#include "core/transfer/blob_store.hpp"
#include "core/transfer/connection_path.hpp"
#include "core/transfer/endpoint.hpp"
#include "core/transfer/transfer_events.hpp"

namespace bc::core::transfer {

using engine::AsyncOnceCell;
using engine::block_on;
using engine::EngineError;
using engine::Result;

AsyncOnceCell<p2p::Router, EngineError> ROUTER;

namespace {

struct Installed {
  std::mutex mutex;
  ServingRoutine offer;
  ServingRoutine pair;
  ServingRoutine profile;
  std::optional<BlobProtocolSource> blobs = engine_blob_protocol_source();
};

Installed& installed() {
  // Built on first use, so an installer may run during static initialisation of another unit and
  // still find a constructed object.
  static Installed state;
  return state;
}

ServingRoutine routine_for(ServingRoutine Installed::*slot) {
  auto& state = installed();
  std::lock_guard lock(state.mutex);
  // Returns a copy, so the mutex is free again before the routine runs, and a long-lived
  // connection never blocks an installer.
  return state.*slot;
}

// The serving operation of every own handler: the routine owns the connection from here on, and
// its failure becomes the router's accept error as text.
asio::awaitable<p2p::Result<void>> run_routine(ServingRoutine routine, p2p::Connection connection) {
  // The routine is a by-value parameter: this coroutine's frame keeps the function object and its
  // captures alive until the awaited call ends, even if an installer replaces the slot meanwhile.
  // It can be empty here only when the slot was cleared after registration, since
  // register_handler() skips empty slots.
  if (!routine) co_return p2p::fail(p2p::ErrorCode::alpn_refused, "no serving routine");
  auto result = co_await routine(std::move(connection));
  if (!result) co_return p2p::fail(p2p::ErrorCode::io, result.error().short_text());
  co_return p2p::Result<void>{};
}

template <typename Handler>
void register_handler(p2p::Router& router, ServingRoutine Installed::*slot) {
  if (!routine_for(slot)) return;
  router.accept(std::string(Handler::protocol),
                [](p2p::Connection connection) -> asio::awaitable<p2p::Result<void>> {
                  // The temporary handler is gone before the connection is served. That works
                  // because serve() is not a coroutine itself and run_routine() holds everything
                  // it needs by value.
                  return Handler{}.serve(std::move(connection));
                });
}

}  // namespace

asio::awaitable<p2p::Result<void>> OfferHandler::serve(p2p::Connection connection) const {
  return run_routine(routine_for(&Installed::offer), std::move(connection));
}
asio::awaitable<p2p::Result<void>> PairHandler::serve(p2p::Connection connection) const {
  return run_routine(routine_for(&Installed::pair), std::move(connection));
}
asio::awaitable<p2p::Result<void>> ProfileHandler::serve(p2p::Connection connection) const {
  return run_routine(routine_for(&Installed::profile), std::move(connection));
}

void set_offer_routine(ServingRoutine routine) {
  std::lock_guard lock(installed().mutex);
  installed().offer = std::move(routine);
}
void set_pair_routine(ServingRoutine routine) {
  std::lock_guard lock(installed().mutex);
  installed().pair = std::move(routine);
}
void set_profile_routine(ServingRoutine routine) {
  std::lock_guard lock(installed().mutex);
  installed().profile = std::move(routine);
}
BlobProtocolSource engine_blob_protocol_source() {
  return BlobProtocolSource{.open_store = get_blob_store,
                            .provider_events = spawn_provider_event_loop};
}

void set_blob_protocol_source(BlobProtocolSource source) {
  std::lock_guard lock(installed().mutex);
  installed().blobs = std::move(source);
}

namespace {

asio::awaitable<p2p::Result<void>> serve_through_test_seam(
    std::shared_ptr<blobs::Provider> provider, p2p::Connection connection) {
  auto served = serve_testing::served_connection(blobs::make_p2p_connection(std::move(connection)));
  // The provider gets a reference, so the connection has to stay owned by this coroutine's frame
  // until the call completes.
  co_await provider->handle_connection(*served);
  co_return p2p::Result<void>{};
}

}  // namespace

p2p::Router start_router(p2p::Endpoint endpoint, std::shared_ptr<blobs::Provider> provider) {
  p2p::Router router(std::move(endpoint));
  if (provider) {
    // The handler's own shared pointer keeps the provider alive for as long as the router holds
    // the handler.
    router.accept(std::string(blobs::kTransferProtocolName),
                  [provider](p2p::Connection connection) {
                    // A weak function without a definition has a null address, so this test
                    // selects the plain path in builds that define no seam; without it the call
                    // would go through a null address.
                    if (&serve_testing::served_connection != nullptr)
                      return serve_through_test_seam(provider, std::move(connection));
                    return blobs::serve_p2p_connection(provider, std::move(connection));
                  });
  }
  register_handler<OfferHandler>(router, &Installed::offer);
  register_handler<PairHandler>(router, &Installed::pair);
  register_handler<ProfileHandler>(router, &Installed::profile);
  // Started last, so the first connection already meets the full set of registered names.
  router.start();
  return router;
}

namespace {

asio::awaitable<Result<p2p::Router>> create_router(
    p2p::Endpoint endpoint, std::shared_ptr<blobs::Store> store,
    std::function<std::shared_ptr<blobs::ProviderEvents>()> events) {
  std::shared_ptr<blobs::Provider> provider;
  // Without a store the provider stays null and events() is not called, so no provider events are
  // created for a router that leaves the blob protocol out.
  if (store) provider = std::make_shared<blobs::Provider>(store, events ? events() : nullptr);
  co_return start_router(std::move(endpoint), std::move(provider));
}

}  // namespace

void reset_transfer_cells_for_testing() {
  if (const p2p::Router* router = ROUTER.get()) {
    // The handle is copied before the reset because the pointer leads to the cell's own value. The
    // router is stopped before the endpoint beneath it is closed.
    p2p::Router stopping = *router;
    ROUTER.reset_for_testing();
    stopping.stop();
  }
  if (const p2p::Endpoint* endpoint = ENDPOINT.get()) {
    p2p::Endpoint closing = *endpoint;
    ENDPOINT.reset_for_testing();
    block_on(closing.close());
  }
  BLOB_STORE.reset_for_testing();
  set_blob_protocol_source(engine_blob_protocol_source());
  std::lock_guard lock(LAST_CONNECTION_PATH.mutex);
  LAST_CONNECTION_PATH.text.reset();
}

asio::awaitable<Result<p2p::Router>> get_router() {
  auto endpoint = co_await get_endpoint();
  if (!endpoint) co_return std::unexpected(std::move(endpoint.error()));
  std::optional<BlobProtocolSource> source;
  {
    std::lock_guard lock(installed().mutex);
    // Copied under the lock and used after it: open_store() below may suspend, and a mutex must
    // not be held across a co_await.
    source = installed().blobs;
  }
  std::shared_ptr<blobs::Store> store;
  if (source && source->open_store) {
    // Runs on every call, also when ROUTER is already filled, so a store that fails to open fails
    // the caller even though a router exists.
    auto opened = co_await source->open_store();
    if (!opened) co_return std::unexpected(std::move(opened.error()));
    store = std::move(*opened);
  }
  if (const p2p::Router* router = ROUTER.get()) co_return *router;
  std::function<std::shared_ptr<blobs::ProviderEvents>()> events;
  if (source) events = source->provider_events;
  // Named, not a temporary: GCC 12 destroys closures passed in a co_await twice.
  auto create = [endpoint = std::move(*endpoint), store, events]() {
    return create_router(endpoint, store, events);
  };
  co_return co_await ROUTER.get_or_try_init(std::move(create));
}

}  // namespace bc::core::transfer
