/*
 * Drives one QUIC connection from setup to its end. Packets enter through on_packet; ngtcp2 calls
 * back into the handle_ methods, which update stream state, while flush later serves waiting
 * readers, returns flow-control credit and packs queued stream bytes into batches of packets.
 * Writes are copied into chunks that stay until acknowledged, and acknowledgements let blocked
 * writers continue. Deferred work is posted to the endpoint's strand; the path list alone has a
 * mutex here. An ending passes through closing or draining, or goes straight to gone, and fails
 * whatever is still pending.
 */
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <sodium.h>

#include <algorithm>
#include <chrono>
#include <iterator>
#include <utility>

#include "p2p/address.hpp"
#include "p2p/detail/state.hpp"

namespace bc::p2p::detail {

namespace {

// Bytes a stream keeps queued but unacknowledged before write_all waits: twice the congestion
// window (what is in flight, and as much again ready to go as acknowledgements open it), within
// these bounds. The upper one is enough for a gigabyte-per-second path with a few milliseconds
// of round trip; below it, a stream holds no more than its connection can use, which keeps
// many concurrent streams' memory small and the queued bytes warm in the cache.
constexpr std::uint64_t kSendBuffer = 4 << 20;
// The floor is 524288 bytes and the ceiling above 4194304; send_buffer_limit clamps to this range.
constexpr std::uint64_t kMinSendBuffer = 512 << 10;
// QUIC reports a TLS alert as 0x100 plus the alert number, so this is 0x178. handshake_error
// compares the close code with it.
constexpr std::uint64_t kAlpnAlert = NGTCP2_CRYPTO_ERROR | 120;  // no_application_protocol
// Expiries closer than this are waited for on the strand rather than with the system timer.
constexpr ngtcp2_duration kTimerSpin = 50'000;  // ns

ConnState* self_of(void* user_data) { return static_cast<ConnState*>(user_data); }

ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref) {
  return static_cast<ConnState*>(ref->user_data)->conn_;
}

// Goes through the conn_ref because that is what the init methods store in the session, not the
// ConnState.
ConnState* from_session(gnutls_session_t session) {
  auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
  return static_cast<ConnState*>(ref->user_data);
}

void rand_cb(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) {
  randombytes_buf(dest, len);
}

int client_hello_cb(gnutls_session_t session, unsigned, unsigned, unsigned incoming,
                    const gnutls_datum_t* msg) {
  if (!incoming) return 0;
  return from_session(session)->handle_client_hello(msg);
}

// Connects ngtcp2's events to this object's handlers. These run inside ngtcp2 calls such as the
// one in on_packet, so work that must call back into ngtcp2 to open streams or send is posted or
// left to flush.
ngtcp2_callbacks make_callbacks(bool server) {
  ngtcp2_callbacks cb{};
  if (server) {
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  } else {
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  }
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.rand = rand_cb;
  cb.handshake_completed = [](ngtcp2_conn*, void* u) { return self_of(u)->handle_handshake_completed(); };
  cb.handshake_confirmed = [](ngtcp2_conn*, void* u) { return self_of(u)->handle_handshake_confirmed(); };
  cb.recv_stream_data = [](ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t,
                           const std::uint8_t* data, std::size_t len, void* u, void*) {
    return self_of(u)->handle_recv_stream_data(flags, id, data, len);
  };
  cb.acked_stream_data_offset = [](ngtcp2_conn*, std::int64_t id, std::uint64_t offset,
                                   std::uint64_t len, void* u, void*) {
    return self_of(u)->handle_acked(id, offset, len);
  };
  cb.stream_open = [](ngtcp2_conn*, std::int64_t id, void* u) { return self_of(u)->handle_stream_open(id); };
  // The handler takes the id before the flags, the reverse of ngtcp2's order. Both are integers,
  // so a mix-up would compile.
  cb.stream_close = [](ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t code,
                       void* u, void*) { return self_of(u)->handle_stream_close(id, flags, code); };
  cb.stream_reset = [](ngtcp2_conn*, std::int64_t id, std::uint64_t, std::uint64_t code, void* u,
                       void*) { return self_of(u)->handle_stream_reset(id, code); };
  cb.stream_stop_sending = [](ngtcp2_conn*, std::int64_t id, std::uint64_t code, void* u, void*) {
    return self_of(u)->handle_stop_sending(id, code);
  };
  cb.extend_max_stream_data = [](ngtcp2_conn*, std::int64_t id, std::uint64_t, void* u, void*) {
    return self_of(u)->handle_extend_max_stream_data(id);
  };
  // The handler returns nothing, as the opening of waiting streams is posted and cannot fail the
  // current packet.
  cb.extend_max_local_streams_bidi = [](ngtcp2_conn*, std::uint64_t, void* u) {
    self_of(u)->handle_extend_streams();
    return 0;
  };
  cb.get_new_connection_id = [](ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token,
                                std::size_t len, void* u) {
    return self_of(u)->handle_new_cid(cid, token, len);
  };
  cb.remove_connection_id = [](ngtcp2_conn*, const ngtcp2_cid* cid, void* u) {
    return self_of(u)->handle_remove_cid(cid);
  };
  cb.path_validation = [](ngtcp2_conn*, std::uint32_t, const ngtcp2_path* path,
                          ngtcp2_path_validation_result res, void* u) {
    return self_of(u)->handle_path_validation(path, res);
  };
  cb.recv_datagram = [](ngtcp2_conn*, std::uint32_t, const std::uint8_t* data, std::size_t len,
                        void* u) { return self_of(u)->handle_recv_datagram(data, len); };
  cb.recv_stateless_reset = [](ngtcp2_conn*, const ngtcp2_pkt_stateless_reset*, void* u) {
    self_of(u)->stateless_reset_seen = true;
    return 0;
  };
  return cb;
}

// Copies the raw socket address, family included, into the endpoint's storage, which serves IPv4
// and IPv6 alike. The copy comes before resize checks the length, so addrlen must fit that
// storage.
asio::ip::udp::endpoint to_endpoint(const ngtcp2_addr& a) {
  asio::ip::udp::endpoint ep;
  std::memcpy(ep.data(), a.addr, a.addrlen);
  ep.resize(a.addrlen);
  return ep;
}

std::uint64_t ns(std::chrono::milliseconds d) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
}

}  // namespace

bool is_loopback_remote(const asio::ip::udp::endpoint& remote) {
  const auto a = remote.address();
  if (a.is_v4()) return a.to_v4().is_loopback();
  const auto v6 = a.to_v6();
  if (v6.is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, v6).is_loopback();
  return v6.is_loopback();
}

std::size_t ConnState::packet_limit_for(const asio::ip::udp::endpoint& remote) const {
  // A relay bridge is a loopback socket too, but the relay carries only Ethernet-sized
  // datagrams.
  if (!is_loopback_remote(remote) || (ep_->relays && ep_->relays->is_bridge(remote)))
    return kMaxPacket;
  return kLoopbackPacket;
}

std::size_t ConnState::packet_limit() {
  // The handshake keeps to Ethernet-sized packets: ngtcp2 pads a client's Initial to the full
  // size, and paces the next flight by that size over the initial RTT estimate (333 ms), so a
  // large first packet would hold the handshake back for a tenth of a second.
  if (phase_ != Phase::open) return kMaxPacket;
  // While another path is being probed, a packet may go out on it, and its size is not known.
  if (punch_ && punch_->probing) return kMaxPacket;
  // The limit is cached with the remote it was computed for and worked out again when ngtcp2's
  // current path has another remote, as after a migration. A limit_ of 0 means nothing is cached
  // yet.
  const ngtcp2_path* p = ngtcp2_conn_get_path(conn_);
  if (limit_ == 0 || p->remote.addrlen != limit_remote_.size() ||
      std::memcmp(p->remote.addr, limit_remote_.data(), p->remote.addrlen) != 0) {
    limit_remote_ = to_endpoint(p->remote);
    limit_ = packet_limit_for(limit_remote_);
  }
  return limit_;
}

