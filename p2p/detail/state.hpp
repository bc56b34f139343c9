// Internal state of the endpoint, its connections and streams. Everything here is touched only
// on the endpoint's strand (constructors and destructors excepted); public handles reach it
// through on_strand().
#pragma once

#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <gnutls/gnutls.h>

#include <asio/steady_timer.hpp>

#include <array>
#include <atomic>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "p2p/connection.hpp"
#include "p2p/detail/async_op.hpp"
#include "p2p/detail/flight_pace.hpp"
#include "p2p/detail/hole_punch.hpp"
#include "p2p/detail/network_watch.hpp"
#include "p2p/detail/reflexive.hpp"
#include "p2p/detail/relay_client.hpp"
#include "p2p/detail/tls.hpp"
#include "p2p/detail/udp_socket.hpp"
#include "p2p/endpoint.hpp"

namespace bc::p2p::detail {

// Our connection ids all have this length, which is how short headers are parsed.
constexpr std::size_t kCidLen = 16;
// Stream data is buffered in fixed chunks recycled through the endpoint's pool, so that the
// data path allocates per chunk, never per packet.
constexpr std::size_t kChunkSize = 64 * 1024;
// A stream's receive window once the application has taken it (opened it, or accept_bi with
// the default): several MiB keep a gigabit-class path busy, and the credit is handed back as
// it reads.
constexpr std::uint64_t kStreamWindow = kStreamReceiveWindow;
// The window of a stream the peer opened, until the application accepts it. Data on a stream
// nobody reads yet is held here; a peer that opens streams and writes on them without being
// read (a stranger, say) makes us hold no more than this per stream. Raised to the window the
// accepting handler asks for (kStreamWindow unless it says less), which costs a sender one
// round trip.
constexpr std::uint64_t kOpeningWindow = kOpeningStreamWindow;
// What the streams of all an endpoint's connections may hold queued for sending (written and not
// yet acknowledged) together, as far as strangers' streams go. Each stream's own limit is what
// keeps its path full (up to 4 MiB); this keeps many strangers' connections whose peers take
// their answers slowly, or never, from holding that much each: past it, a stranger's writer
// waits until acknowledgements give room back, though each stream may always hold
// kSendFloorChunks (so an honest stranger among many that never read still moves). Known peers' streams and those of our own dials are counted but never wait,
// so strangers cannot slow a contact's transfer down. Four streams at their own limit fit, more
// on any path slower than loopback.
constexpr std::uint64_t kSendBudget = 16 << 20;
constexpr std::size_t kSendFloorChunks = 4;
// Streams the peer opened that the application has not accepted yet; one beyond them is reset
// at once, so that a connection's unread streams hold at most this many opening windows.
// Handlers take one stream at a time and our peers open one at a time, so this leaves room.
constexpr std::size_t kUnacceptedStreams = 8;
// The code such a stream is reset with.
constexpr std::uint64_t kStreamRefusedCode = 0x10;
// One GSO send carries at most this many bytes (the UDP length limit).
constexpr std::size_t kMaxBatch = 64 * 1024 - 512;
// Largest UDP payload we send on a path not known to carry more: every Ethernet path (IPv4 or
// IPv6) carries it, and so does a relay.
constexpr std::size_t kMaxPacket = 1452;
// QUIC's smallest datagram, which every path must carry: where a path starts and the floor a
// refused send lowers it to.
constexpr std::size_t kMinPacket = 1200;
// Largest UDP payload on a direct path to a loopback address, whose interface carries 64 KiB
// datagrams: one packet fills what one send can carry. Forty-five times fewer packets to
// protect, encrypt and acknowledge than at kMaxPacket, which is most of the per-byte cost on
// such a path; one such packet per send measured less CPU per byte than three a third the size
// in one GSO send.
constexpr std::size_t kLoopbackPacket = kMaxBatch;
// Datagrams (each up to 64 KiB, coalesced by GRO) taken in one receive system call.
constexpr unsigned kReceiveBatch = 8;
// Whether a direct path to `remote` is a loopback path (IPv4 127/8, ::1, IPv4-mapped 127/8).
bool is_loopback_remote(const asio::ip::udp::endpoint& remote);
// The socket address an ngtcp2 address holds.
asio::ip::udp::endpoint to_endpoint(const ngtcp2_addr& a);

struct CidKey {
  std::uint8_t len = 0;
  std::array<std::uint8_t, NGTCP2_MAX_CIDLEN> data{};

