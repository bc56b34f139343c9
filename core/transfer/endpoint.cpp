#include "core/transfer/endpoint.hpp"

#include <cstdlib>

#include "core/engine/identity.hpp"
#include "core/engine/runtime.hpp"
#include "p2p/address.hpp"

namespace bc::core::engine {

AsyncOnceCell<p2p::Endpoint, EngineError> ENDPOINT;

std::vector<std::string> parse_relay_list(std::string_view text) {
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
  p2p::EndpointOptions options(*secret);
  if (const char* relays = std::getenv("BRINDLECOVE_RELAYS"))
    options.relay_urls = parse_relay_list(relays);
  if (const char* bind = std::getenv("BRINDLECOVE_BIND_ADDRESSES")) {
    std::vector<asio::ip::udp::endpoint> addresses;
    for (const auto& text : parse_relay_list(bind)) {
      auto address = p2p::parse_socket_address(text);
      if (!address) co_return std::unexpected(EngineError::message(address.error().message));
      addresses.push_back(*address);
    }
    if (!addresses.empty()) options.bind_addresses = std::move(addresses);
  }
  auto endpoint =
      p2p::Endpoint::bind(Runtime::instance().io_context().get_executor(), std::move(options));
  if (!endpoint) co_return std::unexpected(EngineError::message(endpoint.error().message));
  // The online wait is for a home relay connection; this endpoint makes none yet, so there is
  // nothing to wait for and the endpoint is returned at once.
  co_return std::move(*endpoint);
}

asio::awaitable<Result<p2p::Endpoint>> get_endpoint() {
  if (const p2p::Endpoint* e = ENDPOINT.get()) co_return *e;
  // Named, not a temporary: GCC 12 destroys closures passed in a co_await twice.
  auto create = [] { return create_endpoint(); };
  co_return co_await ENDPOINT.get_or_try_init(std::move(create));
}

}  // namespace bc::core::engine