int verify_peer_certificate(gnutls_session_t session) {
  return from_session(session)->handle_verify();
}

// timer_ is built from the member ep_, the parameter having been moved from, so ep_ must be
// declared first. conn_ref_ keeps a raw this, which is why both libraries' objects are released in
// the destructor.
ConnState::ConnState(std::shared_ptr<EndpointState> ep, UdpSocket* socket, bool is_server)
    : ep_(std::move(ep)), socket_(socket), is_server_(is_server), timer_(ep_->strand) {
  conn_ref_.get_conn = get_conn;
  conn_ref_.user_data = this;
}

ConnState::~ConnState() {
  if (conn_) ngtcp2_conn_del(conn_);
  if (session_) gnutls_deinit(session_);
}

// Sets up the dialling side: identity, path, QUIC connection, TLS session, then the route for our
// id. Registration comes last so that an early return leaves nothing pointing here.
Result<void> ConnState::init_client(const asio::ip::udp::endpoint& remote,
                                    const EndpointId& expected, const std::string& alpn,
                                    bool offer_alpn) {
  expected_id_ = expected;
  remote_id_ = expected;
  alpn_ = alpn;
  ngtcp2_cid dcid;
  dcid.datalen = kCidLen;
  randombytes_buf(dcid.data, kCidLen);
  ngtcp2_cid scid = ep_->fresh_cid();
  ngtcp2_path_storage_init(&path_, reinterpret_cast<const ngtcp2_sockaddr*>(&socket_->local_sockaddr()),
                           socket_->local_sockaddr_len(),
                           reinterpret_cast<const ngtcp2_sockaddr*>(remote.data()),
                           static_cast<ngtcp2_socklen>(remote.size()), nullptr);
  auto cb = make_callbacks(false);
  auto settings = ep_->settings(packet_limit_for(remote));
  auto params = ep_->params();
  // The this passed as the last argument is the user_data that self_of receives in the callbacks.
  int rv = ngtcp2_conn_client_new(&conn_, &dcid, &scid, &path_.path, NGTCP2_PROTO_VER_V1, &cb,
                                  &settings, &params, nullptr, this);
  if (rv != 0) return fail(ErrorCode::handshake_failed, std::string("QUIC: ") + ngtcp2_strerror(rv));
  if (gnutls_init(&session_, GNUTLS_CLIENT) < 0 ||
      gnutls_priority_set(session_, ep_->tls->priority()) < 0 ||
      ngtcp2_crypto_gnutls_configure_client_session(session_) != 0 ||
      gnutls_credentials_set(session_, GNUTLS_CRD_CERTIFICATE, ep_->tls->credentials()) < 0)
    return fail(ErrorCode::tls, "cannot set up a TLS client session");
  gnutls_datum_t proto{reinterpret_cast<unsigned char*>(alpn_.data()), static_cast<unsigned>(alpn_.size())};
  // With offer_alpn false the handshake goes out without ALPN, while alpn_ still holds the name
  // that handle_handshake_completed compares with the server's choice.
  if (offer_alpn && gnutls_alpn_set_protocols(session_, &proto, 1, 0) < 0)
    return fail(ErrorCode::invalid_argument, "the ALPN name is not usable");
  gnutls_session_set_ptr(session_, &conn_ref_);
  ngtcp2_conn_set_tls_native_handle(conn_, session_);
  if (ep_->options.keep_alive.count() > 0)
    ngtcp2_conn_set_keep_alive_timeout(conn_, ns(ep_->options.keep_alive));
  ep_->register_cid(CidKey(scid), shared_from_this());
  return {};
}

// Sets up the accepting side from the client's first packet: its source id becomes our
// destination, its destination id is echoed in the parameters for the client to check, and a fresh
// id of ours is registered at the end.
Result<void> ConnState::init_server(const ngtcp2_pkt_hd& hd, const sockaddr* remote,
                                    socklen_t remote_len) {
  ngtcp2_cid scid = ep_->fresh_cid();
  ngtcp2_path_storage_init(&path_, reinterpret_cast<const ngtcp2_sockaddr*>(&socket_->local_sockaddr()),
                           socket_->local_sockaddr_len(), reinterpret_cast<const ngtcp2_sockaddr*>(remote),
                           remote_len, nullptr);
  auto cb = make_callbacks(true);
  auto settings = ep_->settings(packet_limit_for(to_endpoint(path_.path.remote)));
  auto params = ep_->params();
  params.original_dcid = hd.dcid;
  params.stateless_reset_token_present = 1;
  // Derived from the secret and the id, so the endpoint can produce the same token later without
  // any connection state.
  if (ngtcp2_crypto_generate_stateless_reset_token(params.stateless_reset_token,
                                                   ep_->reset_secret.data(),
                                                   ep_->reset_secret.size(), &scid) != 0)
    return fail(ErrorCode::tls, "cannot derive a stateless reset token");
  int rv = ngtcp2_conn_server_new(&conn_, &hd.scid, &scid, &path_.path, hd.version, &cb, &settings,
                                  &params, nullptr, this);
  if (rv != 0) return fail(ErrorCode::handshake_failed, std::string("QUIC: ") + ngtcp2_strerror(rv));
  if (gnutls_init(&session_, GNUTLS_SERVER) < 0 ||
      gnutls_priority_set(session_, ep_->tls->priority()) < 0 ||
      ngtcp2_crypto_gnutls_configure_server_session(session_) != 0 ||
      gnutls_credentials_set(session_, GNUTLS_CRD_CERTIFICATE, ep_->tls->credentials()) < 0)
    return fail(ErrorCode::tls, "cannot set up a TLS server session");
  gnutls_certificate_server_set_request(session_, GNUTLS_CERT_REQUIRE);
  std::vector<gnutls_datum_t> protos;
  for (auto& a : ep_->alpns)
    protos.push_back({reinterpret_cast<unsigned char*>(a.data()), static_cast<unsigned>(a.size())});
  // With no accepted protocol the list is left unset, and handle_client_hello turns the client
  // away.
  if (!protos.empty())
    gnutls_alpn_set_protocols(session_, protos.data(), static_cast<unsigned>(protos.size()),
                              GNUTLS_ALPN_MANDATORY);
  // GNUTLS_ALPN_MANDATORY lets a ClientHello without ALPN through; this hook refuses it, and
  // refuses everything while no protocol is accepted.
  gnutls_handshake_set_hook_function(session_, GNUTLS_HANDSHAKE_CLIENT_HELLO, GNUTLS_HOOK_PRE,
                                     client_hello_cb);
  gnutls_session_set_ptr(session_, &conn_ref_);
  ngtcp2_conn_set_tls_native_handle(conn_, session_);
  if (ep_->options.keep_alive.count() > 0)
    ngtcp2_conn_set_keep_alive_timeout(conn_, ns(ep_->options.keep_alive));
  ep_->register_cid(CidKey(scid), shared_from_this());
  return {};
}

// --- TLS hooks --------------------------------------------------------------------------

int ConnState::handle_verify() {
  // On failure the reason goes into failure_, which handle_read_error and handshake_error prefer
  // to the library's generic text.
  auto key = peer_key(session_);
  if (!key) {
    failure_ = key.error().message;
    return GNUTLS_E_CERTIFICATE_ERROR;
  }
  if (!is_server_ && *key != expected_id_) {
    failure_code_ = ErrorCode::peer_id_mismatch;
    failure_ = "the peer at " + format_socket_address(to_endpoint(path_.path.remote)) +
               " is " + key->to_hex() + ", not the dialled " + expected_id_.to_hex();
    return GNUTLS_E_CERTIFICATE_ERROR;
  }
  remote_id_ = *key;
  return 0;
}

