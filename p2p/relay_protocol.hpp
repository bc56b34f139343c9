// The relay protocol: how an endpoint and a relay server talk over TLS on TCP.
//
// A relay forwards QUIC datagrams, already encrypted end to end, between endpoints connected to
// it, addressed by endpoint id. It never holds a key that could read them. Everything here is
// blocking I/O on a connected TCP socket, shared by the relay server and the endpoint's client.
//
// Framing: every message is one frame: type (1 byte), payload length (2 bytes, big-endian),
// payload. After the TLS handshake:
//   relay  -> client  challenge  32 random bytes
//   client -> relay   auth       32-byte endpoint id, 64-byte Ed25519 signature over
//                                auth_message(challenge, exporter)
//   relay  -> client  accepted   empty; or the relay closes the connection
//   client -> relay   send       32-byte destination id, one datagram
//   relay  -> client  receive    32-byte source id, one datagram
//   client -> relay   publish    the client's own signed address record (address_record.hpp)
//   client -> relay   lookup     4-byte request number, 32-byte id
//   relay  -> client  record     the request number, then the id's record or nothing
// The relay keeps the latest fresh record each client published under its proven id and
// answers lookups from any authenticated client; it checks records on publish, and the asking
// endpoint checks them again, so a relay cannot make up where a device is.
// The signature covers a TLS exporter value, so a challenge answered on one TLS connection cannot
// be replayed on another.
//
// Relay URLs name the relay's own Ed25519 key, which its TLS certificate must carry:
// "relay://<ip>:<port>/<64 hex key>" (IPv6 as "[addr]:port").
#pragma once

#include <gnutls/gnutls.h>

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <asio/ip/tcp.hpp>

#include "p2p/error.hpp"
#include "p2p/identity.hpp"

namespace bc::p2p {

namespace detail {
class TlsIdentity;
}

enum class RelayFrame : std::uint8_t {
  challenge = 1,
  auth = 2,
  accepted = 3,
  send = 4,
  receive = 5,
  publish = 6,
  lookup = 7,
  record = 8,
};
constexpr std::size_t kRelayRequestIdSize = 4;

// No QUIC packet we send is larger; the relay refuses bigger datagrams.
constexpr std::size_t kRelayMaxDatagram = 2048;
constexpr std::size_t kRelayChallengeSize = 32;
constexpr std::size_t kRelaySignatureSize = 64;

struct RelayUrl {
  asio::ip::tcp::endpoint address;
  EndpointId key;
};
// "relay://<ip>:<port>/<relay key>" ("[ip]" for IPv6, never with a zone).
Result<RelayUrl> parse_relay_url(std::string_view text);
std::string format_relay_url(const RelayUrl& url);

// The bytes an endpoint signs to prove its key to a relay.
std::vector<std::uint8_t> relay_auth_message(std::span<const std::uint8_t> challenge,
                                             std::span<const std::uint8_t> exporter);
std::array<std::uint8_t, kRelaySignatureSize> relay_sign(const SecretKey& key,
                                                         std::span<const std::uint8_t> message);
bool relay_verify(const EndpointId& id, std::span<const std::uint8_t> message,
                  std::span<const std::uint8_t> signature);

// A blocking TLS 1.3 session over a connected TCP socket, framed as above. One thread may read
// while another writes; nothing else is shared.
class RelayTls {
 public:
  // Client: the server's certificate must carry `relay_key`. Owns fd once it succeeds; on
  // failure fd stays the caller's to close.
  static Result<std::unique_ptr<RelayTls>> client(int fd, const EndpointId& relay_key);
  // Server with the relay's identity; the client presents no certificate. Owns fd as above.
  static Result<std::unique_ptr<RelayTls>> server(int fd, const detail::TlsIdentity& identity);
  ~RelayTls();
  RelayTls(const RelayTls&) = delete;
  RelayTls& operator=(const RelayTls&) = delete;

  // Writes whole frames (several may be packed into `bytes` by append_frame).
  Result<void> write(std::span<const std::uint8_t> bytes);
  Result<void> write_frame(RelayFrame type, std::span<const std::uint8_t> a,
                           std::span<const std::uint8_t> b = {});
  // The next frame; its payload stays valid until the next call. Fails at end of stream.
  struct Frame {
    RelayFrame type;
    std::span<const std::uint8_t> payload;
  };
  Result<Frame> read_frame();
  // True when the next read_frame() returns at once, a whole frame being buffered already.
  bool frame_ready() const;
  // 32 bytes bound to this TLS connection (RFC 5705 / TLS 1.3 exporter).
  Result<std::array<std::uint8_t, 32>> exporter();
  // Wakes a blocked reader or writer on another thread; the session is dead afterwards.
  void abort();
  int fd() const { return fd_; }

 private:
  RelayTls() = default;
  Result<void> handshake();
  int fd_ = -1;
  gnutls_session_t session_ = nullptr;
  gnutls_certificate_credentials_t own_credentials_ = nullptr;
  std::unique_ptr<detail::TlsIdentity> client_identity_;
  EndpointId expected_;
  std::vector<std::uint8_t> rx_;
  std::size_t rx_begin_ = 0, rx_end_ = 0;
};

// Turns on TCP keepalive probes so that a peer that vanished without closing (a machine that
// lost power, a dropped NAT mapping) is noticed within about half a minute.
void relay_keepalive(int fd);

// Appends one frame to a buffer (for packing several frames into one TLS record).
void append_relay_frame(std::vector<std::uint8_t>& out, RelayFrame type,
                        std::span<const std::uint8_t> a, std::span<const std::uint8_t> b = {});

}  // namespace bc::p2p
