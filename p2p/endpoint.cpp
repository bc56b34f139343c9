#include "p2p/endpoint.hpp"

#include <ifaddrs.h>
#include <net/if.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "p2p/address_record.hpp"
#include "p2p/detail/state.hpp"
#include "p2p/relay_protocol.hpp"

namespace bc::p2p {

using detail::ConnState;
using detail::on_strand;
using detail::OpPtr;

std::vector<std::string> relay_urls_from_environment() {
  std::vector<std::string> out;
  const char* v = std::getenv("BRINDLECOVE_RELAYS");
  if (!v) return out;
  std::string_view text(v);
  while (!text.empty()) {
    auto end = text.find_first_of(" ,");
    auto word = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (word.empty()) continue;
    if (parse_relay_url(word))
      out.emplace_back(word);
    else
      std::fprintf(stderr, "BRINDLECOVE_RELAYS: ignoring %.*s, not a relay URL\n",
                   static_cast<int>(word.size()), word.data());
  }
  return out;
}

namespace {

// Where relayed packets enter: a loopback socket of the family the endpoint dials with (IPv4
// first), bound for this alone.
Result<std::unique_ptr<detail::UdpSocket>> open_relay_socket(detail::EndpointState& s) {
  bool has_v4 = false;
  for (auto& sock : s.sockets) has_v4 = has_v4 || !sock->is_v6();
  asio::ip::address at = has_v4 ? asio::ip::address(asio::ip::address_v4::loopback())
                                 : asio::ip::address(asio::ip::address_v6::loopback());
  return detail::UdpSocket::open(s.strand, {at, 0});
}

}  // namespace

Result<Endpoint> Endpoint::bind(asio::any_io_executor executor, EndpointOptions options) {
  auto state = std::make_shared<detail::EndpointState>(executor, std::move(options));
  auto tls = detail::TlsIdentity::create(state->options.secret_key, detail::verify_peer_certificate);
  if (!tls) return std::unexpected(tls.error());
  state->tls = std::move(*tls);
  if (auto r = state->open_sockets(); !r) return std::unexpected(r.error());
  if (!state->options.relay_urls.empty()) {
    auto sock = open_relay_socket(*state);
    if (!sock) return std::unexpected(sock.error());
    auto relays = detail::RelayPaths::create(state->options.relay_urls, state->options.secret_key,
                                             (*sock)->local(), state->options.is_known_peer);
    if (!relays) return std::unexpected(relays.error());
    state->relays = std::move(*relays);
    state->relay_socket_owned = std::move(*sock);
    state->relay_socket = state->relay_socket_owned.get();
    if (state->options.publish_address) state->relays->set_publication(detail::address_of(*state));
  } else {
    // No relay of our own: a peer's address may still name one, and its relay is then dialled
    // too (ensure_relay_socket makes the socket on first use).
    auto relays = detail::RelayPaths::create({}, state->options.secret_key, std::nullopt,
                                             state->options.is_known_peer);
    if (!relays) return std::unexpected(relays.error());
    state->relays = std::move(*relays);
  }
  state->prepare_reflexive();
  state->watch_network();
  asio::post(state->strand, [state] { state->start(); });
  return Endpoint(std::move(state));
}

EndpointId Endpoint::id() const { return state_->id; }

const std::vector<asio::ip::udp::endpoint>& Endpoint::bound_addresses() const { return state_->bound; }

asio::any_io_executor Endpoint::executor() const { return state_->executor; }

bool Endpoint::online() const { return state_->relays && state_->relays->online(); }

bool Endpoint::public_address_unconfirmed() const {
  if (!online() || !state_->reflexive) return false;
  const auto& r = *state_->reflexive;
  std::lock_guard lock(r.mutex);
  return r.seen.empty() && r.unanswered_rounds >= detail::kUnconfirmedRounds;
}

namespace {

// The coroutine bodies of wait_online and resolve take the state by value: a coroutine starts
// only when awaited, and the handle it was called on may be gone by then.
asio::awaitable<bool> wait_online_on(std::shared_ptr<detail::EndpointState> ep,
                                     std::chrono::milliseconds limit) {
  if (!ep->relays || !ep->relays->home_url()) co_return false;
  // The relay threads own the state; a short poll keeps them free of any executor.
  auto deadline = std::chrono::steady_clock::now() + limit;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (!ep->relays->online() && std::chrono::steady_clock::now() < deadline) {
    timer.expires_after(std::chrono::milliseconds(10));
    auto [ec] = co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    if (ec) break;
  }
  co_return ep->relays->online();
}

asio::awaitable<Result<PeerAddress>> resolve_on(std::shared_ptr<detail::EndpointState> ep, EndpointId id);

}  // namespace

asio::awaitable<bool> Endpoint::wait_online(std::chrono::milliseconds limit) {
  return wait_online_on(state_, limit);
}

PeerAddress detail::address_of(const detail::EndpointState& state) {
  PeerAddress out;
  out.id = state.id;
  if (state.relays) out.relay_url = state.relays->home_url();
  for (const auto& b : state.bound) {
    if (!b.address().is_unspecified()) {
      out.direct_addresses.push_back(b);
      continue;
    }
    // A wildcard socket is reachable on every interface address of its family.
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) continue;
    for (ifaddrs* i = list; i; i = i->ifa_next) {
      if (!i->ifa_addr || !(i->ifa_flags & IFF_UP)) continue;
      int family = i->ifa_addr->sa_family;
      if (b.address().is_v4() && family == AF_INET) {
        auto* sin = reinterpret_cast<sockaddr_in*>(i->ifa_addr);
        asio::ip::address_v4 a(ntohl(sin->sin_addr.s_addr));
        out.direct_addresses.emplace_back(a, b.port());
      } else if (b.address().is_v6() && family == AF_INET6) {
        auto* sin6 = reinterpret_cast<sockaddr_in6*>(i->ifa_addr);
        asio::ip::address_v6::bytes_type bytes;
        std::memcpy(bytes.data(), &sin6->sin6_addr, 16);
        asio::ip::address_v6 a(bytes);
        if (a.is_link_local()) continue;  // unusable without a scope
        out.direct_addresses.emplace_back(a, b.port());
      }
    }
    freeifaddrs(list);
  }
  if (state.reflexive) {
    // Where a NAT shows us: the address a peer outside can punch towards.
    std::lock_guard lock(state.reflexive->mutex);
    for (const auto& [sock, seen] : state.reflexive->seen)
      if (std::find(out.direct_addresses.begin(), out.direct_addresses.end(), seen) == out.direct_addresses.end())
        out.direct_addresses.push_back(seen);
  }
  return out;
}