int ConnState::handle_client_hello(const gnutls_datum_t* msg) {
  const auto& accepted = ep_->alpns;
  // An endpoint that accepts nothing refuses before parsing the offer. Otherwise one shared name
  // is enough to go on; the choice itself is left to GnuTLS.
  if (accepted.empty()) return GNUTLS_E_NO_APPLICATION_PROTOCOL;
  auto offered = client_hello_alpn(msg);
  for (const auto& name : offered.names)
    if (std::find(accepted.begin(), accepted.end(), name) != accepted.end()) return 0;
  return GNUTLS_E_NO_APPLICATION_PROTOCOL;
}

int ConnState::handle_handshake_completed() {
  gnutls_datum_t proto{};
  std::string selected;
  if (gnutls_alpn_get_selected_protocol(session_, &proto) == 0)
    selected.assign(reinterpret_cast<const char*>(proto.data), proto.size);
  if (is_server_) {
    if (selected.empty()) return NGTCP2_ERR_CALLBACK_FAILURE;
    alpn_ = selected;
    // For the server, completion is confirmation: the client's certificate and Finished are in.
    return handle_handshake_confirmed();
  }
  // An empty selection counts as a mismatch too, which catches a server that ignored the offer and
  // finished the handshake anyway.
  if (selected != alpn_) {
    failure_code_ = ErrorCode::alpn_refused;
    failure_ = "the peer does not accept the application protocol \"" + alpn_ + "\"";
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  return 0;
}

int ConnState::handle_handshake_confirmed() {
  // The server arrives here from handle_handshake_completed, the client through ngtcp2's own
  // callback. The check lets the transition to open happen once, and not after the connection has
  // begun to end.
  if (phase_ != Phase::handshaking) return 0;
  phase_ = Phase::open;
  if (auto cb = std::move(on_established)) cb({});
  // Outside the ngtcp2 callback: it reads the peer's transport parameters and sends.
  if (ep_->options.hole_punching && socket_ == ep_->relay_socket)
    asio::post(ep_->strand, [self = shared_from_this()] { self->start_hole_punch(); });
  return 0;
}

// --- packets in -------------------------------------------------------------------------

void ConnState::on_packet(UdpSocket* via, const sockaddr* from, socklen_t from_len,
                          const std::uint8_t* data, std::size_t len, ngtcp2_tstamp ts) {
  if (phase_ == Phase::closing) {
    // Repeat our CONNECTION_CLOSE, ever more rarely, so a peer that missed it learns of it.
    ++packets_while_closing_;
    // True when the count is a power of two: packets 1, 2, 4 and 8 are answered, 3 and 5 to 7 are
    // not (3 & 2 is 2). Replies thus thin out, and two closing peers cannot keep answering each
    // other packet for packet.
    if ((packets_while_closing_ & (packets_while_closing_ - 1)) == 0 && !close_packet_.empty())
      close_socket_->send(reinterpret_cast<const sockaddr*>(close_to_.data()),
                          static_cast<socklen_t>(close_to_.size()), close_packet_.data(),
                          close_packet_.size(), close_packet_.size());
    return;
  }
  // A draining connection must stay silent, and one that is gone has nothing left to process.
  if (phase_ != Phase::handshaking && phase_ != Phase::open) return;
  // The path names the socket and sender this packet really came by, which may differ from path_;
  // that is how ngtcp2 notices a peer that moved. The const_casts are there because its address
  // type has no const form.
  ngtcp2_path path{};
  path.local.addr = const_cast<ngtcp2_sockaddr*>(reinterpret_cast<const ngtcp2_sockaddr*>(&via->local_sockaddr()));
  path.local.addrlen = via->local_sockaddr_len();
  path.remote.addr = const_cast<ngtcp2_sockaddr*>(reinterpret_cast<const ngtcp2_sockaddr*>(from));
  path.remote.addrlen = from_len;
  ngtcp2_pkt_info pi{};
  // The handle_ methods run inside this call. Nothing is flushed here, so readers,
  // acknowledgements and window updates wait for the next flush.
  int rv = ngtcp2_conn_read_pkt(conn_, &path, &pi, data, len, ts);
  if (rv != 0) handle_read_error(rv);
}

CloseInfo ConnState::peer_close_info() {
  // A stateless reset carries no code or reason, so it is settled before ngtcp2 is asked for the
  // received close frame.
  if (stateless_reset_seen) return {CloseInfo::Kind::stateless_reset, 0, {}};
  ngtcp2_connection_close_error cc;
  ngtcp2_conn_get_connection_close_error(conn_, &cc);
  // The reason pointer may be null when the peer gave none; an empty string then stands in for it.
  std::string reason(reinterpret_cast<const char*>(cc.reason ? cc.reason : reinterpret_cast<const std::uint8_t*>("")),
                     cc.reasonlen);
  if (cc.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION)
    return {CloseInfo::Kind::peer, cc.error_code, reason};
  return {CloseInfo::Kind::transport, cc.error_code, reason};
}

// Sorts a failed read by what may still be sent: nothing when the peer has closed or the
// connection has to be dropped, otherwise a CONNECTION_CLOSE with a code matching the error.
void ConnState::handle_read_error(int rv) {
  ngtcp2_connection_close_error cc;
  ngtcp2_connection_close_error_default(&cc);
  switch (rv) {
    case NGTCP2_ERR_DRAINING:
      return enter_draining(peer_close_info());
    case NGTCP2_ERR_DROP_CONN:
    case NGTCP2_ERR_RETRY:
      return terminate({CloseInfo::Kind::transport, NGTCP2_INTERNAL_ERROR, ngtcp2_strerror(rv)});
    case NGTCP2_ERR_RECV_VERSION_NEGOTIATION:
      failure_ = "the peer speaks no QUIC version this endpoint knows";
      return terminate({CloseInfo::Kind::transport, NGTCP2_VERSION_NEGOTIATION_ERROR_DRAFT, failure_});
    // The TLS alert travels in the close code, so the peer learns the actual cause; a refused
    // protocol, alert 120, arrives there as kAlpnAlert.
    case NGTCP2_ERR_CRYPTO:
      ngtcp2_connection_close_error_set_transport_error_tls_alert(&cc, ngtcp2_conn_get_tls_alert(conn_),
                                                                  nullptr, 0);
      break;
    default:
      ngtcp2_connection_close_error_set_transport_error_liberr(&cc, rv, nullptr, 0);
  }
  std::string reason = failure_.empty() ? std::string(ngtcp2_strerror(rv)) : failure_;
  enter_closing_or_drop(cc, {CloseInfo::Kind::transport, cc.error_code, reason});
}

// --- ending -----------------------------------------------------------------------------

Error ConnState::handshake_error() {
  // A cause recorded on our side is the most exact one and wins over whatever the close
  // information says.
  if (!failure_.empty()) return Error(failure_code_, failure_);
  std::string where = format_socket_address(to_endpoint(path_.path.remote));
  if (close_info_) {
    const auto& ci = *close_info_;
    if (ci.kind == CloseInfo::Kind::transport && ci.code == kAlpnAlert)
      return Error(ErrorCode::alpn_refused,
                   "the peer at " + where + " does not accept the application protocol \"" + alpn_ + "\"");
    if (ci.kind == CloseInfo::Kind::idle_timeout)
      return Error(ErrorCode::no_answer, "no answer from " + where);
    if (ci.kind == CloseInfo::Kind::endpoint_closed)
      return Error(ErrorCode::endpoint_closed, "the endpoint is closed");
    // Cancellation is recognised by this exact reason text, so code that cancels a dial has to
    // pass the same word to close_app.
    if (ci.kind == CloseInfo::Kind::local && ci.reason == "cancelled")
      return Error(ErrorCode::cancelled, "the operation was cancelled");
    return Error(ErrorCode::handshake_failed,
                 "the handshake with " + where + " failed: " + ci.describe());
  }
  return Error(ErrorCode::handshake_failed, "the handshake with " + where + " failed");
}

Error ConnState::closed_error() const {
  if (close_info_ && close_info_->kind == CloseInfo::Kind::endpoint_closed)
    return Error(ErrorCode::endpoint_closed, "the endpoint is closed");
  return Error(ErrorCode::connection_closed,
               "the connection was " + (close_info_ ? close_info_->describe() : std::string("closed")));
}

// Ends whatever still waits on the connection. The stream objects may outlive it in their users'
// hands, so the error is also stored in them for later calls.
void ConnState::fail_streams(const Error& e) {
  {
    // paths_snapshot takes the same lock, so a reader sees either the old list or the empty one.
    std::lock_guard lock(paths_mutex_);
    paths_.clear();
  }
  for (auto& [id, s] : streams_) {
    if (auto op = std::move(s->write_op)) op->complete(std::unexpected(e));
    if (auto op = std::move(s->read_op)) {
      // Data that already arrived stays readable; only a reader with nothing left fails.
      std::size_t filled = std::exchange(s->read_filled, 0);
      if (filled > 0) op->complete(filled);
      else op->complete(std::unexpected(e));
    }
    s->closed = true;
    if (!s->send_error) s->send_error = e;
    // A receive side that already saw its FIN gets no error, so a later read still reports a
    // normal end of stream.
    if (!s->recv_error && !s->recv_fin) s->recv_error = e;
  }
  streams_.clear();
  send_queue_.clear();
  readable_.clear();
  incoming_streams_.clear();
  for (auto& op : accept_ops_) op->complete(std::unexpected(e));
  accept_ops_.clear();
  for (auto& op : open_ops_) op->complete(std::unexpected(e));
  open_ops_.clear();
}

void ConnState::enter_closing_or_drop(const ngtcp2_connection_close_error& ccerr, CloseInfo info) {
  // The first ending wins; a later cause does not overwrite close_info_.
  if (ended()) return;
  close_info_ = std::move(info);
  close_packet_.resize(kMaxPacket);
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi;
  auto n = ngtcp2_conn_write_connection_close(conn_, &ps.path, &pi, close_packet_.data(),
                                              close_packet_.size(), &ccerr, now_ts());
  // No close packet could be produced, so there is nothing to repeat and no reason to linger.
  if (n <= 0) {
    close_packet_.clear();
    return terminate(*close_info_);
  }
  close_packet_.resize(static_cast<std::size_t>(n));
  // ngtcp2 chose the path, so the socket and address are taken from it and kept with the packet:
  // on_packet sends the same bytes to the same place again.
  close_socket_ = socket_for(ps.path.local);
  close_to_ = to_endpoint(ps.path.remote);
  close_socket_->send(reinterpret_cast<const sockaddr*>(ps.path.remote.addr), ps.path.remote.addrlen,
                      close_packet_.data(), close_packet_.size(), close_packet_.size());
  // The phase changes before callbacks and operations complete, so code they run already finds the
  // connection closing.
  phase_ = Phase::closing;
  auto e = closed_error();
  if (auto cb = std::move(on_established)) cb(std::unexpected(handshake_error()));
  stop_hole_punch();
  fail_streams(e);
  for (auto& op : closed_ops_) op->complete(*close_info_);
  closed_ops_.clear();
  // Three probe timeouts, the period QUIC asks for: with a timeout of 100 ms the connection stays
  // 300 ms.
  linger(3 * ngtcp2_conn_get_pto(conn_));
}

// The peer closed first, so nothing is sent. Otherwise the steps match enter_closing_or_drop,
// lingering included.
void ConnState::enter_draining(CloseInfo info) {
  if (ended()) return;
  close_info_ = std::move(info);
  phase_ = Phase::draining;
  auto e = closed_error();
  if (auto cb = std::move(on_established)) cb(std::unexpected(handshake_error()));
  stop_hole_punch();
  fail_streams(e);
  for (auto& op : closed_ops_) op->complete(*close_info_);
  closed_ops_.clear();
  linger(3 * ngtcp2_conn_get_pto(conn_));
}

void ConnState::linger(ngtcp2_duration how_long) {
  // Keep the connection ids routed here for three probe timeouts, so late packets from the peer
  // meet a closing (or silently draining) connection rather than a stateless reset.
  timer_at_ = 0;
  // Setting a new time cancels the wait arm_timer started. If its handler is already queued, it
  // finds timer_at_ at 0 instead of its own expiry and returns.
  timer_.expires_after(std::chrono::nanoseconds(how_long));
  timer_.async_wait([self = shared_from_this()](const asio::error_code& ec) {
    if (ec) return;
    self->terminate(*self->close_info_);
  });
}

// Final step, reached directly or when linger runs out. Waiters already answered on the way into
// closing or draining are gone from the lists, so the second pass does not answer them again, and
// the earlier close_info_ is kept.
void ConnState::terminate(CloseInfo info) {
  if (phase_ == Phase::gone) return;
  if (!close_info_) close_info_ = std::move(info);
  phase_ = Phase::gone;
  // remove_connection may drop the last other reference; this one keeps the object alive until the
  // method returns.
  auto keep = shared_from_this();
  auto e = closed_error();
  if (auto cb = std::move(on_established)) cb(std::unexpected(handshake_error()));
  stop_hole_punch();
  fail_streams(e);
  for (auto& op : closed_ops_) op->complete(*close_info_);
  closed_ops_.clear();
  timer_.cancel();
  ep_->remove_connection(this);
}

// Closes with a code from the application's own number space. kind does not reach the peer; it
// decides which error local callers get, as with endpoint_closed.
void ConnState::close_app(std::uint64_t code, std::string_view reason, CloseInfo::Kind kind) {
  if (ended()) return;
  ngtcp2_connection_close_error cc;
  ngtcp2_connection_close_error_set_application_error(
      &cc, code, reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size());
  enter_closing_or_drop(cc, {kind, code, std::string(reason)});
}

void ConnState::start_closed(OpPtr<CloseInfo> op) {
  // Both conditions are needed, since enter_closing_or_drop sets close_info_ a little before the
  // phase changes.
  if (close_info_ && ended()) return op->complete(*close_info_);
  closed_ops_.push_back(op);
}

// --- timers -----------------------------------------------------------------------------

void ConnState::arm_timer() {
  if (ended()) return;
  ngtcp2_tstamp expiry = ngtcp2_conn_get_expiry(conn_);
  // ngtcp2 returns this value when it has no timer pending.
  if (expiry == UINT64_MAX) return;
  // An expiry a few microseconds ahead (the pacing gap between bursts, the acknowledgement
  // delay on a fast path) is met by turns of the strand instead: arming the system timer costs
  // a system call and a wake-up, more than the wait itself, and it came up for every burst.
  if (expiry <= now_ts() + kTimerSpin) {
    // One posted turn is enough however many flushes ask for it.
    if (!soon_posted_) {
      soon_posted_ = true;
      asio::post(ep_->strand, [self = shared_from_this()] {
        self->soon_posted_ = false;
        self->on_soon();
      });
    }
    return;
  }
  // Only move the timer earlier; a later expiry is picked up when the current one fires. This
  // keeps the timer from being re-armed (a system call) for every packet.
  if (expiry >= timer_at_) return;
  // With the timer set for 500, an expiry of 700 leaves it alone; it fires at 500, and the flush
  // in on_timer arms it for 700. Expiries are taken as steady_clock time, so now_ts has to count
  // on that clock.
  timer_at_ = expiry;
  timer_.expires_at(std::chrono::steady_clock::time_point(
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::nanoseconds(expiry))));
  // Moving the timer cancels the older wait, but a handler that was already queued still runs
  // without an error. Comparing its expiry with timer_at_ stops it.
  timer_.async_wait([self = shared_from_this(), expiry](const asio::error_code& ec) {
    if (ec || self->timer_at_ != expiry) return;
    // Marks the timer as unarmed, so that arm_timer accepts the next expiry whatever it is.
    self->timer_at_ = UINT64_MAX;
    self->on_timer();
  });
}

