#include "core/transfer/endpoint.hpp"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>

#include "core/contacts/known_devices.hpp"
#include "core/engine/data_dir.hpp"
#include "core/engine/identity.hpp"
#include "core/engine/runtime.hpp"
#include "p2p/address.hpp"

namespace bc::core::transfer {

using engine::AsyncOnceCell;
using engine::EngineError;
using engine::load_identity_key;
using engine::Result;
using engine::Runtime;

AsyncOnceCell<p2p::Endpoint, EngineError> ENDPOINT;

namespace {

constexpr std::chrono::milliseconds kOnlineWait{10'000};

std::mutex g_timing_mutex;
std::optional<std::chrono::milliseconds> g_online_wait;        // guarded by g_timing_mutex
std::optional<std::chrono::milliseconds> g_handshake_timeout;  // guarded by g_timing_mutex
std::optional<std::chrono::milliseconds> g_bridge_idle;        // guarded by g_timing_mutex

std::chrono::milliseconds online_wait() {
  std::lock_guard lock(g_timing_mutex);
  return g_online_wait.value_or(kOnlineWait);
}

std::optional<std::chrono::milliseconds> handshake_timeout() {
  std::lock_guard lock(g_timing_mutex);
  return g_handshake_timeout;
}

std::optional<std::chrono::milliseconds> bridge_idle() {
  std::lock_guard lock(g_timing_mutex);
  return g_bridge_idle;
}

}  // namespace

namespace endpoint_testing {
void set_online_wait(std::optional<std::chrono::milliseconds> limit) {
  std::lock_guard lock(g_timing_mutex);
  g_online_wait = limit;
}
void set_handshake_timeout(std::optional<std::chrono::milliseconds> limit) {
  std::lock_guard lock(g_timing_mutex);
  g_handshake_timeout = limit;
}
void set_bridge_idle(std::optional<std::chrono::milliseconds> limit) {
  std::lock_guard lock(g_timing_mutex);
  g_bridge_idle = limit;
}
}  // namespace endpoint_testing

std::vector<std::string> parse_address_list(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    auto comma = text.find(',');
    auto item = text.substr(0, comma);
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (!item.empty()) out.emplace_back(item);
  }
  return out;
}

asio::awaitable<Result<p2p::Endpoint>> create_endpoint() {
  auto key = load_identity_key();
  if (!key) co_return std::unexpected(std::move(key.error()));
  auto secret = p2p::SecretKey::from_seed(key->seed());
  if (!secret) co_return std::unexpected(EngineError::message(secret.error().message));
  // The options take their relays from BRINDLECOVE_RELAYS through the component's own reader
  // (spaces or commas between URLs).
  p2p::EndpointOptions options(*secret);
  if (const auto limit = handshake_timeout()) options.handshake_timeout = *limit;
  if (const auto idle = bridge_idle()) {
    options.relay_bridge_idle = *idle;
    options.retry_token_lifetime = std::min(options.retry_token_lifetime, *idle);
  }
  // The contacts and own devices get room among the incoming connections that strangers cannot
  // take. Without a database every peer is a stranger, as before it existed.
  if (auto db = engine::history_db_path()) {
    // Named first: GCC 12 destroys a closure passed straight into a co_await twice.
    auto reading =
        engine::run_blocking([path = *db] { return contacts::watched_known_devices(path); });
    auto known = co_await std::move(reading);
    options.is_known_peer = [known](const p2p::EndpointId& id) {
      return known->contains(id.to_hex());
    };
  }
  if (const char* bind = std::getenv("BRINDLECOVE_BIND_ADDRESSES")) {
    std::vector<asio::ip::udp::endpoint> addresses;
    for (const auto& text : parse_address_list(bind)) {
      auto address = p2p::parse_socket_address(text);
      if (!address) co_return std::unexpected(EngineError::message(address.error().message));
      addresses.push_back(*address);
    }
    if (!addresses.empty()) options.bind_addresses = std::move(addresses);
  }
  auto endpoint =
      p2p::Endpoint::bind(Runtime::instance().io_context().get_executor(), std::move(options));
  if (!endpoint) co_return std::unexpected(EngineError::message(endpoint.error().message));
  // Online means a live connection to the home relay, where the endpoint's address record is
  // published and peers known only by id are looked up; the first dial after start needs it.
  // A wait that runs out is no failure: direct addresses work without a relay, and a relay
  // connection made later is used once it is up. Without a relay it ends at once.
  (void)co_await endpoint->wait_online(online_wait());
  co_return std::move(*endpoint);
}

namespace {
std::atomic<bool> g_closing_for_exit{false};
}  // namespace

void close_endpoint_for_exit(std::chrono::milliseconds limit) {
  g_closing_for_exit.store(true);
  const p2p::Endpoint* made = ENDPOINT.get();
  if (!made) return;
  p2p::Endpoint endpoint = *made;
  (void)engine::block_on(engine::with_timeout(limit, endpoint.close()));
}

bool closing_for_exit() { return g_closing_for_exit.load(); }

asio::awaitable<Result<p2p::Endpoint>> get_endpoint() {
  if (const p2p::Endpoint* e = ENDPOINT.get()) co_return *e;
  // Named, not a temporary: GCC 12 destroys closures passed in a co_await twice.
  auto create = [] { return create_endpoint(); };
  co_return co_await ENDPOINT.get_or_try_init(std::move(create));
}

}  // namespace bc::core::transfer
