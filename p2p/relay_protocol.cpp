/*
 * Carries framed messages between an endpoint and a relay over blocking TLS, and supplies the URL
 * parsing and the signatures that tie each side to a key. A session comes from client() or
 * server(), which run the handshake before handing it out. Reads then go through one receive
 * buffer that read_frame() and frame_ready() share, while writes keep no state of their own. For
 * authentication, the exporter() value goes with the challenge into relay_auth_message(), whose
 * bytes relay_sign() signs and relay_verify() checks.
 */
#include "p2p/relay_protocol.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "p2p/address.hpp"
#include "p2p/detail/tls.hpp"

namespace bc::p2p {

namespace {

constexpr std::string_view kScheme = "relay://";
constexpr std::string_view kAuthContext = "brindlecove relay auth v1";
constexpr std::string_view kExporterLabel = "EXPORTER-brindlecove-relay";

std::unexpected<Error> tls_fail(const char* what, int rv) {
  return fail(ErrorCode::tls, std::string(what) + ": " + gnutls_strerror(rv));
}

// The client's check of the relay certificate: it must carry the key named in the URL.
int verify_relay_key(gnutls_session_t session) {
  // The pointer is the one client() stores in the session before the handshake. A missing pointer
  // or an unreadable peer key counts as a mismatch.
  const auto* expected = static_cast<const EndpointId*>(gnutls_session_get_ptr(session));
  auto key = detail::peer_key(session);
  if (!expected || !key || !(*key == *expected)) return GNUTLS_E_CERTIFICATE_ERROR;
  return 0;
}

}  // namespace

Result<RelayUrl> parse_relay_url(std::string_view text) {
  auto bad = [&] { return fail(ErrorCode::invalid_argument, "not a relay URL: " + std::string(text)); };
  if (!text.starts_with(kScheme)) return bad();
  auto rest = text.substr(kScheme.size());
  // The first slash after the scheme ends the address, and all that follows it must parse as the
  // key.
  auto slash = rest.find('/');
  if (slash == std::string_view::npos) return bad();
  // An IPv6 zone ("[fe80::1%eth0]") names an interface of this machine only; a relay URL is
  // handed to peers in every ticket and address, where it would mean nothing (and the URL
  // readers of tickets refuse it).
  if (rest.substr(0, slash).find('%') != std::string_view::npos) return bad();
  auto ep = parse_socket_address(rest.substr(0, slash));
  auto key = EndpointId::from_hex(rest.substr(slash + 1));
  if (!ep || !key) return bad();
  return RelayUrl{asio::ip::tcp::endpoint(ep->address(), ep->port()), *key};
}

std::string format_relay_url(const RelayUrl& url) {
  return std::string(kScheme) +
         format_socket_address(asio::ip::udp::endpoint(url.address.address(), url.address.port())) +
         "/" + url.key.to_hex();
}

// The layout is context, zero byte, challenge, exporter: 25 + 1 + 32 + 32 = 90 bytes. No lengths
// are written, so signer and verifier must both pass parts of the same fixed sizes. Changing the
// context text or the order makes peers reject each other's signatures.
std::vector<std::uint8_t> relay_auth_message(std::span<const std::uint8_t> challenge,
                                             std::span<const std::uint8_t> exporter) {
  std::vector<std::uint8_t> m(kAuthContext.begin(), kAuthContext.end());
  m.push_back(0);
  m.insert(m.end(), challenge.begin(), challenge.end());
  m.insert(m.end(), exporter.begin(), exporter.end());
  return m;
}

std::array<std::uint8_t, kRelaySignatureSize> relay_sign(const SecretKey& key,
                                                         std::span<const std::uint8_t> message) {
  std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES> pk;
  std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> sk;
  crypto_sign_seed_keypair(pk.data(), sk.data(), key.seed().data());
  std::array<std::uint8_t, kRelaySignatureSize> sig;
  crypto_sign_detached(sig.data(), nullptr, message.data(), message.size(), sk.data());
  // The expanded secret key is wiped before the stack frame goes; sodium_memzero is not optimised
  // away as a plain memset could be.
  sodium_memzero(sk.data(), sk.size());
  return sig;
}

bool relay_verify(const EndpointId& id, std::span<const std::uint8_t> message,
                  std::span<const std::uint8_t> signature) {
  // libsodium takes no signature length and reads 64 bytes regardless, so a shorter span has to be
  // turned away first.
  if (signature.size() != kRelaySignatureSize) return false;
  return crypto_sign_verify_detached(signature.data(), message.data(), message.size(),
                                     id.bytes().data()) == 0;
}

void relay_keepalive(int fd) {
  // Probes start after 15 idle seconds, and three unanswered ones 5 seconds apart end the
  // connection: 15 + 3 * 5 = 30 seconds. Results are ignored, so a refused option leaves the
  // system's default.
  int on = 1, idle = 15, interval = 5, count = 3;
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof(on));
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof(idle));
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof(interval));
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof(count));
}