  CidKey() = default;
  CidKey(const std::uint8_t* p, std::size_t n) : len(static_cast<std::uint8_t>(n)) {
    std::memcpy(data.data(), p, n);
  }
  explicit CidKey(const ngtcp2_cid& c) : CidKey(c.data, c.datalen) {}
  friend bool operator==(const CidKey& a, const CidKey& b) {
    return a.len == b.len && std::memcmp(a.data.data(), b.data.data(), a.len) == 0;
  }
};

struct CidHash {
  std::size_t operator()(const CidKey& k) const noexcept {
    // Our ids are random; foreign ones (a client's first DCID) are at least 8 bytes.
    std::uint64_t h = 0;
    std::memcpy(&h, k.data.data(), std::min<std::size_t>(k.len, sizeof(h)));
    return static_cast<std::size_t>(h ^ k.len);
  }
};

using Chunk = std::unique_ptr<std::uint8_t[]>;

// Where an incoming handshake comes from, as the budget of handshakes in progress counts them:
// the address a Retry proved the client receives at, by what one household holds (an IPv4
// address, an IPv6 /56, as the relay counts its clients); every relayed handshake as one source
// (a bridge stands for a remote id, and ids cost nothing), within which each bridge is counted
// apart; and every handshake begun without a Retry, whose address may be anyone's, as one source.
struct HandshakeSource {
  // [0]: 0 without a Retry, 4 an IPv4 address, 6 an IPv6 /56, 1 through a relay.
  std::array<std::uint8_t, 20> bytes{};
  // Through a relay: the bridge's port (one bridge a remote id); 0 otherwise.
  std::uint16_t bridge = 0;
  friend bool operator==(const HandshakeSource&, const HandshakeSource&) = default;
};

// Hashes connection ids a client chose (so may choose to collide) with a key of this process's.
struct KeyedCidHash {
  KeyedCidHash();
  std::size_t operator()(const CidKey& k) const noexcept;
  std::array<std::uint8_t, 16> key;
};

class EndpointState;
class ConnState;

class StreamState {
 public:
  StreamState(std::shared_ptr<ConnState> conn, std::int64_t id) : conn(std::move(conn)), id(id) {}

  // Never reset, so handles on any thread may read it; the connection drops its own
  // references to streams when it ends, which breaks the cycle.
  const std::shared_ptr<ConnState> conn;
  const std::int64_t id;

  // Send half. Bytes [acked, written) are kept; chunk i holds offsets
  // [send_base + i*kChunkSize, ...); all chunks but the last are full.
  std::deque<Chunk> send_chunks;
  std::uint64_t send_base = 0;
  std::uint64_t acked = 0;
  std::uint64_t sent = 0;
  std::uint64_t written = 0;
  std::size_t losses_seen = 0;  // ngtcp2's count of its packets lost, when last looked at
  bool fin_requested = false;
  bool fin_sent = false;
  bool in_send_queue = false;
  bool send_blocked = false;  // by flow control until MAX_STREAM_DATA
  bool awaits_send_room = false;  // among the endpoint's send_waiters
  std::optional<Error> send_error;
  OpPtr<void> write_op;
  std::span<const std::uint8_t> write_rest;

  // Receive half: chunks of arrived bytes not yet read, the first read from recv_head.
  std::deque<Chunk> recv_chunks;
  std::size_t recv_head = 0;
  std::size_t recv_tail = kChunkSize;  // fill of the last chunk
  std::uint64_t recv_buffered = 0;
  bool recv_fin = false;
  std::optional<Error> recv_error;
  OpPtr<std::size_t> read_op;
  std::span<std::uint8_t> read_buf;
  // Bytes already placed in read_buf by arriving data; they come before all of recv_chunks.
  std::size_t read_filled = 0;
  // The waiting read completes once this many bytes are in (or the stream ends or fails).
  std::size_t read_min = 1;
  bool closed = false;  // ngtcp2 forgot the stream
  bool in_readable = false;
  // The application gave up reading (reset, stop_reading): what arrives from now on is not kept,
  // and its credit goes back to the connection at once.
  bool recv_dropped = false;
};

class ConnState : public std::enable_shared_from_this<ConnState> {
 public:
  enum class Phase { handshaking, open, closing, draining, gone };

  ConnState(std::shared_ptr<EndpointState> ep, UdpSocket* socket, bool is_server);
  ~ConnState();

  // Set up as a client dialling `remote`; false with an error if ngtcp2 or TLS refuse.
  Result<void> init_client(const asio::ip::udp::endpoint& remote, const EndpointId& expected,
                           const std::string& alpn, bool offer_alpn = true);
  // Set up as a server for the client Initial `hd` from `remote`. `odcid` is the client's first
  // destination id when `hd` carries a Retry token we issued (and checked), else null.
  Result<void> init_server(const ngtcp2_pkt_hd& hd, const sockaddr* remote, socklen_t remote_len,
                           const ngtcp2_cid* odcid = nullptr);

  // One received QUIC packet, which arrived on `via`, sent to `at`.
  void on_packet(UdpSocket* via, const sockaddr* from, socklen_t from_len,
                 const sockaddr_storage& at, const std::uint8_t* data, std::size_t len,
                 ngtcp2_tstamp ts);
  // Sends to `to` on `via` (UdpSocket::send) from the address the peer's packets from `to` last
  // arrived at: a peer hears answers only from the address it sends to.
  int send_to(UdpSocket* via, const sockaddr* to, socklen_t to_len, const std::uint8_t* data,
              std::size_t len, std::size_t segment);
  // Writes every packet ngtcp2 has to send now.
  void flush();
  void schedule_flush();

  // Application close (code, reason), seen by the peer.
  void close_app(std::uint64_t code, std::string_view reason, CloseInfo::Kind kind);
  // Ends the connection without sending anything and wakes every waiter.
  void terminate(CloseInfo info);
  // Gives up a dial that lost its race: forgotten at once when the peer never answered (there
  // is no one to tell), closed like close_app otherwise so the peer drops its half too.
  void abandon();