// If the moment has not come yet, arm_timer either posts another turn or, when the expiry has
// moved further away, uses the system timer.
void ConnState::on_soon() {
  if (ended()) return;
  if (ngtcp2_conn_get_expiry(conn_) <= now_ts()) return on_timer();
  arm_timer();
}

void ConnState::on_timer() {
  if (ended()) return;
  int rv = ngtcp2_conn_handle_expiry(conn_, now_ts());
  // Handling an expiry may leave probes, retransmissions or delayed acknowledgements to send, and
  // flush sends them and arms the timer again.
  if (rv == 0) return flush();
  // An idle timeout ends the connection silently, as QUIC prescribes; no close packet is sent.
  if (rv == NGTCP2_ERR_IDLE_CLOSE)
    return terminate({CloseInfo::Kind::idle_timeout, 0, {}});
  // Stored as an idle timeout, but failure_ is set first, so handshake_error reports no_answer
  // with the address.
  if (rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
    failure_code_ = ErrorCode::no_answer;
    failure_ = "no answer from " + format_socket_address(to_endpoint(path_.path.remote));
    return terminate({CloseInfo::Kind::idle_timeout, 0, {}});
  }
  ngtcp2_connection_close_error cc;
  ngtcp2_connection_close_error_set_transport_error_liberr(&cc, rv, nullptr, 0);
  enter_closing_or_drop(cc, {CloseInfo::Kind::transport, cc.error_code, ngtcp2_strerror(rv)});
}