void append_relay_frame(std::vector<std::uint8_t>& out, RelayFrame type,
                        std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  // The parts together must not exceed 65535 bytes, the most two length bytes can carry. A payload
  // of 300 bytes is written as 1, 44, since 300 = 1 * 256 + 44.
  std::size_t len = a.size() + b.size();
  out.push_back(static_cast<std::uint8_t>(type));
  out.push_back(static_cast<std::uint8_t>(len >> 8));
  out.push_back(static_cast<std::uint8_t>(len));
  out.insert(out.end(), a.begin(), a.end());
  out.insert(out.end(), b.begin(), b.end());
}

Result<std::unique_ptr<RelayTls>> RelayTls::client(int fd, const EndpointId& relay_key) {
  std::unique_ptr<RelayTls> t(new RelayTls);
  t->expected_ = relay_key;
  // The client shows no certificate (it proves its key by signature instead), but GnuTLS wants
  // credentials to hang the verification on.
  auto id = detail::TlsIdentity::create(SecretKey::generate(), verify_relay_key);
  if (!id) return std::unexpected(id.error());
  t->client_identity_ = std::move(*id);
  // A relay that goes away mid-write must fail the write, not raise SIGPIPE in the process
  // that embeds the endpoint (which may not ignore the signal).
  int rv = gnutls_init(&t->session_, GNUTLS_CLIENT | GNUTLS_NO_SIGNAL);
  if (rv < 0) return tls_fail("TLS session", rv);
  // The session keeps this pointer, not a copy. It stays valid because expected_ lives in the heap
  // object that also owns the session.
  gnutls_session_set_ptr(t->session_, &t->expected_);
  if ((rv = gnutls_priority_set(t->session_, t->client_identity_->priority())) < 0 ||
      (rv = gnutls_credentials_set(t->session_, GNUTLS_CRD_CERTIFICATE,
                                   t->client_identity_->credentials())) < 0)
    return tls_fail("TLS session", rv);
  t->fd_ = fd;
  gnutls_transport_set_int(t->session_, fd);
  if (auto r = t->handshake(); !r) {
    // Clearing fd_ keeps the destructor from closing a descriptor that still belongs to the
    // caller. The earlier failures return before fd_ is set.
    t->fd_ = -1;
    return std::unexpected(r.error());
  }
  return t;
}

Result<std::unique_ptr<RelayTls>> RelayTls::server(int fd, const detail::TlsIdentity& identity) {
  std::unique_ptr<RelayTls> t(new RelayTls);
  int rv = gnutls_init(&t->session_, GNUTLS_SERVER | GNUTLS_NO_SIGNAL);
  if (rv < 0) return tls_fail("TLS session", rv);
  // GnuTLS refers to the credentials without copying them, so identity must outlive the returned
  // session.
  if ((rv = gnutls_priority_set(t->session_, identity.priority())) < 0 ||
      (rv = gnutls_credentials_set(t->session_, GNUTLS_CRD_CERTIFICATE, identity.credentials())) < 0)
    return tls_fail("TLS session", rv);
  gnutls_certificate_server_set_request(t->session_, GNUTLS_CERT_IGNORE);
  t->fd_ = fd;
  gnutls_transport_set_int(t->session_, fd);
  if (auto r = t->handshake(); !r) {
    t->fd_ = -1;
    return std::unexpected(r.error());
  }
  return t;
}

Result<void> RelayTls::handshake() {
  gnutls_handshake_set_timeout(session_, GNUTLS_DEFAULT_HANDSHAKE_TIMEOUT);
  int rv;
  // Non-fatal codes such as an interrupted call mean the handshake should be called again; success
  // or a fatal code ends the loop.
  do rv = gnutls_handshake(session_);
  while (rv < 0 && gnutls_error_is_fatal(rv) == 0);
  if (rv < 0) return fail(ErrorCode::handshake_failed, std::string("TLS handshake with the relay failed: ") + gnutls_strerror(rv));
  // The largest frame is 3 + 65535 = 65538 bytes, which fits, so read_frame() never has to grow
  // the buffer.
  rx_.resize(64 * 1024 + 3);
  return {};
}

RelayTls::~RelayTls() {
  // The session goes before the descriptor it uses. client_identity_ is a member and is destroyed
  // after this body, so the credentials outlast the session too.
  if (session_) gnutls_deinit(session_);
  if (fd_ >= 0) ::close(fd_);
}