  // Stream operations (strand).
  void start_open_bi(OpPtr<std::shared_ptr<StreamState>> op);
  void start_accept_bi(OpPtr<std::shared_ptr<StreamState>> op, std::uint64_t window);
  void start_write(const std::shared_ptr<StreamState>& s, OpPtr<void> op,
                   std::span<const std::uint8_t> data);
  void start_finish(const std::shared_ptr<StreamState>& s, OpPtr<void> op);
  void start_read(const std::shared_ptr<StreamState>& s, OpPtr<std::size_t> op,
                  std::span<std::uint8_t> buf, std::size_t at_least = 1);
  void stop_reading(const std::shared_ptr<StreamState>& s, std::uint64_t code);
  void reset_stream(const std::shared_ptr<StreamState>& s, std::uint64_t code);
  void start_closed(OpPtr<CloseInfo> op);
  std::vector<PathInfo> current_paths();
  // A copy of the paths as of the last packet written; any thread.
  std::vector<PathInfo> paths_snapshot() const;
  // Connection::heard_elsewhere; any thread.
  std::optional<asio::ip::udp::endpoint> heard_elsewhere() const;

  Error closed_error() const;
  bool ended() const { return phase_ == Phase::closing || phase_ == Phase::draining || phase_ == Phase::gone; }
  Phase phase() const { return phase_; }
  bool is_server() const { return is_server_; }
  const EndpointId& remote_id() const { return remote_id_; }
  const std::string& alpn() const { return alpn_; }
  UdpSocket* socket() const { return socket_; }
  Strand strand() const;
  // The largest UDP payload to send on the current path (kLoopbackPacket or kMaxPacket, or
  // less once the path refused a packet of that size).
  std::size_t packet_limit();
  // The UDP payload packets on the current path are built to now.
  std::size_t packet_size();
  std::size_t packet_limit_for(const asio::ip::udp::endpoint& remote) const;

  // Called once when the handshake is confirmed (or fails) — the dialler's and the accept
  // path's hook.
  std::function<void(Result<void>)> on_established;

  // ngtcp2 / GnuTLS hooks (static trampolines live in the .cpp).
  ngtcp2_crypto_conn_ref conn_ref_{};
  ngtcp2_conn* conn_ = nullptr;
  gnutls_session_t session_ = nullptr;

  // Connection ids registered with the endpoint for this connection.
  std::vector<CidKey> cids_;

  // Internal callbacks.
  int handle_handshake_completed();
  int handle_handshake_confirmed();
  int handle_verify();
  int handle_client_hello(const gnutls_datum_t* msg);
  int handle_recv_stream_data(std::uint32_t flags, std::int64_t id, const std::uint8_t* data,
                              std::size_t len);
  int handle_acked(std::int64_t id, std::uint64_t offset, std::uint64_t len);
  int handle_stream_open(std::int64_t id);
  int handle_stream_close(std::int64_t id, std::uint32_t flags, std::uint64_t code);
  int handle_stream_reset(std::int64_t id, std::uint64_t code);
  int handle_stop_sending(std::int64_t id, std::uint64_t code);
  int handle_extend_max_stream_data(std::int64_t id);
  int handle_new_cid(ngtcp2_cid* cid, std::uint8_t* token, std::size_t len);
  int handle_remove_cid(const ngtcp2_cid* cid);
  void handle_extend_streams();
  int handle_path_validation(const ngtcp2_path* path, ngtcp2_path_validation_result res);

  // Hole punching (punch_rounds.cpp). start_hole_punch runs once the connection is open; it does
  // nothing unless the connection runs through a relay and both sides can carry datagrams.
  void start_hole_punch();
  int handle_recv_datagram(const std::uint8_t* data, std::size_t len);
  // A punch carrying our token arrived on `via` from `from` (a moved packet when `moved`).
  void on_punch(UdpSocket* via, const asio::ip::udp::endpoint& from, bool moved = false);
  // This machine's addresses or routes changed (see path_watch.hpp).
  void on_network_change();
  // The endpoint socket whose local address is `local` (the connection's own as a fallback).
  UdpSocket* socket_for(const ngtcp2_addr& local) const;
  bool stateless_reset_seen = false;
  bool touched = false;  // in the endpoint's flush list
  bool heard = false;    // a packet from the peer has arrived
  // The relay the dialled peer's address named: where a connection dialled directly goes when
  // its path dies (client only; none when the address named no relay).
  std::optional<std::string> peer_relay_url;
  // The addresses the dial was given for the peer (client only): with no relay, where a dead
  // direct path is left for.
  std::vector<asio::ip::udp::endpoint> peer_direct_addresses;
  ngtcp2_tstamp last_heard_ts = 0;  // when the last one did