// --- packets out ------------------------------------------------------------------------

void ConnState::schedule_flush() {
  // Many writes in one turn of the strand lead to a single flush, which can then fill packets with
  // data from several streams.
  if (flush_scheduled_ || ended()) return;
  flush_scheduled_ = true;
  asio::post(ep_->strand, [self = shared_from_this()] {
    self->flush_scheduled_ = false;
    self->flush();
  });
}

void ConnState::serve_readers() {
  // Works on a moved-out list, so a stream queued again while an operation completes waits for the
  // next round.
  auto ready = std::move(readable_);
  readable_.clear();
  for (auto& s : ready) {
    s->in_readable = false;
    // The reader may have been cancelled or answered since it was queued. One that stays waiting
    // is put back in the list by the next data to arrive.
    if (!s->read_op || (s->recv_buffered == 0 && s->read_filled == 0)) continue;
    // A read that asked for more waits for it, unless no more can come.
    if (s->read_filled + s->recv_buffered < s->read_min && !s->recv_fin && !s->recv_error) continue;
    // The first read_filled bytes already lie at the front of the reader's buffer, so chunk data
    // goes behind them: with 3000 filled and 500 buffered, the copy starts at 3000 and the read
    // returns 3500 if the buffer has room.
    std::size_t n = std::exchange(s->read_filled, 0);
    n += copy_out(*s, s->read_buf.subspan(n));
    if (!s->closed) {
      // Credit is recorded when bytes reach the reader, not when they arrive, so a slow reader
      // holds its peer back.
      credit_.emplace_back(s, n);
      unconsumed_conn_ += n;
    }
    auto op = std::move(s->read_op);
    s->read_buf = {};
    ++ep_->readers_served;
    op->complete(n);
  }
}

// Sends what ngtcp2 allows now. Readers come first because the credit they free can then go out as
// window updates in these same packets.
void ConnState::flush() {
  if (phase_ != Phase::handshaking && phase_ != Phase::open) return;
  serve_readers();
  // Stream and connection windows are extended separately. A stream that closed in the meantime
  // needs no more credit, but its bytes still count for the connection.
  for (auto& [s, n] : credit_)
    if (!s->closed) ngtcp2_conn_extend_max_stream_offset(conn_, s->id, n);
  credit_.clear();
  if (unconsumed_conn_) {
    ngtcp2_conn_extend_max_offset(conn_, unconsumed_conn_);
    unconsumed_conn_ = 0;
  }

  ngtcp2_tstamp ts = now_ts();
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  const std::size_t max_pkt =
      std::min(ngtcp2_conn_get_path_max_tx_udp_payload_size(conn_), packet_limit());
  // Raising the quantum to one packet keeps the division below from giving 0. With a quantum of
  // 12000 and packets of 1200 a burst is 10 packets, if kMaxBatch allows that many bytes.
  const std::size_t quantum = std::max(ngtcp2_conn_get_send_quantum(conn_), max_pkt);
  const std::size_t max_pkts = std::clamp<std::size_t>(std::min(kMaxBatch, quantum) / max_pkt, 1, 64);
  // The buffer belongs to the endpoint, not to this connection, so no packet may be left in it for
  // a later flush.
  std::uint8_t* buf = ep_->tx.get();
  std::size_t off = 0, count = 0, seg = 0;
  sockaddr_storage batch_to{};
  socklen_t batch_to_len = 0;
  std::size_t blocked = 0;  // streams at the back of the queue that flow control holds back
  UdpSocket* batch_sock = socket_;  // a connection probing or moving sends from two sockets

  // False means the socket is full and the flush has to stop. Errors other than EAGAIN do not stop
  // it.
  auto send_now = [&](std::size_t len) {
    int rv = batch_sock->send(reinterpret_cast<const sockaddr*>(&batch_to), batch_to_len, buf, len, seg);
    if (rv == EAGAIN) {
      // The kernel's buffer is full: these packets are lost to QUIC's recovery, and the
      // connection resumes once the socket drains.
      ep_->wait_writable(batch_sock, shared_from_this());
      return false;
    }
    return true;
  };

  if (punch_ && !punch_->outbox.empty()) write_control(ps, buf, max_pkt, ts);

  for (;;) {
    std::shared_ptr<StreamState> s;
    // Streams that flow control holds back are moved to the end and counted. With A, B and C
    // queued and A blocked the order becomes B, C, A; once A alone is left, 1 > 1 is false and no
    // stream is picked, so the loop cannot spin on it.
    while (send_queue_.size() > blocked) {
      auto& front = send_queue_.front();
      // Idle means that ngtcp2 has taken every written byte and no FIN is outstanding.
      bool idle = front->sent == front->written && (!front->fin_requested || front->fin_sent);
      if (front->closed || front->send_error || idle) {
        front->in_send_queue = false;
        send_queue_.pop_front();
        continue;
      }
      s = front;
      break;
    }
    std::array<ngtcp2_vec, 4> vec;
    std::size_t nvec = 0;
    // The flag lets ngtcp2 keep a packet open for data from further streams. A pass without a
    // stream, with sid -1, finishes it and also writes acknowledgements and other control frames.
    std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
    std::int64_t sid = -1;
    bool fin = false;
    if (s) {
      sid = s->id;
      std::uint64_t pos = s->sent;
      // Maps stream offsets to chunks. With send_base 0, chunk size C and sent at C + 10, it
      // starts in chunk 1 at byte 10. Up to four pieces are offered without copying.
      while (pos < s->written && nvec < vec.size()) {
        std::size_t idx = static_cast<std::size_t>((pos - s->send_base) / kChunkSize);
        std::size_t at = static_cast<std::size_t>((pos - s->send_base) % kChunkSize);
        std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kChunkSize - at, s->written - pos));
        vec[nvec++] = {s->send_chunks[idx].get() + at, n};
        pos += n;
      }
      // The FIN is offered only when these pieces reach the end of the written data; with more
      // than four pieces to go it waits for a later pass.
      if (s->fin_requested && pos == s->written) {
        flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
        fin = true;
      }
    }
    ngtcp2_ssize ndatalen = -1;
    auto n = ngtcp2_conn_writev_stream(conn_, &ps.path, &pi, buf + off, max_pkt, &ndatalen, flags,
                                       sid, vec.data(), nvec, ts);
    auto account = [&] {
      // ndatalen stays -1 when no stream frame was written, and 0 is a valid result for a frame
      // that carries just a FIN. ngtcp2 may take less than was offered, so fin_sent waits until
      // everything is taken.
      if (!s || ndatalen < 0) return;
      s->sent += static_cast<std::uint64_t>(ndatalen);
      if (fin && s->sent == s->written) s->fin_sent = true;
    };
    if (n < 0) {
      // The bytes are in the packet, but it is not finished yet. The next pass must go on with the
      // same place in buf.
      if (n == NGTCP2_ERR_WRITE_MORE) {
        account();
        continue;
      }
      // The stream stays queued, so the flush scheduled by handle_extend_max_stream_data finds it
      // again.
      if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
        send_queue_.push_back(std::move(send_queue_.front()));
        send_queue_.pop_front();
        ++blocked;
        continue;
      }
      if (n == NGTCP2_ERR_STREAM_SHUT_WR || n == NGTCP2_ERR_STREAM_NOT_FOUND) {
        s->in_send_queue = false;
        send_queue_.pop_front();
        continue;
      }
      // Finished packets leave before the connection closes.
      if (off > 0) send_now(off);
      ngtcp2_connection_close_error cc;
      ngtcp2_connection_close_error_set_transport_error_liberr(&cc, static_cast<int>(n), nullptr, 0);
      return enter_closing_or_drop(cc, {CloseInfo::Kind::transport, cc.error_code,
                                        ngtcp2_strerror(static_cast<int>(n))});
    }
    account();
    // Nothing more to say, or congestion control and pacing forbid it for now; the timer armed
    // below brings the connection back.
    if (n == 0) {
      if (off > 0) send_now(off);
      break;
    }
    std::size_t len = static_cast<std::size_t>(n);
    bool same_path = count > 0 && ps.path.remote.addrlen == batch_to_len &&
                     std::memcmp(ps.path.remote.addr, &batch_to, batch_to_len) == 0 &&
                     socket_for(ps.path.local) == batch_sock;
    if (count > 0 && (len > seg || !same_path)) {
      // A GSO batch needs equal-size segments to one peer: send what we have first.
      bool ok = send_now(off);
      // The new packet was written behind the batch just sent, so it moves to the front to start
      // the next one.
      std::memmove(buf, buf + off, len);
      off = 0;
      count = 0;
      if (!ok) break;
    }
    if (count == 0) {
      seg = len;
      std::memcpy(&batch_to, ps.path.remote.addr, ps.path.remote.addrlen);
      batch_to_len = ps.path.remote.addrlen;
      batch_sock = socket_for(ps.path.local);
    }
    off += len;
    ++count;
    // A shorter packet may only be the last of a batch: after 1200 and 1200, one of 700 still
    // joins and ends it. The other two tests stop at the packet limit or when another full packet
    // might not fit.
    if (len < seg || count >= max_pkts || off + max_pkt > kMaxBatch) {
      bool ok = send_now(off);
      bool full = count >= max_pkts;
      off = 0;
      count = 0;
      if (!ok) break;
      if (full) {
        // Give received packets (acknowledgements) a turn before the next burst.
        ngtcp2_conn_update_pkt_tx_time(conn_, ts);
        schedule_flush();
        arm_timer();
        return;
      }
    }
  }
  // ngtcp2 works out the pacing delay from this call, so it has to come before arm_timer reads the
  // expiry.
  ngtcp2_conn_update_pkt_tx_time(conn_, ts);
  arm_timer();
  refresh_paths();
}

