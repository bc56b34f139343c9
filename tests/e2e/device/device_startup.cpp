#include "tests/e2e/device/device_startup.hpp"

#include <unistd.h>

#include <memory>

#include "core/engine/blob_store.hpp"
#include "core/engine/data_dir.hpp"
#include "core/engine/outgoing_transfer.hpp"
#include "core/engine/router.hpp"
#include "core/engine/runtime.hpp"
#include "core/engine/transfer_events.hpp"
#include "core/packages/received_packages.hpp"
#include "tests/e2e/device/command_registry.hpp"

namespace bc::tests::device {

namespace {

namespace engine = core::engine;

void install_engine_wiring() {
  engine::set_blob_protocol_source(engine::BlobProtocolSource{
      [] { return engine::get_blob_store(); }, [] { return engine::spawn_provider_event_loop(); }});
  engine::set_router_starter([]() -> asio::awaitable<Result<engine::ServingRouter>> {
    auto router = co_await engine::get_router();
    if (!router) co_return std::unexpected(std::move(router.error()));
    auto shared = std::make_shared<p2p::Router>(std::move(*router));
    co_return engine::ServingRouter{shared, [shared] { return shared->endpoint().address(); }};
  });
}

asio::awaitable<void> republish_at_start() {
  auto outcome = co_await engine::run_blocking([]() -> Result<std::uint64_t> {
    auto db = engine::history_db_path();
    if (!db) return std::unexpected(std::move(db.error()));
    return core::packages::republish_staged_packages(*db);
  });
  if (outcome) {
    emit_event("republished", json{{"count", *outcome}});
  } else {
    emit_event("republished", json{{"error", outcome.error().full_text()}});
  }
}

}  // namespace

void start_device() {
  install_engine_wiring();
  engine::spawn(republish_at_start);
  auto dir = engine::data_dir();
  emit_event("ready", json{{"pid", static_cast<std::int64_t>(::getpid())},
                           {"data_dir", dir ? dir->string() : std::string()}});
}

}  // namespace bc::tests::device