  // Admission of an incoming connection (endpoint_state.cpp). Whether its peer proved a known
  // key (EndpointOptions::is_known_peer, asked once its handshake named the peer); whether it
  // is being closed to make room or for idling (it no longer counts); whether stream data moved
  // or a stream opened or ended since the endpoint last looked, and when it last saw that.
  bool known_peer = false;
  // Where its handshake came from (endpoint_admission.cpp), for the budget of those in progress.
  HandshakeSource handshake_source;
  bool shed = false;
  bool stream_activity = false;
  ngtcp2_tstamp last_active = 0;
  // Whether a stream byte not seen before arrived or was first acknowledged since the last
  // packet, and when that last happened (from the handshake's end on): what a relayed stranger's
  // place is kept by.
  bool bytes_moved = false;
  ngtcp2_tstamp last_moved = 0;
  bool has_streams() const { return !streams_.empty(); }
  // Where the connection came from, as the places strangers take are counted (place_source_of);
  // whether it came through a relay bridge.
  std::string source;
  bool relayed = false;
  // Whether a stream's answer has waited on the peer's flow control, with nothing acknowledged,
  // for `limit` by `now`; asked now and then (each ask notes what it saw).
  bool answer_stalled(ngtcp2_tstamp now, ngtcp2_duration limit);

 private:
  std::shared_ptr<EndpointState> ep_;
  UdpSocket* socket_;
  const bool is_server_;
  Phase phase_ = Phase::handshaking;
  EndpointId expected_id_;
  EndpointId remote_id_;
  std::string alpn_;
  std::string failure_;  // why the handshake failed on our side
  ErrorCode failure_code_ = ErrorCode::handshake_failed;

  ngtcp2_path_storage path_{};
  // packet_limit() for limit_remote_, recomputed when the current path changes.
  asio::ip::udp::endpoint limit_remote_;
  std::size_t limit_ = 0;
  // The kernel refused packets of `size` bytes to `to` as too wide for the path.
  void on_too_big(UdpSocket* via, const sockaddr_storage& to, socklen_t to_len, std::size_t size);
  // A path that narrowed where no ICMP tells the kernel (a black hole, RFC 8899): ngtcp2's
  // probe timeouts in a row with nothing acknowledged lower limit_ to QUIC's floor, and the
  // width it had is tried again after raise_after_ (longer each time it fails again). After
  // each timer expiry; reset when the current path changes.
  void watch_path_width(ngtcp2_tstamp ts);
  std::size_t wide_limit_ = 0;  // limit_ before a black hole lowered it; 0 while not lowered
  // Lowered on trial (not yet narrowed_) at trial_timeouts_ probe timeouts; and since when the
  // current run of probe timeouts goes on (0: none).
  bool narrowed_ = false;
  std::size_t trial_timeouts_ = 0;
  std::size_t trial_size_ = 0;  // the packets' size when the trial began
  ngtcp2_tstamp timeouts_since_ = 0;
  std::size_t timeouts_heard_ = 0;  // the timeouts when the peer was first heard during them
  // When a packet from the peer last arrived from the current path's far end.
  ngtcp2_tstamp heard_on_path_ts_ = 0;
  ngtcp2_tstamp raise_at_ = UINT64_MAX;
  ngtcp2_tstamp raised_at_ = 0;  // when the width was last tried again; 0 if never
  ngtcp2_duration raise_after_ = 0;
  asio::steady_timer timer_;
  ngtcp2_tstamp timer_at_ = UINT64_MAX;
  bool flush_scheduled_ = false;
  bool soon_posted_ = false;  // an on_soon() is queued on the strand
  std::uint64_t unconsumed_conn_ = 0;  // bytes read by the app, not yet given back as credit
  // answer_stalled's notes: acknowledged bytes when it last looked, and since when the answer
  // waits with them unchanged (0 while it does not wait).
  std::uint64_t acked_seen_ = 0;
  ngtcp2_tstamp stalled_since_ = 0;

  // The loss watch (connection_flight.cpp, flight_pace.hpp): while a path loses large shares
  // of what is sent, new stream data goes at the rate the peer acknowledges instead of BBR's.
  // Called as each packet is about to be written on an open, watched path.
  void watch_losses(ngtcp2_tstamp ts, const ngtcp2_conn_stat& st);
  // Whether new stream data waits (at ts): the loss watch's pace is ahead. Resends,
  // acknowledgements and control frames wait only where the pace holds every packet
  // (pace_holds_all), each a packet's time at the pace at most.
  bool pace_held(ngtcp2_tstamp ts) {
    const bool held = pace_.held(ts, kMaxPacket);
    pace_wake_ = pace_.wake();
    return held;
  }
  bool pace_holds_all(ngtcp2_tstamp ts) { return pace_.holds_all() && pace_held(ts); }
  void spend_pace(std::uint64_t bytes) {
    pace_.spend(bytes);
    bytes_sent_ += bytes;
  }
  // A packet of `bytes` was written (on a watched path or not).
  void count_packet(std::size_t bytes) {
    ++round_packets_;
    pace_.wrote(bytes);
  }
  // Whether the path the connection sends on is another than the pace measured: a move
  // between the relay and a direct path, or to another direct one (a change of the peer's
  // port alone, a NAT's rebinding, is the same path, RFC 9000 §9.4).
  bool pace_path_changed();
  FlightPace pace_;
  ngtcp2_tstamp pace_wake_ = UINT64_MAX;  // while held, when the pace lets data go again
  std::uint64_t round_packets_ = 0;  // packets written since the pace's round last ended
  // The path the pace measures: our address and the peer's (its port left out).
  asio::ip::udp::endpoint pace_local_;
  asio::ip::address pace_remote_;
  ngtcp2_duration pace_old_rtt_ = 0;  // ngtcp2's smoothed round trip when the pace last looked
  std::uint64_t bytes_sent_ = 0;  // new stream bytes sent
  std::uint64_t bytes_delivered_ = 0;  // stream bytes the peer acknowledged