// Publishes the current path under the lock, so that paths_snapshot need not touch ngtcp2. The
// round-trip time is refreshed each time.
void ConnState::refresh_paths() {
  if (phase_ != Phase::open) return;
  const ngtcp2_path* p = ngtcp2_conn_get_path(conn_);
  ngtcp2_conn_stat st;
  ngtcp2_conn_get_conn_stat(conn_, &st);
  auto remote = to_endpoint(p->remote);
  std::lock_guard lock(paths_mutex_);
  // Whether the remote is a relay bridge only changes with the path, so it is looked up then.
  if (paths_.empty() || paths_[0].remote != remote) {
    paths_.resize(1);
    paths_[0].remote = remote;
    paths_[0].relayed = ep_->relays && ep_->relays->is_bridge(remote);
  }
  paths_[0].rtt = std::chrono::nanoseconds(st.smoothed_rtt);
}

std::vector<PathInfo> ConnState::paths_snapshot() const {
  std::lock_guard lock(paths_mutex_);
  return paths_;
}

// --- streams ----------------------------------------------------------------------------

std::shared_ptr<StreamState> ConnState::new_stream(std::int64_t id) {
  // The map holds the owning reference. ngtcp2 gets a raw pointer, but the handlers here look
  // streams up by id, so an event for a stream already erased is simply ignored.
  auto s = std::make_shared<StreamState>(shared_from_this(), id);
  streams_[id] = s;
  ngtcp2_conn_set_stream_user_data(conn_, id, s.get());
  return s;
}

void ConnState::start_open_bi(OpPtr<std::shared_ptr<StreamState>> op) {
  if (ended()) return op->complete(std::unexpected(closed_error()));
  std::int64_t id;
  int rv = ngtcp2_conn_open_bidi_stream(conn_, &id, nullptr);
  // The peer's stream limit is used up. The request waits in order until handle_extend_streams
  // reports a higher one.
  if (rv == NGTCP2_ERR_STREAM_ID_BLOCKED) return open_ops_.push_back(op);
  if (rv != 0) return op->complete(fail(ErrorCode::connection_closed, ngtcp2_strerror(rv)));
  op->complete(new_stream(id));
}

void ConnState::handle_extend_streams() {
  if (open_ops_.empty()) return;
  // Posted because this runs inside an ngtcp2 callback, where opening streams and completing
  // operations would re-enter the library.
  asio::post(ep_->strand, [self = shared_from_this()] { self->open_waiting_streams(); });
}

void ConnState::open_waiting_streams() {
  while (!open_ops_.empty() && !ended()) {
    auto op = open_ops_.front();
    // Skipping finished requests first avoids opening a stream that nobody would receive. If
    // opening fails, the request stays at the front for the next extension.
    if (op->done()) {
      open_ops_.pop_front();
      continue;
    }
    std::int64_t id;
    if (ngtcp2_conn_open_bidi_stream(conn_, &id, nullptr) != 0) return;
    open_ops_.pop_front();
    op->complete(new_stream(id));
  }
}

void ConnState::start_accept_bi(OpPtr<std::shared_ptr<StreamState>> op) {
  if (!incoming_streams_.empty()) {
    auto s = std::move(incoming_streams_.front());
    incoming_streams_.pop_front();
    return op->complete(std::move(s));
  }
  if (ended()) return op->complete(std::unexpected(closed_error()));
  accept_ops_.push_back(op);
}

int ConnState::handle_stream_open(std::int64_t id) {
  // Unidirectional streams get no state, so later events for them find no entry and are ignored.
  if (!ngtcp2_is_bidi_stream(id)) return 0;
  auto s = new_stream(id);
  // Accepts that were cancelled are passed over. With no live one left, the stream waits for
  // start_accept_bi.
  while (!accept_ops_.empty()) {
    auto op = std::move(accept_ops_.front());
    accept_ops_.pop_front();
    if (op->done()) continue;
    op->complete(s);
    return 0;
  }
  incoming_streams_.push_back(std::move(s));
  return 0;
}

void ConnState::enqueue_send(const std::shared_ptr<StreamState>& s) {
  // The flag keeps a stream from being queued twice; flush clears it on removal.
  if (!s->in_send_queue) {
    s->in_send_queue = true;
    send_queue_.push_back(s);
  }
  schedule_flush();
}

