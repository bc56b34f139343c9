// Serves incoming connections by application protocol.
//
// Handlers are registered by ALPN name before start(); from start() on, the endpoint accepts
// exactly those names (before it, every incoming handshake is refused). Each connection runs
// its handler in its own coroutine on the endpoint's executor, so connections are served
// concurrently. A handler that fails (returns an error or throws) closes only its own
// connection, with code 1. After a handler succeeds the router lets the peer close first (it
// may still be receiving the last bytes), and closes with code 0 after a grace period. Whatever
// the handler does, the endpoint closes a stranger's connection that keeps no stream open for
// EndpointOptions::stranger_idle_timeout (see there, and max_incoming_connections for who may
// stay at the cap).
#pragma once

#include <asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "p2p/connection.hpp"
#include "p2p/endpoint.hpp"

namespace bc::p2p {

class Router {
 public:
  using Handler = std::function<asio::awaitable<Result<void>>(Connection)>;

  explicit Router(Endpoint endpoint);

  // Registers (or replaces) the handler for one ALPN name. Only before start().
  Router& accept(std::string alpn, Handler handler);
  // Starts accepting and serving. Idempotent.
  void start();
  // Refuses new connections; connections being served run on.
  void stop();

  const Endpoint& endpoint() const;

  // How long a successful handler's connection waits for the peer to close.
  static constexpr std::chrono::seconds close_grace{10};

 struct State;  // internal

 private:
  std::shared_ptr<State> state_;
};

}  // namespace bc::p2p