  std::unordered_map<std::int64_t, std::shared_ptr<StreamState>> streams_;
  std::deque<std::shared_ptr<StreamState>> send_queue_;
  std::vector<std::pair<std::shared_ptr<StreamState>, std::uint64_t>> credit_;
  std::deque<std::shared_ptr<StreamState>> incoming_streams_;
  std::vector<std::shared_ptr<StreamState>> readable_;  // data arrived for a waiting reader
  // Waiting accept_bi calls, each with the receive window it gives the stream it takes.
  std::deque<std::pair<OpPtr<std::shared_ptr<StreamState>>, std::uint64_t>> accept_ops_;
  std::deque<OpPtr<std::shared_ptr<StreamState>>> open_ops_;
  std::vector<OpPtr<CloseInfo>> closed_ops_;
  std::optional<CloseInfo> close_info_;

  // For each far end heard from lately (the current path's, one being probed), the address of
  // ours its packets arrived at, newest first; only packets that opened count, so a forged
  // one moves nothing. Kept for sockets bound to a wildcard address only. One noted before the
  // machine's network last changed is not used: the address may linger on a network that is
  // gone, and the route's choice is what a peer hears after a move, until its packets arrive
  // somewhere again.
  struct AnsweredFrom {
    sockaddr_storage remote{};
    socklen_t remote_len = 0;
    sockaddr_storage at{};
    std::uint64_t network_changes = 0;  // EndpointState::network_changes when noted
  };
  std::vector<AnsweredFrom> answer_from_;
  void note_arrival(const sockaddr* from, socklen_t from_len, const sockaddr_storage& at);
  // The address of ours the far end `remote`'s packets last arrived at, if noted.
  std::optional<asio::ip::address> arrived_at(const asio::ip::udp::endpoint& remote) const;

  std::vector<std::uint8_t> close_packet_;
  UdpSocket* close_socket_ = nullptr;  // where close_packet_ goes (the path it was written for)
  asio::ip::udp::endpoint close_to_;

  mutable std::mutex paths_mutex_;
  std::vector<PathInfo> paths_;  // guarded by paths_mutex_; refreshed by flush, cleared at the end
  std::optional<asio::ip::udp::endpoint> heard_elsewhere_;  // guarded by paths_mutex_
  void refresh_paths();
  std::uint64_t packets_while_closing_ = 0;

  std::unique_ptr<HolePunchState> punch_;
  void write_control(ngtcp2_path_storage& ps, std::uint8_t* buf, std::size_t max_pkt, ngtcp2_tstamp ts);
  void queue_candidates(bool have_yours);
  void resend_candidates();
  // A punch to `to`; with `hops`, that TTL (hop limit) rather than the system's.
  void send_punch(UdpSocket* via, const asio::ip::udp::endpoint& to, int hops = 0);
  // One round of punches to the peer's addresses; the first (small TTL) schedules the others.
  void punch_round();
  // A new round from the relay path, after the direct one died or this machine's network
  // changed; `ask_relay`: where our NAT shows us is asked again first (the endpoint did already
  // when not).
  void restart_hole_punch(bool ask_relay = true);
  // Records the direct path's far end and the address we send to it from (direct_source).
  void note_direct_path();
  // The direct path's watch (see path_watch.hpp): started once the connection runs direct.
  void start_watch();
  void watch_direct_path();
  // Server: tells the client through the relay that the direct path is dead (at most once a
  // second), or with `moved` that our network changed under it (each time).
  void tell_path_dead(std::uint64_t now, bool moved = false);
  // Client: moves the connection back to the relay path and punches again, leaving the dead
  // path out of the new round when `shun`; with no relay, tries the peer's other addresses.
  void leave_dead_path(const char* why, bool shun);
  void try_other_addresses(const char* why);
  // peer_direct_addresses but `current`, loopback and those no socket of ours can reach.
  std::vector<asio::ip::udp::endpoint> other_addresses(const asio::ip::udp::endpoint& current) const;
  // Client: a punch (or, `moved`, a moved packet) carrying our token came through the relay: the
  // server's word that our direct path is dead (or its network changed under it).
  void told_through_relay(UdpSocket* via, const asio::ip::udp::endpoint& from, bool moved);
  void schedule_probe(std::chrono::milliseconds after);
  void probe_next();
  void stop_hole_punch();
  // The relay path to the peer for a connection that came up directly (see hole_punch.hpp).
  std::optional<asio::ip::udp::endpoint> relay_path();
  // Client back on the relay after a direct path: the next new round, after the backoff.
  void schedule_retry();
  // Whether this process was away (its timers held) until a moment ago.
  bool just_woke() const;