std::uint64_t ConnState::send_buffer_limit() const {
  ngtcp2_conn_stat st;
  ngtcp2_conn_get_conn_stat(conn_, &st);
  // At a window of 3000000 bytes twice that exceeds the ceiling, so the result is 4194304. The
  // extra chunk leaves room for one more piece beyond the doubled window.
  return std::clamp<std::uint64_t>(2 * st.cwnd + kChunkSize, kMinSendBuffer, kSendBuffer);
}

// Copies as much of the caller's data as the limit allows and stops; handle_acked calls again when
// room appears. The write completes once everything is copied, not when the peer has it.
void ConnState::pump_write(const std::shared_ptr<StreamState>& s) {
  bool added = false;
  const std::uint64_t limit = send_buffer_limit();
  while (!s->write_rest.empty() && s->written - s->acked < limit) {
    // Counts from the start of the oldest kept chunk. When it equals the space of all chunks, the
    // last is full or there is none, so a new one is taken; otherwise the rest goes into the last
    // chunk.
    std::size_t used = static_cast<std::size_t>(s->written - s->send_base);
    if (used == s->send_chunks.size() * kChunkSize) s->send_chunks.push_back(ep_->take_chunk());
    std::size_t at = used % kChunkSize;
    std::size_t n = std::min({kChunkSize - at, s->write_rest.size(),
                              static_cast<std::size_t>(limit - (s->written - s->acked))});
    std::memcpy(s->send_chunks.back().get() + at, s->write_rest.data(), n);
    s->written += n;
    s->write_rest = s->write_rest.subspan(n);
    added = true;
  }
  if (added) enqueue_send(s);
  if (s->write_rest.empty() && s->write_op) {
    auto op = std::move(s->write_op);
    op->complete({});
  }
}

void ConnState::start_write(const std::shared_ptr<StreamState>& s, OpPtr<void> op,
                            std::span<const std::uint8_t> data) {
  if (s->send_error) return op->complete(std::unexpected(*s->send_error));
  if (ended()) return op->complete(std::unexpected(closed_error()));
  if (s->closed || s->fin_requested)
    return op->complete(fail(ErrorCode::invalid_argument, "the stream was already finished"));
  if (s->write_op) return op->complete(fail(ErrorCode::invalid_argument, "a write is already in progress"));
  s->write_op = op;
  // The data is borrowed, not copied here, so the caller's buffer must stay valid until the
  // operation completes or is cancelled.
  s->write_rest = data;
  // Cancelling gives up what has not been copied yet. Bytes already in chunks are still sent, so
  // the peer may receive part of the write.
  op->on_cancel = [s] {
    s->write_op.reset();
    s->write_rest = {};
  };
  pump_write(s);
}

void ConnState::start_finish(const std::shared_ptr<StreamState>& s, OpPtr<void> op) {
  if (s->send_error) return op->complete(std::unexpected(*s->send_error));
  if (ended()) return op->complete(std::unexpected(closed_error()));
  // A repeated finish succeeds without queuing a second FIN. Success means the FIN is requested,
  // not that the peer has acknowledged it.
  if (!s->fin_requested) {
    s->fin_requested = true;
    enqueue_send(s);
  }
  op->complete({});
}

int ConnState::handle_acked(std::int64_t id, std::uint64_t offset, std::uint64_t len) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return 0;
  auto s = it->second;
  s->acked = std::max(s->acked, offset + len);
  // ngtcp2 keeps pointers into the chunks for retransmission, so one is given back only when
  // wholly acknowledged. From send_base 0 with C + 5 bytes acknowledged, one chunk of size C goes
  // and send_base becomes C.
  while (!s->send_chunks.empty() && s->acked >= s->send_base + kChunkSize) {
    ep_->give_chunk(std::move(s->send_chunks.front()));
    s->send_chunks.pop_front();
    s->send_base += kChunkSize;
  }
  if (s->write_op) pump_write(s);
  return 0;
}

int ConnState::handle_extend_max_stream_data(std::int64_t) {
  if (!send_queue_.empty()) schedule_flush();
  return 0;
}

std::size_t ConnState::copy_out(StreamState& s, std::span<std::uint8_t> buf) {
  std::size_t n = 0;
  while (n < buf.size() && s.recv_buffered > 0) {
    // Every chunk but the last is full, so only a single remaining one ends at recv_tail.
    std::size_t end = s.recv_chunks.size() == 1 ? s.recv_tail : kChunkSize;
    std::size_t m = std::min(end - s.recv_head, buf.size() - n);
    std::memcpy(buf.data() + n, s.recv_chunks.front().get() + s.recv_head, m);
    s.recv_head += m;
    n += m;
    s.recv_buffered -= m;
    if (s.recv_head == end) {
      ep_->give_chunk(std::move(s.recv_chunks.front()));
      s.recv_chunks.pop_front();
      s.recv_head = 0;
      // A tail equal to the chunk size means there is no space to append to, so the next arrival
      // takes a new chunk.
      if (s.recv_chunks.empty()) s.recv_tail = kChunkSize;
    }
  }
  return n;
}

int ConnState::handle_recv_stream_data(std::uint32_t flags, std::int64_t id,
                                       const std::uint8_t* data, std::size_t len) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return 0;
  auto s = it->second;
  // A waiting reader is served once the whole batch of packets is in (in flush), so that one
  // read returns many packets' worth rather than one.
  if (len > 0 && s->read_op && !s->in_readable) {
    s->in_readable = true;
    readable_.push_back(s);
  }
  std::size_t at = 0;
  // Example: a buffer of 1000 with 900 filled and a packet of 300 bytes puts 100 into the buffer
  // and 200 into chunks. Going direct while older bytes sit in chunks would break their order.
  if (len > 0 && s->read_op && s->recv_buffered == 0) {
    // In order and nothing buffered before it: straight into the waiting reader's buffer,
    // saving a copy through the chunks.
    at = std::min(len, s->read_buf.size() - s->read_filled);
    std::memcpy(s->read_buf.data() + s->read_filled, data, at);
    s->read_filled += at;
  }
  while (at < len) {
    if (s->recv_chunks.empty() || s->recv_tail == kChunkSize) {
      s->recv_chunks.push_back(ep_->take_chunk());
      s->recv_tail = 0;
    }
    std::size_t m = std::min(kChunkSize - s->recv_tail, len - at);
    std::memcpy(s->recv_chunks.back().get() + s->recv_tail, data + at, m);
    s->recv_tail += m;
    s->recv_buffered += m;
    at += m;
  }
  if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) {
    s->recv_fin = true;
    // With nothing to deliver the read ends at once with 0, the end-of-stream result.
    if (s->read_op && s->recv_buffered == 0 && s->read_filled == 0) {
      auto op = std::move(s->read_op);
      op->complete(std::size_t{0});
    } else if (s->read_op && !s->in_readable) {
      // A read still short of what it asked for gets what there is: nothing more comes.
      s->in_readable = true;
      readable_.push_back(s);
    }
  }
  return 0;
}

// Puts bytes that went straight into a cancelled reader's buffer back in front of the chunks. No
// credit was given for them, so the windows stay right.
void ConnState::unread_filled(StreamState& s) {
  std::size_t n = std::exchange(s.read_filled, 0);
  if (n == 0) return;
  // In front of what is buffered: whole chunks, but the first holds its bytes at its end, so
  // that every chunk but the first starts at 0 and every one but the last is full.
  const std::uint8_t* src = s.read_buf.data();
  // For n = 2C + 10 the first chunk holds 10 bytes at its end and two full ones follow, with
  // recv_head at C - 10. For n = 2C the remainder 0 is turned into a full first chunk.
  std::size_t first = n % kChunkSize;
  if (first == 0) first = kChunkSize;
  std::deque<Chunk> front;
  front.push_back(ep_->take_chunk());
  std::memcpy(front.back().get() + (kChunkSize - first), src, first);
  for (std::size_t at = first; at < n; at += kChunkSize) {
    front.push_back(ep_->take_chunk());
    std::memcpy(front.back().get(), src + at, kChunkSize);
  }
  if (s.recv_chunks.empty()) s.recv_tail = kChunkSize;
  s.recv_chunks.insert(s.recv_chunks.begin(), std::make_move_iterator(front.begin()),
                       std::make_move_iterator(front.end()));
  s.recv_head = kChunkSize - first;
  s.recv_buffered += n;
}