PeerAddress Endpoint::address() const { return detail::address_of(*state_); }

asio::awaitable<Result<PeerAddress>> Endpoint::resolve(EndpointId id) { return resolve_on(state_, id); }

namespace {

asio::awaitable<Result<PeerAddress>> resolve_on(std::shared_ptr<detail::EndpointState> ep, EndpointId id) {
  if (!ep->relays || !ep->relays->home_url())
    co_return fail(ErrorCode::unreachable, "cannot look up " + id.to_hex() + ": no relay is configured");
  using Bytes = Result<std::vector<std::uint8_t>>;
  // Named, not a temporary: GCC 12 destroys closures passed in a co_await twice.
  auto initiate = [ep, id](auto handler) {
    auto ex = asio::get_associated_executor(handler, ep->executor);
    auto work = asio::make_work_guard(ex);
    ep->relays->lookup(id, [h = std::move(handler), w = std::move(work)](Bytes r) mutable {
      // Called on a relay thread: resume the caller on its own executor.
      auto home = w.get_executor();
      asio::post(home, [h = std::move(h), r = std::move(r), w = std::move(w)]() mutable {
        std::move(h)(std::move(r));
      });
    });
  };
  auto bytes = co_await asio::async_initiate<decltype(asio::use_awaitable), void(Bytes)>(
      std::move(initiate), asio::use_awaitable);
  if (!bytes) co_return fail(ErrorCode::unreachable, "cannot look up " + id.to_hex() + ": " + bytes.error().message);
  if (bytes->empty())
    co_return fail(ErrorCode::unreachable, "the relay knows no address of " + id.to_hex());
  auto record = verify_address_record(*bytes, id, unix_now());
  if (!record) co_return fail(ErrorCode::unreachable, "cannot look up " + id.to_hex() + ": " + record.error().message);
  co_return record->address;
}

}  // namespace

