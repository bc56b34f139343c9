#include "p2p/endpoint.hpp"

#include <ifaddrs.h>
#include <net/if.h>

#include "p2p/detail/state.hpp"

namespace bc::p2p {

using detail::ConnState;
using detail::on_strand;
using detail::OpPtr;

Result<Endpoint> Endpoint::bind(asio::any_io_executor executor, EndpointOptions options) {
  auto state = std::make_shared<detail::EndpointState>(executor, std::move(options));
  auto tls = detail::TlsIdentity::create(state->options.secret_key, detail::verify_peer_certificate);
  if (!tls) return std::unexpected(tls.error());
  state->tls = std::move(*tls);
  if (auto r = state->open_sockets(); !r) return std::unexpected(r.error());
  asio::post(state->strand, [state] { state->start(); });
  return Endpoint(std::move(state));
}

EndpointId Endpoint::id() const { return state_->id; }

const std::vector<asio::ip::udp::endpoint>& Endpoint::bound_addresses() const { return state_->bound; }

asio::any_io_executor Endpoint::executor() const { return state_->executor; }

PeerAddress Endpoint::address() const {
  PeerAddress out;
  out.id = state_->id;
  for (const auto& b : state_->bound) {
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
  return out;
}

asio::awaitable<Result<Connection>> Endpoint::connect(PeerAddress peer, std::string alpn) {
  auto ep = state_;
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