void ConnState::start_read(const std::shared_ptr<StreamState>& s, OpPtr<std::size_t> op,
                           std::span<std::uint8_t> buf, std::size_t at_least) {
  // Keeps the minimum between 1 and the buffer size: asking for 4096 with a buffer of 1024 waits
  // for 1024, and asking for 0 still waits for one byte.
  const std::size_t min = std::max<std::size_t>(1, std::min(at_least, buf.size()));
  const bool more_can_come = !s->recv_fin && !s->recv_error && !ended();
  // Buffered data is handed out before any error or end of stream is reported. When nothing more
  // can come, less than the minimum is enough.
  if (s->recv_buffered > 0 && (s->recv_buffered >= min || !more_can_come)) {
    std::size_t n = copy_out(*s, buf);
    if (!s->closed && !ended()) {
      credit_.emplace_back(s, n);
      unconsumed_conn_ += n;
      schedule_flush();
    }
    return op->complete(n);
  }
  if (s->recv_buffered == 0) {
    if (s->recv_error) return op->complete(std::unexpected(*s->recv_error));
    if (s->recv_fin) return op->complete(std::size_t{0});
    if (ended()) return op->complete(std::unexpected(closed_error()));
  }
  // One read at a time, because the stream has a single buffer and fill count for it.
  if (s->read_op) return op->complete(fail(ErrorCode::invalid_argument, "a read is already in progress"));
  if (buf.empty()) return op->complete(std::size_t{0});
  s->read_op = op;
  s->read_buf = buf;
  s->read_min = min;
  // What is here already counts towards `min` (it all fits: less than min is buffered); from now
  // on arriving bytes go straight into the buffer.
  s->read_filled = copy_out(*s, buf);
  op->on_cancel = [s] {
    // The caller's buffer is still valid here; what already went into it is queued again.
    s->conn->unread_filled(*s);
    s->read_op.reset();
    s->read_buf = {};
  };
}

void ConnState::stop_reading(const std::shared_ptr<StreamState>& s, std::uint64_t code) {
  if (ended() || s->closed) return;
  ngtcp2_conn_shutdown_stream_read(conn_, s->id, code);
  while (!s->recv_chunks.empty()) {
    ep_->give_chunk(std::move(s->recv_chunks.front()));
    s->recv_chunks.pop_front();
  }
  // Together these restore the empty state in which the next append would start a new chunk.
  s->recv_buffered = 0;
  s->recv_head = 0;
  s->recv_tail = kChunkSize;
  s->recv_error = Error(ErrorCode::stream_reset, "reading of the stream was stopped");
  schedule_flush();
}

void ConnState::reset_stream(const std::shared_ptr<StreamState>& s, std::uint64_t code) {
  if (ended() || s->closed) return;
  ngtcp2_conn_shutdown_stream(conn_, s->id, code);
  Error e(ErrorCode::stream_reset, "the stream was reset");
  s->send_error = e;
  // If the peer had already finished its side, the data up to the FIN stays readable.
  if (!s->recv_fin) s->recv_error = e;
  if (auto op = std::move(s->write_op)) op->complete(std::unexpected(e));
  s->read_filled = 0;
  if (auto op = std::move(s->read_op)) op->complete(std::unexpected(e));
  schedule_flush();
}

int ConnState::handle_stream_close(std::int64_t id, std::uint32_t flags, std::uint64_t code) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return 0;
  auto s = it->second;
  // The local reference keeps the stream alive after it leaves the map. Its receive chunks are not
  // released, so data that arrived can still be read.
  streams_.erase(it);
  s->closed = true;
  while (!s->send_chunks.empty()) {
    ep_->give_chunk(std::move(s->send_chunks.front()));
    s->send_chunks.pop_front();
  }
  if (!s->recv_fin && !s->recv_error)
    s->recv_error = Error(ErrorCode::stream_reset,
                          (flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET)
                              ? "the stream was reset (code " + std::to_string(code) + ")"
                              : std::string("the stream was closed"));
  if (!s->send_error && !s->fin_sent)
    s->send_error = Error(ErrorCode::stream_reset, "the stream was closed");
  if (auto op = std::move(s->write_op)) op->complete(std::unexpected(*s->send_error));
  // A reader with bytes still in chunks is left to serve_readers; as recv_fin or recv_error is set
  // by now, its minimum no longer holds it back. Otherwise it gets what is filled, 0 after a FIN,
  // or the error.
  if (s->read_op && s->recv_buffered == 0) {
    auto op = std::move(s->read_op);
    std::size_t filled = std::exchange(s->read_filled, 0);
    if (filled > 0) op->complete(filled);
    else if (s->recv_fin) op->complete(std::size_t{0});
    else op->complete(std::unexpected(*s->recv_error));
  }
  return 0;
}

int ConnState::handle_stream_reset(std::int64_t id, std::uint64_t code) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return 0;
  auto s = it->second;
  // Only the receive side ends; writing to the stream may go on.
  s->recv_error = Error(ErrorCode::stream_reset, "the peer reset the stream (code " + std::to_string(code) + ")");
  s->read_filled = 0;
  if (auto op = std::move(s->read_op)) op->complete(std::unexpected(*s->recv_error));
  return 0;
}

int ConnState::handle_stop_sending(std::int64_t id, std::uint64_t code) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return 0;
  auto s = it->second;
  // Reading may go on. flush sees send_error and drops the stream from the send queue.
  s->send_error = Error(ErrorCode::stream_reset,
                        "the peer stopped reading the stream (code " + std::to_string(code) + ")");
  if (auto op = std::move(s->write_op)) op->complete(std::unexpected(*s->send_error));
  return 0;
}

// --- connection ids ---------------------------------------------------------------------

int ConnState::handle_new_cid(ngtcp2_cid* cid, std::uint8_t* token, std::size_t len) {
  // The endpoint's ids share one length, as a short header does not state it, so a request for
  // another length fails.
  if (len != kCidLen) return NGTCP2_ERR_CALLBACK_FAILURE;
  *cid = ep_->fresh_cid();
  if (ngtcp2_crypto_generate_stateless_reset_token(token, ep_->reset_secret.data(),
                                                   ep_->reset_secret.size(), cid) != 0)
    return NGTCP2_ERR_CALLBACK_FAILURE;
  ep_->register_cid(CidKey(*cid), shared_from_this());
  return 0;
}

int ConnState::handle_remove_cid(const ngtcp2_cid* cid) {
  CidKey k(*cid);
  ep_->unregister_cid(k);
  std::erase(cids_, k);
  return 0;
}

// Asks ngtcp2 directly for the live path, so unlike paths_snapshot it must run where the
// connection is driven, on the strand. Once the connection has ended the result is empty.
std::vector<PathInfo> ConnState::current_paths() {
  if (ended()) return {};
  const ngtcp2_path* p = ngtcp2_conn_get_path(conn_);
  ngtcp2_conn_stat st;
  ngtcp2_conn_get_conn_stat(conn_, &st);
  auto remote = to_endpoint(p->remote);
  bool relayed = ep_->relays && ep_->relays->is_bridge(remote);
  return {PathInfo{remote, std::chrono::nanoseconds(st.smoothed_rtt), relayed}};
}

}  // namespace bc::p2p::detail