  friend class EndpointState;
  void arm_timer();
  void on_soon();
  void on_timer();
  void handle_read_error(int rv);
  void enter_closing_or_drop(const ngtcp2_connection_close_error& ccerr, CloseInfo info);
  void enter_draining(CloseInfo info);
  void linger(ngtcp2_duration how_long);
  void fail_handshake(Error e);
  CloseInfo peer_close_info();
  Error handshake_error();
  void pump_write(const std::shared_ptr<StreamState>& s);
  // Gives back the stream's send chunks below `upto` (every one when UINT64_MAX) to the pool and
  // their room to the endpoint's send budget.
  void release_send_chunks(StreamState& s, std::uint64_t upto);
  std::uint64_t send_buffer_limit() const;
  void enqueue_send(const std::shared_ptr<StreamState>& s);
  std::size_t copy_out(StreamState& s, std::span<std::uint8_t> buf);
 public:
  // Gives the bytes a cancelled reader's buffer already holds back to the stream.
  void unread_filled(StreamState& s);

 private:
  void fail_streams(const Error& e);
  // Gives back the chunks of what arrived and was not read, and its share of the connection's
  // window.
  void drop_received(StreamState& s);
  // Hands `n` bytes of the connection's window back to the peer (with the next flush): bytes
  // that arrived and left our buffers, read or dropped. Counted whether or not ngtcp2 still
  // knows their stream, since the connection's window counts them either way.
  void give_back(std::uint64_t n);
  void serve_readers();
  void open_waiting_streams();
  std::shared_ptr<StreamState> new_stream(std::int64_t id);
  // Hands a stream the peer opened to the application, its receive window raised to `window`.
  void hand_over(std::shared_ptr<StreamState> s, OpPtr<std::shared_ptr<StreamState>> op,
                 std::uint64_t window);
};

class EndpointState : public std::enable_shared_from_this<EndpointState> {
 public:
  EndpointState(asio::any_io_executor ex, EndpointOptions options);
  ~EndpointState();

  Result<void> open_sockets();
  void start();

  asio::any_io_executor executor;
  Strand strand;
  EndpointOptions options;
  EndpointId id;
  std::vector<asio::ip::udp::endpoint> bound;
  std::unique_ptr<TlsIdentity> tls;
  std::vector<std::unique_ptr<UdpSocket>> sockets;
  std::array<std::uint8_t, 32> reset_secret{};
  std::vector<std::string> alpns;
  bool closed = false;
  // The relays: the configured ones, and those a peer's address named; thread-safe on its own.
  // Always there once bound, with no client until one is needed.
  std::unique_ptr<RelayPaths> relays;
  // The socket relayed packets are delivered to and dialled from (see relay_client.hpp): one of
  // its own on loopback, not advertised, so that a relayed path and a direct one differ in
  // their local address as well, which is what lets a connection migrate between them.
  std::unique_ptr<UdpSocket> relay_socket_owned;
  UdpSocket* relay_socket = nullptr;
  // Connections looking for a direct path, by the token their punches carry.
  std::unordered_map<PunchToken, std::weak_ptr<ConnState>, TokenHash> punch_tokens;
  // The bound (not relay) socket for an address family, if any.
  UdpSocket* direct_socket(bool v6) const;
  // A second socket of that family on a port of its own, made on first use (none when it cannot
  // be): ngtcp2 moves a connection only to a path with another local address, so a client that
  // leaves a dead path for another of the peer's addresses, with no relay between, sends from
  // here (or back from here to direct_socket). Read like the others; never advertised.
  UdpSocket* spare_socket(bool v6);
  std::unique_ptr<UdpSocket> spare_v4, spare_v6;
  // Our sockets' addresses as the home relay sees them (reflexive_probe.cpp). Made by
  // prepare_reflexive() in bind(), before the strand runs and any other thread holds the
  // endpoint, and never replaced: address() reads it from any thread (its `seen` under its
  // mutex). Null without a home relay or hole punching.
  std::unique_ptr<ReflexiveState> reflexive;
  void prepare_reflexive();
  void start_reflexive_probes();
  // Address and route changes of this machine (network_watch.hpp), watched from bind() on
  // (reflexive_probe.cpp); null where netlink is refused.
  std::shared_ptr<NetworkWatch> network_watch;
  // Counts the changes of this machine's addresses and routes the watch has seen.
  std::uint64_t network_changes = 0;
  void watch_network();
  // The machine's addresses or routes changed: what the relay saw is asked again at once, the
  // address record is published again with the addresses the machine has now, relay connections
  // from an address gone are made again, and connections that may go direct punch again
  // (ConnState::on_network_change).
  void on_network_change();
  void send_reflexive_probes();
  // The bridge sockets of a relay a peer's address names, made on first use by an endpoint
  // with no relay of its own (false when the loopback socket cannot be had).
  bool ensure_relay_socket();

  // Shared transmit buffer (kMaxBatch + kLoopbackPacket): only one flush runs at a time on the
  // strand.
  std::unique_ptr<std::uint8_t[]> tx;
  // Receive buffer: kReceiveBatch slots of UdpSocket::kReceiveSlot bytes, and their datagrams.
  std::unique_ptr<std::uint8_t[]> rx;
  std::array<UdpSocket::Received, kReceiveBatch> received{};

  // Bytes the streams of every connection hold queued for sending, in whole chunks (kSendBudget),
  // and the streams whose writers wait for that to fall.
  std::uint64_t send_queued = 0;
  std::vector<std::weak_ptr<StreamState>> send_waiters;
  bool waking_senders = false;
  // Chunks of queued stream data went: waiting writers are given the room (soon, on the strand).
  void send_room_freed();