asio::awaitable<Result<Connection>> Endpoint::connect(PeerAddress peer, std::string alpn) {
  auto ep = state_;
  if (!peer.relay_url && peer.direct_addresses.empty()) {
    auto found = co_await resolve_on(ep, peer.id);
    if (!found) co_return std::unexpected(found.error());
    peer = std::move(*found);
  }
  auto args = std::make_shared<std::pair<PeerAddress, std::string>>(std::move(peer), std::move(alpn));
  // Named, not a temporary: GCC 12 destroys closures passed in a co_await twice.
  auto start = [ep, args](OpPtr<std::shared_ptr<ConnState>> op) {
        ep->start_connect(op, args->first, args->second);
      };
  auto r = co_await on_strand<std::shared_ptr<ConnState>>(ep->strand, std::move(start));
  if (!r) co_return std::unexpected(r.error());
  co_return Connection(std::move(*r));
}

asio::awaitable<Result<Connection>> Endpoint::accept() {
  auto ep = state_;
  // Named, not a temporary: GCC 12 destroys closures passed in a co_await twice.
  auto start = [ep](OpPtr<std::shared_ptr<ConnState>> op) { ep->start_accept(op); };
  auto r = co_await on_strand<std::shared_ptr<ConnState>>(ep->strand, std::move(start));
  if (!r) co_return std::unexpected(r.error());
  co_return Connection(std::move(*r));
}

asio::awaitable<Result<Connection>> detail::EndpointAccess::connect_without_alpn(const Endpoint& e,
                                                                               PeerAddress peer) {
  auto ep = e.state_;
  auto args = std::make_shared<PeerAddress>(std::move(peer));
  // Named, not a temporary: GCC 12 destroys closures passed in a co_await twice.
  auto start = [ep, args](OpPtr<std::shared_ptr<ConnState>> op) {
        ep->start_connect(op, *args, "none", false);
      };
  auto r = co_await on_strand<std::shared_ptr<ConnState>>(ep->strand, std::move(start));
  if (!r) co_return std::unexpected(r.error());
  co_return Connection(std::move(*r));
}

asio::awaitable<detail::Census> detail::EndpointAccess::census(const Endpoint& e) {
  auto ep = e.state_;
  // Named, not a temporary: GCC 12 destroys closures passed in a co_await twice.
  auto start = [ep](OpPtr<Census> op) {
    Census c;
    c.connections = ep->all_.size();
    c.connection_ids = ep->by_cid_.size();
    for (const auto& s : ep->sockets) c.sockets += s->socket().is_open() ? 1 : 0;
    if (ep->relay_socket && ep->relay_socket->socket().is_open()) ++c.sockets;
    c.live_connections = g_live_connections.load();
    c.live_dials = g_live_dials.load();
    c.send_errors = ep->send_errors;
    if (ep->relays) c.bridges = ep->relays->bridge_counts();
    op->complete(c);
  };
  auto r = co_await on_strand<Census>(ep->strand, std::move(start));
  co_return r ? *r : Census{};
}

void Endpoint::set_accepted_alpns(std::vector<std::string> alpns) {
  auto ep = state_;
  asio::post(ep->strand, [ep, alpns = std::move(alpns)]() mutable { ep->alpns = std::move(alpns); });
}

asio::awaitable<void> Endpoint::close() {
  auto ep = state_;
  // Named, not a temporary: GCC 12 destroys closures passed in a co_await twice.
  auto start = [ep](OpPtr<bool> op) {
    ep->close_all();
    op->complete(true);
  };
  co_await on_strand<bool>(ep->strand, std::move(start));
}

}  // namespace bc::p2p
