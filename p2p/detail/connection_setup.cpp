// The connection's setup: the ngtcp2 callbacks, the TLS session and its hooks, and the
// connection ids handed to the peer.
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <sodium.h>

#include <algorithm>
#include <chrono>
#include <utility>

#include "p2p/address.hpp"
#include "p2p/detail/state.hpp"

namespace bc::p2p::detail {

namespace {

ConnState* self_of(void* user_data) { return static_cast<ConnState*>(user_data); }

// The ngtcp2 crypto helpers know the TLS session only; they read the ref stored in it and call
// this to reach the QUIC connection, so conn_ has to exist before the handshake runs.
ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref) {
  return static_cast<ConnState*>(ref->user_data)->conn_;
}

// The session's user pointer holds a conn_ref, as the ngtcp2 GnuTLS helpers require, and not the
// ConnState itself. Hence the two steps: casting the pointer straight to ConnState would read the
// wrong object.
ConnState* from_session(gnutls_session_t session) {
  auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
  return static_cast<ConnState*>(ref->user_data);
}

void rand_cb(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) {
  randombytes_buf(dest, len);
}

// GnuTLS runs this hook for messages in both directions; an outgoing one passes untouched. A
// nonzero return aborts the handshake.
int client_hello_cb(gnutls_session_t session, unsigned, unsigned, unsigned incoming,
                    const gnutls_datum_t* msg) {
  if (!incoming) return 0;
  return from_session(session)->handle_client_hello(msg);
}

// Builds the table through which ngtcp2 reaches the ConnState: the library's own crypto helpers do
// the key work, and small lambdas turn user_data back into the connection and forward the event. A
// nonzero result from a handler makes the ngtcp2 call that triggered it fail.
ngtcp2_callbacks make_callbacks(bool server) {
  ngtcp2_callbacks cb{};
  // Initial keys come from the client's first destination id. The server derives them when that
  // packet arrives, the client before it sends, and Retry is a message a client alone can receive.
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
  // The stream offset is dropped because ngtcp2 delivers a stream's bytes in order, without gaps,
  // so the handler can simply append them.
  cb.recv_stream_data = [](ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t,
                           const std::uint8_t* data, std::size_t len, void* u, void*) {
    return self_of(u)->handle_recv_stream_data(flags, id, data, len);
  };
  cb.acked_stream_data_offset = [](ngtcp2_conn*, std::int64_t id, std::uint64_t offset,
                                   std::uint64_t len, void* u, void*) {
    return self_of(u)->handle_acked(id, offset, len);
  };
  cb.stream_open = [](ngtcp2_conn*, std::int64_t id, void* u) { return self_of(u)->handle_stream_open(id); };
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
  // Records the fact and nothing more; ngtcp2 then reports the connection as draining, and the
  // flag tells that case apart from a CONNECTION_CLOSE sent by the peer.
  cb.recv_stateless_reset = [](ngtcp2_conn*, const ngtcp2_pkt_stateless_reset*, void* u) {
    self_of(u)->stateless_reset_seen = true;
    return 0;
  };
  return cb;
}


}  // namespace

// Follows the GnuTLS convention for verify functions: 0 accepts the peer, anything else ends the
// handshake. It needs the session pointer set by init_client or init_server.
int verify_peer_certificate(gnutls_session_t session) {
  return from_session(session)->handle_verify();
}

// The timer takes its strand from the member ep_, since the parameter has been moved from by then;
// ep_ must therefore stay declared before timer_. The raw this stored in conn_ref_ ties the object
// to its address.
ConnState::ConnState(std::shared_ptr<EndpointState> ep, UdpSocket* socket, bool is_server)
    : ep_(std::move(ep)), socket_(socket), is_server_(is_server), timer_(ep_->strand) {
  conn_ref_.get_conn = get_conn;
  conn_ref_.user_data = this;
  ++g_live_connections;
}

ConnState::~ConnState() {
  --g_live_connections;
  // Either pointer may still be null when an init method failed halfway. ngtcp2 does not own the
  // TLS handle it was given, so the session is released separately, after the connection that
  // refers to it.
  if (conn_) ngtcp2_conn_del(conn_);
  if (session_) gnutls_deinit(session_);
}