  // Reads completed with arrived data so far; the receive loop looks at it to let those readers
  // come back before it takes in more.
  std::uint64_t readers_served = 0;

  Chunk take_chunk();
  void give_chunk(Chunk c);

  void register_cid(const CidKey& k, const std::shared_ptr<ConnState>& c);
  void unregister_cid(const CidKey& k);
  void remove_connection(ConnState* c);
  std::shared_ptr<ConnState> find(const CidKey& k);
  // A new random connection id not yet in use.
  ngtcp2_cid fresh_cid();

  void start_connect(OpPtr<std::shared_ptr<ConnState>> op, PeerAddress peer, std::string alpn,
                     bool offer_alpn = true);
  void start_accept(OpPtr<std::shared_ptr<ConnState>> op);
  void on_incoming(const std::shared_ptr<ConnState>& c);
  void close_all();

  void touch(ConnState* c);
  // Settings for a new connection whose first path carries `max_packet` bytes of UDP payload.
  ngtcp2_settings settings(std::size_t max_packet) const;
  // A send the kernel refused for another reason than a full buffer or the packet's size.
  void note_send_error(int err, const asio::ip::udp::endpoint& to);
  std::uint64_t send_errors = 0;
  ngtcp2_transport_params params() const;
  // When a socket refuses a send, the connection waits for it to drain and then flushes again.
  void wait_writable(UdpSocket* s, const std::shared_ptr<ConnState>& c);

 private:
  void read_loop(UdpSocket* s);
  void on_readable(UdpSocket* s);
  void flush_touched();
  // `at` is where the datagram was sent: every answer to it leaves from there.
  void handle_datagram(UdpSocket* s, const std::uint8_t* data, std::size_t len,
                       const sockaddr_storage& from, socklen_t from_len,
                       const sockaddr_storage& at, ngtcp2_tstamp ts);
  void send_version_negotiation(UdpSocket* s, const ngtcp2_version_cid& vc, const sockaddr* to,
                                socklen_t to_len, const sockaddr_storage& at);
  void send_stateless_reset(UdpSocket* s, const ngtcp2_version_cid& vc, std::size_t len,
                            const sockaddr* to, socklen_t to_len, const sockaddr_storage& at,
                            ngtcp2_tstamp ts);
  void on_reflexive_answer(UdpSocket* s, const sockaddr_storage& from, socklen_t from_len,
                           const ReflexiveAnswer& answer);
  void accept_initial(UdpSocket* s, const std::uint8_t* data, std::size_t len,
                      const sockaddr_storage& from, socklen_t from_len,
                      const sockaddr_storage& at, ngtcp2_tstamp ts);
  // Admission (see EndpointOptions::max_incoming_connections and max_incoming_handshakes).
  // The token is made for `token_for`: the client's address, or a relayed client's id.
  void send_retry(UdpSocket* s, const ngtcp2_pkt_hd& hd, const sockaddr* to, socklen_t to_len,
                  const ngtcp2_sockaddr* token_for, socklen_t token_for_len,
                  const sockaddr_storage& at, ngtcp2_tstamp ts);
  // Closes a pending handshake for room (CONNECTION_REFUSED), telling its client at once.
  void turn_away(const std::shared_ptr<ConnState>& c);
  // A CONNECTION_CLOSE with `code` in answer to the client Initial `hd`, keeping no state.
  void send_initial_close(UdpSocket* s, const ngtcp2_pkt_hd& hd, const sockaddr* to,
                          socklen_t to_len, const sockaddr_storage& at, std::uint64_t code,
                          std::string_view reason);
  // Whether the Retry token for `odcid` already began a handshake; spend_token records that it
  // did, for as long as the token is good.
  bool token_spent(const ngtcp2_cid& odcid, ngtcp2_tstamp ts);
  void spend_token(const ngtcp2_cid& odcid, ngtcp2_tstamp ts);
  // Whether an incoming connection whose handshake just named its peer may stay.
  bool admit(const std::shared_ptr<ConnState>& c);
  // The stranger connection from `source` to close first: one with no open stream before one
  // with some, then the one whose streams moved longest ago.
  std::shared_ptr<ConnState> idlest_stranger(ngtcp2_tstamp now, const std::string& source);
  // Closes the relayed stranger that has gone longest without moving a new byte, for a relayed
  // newcomer; false when no relayed stranger holds a place.
  bool make_room_among_relayed();
  // The pending handshake a newcomer pushes out at the budget (see accept_initial).
  std::shared_ptr<ConnState> handshake_to_push_out() const;
  // Counts a handshake begun by `source` (and by its bridge, through a relay) in
  // handshakes_begun_, halving the counts as they age.
  void count_handshake_begun(const HandshakeSource& source, ngtcp2_tstamp ts);
  std::size_t handshakes_begun(const std::string& key) const;
  void arm_sweep();
  void sweep_strangers();
  void attempt(std::shared_ptr<struct ConnectAttempt> a);
  void arm_stagger(const std::shared_ptr<struct ConnectAttempt>& a);
  std::shared_ptr<struct ConnectAttempt> make_attempt(std::vector<asio::ip::udp::endpoint> addresses,
                                                      const PeerAddress& peer, const std::string& alpn,
                                                      bool offer_alpn, UdpSocket* only);

