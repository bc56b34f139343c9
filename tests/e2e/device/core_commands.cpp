// Commands about the device itself: liveness, identity and address, settings and Warp.
//
//   ping                         → {"pong": true}
//   commands                     → the registered command names
//   device_id                    → {"device_id": hex}
//   address                      → {"device_id": hex, "relay_url": text|null, "direct":
//   ["ip:port"], "online": bool}
//                                  (binds the endpoint when this is its first use; online: the
//                                  home relay is connected)
//   setting_get {key}            → {"value": text|null}
//   setting_set {key, value}     → {}
//   warp_beta {on: bool}         → {}
//   vault_unlock {key}           → {}: the private vault's key set (padded standard base64 of
//                                  32 bytes), as unlocking the vault does
//   warp_idle                    → {"known_bytes": n, "total_bytes": n} once every queued
//                                  accounting has run
//   timings {connect_attempt_ms, connect_pause_ms, handshake_ms, service_connect_ms,
//            service_request_ms, service_stall_s, receive_stall_ms}
//                                → {}: shortens the engine's waits so a test of a silent peer
//                                  or service is quick; each key is optional (left out: the
//                                  product's value). handshake_ms applies to an endpoint made
//                                  afterwards, so send it before anything binds the endpoint.
//   drop_free_space {bytes?}     → {}: the free space drop downloads see for any folder (left
//                                  out: the file system's own again)
//   wall_clock {offset_s}        → {}: the system clock as the engine reads it, set that many
//                                  seconds away from the machine's (0: as it is)
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/cloud/drops.hpp"
#include "core/cloud/service_client.hpp"
#include "core/engine/identity.hpp"
#include "core/engine/runtime.hpp"
#include "core/engine/settings.hpp"
#include "core/engine/unix_now.hpp"
#include "core/transfer/endpoint.hpp"
#include "core/transfer/receive_transfer.hpp"
#include "core/transfer/warp.hpp"
#include "core/vault/vault.hpp"
#include "p2p/address.hpp"
#include "p2p/detail/state.hpp"
#include "tests/e2e/device/command_registry.hpp"