// Builds the QUIC connection, then the TLS session, links the two and registers the id last, so a
// failure on the way leaves no route to a half-built connection; what was created is freed by the
// destructor. The object must already be held by a shared_ptr, because shared_from_this is used.
Result<void> ConnState::init_client(const asio::ip::udp::endpoint& remote,
                                    const EndpointId& expected, const std::string& alpn,
                                    bool offer_alpn) {
  // expected_id_ is what handle_verify compares the certificate's key with. remote_id_ starts as
  // the same value and is confirmed there.
  expected_id_ = expected;
  remote_id_ = expected;
  alpn_ = alpn;
  // The server has not chosen an id yet, so the first packets go to a random one. Our own scid is
  // different: the peer will address us by it, which is why that one is registered.
  ngtcp2_cid dcid;
  dcid.datalen = kCidLen;
  randombytes_buf(dcid.data, kCidLen);
  ngtcp2_cid scid = ep_->fresh_cid();
  // The storage copies both addresses, so path_ stays valid after the caller's endpoint is gone.
  ngtcp2_path_storage_init(&path_, reinterpret_cast<const ngtcp2_sockaddr*>(&socket_->local_sockaddr()),
                           socket_->local_sockaddr_len(),
                           reinterpret_cast<const ngtcp2_sockaddr*>(remote.data()),
                           static_cast<ngtcp2_socklen>(remote.size()), nullptr);
  auto cb = make_callbacks(false);
  auto settings = ep_->settings(packet_limit_for(remote));
  auto params = ep_->params();
  int rv = ngtcp2_conn_client_new(&conn_, &dcid, &scid, &path_.path, NGTCP2_PROTO_VER_V1, &cb,
                                  &settings, &params, nullptr, this);
  if (rv != 0) return fail(ErrorCode::handshake_failed, std::string("QUIC: ") + ngtcp2_strerror(rv));
  // The chain stops at the first failure, so the later calls never see a session that gnutls_init
  // did not create.
  if (gnutls_init(&session_, GNUTLS_CLIENT) < 0 ||
      gnutls_priority_set(session_, ep_->tls->priority()) < 0 ||
      ngtcp2_crypto_gnutls_configure_client_session(session_) != 0 ||
      gnutls_credentials_set(session_, GNUTLS_CRD_CERTIFICATE, ep_->tls->credentials()) < 0)
    return fail(ErrorCode::tls, "cannot set up a TLS client session");
  gnutls_datum_t proto{reinterpret_cast<unsigned char*>(alpn_.data()), static_cast<unsigned>(alpn_.size())};
  // Without the offer no ALPN extension is sent, yet alpn_ keeps its value, so
  // handle_handshake_completed would find nothing selected and report the protocol as refused
  // unless alpn_ is empty.
  if (offer_alpn && gnutls_alpn_set_protocols(session_, &proto, 1, 0) < 0)
    return fail(ErrorCode::invalid_argument, "the ALPN name is not usable");
  // Has to happen before the first handshake message, since the TLS hooks find their connection
  // through this pointer.
  gnutls_session_set_ptr(session_, &conn_ref_);
  ngtcp2_conn_set_tls_native_handle(conn_, session_);
  // Zero leaves keep-alive off. The option is in milliseconds and ngtcp2 counts nanoseconds: 15000
  // ms becomes 15000000000.
  if (ep_->options.keep_alive.count() > 0)
    ngtcp2_conn_set_keep_alive_timeout(conn_, ns(ep_->options.keep_alive));
  ep_->register_cid(CidKey(scid), shared_from_this());
  return {};
}

