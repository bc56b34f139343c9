// The QUIC endpoint of one process: UDP sockets, the identity, and every connection.
//
// An endpoint is both client and server. It dials peers by id (the dialled peer must prove it
// holds that id's key) and accepts connections whose ALPN names one of the accepted protocols;
// until set_accepted_alpns() names some (the router does that when it starts), every incoming
// handshake is refused. Clients must present a key too; it becomes the connection's remote id.
//
// Threading: all protocol state lives on one strand over the executor given to bind(); the
// handle can be used from any thread. The endpoint runs until close().
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "p2p/address.hpp"
#include "p2p/connection.hpp"
#include "p2p/error.hpp"
#include "p2p/identity.hpp"

namespace bc::p2p {

namespace detail {
class EndpointState;
struct EndpointAccess;
}

struct EndpointOptions {
  explicit EndpointOptions(SecretKey key) : secret_key(std::move(key)) {}

  SecretKey secret_key;
  // One socket per entry. The default binds every IPv4 and IPv6 interface on ephemeral ports;
  // tests bind 127.0.0.1 / ::1 so that nothing else is advertised or reached.
  std::vector<asio::ip::udp::endpoint> bind_addresses{
      {asio::ip::address_v4::any(), 0}, {asio::ip::address_v6::any(), 0}};
  // Relay servers to use; none by default. Relaying is not implemented in this version, so
  // the list is kept but no relay URL is advertised.
  std::vector<std::string> relay_urls;
  // A connection with no packet from the peer for this long is dropped.
  std::chrono::milliseconds idle_timeout{30'000};
  // Keeps quiet connections alive by pinging after this much silence; zero turns it off.
  std::chrono::milliseconds keep_alive{5'000};
  // How long one address may take to complete a handshake before the next one is tried.
  std::chrono::milliseconds handshake_timeout{10'000};
};

class Endpoint {
 public:
  // Opens the sockets. Fails if any bind address cannot be bound.
  static Result<Endpoint> bind(asio::any_io_executor executor, EndpointOptions options);

  EndpointId id() const;
  // The id and the direct addresses the sockets listen on (wildcard binds list the machine's
  // interface addresses). No relay URL in this version.
  PeerAddress address() const;
  const std::vector<asio::ip::udp::endpoint>& bound_addresses() const;
  asio::any_io_executor executor() const;

  // Dials the peer over QUIC with the given ALPN, trying each direct address in turn until one
  // completes the handshake with a server holding peer.id's key. Cancel-safe: cancelling
  // abandons the attempt in progress.
  asio::awaitable<Result<Connection>> connect(PeerAddress peer, std::string alpn);

  // The next incoming connection whose handshake is confirmed.
  asio::awaitable<Result<Connection>> accept();
  // The ALPN names incoming handshakes may use; empty (the initial state) refuses all.
  void set_accepted_alpns(std::vector<std::string> alpns);

  // Closes every connection (peers see code 0, "endpoint closed") and the sockets. Pending
  // operations fail with ErrorCode::endpoint_closed.
  asio::awaitable<void> close();

 private:
  friend struct detail::EndpointAccess;
  explicit Endpoint(std::shared_ptr<detail::EndpointState> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::EndpointState> state_;
};

}  // namespace bc::p2p