namespace bc::tests::device {

using core::engine::fail;
using core::engine::Result;

namespace {

namespace engine = core::engine;

const CommandRegistration kDropFreeSpace(
    "drop_free_space", [](json args) -> asio::awaitable<Result<json>> {
      core::cloud::drops_testing::FreeSpaceQuery query;
      if (args.contains("bytes") && args["bytes"].is_number_unsigned()) {
        const auto bytes = args["bytes"].get<std::uint64_t>();
        query = [bytes](const std::filesystem::path&)
            -> std::expected<std::uint64_t, std::error_code> { return bytes; };
      }
      core::cloud::drops_testing::set_free_space_query(std::move(query));
      co_return json::object();
    });

const CommandRegistration kWallClock("wall_clock", [](json args) -> asio::awaitable<Result<json>> {
  core::engine::unix_now_testing::offset = integer_arg_or(args, "offset_s", 0);
  co_return json::object();
});

const CommandRegistration kPing("ping", [](json) -> asio::awaitable<Result<json>> {
  co_return json{{"pong", true}};
});

const CommandRegistration kCommands("commands", [](json) -> asio::awaitable<Result<json>> {
  co_return json(command_names());
});

const CommandRegistration kDeviceId("device_id", [](json) -> asio::awaitable<Result<json>> {
  auto id = engine::this_device_id();
  if (!id) co_return std::unexpected(std::move(id.error()));
  co_return json{{"device_id", *id}};
});

const CommandRegistration kAddress("address", [](json) -> asio::awaitable<Result<json>> {
  auto endpoint = co_await core::transfer::get_endpoint();
  if (!endpoint) co_return std::unexpected(std::move(endpoint.error()));
  const p2p::PeerAddress address = endpoint->address();
  json direct = json::array();
  for (const auto& a : address.direct_addresses) direct.push_back(p2p::format_socket_address(a));
  auto id = engine::this_device_id();
  co_return json{{"device_id", id ? *id : std::string()},
                 {"relay_url", address.relay_url ? json(*address.relay_url) : json(nullptr)},
                 {"direct", std::move(direct)},
                 {"online", endpoint->online()},
                 {"public_unconfirmed", endpoint->public_address_unconfirmed()}};
});

// The endpoint's relay bridges: how many stand for known peers and for strangers now, and how
// many went back unused, were taken for a newcomer, or were never made for a datagram that
// could begin nothing.
const CommandRegistration kRelayBridges("relay_bridges", [](json) -> asio::awaitable<Result<json>> {
  auto endpoint = co_await core::transfer::get_endpoint();
  if (!endpoint) co_return std::unexpected(std::move(endpoint.error()));
  const auto census = co_await p2p::detail::EndpointAccess::census(*endpoint);
  const auto& b = census.bridges;
  co_return json{{"known", b.known},
                 {"strangers", b.strangers},
                 {"given_back", b.given_back},
                 {"reused", b.reused},
                 {"refused", b.refused}};
});

const CommandRegistration kSettingGet(
    "setting_get", [](json args) -> asio::awaitable<Result<json>> {
      auto key = text_arg(args, "key");
      if (!key) co_return std::unexpected(std::move(key.error()));
      auto value = engine::get_setting(*key);
      if (!value) co_return std::unexpected(std::move(value.error()));
      co_return json{{"value", *value ? json(**value) : json(nullptr)}};
    });

const CommandRegistration kSettingSet("setting_set",
                                      [](json args) -> asio::awaitable<Result<json>> {
                                        auto key = text_arg(args, "key");
                                        if (!key) co_return std::unexpected(std::move(key.error()));
                                        auto value = text_arg(args, "value");
                                        if (!value)
                                          co_return std::unexpected(std::move(value.error()));
                                        auto done = engine::set_setting(*key, *value);
                                        if (!done)
                                          co_return std::unexpected(std::move(done.error()));
                                        co_return json::object();
                                      });

const CommandRegistration kWarpBeta("warp_beta", [](json args) -> asio::awaitable<Result<json>> {
  if (!args.is_object() || !args.contains("on") || !args["on"].is_boolean()) {
    co_return fail("argument on must be a boolean");
  }
  auto done = core::transfer::set_warp_beta(args["on"].get<bool>());
  if (!done) co_return std::unexpected(std::move(done.error()));
  co_return json::object();
});

const CommandRegistration kVaultUnlock("vault_unlock",
                                       [](json args) -> asio::awaitable<Result<json>> {
                                         auto key = text_arg(args, "key");
                                         if (!key)
                                           co_return std::unexpected(std::move(key.error()));
                                         auto done = core::vault::set_vault_key(*key);
                                         if (!done)
                                           co_return std::unexpected(std::move(done.error()));
                                         co_return json::object();
                                       });

const CommandRegistration kWarpIdle("warp_idle", [](json) -> asio::awaitable<Result<json>> {
  // The wait blocks a thread; keep it off the runtime's.
  co_await engine::run_blocking([] { core::transfer::wait_for_warp_idle(); });
  co_return json{{"known_bytes", engine::setting_u64(core::transfer::kWarpKnownBytesKey)},
                 {"total_bytes", engine::setting_u64(core::transfer::kWarpTotalBytesKey)}};
});

std::optional<std::chrono::milliseconds> milliseconds_arg(const json& args, const char* key) {
  if (!args.contains(key)) return std::nullopt;
  return std::chrono::milliseconds(integer_arg_or(args, key, 0));
}

const CommandRegistration kTimings("timings", [](json args) -> asio::awaitable<Result<json>> {
  const auto attempt = milliseconds_arg(args, "connect_attempt_ms");
  const auto pause = milliseconds_arg(args, "connect_pause_ms");
  if (attempt || pause) core::transfer::receive_testing::set_connect_timing(attempt, pause);
  if (const auto stall = milliseconds_arg(args, "receive_stall_ms")) {
    core::transfer::receive_testing::set_stall_limit(stall);
  }
  if (const auto handshake = milliseconds_arg(args, "handshake_ms")) {
    core::transfer::endpoint_testing::set_handshake_timeout(handshake);
  }
  if (const auto idle = milliseconds_arg(args, "bridge_idle_ms")) {
    core::transfer::endpoint_testing::set_bridge_idle(idle);
  }
  const auto connect = milliseconds_arg(args, "service_connect_ms");
  const auto request = milliseconds_arg(args, "service_request_ms");
  if (connect || request || args.contains("service_stall_s")) {
    core::cloud::ServiceLimits limits;
    if (connect) limits.connect = *connect;
    if (request) limits.whole_request = *request;
    if (args.contains("service_stall_s")) {
      limits.stall = std::chrono::seconds(integer_arg_or(args, "service_stall_s", 30));
    }
    core::cloud::service_testing::set_limits(limits);
  }
  co_return json::object();
});

}  // namespace
}  // namespace bc::tests::device
