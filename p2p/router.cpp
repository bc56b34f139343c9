/*
 * Accepts connections in one loop and hands each to a coroutine that runs the handler chosen by
 * its ALPN name. The loop and those coroutines share ownership of the state, so they can outlive
 * the Router. Handlers are registered first, then start() publishes their names and launches the
 * loop.
 */
#include "p2p/router.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <atomic>
#include <exception>

namespace bc::p2p {

struct Router::State {
  explicit State(Endpoint e) : endpoint(std::move(e)) {}
  Endpoint endpoint;
  std::map<std::string, Handler> handlers;  // fixed once started
  std::atomic<bool> started{false};
  std::atomic<bool> stopped{false};
};

namespace {

asio::awaitable<void> serve(std::shared_ptr<Router::State> state, Connection conn) {
  auto it = state->handlers.find(conn.alpn());
  if (it == state->handlers.end()) {
    conn.close(1, "unknown application protocol");
    co_return;
  }
  Result<void> result = fail(ErrorCode::cancelled, "not run");
  try {
    result = co_await it->second(conn);
  } catch (const std::exception& e) {
    result = fail(ErrorCode::io, e.what());
  } catch (...) {
    result = fail(ErrorCode::io, "the handler failed");
  }
  // The peer learns only that something failed; the handler's own message is not sent.
  if (!result) {
    conn.close(1, "internal error");
    co_return;
  }
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer grace(co_await asio::this_coro::executor, Router::close_grace);
  // Whichever finishes first cancels the other wait.
  co_await (conn.closed() || grace.async_wait(asio::use_awaitable));
  conn.close(0, "");
}

asio::awaitable<void> accept_loop(std::shared_ptr<Router::State> state) {
  auto ex = co_await asio::this_coro::executor;
  while (!state->stopped) {
    auto conn = co_await state->endpoint.accept();
    if (!conn) {
      if (conn.error().code == ErrorCode::endpoint_closed) co_return;
      continue;
    }
    // stop() does not wake a pending accept, so a connection may still come out of it afterwards.
    if (state->stopped) {
      conn->close(0, "not serving");
      continue;
    }
    asio::co_spawn(ex, serve(state, std::move(*conn)), asio::detached);
  }
}

}  // namespace

Router::Router(Endpoint endpoint) : state_(std::make_shared<State>(std::move(endpoint))) {}

Router& Router::accept(std::string alpn, Handler handler) {
  // After start() a registration is silently dropped, which lets serve() read the map without a
  // lock.
  if (!state_->started) state_->handlers[std::move(alpn)] = std::move(handler);
  return *this;
}

void Router::start() {
  if (state_->started.exchange(true)) return;
  std::vector<std::string> names;
  for (const auto& [name, h] : state_->handlers) names.push_back(name);
  state_->endpoint.set_accepted_alpns(std::move(names));
  asio::co_spawn(state_->endpoint.executor(), accept_loop(state_), asio::detached);
}

void Router::stop() {
  // started stays set, so a stopped router cannot be started again.
  state_->stopped = true;
  state_->endpoint.set_accepted_alpns({});
}

const Endpoint& Router::endpoint() const { return state_->endpoint; }

}  // namespace bc::p2p