// Server counterpart of init_client, built from the header of the client's Initial. odcid is null
// unless the client came back after a Retry; then it is the destination id of its very first
// packet.
Result<void> ConnState::init_server(const ngtcp2_pkt_hd& hd, const sockaddr* remote,
                                    socklen_t remote_len, const ngtcp2_cid* odcid) {
  ngtcp2_cid scid = ep_->fresh_cid();
  ngtcp2_path_storage_init(&path_, reinterpret_cast<const ngtcp2_sockaddr*>(&socket_->local_sockaddr()),
                           socket_->local_sockaddr_len(), reinterpret_cast<const ngtcp2_sockaddr*>(remote),
                           remote_len, nullptr);
  auto cb = make_callbacks(true);
  auto settings = ep_->settings(packet_limit_for(to_endpoint(path_.path.remote)));
  auto params = ep_->params();
  // The client checks this echo against the id it used. Sent to A without a Retry, hd.dcid is A.
  // If a Retry named R in between, hd.dcid is R, so A has to come from odcid and R goes into
  // retry_scid.
  params.original_dcid = hd.dcid;
  if (odcid) {
    // After a Retry the client names the id the Retry gave it; both go in the parameters, so
    // that the client can tell the Retry came from us.
    params.original_dcid = *odcid;
    params.retry_scid = hd.dcid;
    params.retry_scid_present = 1;
    settings.token = hd.token;
  }
  params.stateless_reset_token_present = 1;
  // The token is computed from the endpoint's secret and the id, not stored, so it can be derived
  // again from the id alone. handle_new_cid uses the same derivation.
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
  // Peers are identified by the key in their certificate, so a client that sends none must fail
  // the handshake.
  gnutls_certificate_server_set_request(session_, GNUTLS_CERT_REQUIRE);
  std::vector<gnutls_datum_t> protos;
  // The entries point into the endpoint's own strings, without a copy. With an empty list no ALPN
  // is configured and the ClientHello hook does the refusing.
  for (auto& a : ep_->alpns)
    protos.push_back({reinterpret_cast<unsigned char*>(a.data()), static_cast<unsigned>(a.size())});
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
  // A hook can return no more than a GnuTLS code, so the readable cause is left in failure_ for
  // the error given to the caller.
  auto key = peer_key(session_);
  if (!key) {
    failure_ = key.error().message;
    return GNUTLS_E_CERTIFICATE_ERROR;
  }
  // Only the dialling side knows whom to expect. A server accepts any key that can be read and
  // learns here, through remote_id_, who has connected.
  if (!is_server_ && *key != expected_id_) {
    failure_code_ = ErrorCode::peer_id_mismatch;
    failure_ = "the peer at " + format_socket_address(to_endpoint(path_.path.remote)) +
               " is " + key->to_hex() + ", not the dialled " + expected_id_.to_hex();
    return GNUTLS_E_CERTIFICATE_ERROR;
  }
  remote_id_ = *key;
  return 0;
}

// Decides whether there is any common protocol, not which one is used. With "a" and "b" accepted,
// an offer of "x", "b" passes at the second name; an offer of "x" alone, or none at all, is
// refused.
int ConnState::handle_client_hello(const gnutls_datum_t* msg) {
  const auto& accepted = ep_->alpns;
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
  // A TLS server may ignore the ALPN offer and still complete the handshake, so the client checks
  // that its own protocol was really picked.
  if (selected != alpn_) {
    failure_code_ = ErrorCode::alpn_refused;
    failure_ = "the peer does not accept the application protocol \"" + alpn_ + "\"";
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  return 0;
}

int ConnState::handle_handshake_confirmed() {
  // Makes a repeated or late call harmless: the connection opens once, and one that has begun to
  // close is not reopened.
  if (phase_ != Phase::handshaking) return 0;
  phase_ = Phase::open;
  if (auto cb = std::move(on_established)) cb({});
  // Outside the ngtcp2 callback: it reads the peer's transport parameters and sends. A
  // connection that came up directly gets the same watch, and the relay as its way back.
  if (ep_->options.hole_punching)
    asio::post(ep_->strand, [self = shared_from_this()] { self->start_hole_punch(); });
  return 0;
}

// --- connection ids ---------------------------------------------------------------------

int ConnState::handle_new_cid(ngtcp2_cid* cid, std::uint8_t* token, std::size_t len) {
  // Packets with a short header do not carry the length of their destination id, so the endpoint
  // can route them only if its ids share one length. Any other length is refused.
  if (len != kCidLen) return NGTCP2_ERR_CALLBACK_FAILURE;
  *cid = ep_->fresh_cid();
  if (ngtcp2_crypto_generate_stateless_reset_token(token, ep_->reset_secret.data(),
                                                   ep_->reset_secret.size(), cid) != 0)
    return NGTCP2_ERR_CALLBACK_FAILURE;
  // The route must exist before ngtcp2 announces the id, since the peer may use it at once.
  ep_->register_cid(CidKey(*cid), shared_from_this());
  return 0;
}

// Drops the id from the endpoint's routing and from this connection's own list, so the two stay in
// step.
int ConnState::handle_remove_cid(const ngtcp2_cid* cid) {
  CidKey k(*cid);
  ep_->unregister_cid(k);
  std::erase(cids_, k);
  return 0;
}

}  // namespace bc::p2p::detail