// Shutting down rather than closing keeps the descriptor number reserved until the destructor, so
// another thread still using it cannot hit a reused one.
void RelayTls::abort() { ::shutdown(fd_, SHUT_RDWR); }

namespace {

// A socket's own timeout (SO_RCVTIMEO, SO_SNDTIMEO) surfaces as GNUTLS_E_AGAIN with the socket's
// EAGAIN behind it: that ends the call, or the timeout set on the socket would never take effect.
// The connection is shut too: TLS would go on with a half-sent record as if it were whatever is
// written next.
bool timed_out(ssize_t n) {
  return n == GNUTLS_E_AGAIN && (errno == EAGAIN || errno == EWOULDBLOCK);
}

}  // namespace

Result<void> RelayTls::write(std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    // One call may take only part of the bytes: with 16384-byte records, 40000 bytes go out as
    // 16384, 16384 and 7232. After an interruption the span is unchanged, as GnuTLS requires for a
    // retry.
    ssize_t n = gnutls_record_send(session_, bytes.data(), bytes.size());
    if (timed_out(n)) {
      abort();
      return fail(ErrorCode::connection_closed, "relay connection: write timed out");
    }
    if (n == GNUTLS_E_AGAIN || n == GNUTLS_E_INTERRUPTED) continue;
    if (n < 0) return fail(ErrorCode::io, std::string("relay connection: ") + gnutls_strerror(static_cast<int>(n)));
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

Result<void> RelayTls::write_frame(RelayFrame type, std::span<const std::uint8_t> a,
                                   std::span<const std::uint8_t> b) {
  std::vector<std::uint8_t> buf;
  buf.reserve(3 + a.size() + b.size());
  append_relay_frame(buf, type, a, b);
  return write(buf);
}

Result<RelayTls::Frame> RelayTls::read_frame() {
  // Makes at least `need` unread bytes available from rx_begin_ on, first moving leftovers to the
  // front if it must read more. That move is what invalidates the payload of the previous frame.
  auto fill = [&](std::size_t need) -> Result<void> {
    if (rx_end_ - rx_begin_ >= need) return {};
    if (rx_begin_ > 0) {
      std::memmove(rx_.data(), rx_.data() + rx_begin_, rx_end_ - rx_begin_);
      rx_end_ -= rx_begin_;
      rx_begin_ = 0;
    }
    while (rx_end_ < need) {
      // Asks for all the free space, so bytes of later frames may arrive too; they stay buffered
      // for the next calls.
      ssize_t n = gnutls_record_recv(session_, rx_.data() + rx_end_, rx_.size() - rx_end_);
      if (timed_out(n)) {
        abort();
        return fail(ErrorCode::connection_closed, "relay connection: read timed out");
      }
      if (n == GNUTLS_E_AGAIN || n == GNUTLS_E_INTERRUPTED) continue;
      if (n == 0) return fail(ErrorCode::connection_closed, "the relay connection was closed");
      if (n < 0)
        return fail(ErrorCode::connection_closed,
                    std::string("relay connection: ") + gnutls_strerror(static_cast<int>(n)));
      rx_end_ += static_cast<std::size_t>(n);
    }
    return {};
  };
  if (auto r = fill(3); !r) return std::unexpected(r.error());
  const std::uint8_t* h = rx_.data() + rx_begin_;
  std::size_t len = static_cast<std::size_t>(h[1]) << 8 | h[2];
  if (auto r = fill(3 + len); !r) return std::unexpected(r.error());
  // The second fill may have moved the bytes, so the type and payload are located from rx_begin_
  // again instead of through h.
  Frame f{static_cast<RelayFrame>(rx_[rx_begin_]), std::span<const std::uint8_t>(rx_.data() + rx_begin_ + 3, len)};
  rx_begin_ += 3 + len;
  return f;
}

// Looks only at rx_. False does not mean that nothing has arrived, since data may still wait in
// GnuTLS or the socket.
bool RelayTls::frame_ready() const {
  std::size_t have = rx_end_ - rx_begin_;
  if (have < 3) return false;
  const std::uint8_t* h = rx_.data() + rx_begin_;
  return have >= 3 + (static_cast<std::size_t>(h[1]) << 8 | h[2]);
}

Result<std::array<std::uint8_t, 32>> RelayTls::exporter() {
  std::array<std::uint8_t, 32> out;
  // Both ends must use the same label, no context and the same length, or their values differ and
  // the signature check fails.
  int rv = gnutls_prf_rfc5705(session_, kExporterLabel.size(), kExporterLabel.data(), 0, nullptr,
                              out.size(), reinterpret_cast<char*>(out.data()));
  if (rv < 0) return tls_fail("TLS exporter", rv);
  return out;
}

}  // namespace bc::p2p