  friend struct EndpointAccess;
  std::unordered_map<CidKey, std::shared_ptr<ConnState>, CidHash> by_cid_;
  std::vector<std::shared_ptr<ConnState>> all_;  // every live connection, for close_all
  std::vector<ConnState*> touched_;
  std::deque<std::shared_ptr<ConnState>> incoming_;
  std::deque<OpPtr<std::shared_ptr<ConnState>>> accept_ops_;
  std::vector<Chunk> pool_;
  std::vector<std::weak_ptr<ConnState>> write_waiters_;
  bool waiting_writable_ = false;
  ngtcp2_tstamp reset_window_ = 0;
  unsigned resets_in_window_ = 0;
  // Keys the Retry tokens this endpoint hands out; they are good for this endpoint only.
  std::array<std::uint8_t, 32> retry_secret_{};
  // The original destination ids of Retry tokens that began a handshake, each until its token
  // expires (spent_order_: when, oldest first), and at most kSpentTokens of them.
  std::unordered_set<CidKey, KeyedCidHash> spent_tokens_;
  std::deque<std::pair<ngtcp2_tstamp, CidKey>> spent_order_;
  // Handshakes begun lately by each source that showed its address (and by each bridge, through
  // a relay), halved every little while: what decides between sources holding as many pending
  // (see handshake_to_push_out). Its keys are bounded as spent_tokens_ is, by kSpentTokens.
  std::unordered_map<std::string, std::size_t> handshakes_begun_;
  ngtcp2_tstamp begun_halved_ = 0;
  // Looks at the incoming connections of strangers while there are any (sweep_strangers).
  asio::steady_timer sweep_timer_;
  bool sweeping_ = false;
  std::vector<int> logged_send_errors_;
  // Many connections gone (strangers closed, say) leave their memory free inside the allocator,
  // which keeps it from the system unless asked: a while after kTrimAfter connections went, the
  // free memory is given back (trim_memory).
  static constexpr std::size_t kTrimAfter = 16;
  std::size_t removed_since_trim_ = 0;
  std::unique_ptr<asio::steady_timer> trim_timer_;
  void trim_memory_soon();
  // Every so often, tells the relays which bridges the connections use, so that those no one
  // uses go back once quiet (RelayClient::sweep_bridges).
  std::unique_ptr<asio::steady_timer> bridge_timer_;
  void sweep_bridges_soon();
  void sweep_bridges();
};

ngtcp2_tstamp now_ts();
// A duration as ngtcp2 counts time (nanoseconds).
inline std::uint64_t ns(std::chrono::nanoseconds d) {
  return static_cast<std::uint64_t>(d.count());
}
// The source the places of strangers are counted under (EndpointOptions::max_incoming_per_source)
// for a peer reached directly: an IPv4 address, or an IPv6 address's /64. Bytes, not text; equal
// for one source. Relayed strangers are one source of their own (kRelayedPlaces).
std::string place_source_of(const asio::ip::udp::endpoint& remote);
inline const std::string kRelayedPlaces = "relayed";
// Connection objects and racing dials alive in the process (Census); any thread.
inline std::atomic<std::size_t> g_live_connections{0};
inline std::atomic<std::size_t> g_live_dials{0};
// The order a dial tries a peer's direct addresses in: as the peer wrote them, the families
// alternating, but its loopback and link-local addresses and those in `own` (this machine's)
// last, since they reach this machine unless the peer is on it.
std::vector<asio::ip::udp::endpoint> dial_order(std::vector<asio::ip::udp::endpoint> addresses,
                                                const std::vector<asio::ip::address>& own);
// The addresses of this machine's interfaces (in this network namespace).
std::vector<asio::ip::address> own_addresses();
// The endpoint's address: id, home relay and direct addresses (Endpoint::address()).
PeerAddress address_of(const EndpointState& state);

// What an endpoint holds, for tests that check a dial leaves nothing behind.
struct Census {
  std::size_t connections = 0;     // live connections of the endpoint (closing ones included)
  std::size_t connection_ids = 0;  // ids routed to them
  std::size_t sockets = 0;         // its open UDP sockets, the relay's included
  std::uint64_t send_errors = 0;   // sends refused for another reason than a full buffer or size
  // In the whole process: connection objects (each with its timer) and dials still racing
  // (each with its stagger timer) not yet destroyed.
  std::size_t live_connections = 0;
  std::size_t live_dials = 0;
  BridgeCounts bridges;  // relay bridges, over every relay
};

// For tests: what a foreign client could do but this library's interface does not offer.
struct EndpointAccess {
  // Dials with no ALPN extension in the ClientHello.
  static asio::awaitable<Result<Connection>> connect_without_alpn(const Endpoint& e, PeerAddress peer);
  static asio::awaitable<Census> census(const Endpoint& e);
};
// The certificate check installed on the endpoint's TLS credentials.
int verify_peer_certificate(gnutls_session_t session);

inline Strand ConnState::strand() const { return ep_->strand; }

}  // namespace bc::p2p::detail
