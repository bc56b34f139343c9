/*
 * Carries the UDP datagrams of one local socket (target_) through relay servers over TLS, so that
 * a relayed peer looks like an ordinary UDP address. Each peer of a relay gets a bridge, a UDP
 * socket of its own connected to the target. One thread per client connects, proves its key and
 * moves frames from the relay into bridges; a second polls the bridges and a wake descriptor and
 * writes to the relay. They share bridges, waiting lookups, queued control frames and the live
 * session under mutex_. RelayPaths holds one client per relay URL, and takes its own lock before a
 * client's.
 */
#include "p2p/detail/relay_client.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include <ngtcp2/ngtcp2.h>
#include <asio/ip/tcp.hpp>

#include "p2p/address_record.hpp"

namespace bc::p2p::detail {

namespace {

using namespace std::chrono_literals;

constexpr auto kConnectTimeout = 5s;
constexpr auto kAuthTimeout = 10s;
constexpr std::chrono::milliseconds kUnacknowledgedLimit = 5s;
// Waits between failed tries double from here: 100, 200, 400, 800, 1600 and 3200 ms, then 5000 ms,
// because 6400 is cut to kLastRetry.
constexpr auto kFirstRetry = 100ms;
constexpr auto kLastRetry = 5s;
// Frames packed into one TLS write before it is sent.
constexpr std::size_t kPackLimit = 32 * 1024;
// 4 MiB asked for in each direction, to ride out bursts between two passes of a thread. The kernel
// may grant less, and the result is not checked.
constexpr int kBridgeBuffer = 4 << 20;

// Monotonic time as a plain integer, so that it fits the atomic last_used, which both threads
// store without mutex_.
std::int64_t steady_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Splits the duration for timeval: 1500 ms becomes 1 s and 500000 us. Zero means no timeout at
// all, and the session relies on that for its reads once it is accepted.
void set_timeout(int fd, int opt, std::chrono::milliseconds d) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(d.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((d.count() % 1000) * 1000);
  setsockopt(fd, SOL_SOCKET, opt, &tv, sizeof(tv));
}

}  // namespace

// Reads the packet header alone and decrypts nothing, so a true result means the datagram has the
// shape of a first packet, not that its sender is genuine.
bool could_begin_connection(const std::uint8_t* data, std::size_t len) {
  // The endpoint's own first test of a newcomer (accept_initial): ngtcp2 takes only a long
  // header of a version it speaks, in a datagram of a client's first size.
  ngtcp2_pkt_hd hd;
  return ngtcp2_accept(&hd, data, len) == 0 && hd.type == NGTCP2_PKT_INITIAL;
}

// Bridges are held by shared_ptr, so the descriptor closes when the last holder lets go. A thread
// still polling or writing to a forgotten bridge therefore cannot hit a reused descriptor number.
RelayClient::Bridge::~Bridge() {
  if (fd >= 0) ::close(fd);
}

RelayClient::RelayClient(std::string url_text, RelayUrl url, SecretKey key,
                         asio::ip::udp::endpoint target, KnownPeer is_known)
    : url_text_(std::move(url_text)),
      url_(url),
      key_(std::move(key)),
      target_(target),
      is_known_(std::move(is_known)) {
  // Made before the threads start, since the pump polls it from its first pass. Non-blocking, so
  // that neither a wake nor the read that clears it can stall.
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  // Named so that a profile or a debugger tells them apart.
  runner_ = std::thread([this] {
    pthread_setname_np(pthread_self(), "relay-in");
    run();
  });
  pumper_ = std::thread([this] {
    pthread_setname_np(pthread_self(), "relay-out");
    pump();
  });
}

RelayClient::~RelayClient() {
  stop();
  // After stop(), because the pump polls this descriptor until it is joined.
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

// The first call does the work; a later one returns at once, even if the first is still joining.
// It must not be called from a lookup callback running on one of the two threads, as that thread
// would join itself.
void RelayClient::stop() {
  if (stopping_.exchange(true)) {
    return;
  }
  {
    // stopping_ is already set when the lock is taken, and session() checks it under the same lock
    // before it stores a descriptor or a TLS session. So either session() sees the flag, or this
    // block finds what to interrupt.
    std::lock_guard lock(mutex_);
    if (tls_) tls_->abort();
    // Shut down but not closed: session() still uses the descriptor and closes it itself.
    if (connecting_fd_ >= 0) ::shutdown(connecting_fd_, SHUT_RDWR);
    cv_.notify_all();
  }
  wake_pump();
  if (runner_.joinable()) runner_.join();
  if (pumper_.joinable()) pumper_.join();
  connected_ = false;
  // Callbacks are moved out under the lock and called after it, so that one may call back into
  // this client without meeting a held mutex_.
  std::vector<LookupCallback> waiting;
  {
    std::lock_guard lock(mutex_);
    for (auto& [n, l] : lookups_) waiting.push_back(std::move(l.done));
    lookups_.clear();
  }
  fail_lookups(std::move(waiting), Error(ErrorCode::endpoint_closed, "the endpoint is closed"));
}

// Gives poll() its timeout: -1 when nothing is due, 0 when something is overdue, otherwise the
// time to the nearest deadline rounded up. With 1.2 ms left it gives 2; rounding down would end in
// a run of zero timeouts during the last fraction.
int RelayClient::wait_for_timers() {
  std::lock_guard lock(mutex_);
  auto now = std::chrono::steady_clock::now();
  std::optional<std::chrono::steady_clock::time_point> next;
  // Counted only while connected. An overdue publication cannot be queued without a session, so
  // counting it would make the pump spin on zero timeouts.
  if (live_ && publication_) next = next_publish_;
  for (const auto& [n, l] : lookups_)
    if (!next || l.deadline < *next) next = l.deadline;
  if (!next) return -1;
  if (*next <= now) return 0;
  return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(*next - now).count());
}

// The caller holds mutex_. Does nothing until next_publish_ is reached; a next_publish_ reset to
// {} is due at once. The record is signed anew each time, with the current time and this client's
// URL as relay_url in place of whatever the caller gave.
void RelayClient::queue_publication_locked(std::chrono::steady_clock::time_point now) {
  if (!publication_ || now < next_publish_) return;
  next_publish_ = now + kRepublish;
  PeerAddress self = *publication_;
  self.relay_url = url_text_;
  auto record = sign_address_record(key_, self, unix_now());
  std::vector<std::uint8_t> frame;
  append_relay_frame(frame, RelayFrame::publish, record);
  control_.push_back(std::move(frame));
}

// To be called without mutex_ held, since the callbacks are foreign code. Empty ones are skipped.
void RelayClient::fail_lookups(std::vector<LookupCallback> waiting, const Error& e) {
  for (auto& done : waiting)
    if (done) done(std::unexpected(e));
}

// Replaces what is published and makes it due at once. With a live session the pump sends it on
// its next pass; without one it waits until session() is accepted.
void RelayClient::set_publication(PeerAddress self) {
  {
    std::lock_guard lock(mutex_);
    publication_ = std::move(self);
    next_publish_ = {};
  }
  wake_pump();
}

// A refusal calls done on the caller's thread before this returns. Otherwise done runs later, on
// the thread that receives the answer, finds the deadline passed or ends the connection.
void RelayClient::lookup(const EndpointId& id, LookupCallback done) {
  std::optional<Error> refused;
  {
    std::lock_guard lock(mutex_);
    if (!live_) {
      refused = Error(ErrorCode::unreachable, "not connected to the relay " + url_text_);
    } else if (lookups_.size() >= kMaxLookups) {
      refused = Error(ErrorCode::unreachable, "too many lookups waiting at the relay " + url_text_);
    } else {
      // The request number is the key in lookups_ and travels most significant byte first: 258
      // goes out as 0, 0, 1, 2.
      std::uint32_t n = next_request_++;
      std::array<std::uint8_t, kRelayRequestIdSize> number{
          static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
          static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
      std::vector<std::uint8_t> frame;
      append_relay_frame(frame, RelayFrame::lookup, number, id.bytes());
      // Frame and pending entry go in under one lock, so the pump cannot send the request, and no
      // answer can come, before the entry is there to match it.
      control_.push_back(std::move(frame));
      lookups_[n] = PendingLookup{std::chrono::steady_clock::now() + kLookupTimeout, std::move(done)};
    }
  }
  if (refused) return done(std::unexpected(*refused));
  wake_pump();
}

// An eventfd takes an 8-byte count, and wakes add up until the pump reads it, so several in a row
// cost one pass. The write can fail on a full counter, but then a wake is pending already.
void RelayClient::wake_pump() {
  std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(wake_fd_, &one, sizeof(one));
}

// Bridges bind to the target's own address, so once that matches, the port alone tells them apart.
bool RelayClient::is_bridge(const asio::ip::udp::endpoint& address) const {
  if (address.address() != target_.address()) return false;
  std::lock_guard lock(mutex_);
  return by_port_.contains(address.port());
}

std::optional<EndpointId> RelayClient::peer_of(const asio::ip::udp::endpoint& address) const {
  if (address.address() != target_.address()) return std::nullopt;
  std::lock_guard lock(mutex_);
  auto it = by_port_.find(address.port());
  if (it == by_port_.end()) return std::nullopt;
  return it->second->peer;
}

// Holds until the next sweep, which works out in_use afresh from the list it is given.
void RelayClient::mark_in_use(const asio::ip::udp::endpoint& address) {
  if (address.address() != target_.address()) return;
  std::lock_guard lock(mutex_);
  if (auto it = by_port_.find(address.port()); it != by_port_.end()) it->second->in_use = true;
}

// Returns the address to which the local endpoint sends in order to reach the peer. No relay
// connection is needed for this; datagrams sent there while none is live are read and discarded by
// the pump.
Result<asio::ip::udp::endpoint> RelayClient::bridge_for(const EndpointId& peer) {
  const bool is_known = known(peer);
  std::lock_guard lock(mutex_);
  auto b = bridge_locked(peer, is_known);
  if (!b) return std::unexpected(b.error());
  // A dial is use: the bridge is neither given back nor taken by a newcomer before its
  // handshake could begin (the next sweep sees the dial's connection on it).
  (*b)->last_used.store(steady_ns(), std::memory_order_relaxed);
  (*b)->in_use = true;
  return (*b)->local;
}

// The caller holds mutex_. An existing bridge is returned whatever is_known says. Known peers and
// strangers have separate limits, so a crowd of strangers cannot use up the places of known peers;
// a full known side fails, while a full stranger side gives up one of its bridges.
Result<std::shared_ptr<RelayClient::Bridge>> RelayClient::bridge_locked(const EndpointId& peer,
                                                                        bool is_known) {
  if (auto it = bridges_.find(peer); it != bridges_.end()) return it->second;
  if (is_known && counts_.known >= kMaxKnownBridges)
    return fail(ErrorCode::limit_exceeded, "too many peers through the relay " + url_text_);
  if (!is_known && counts_.strangers >= kMaxStrangerBridges) {
    // A key costs nothing, so strangers take only strangers' bridges: the one longest without a
    // datagram, and of those one no connection uses first (a live transfer keeps its own).
    std::shared_ptr<Bridge> oldest;
    for (const auto& [id, b] : bridges_) {
      if (b->known) continue;
      // Being unused outweighs age: a bridge without a connection that was quiet for 1 s is taken
      // before one in use that was quiet for 60 s. Between two of the same kind, the older
      // last_used loses.
      if (!oldest || (oldest->in_use && !b->in_use) ||
          (oldest->in_use == b->in_use && b->last_used.load(std::memory_order_relaxed) <
                                              oldest->last_used.load(std::memory_order_relaxed)))
        oldest = b;
    }
    if (!oldest)
      return fail(ErrorCode::limit_exceeded, "too many peers through the relay " + url_text_);
    forget_locked(oldest);
    ++counts_.reused;
  }
  auto b = std::make_shared<Bridge>();
  b->peer = peer;
  b->known = is_known;
  b->last_used.store(steady_ns(), std::memory_order_relaxed);
  bool v6 = target_.address().is_v6();
  b->fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (b->fd < 0) return fail(ErrorCode::io, std::string("bridge socket: ") + std::strerror(errno));
  int size = kBridgeBuffer;
  setsockopt(b->fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
  setsockopt(b->fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
  // Port 0 lets the kernel pick a free port, which becomes the key in by_port_. Connecting to the
  // target keeps out datagrams from other senders and lets later sends go without an address.
  asio::ip::udp::endpoint bind_at(target_.address(), 0);
  asio::ip::udp::endpoint local;
  socklen_t len = static_cast<socklen_t>(local.capacity());
  if (::bind(b->fd, bind_at.data(), static_cast<socklen_t>(bind_at.size())) != 0 ||
      ::connect(b->fd, target_.data(), static_cast<socklen_t>(target_.size())) != 0 ||
      ::getsockname(b->fd, local.data(), &len) != 0) {
    return fail(ErrorCode::io, std::string("bridge socket: ") + std::strerror(errno));
  }
  local.resize(len);
  b->local = local;
  // Maps and counts change only once the socket is ready. On the failures above, the local
  // shared_ptr closes the descriptor and there is nothing to undo.
  by_port_[local.port()] = b;
  bridges_[peer] = b;
  ++(is_known ? counts_.known : counts_.strangers);
  bridge_generation_.fetch_add(1);
  // The pump rebuilds its poll set when the generation differs, but it may be asleep on the old
  // set, so it has to be woken for the new bridge to be read.
  wake_pump();
  return b;
}

// The caller holds mutex_ and passes its own shared_ptr, not a reference into one of the maps: the
// erases would destroy that one while b is still read below.
void RelayClient::forget_locked(const std::shared_ptr<Bridge>& b) {
  by_port_.erase(b->local.port());
  bridges_.erase(b->peer);
  --(b->known ? counts_.known : counts_.strangers);
  bridge_generation_.fetch_add(1);
  wake_pump();
}

// Takes a snapshot of which addresses and peers have connections, then forgets bridges without one
// that carried no datagram in either direction for at least quiet. The peers are kept in
// with_connections_, where session() looks when a datagram arrives for a peer without a bridge.
void RelayClient::sweep_bridges(const BridgeUse& use, std::chrono::milliseconds quiet) {
  const std::int64_t now = steady_ns();
  const std::int64_t quiet_ns = std::chrono::nanoseconds(quiet).count();
  std::lock_guard lock(mutex_);
  with_connections_ = use.peers;
  std::vector<std::shared_ptr<Bridge>> idle;
  for (const auto& [id, b] : bridges_) {
    b->in_use =
        std::find(use.addresses.begin(), use.addresses.end(), b->local) != use.addresses.end();
    // A peer paired or made a contact since its bridge was made counts as known from now on.
    const bool k = known(id);
    // Moving a bridge between the counts may put the known side above its limit, which is why
    // bridge_locked() compares with >= and not ==.
    if (k != b->known) {
      --(b->known ? counts_.known : counts_.strangers);
      b->known = k;
      ++(b->known ? counts_.known : counts_.strangers);
    }
    if (!b->in_use && now - b->last_used.load(std::memory_order_relaxed) >= quiet_ns)
      idle.push_back(b);
  }
  // In a second pass, because forget_locked() erases from the map that the loop above walks.
  for (const auto& b : idle) forget_locked(b);
  counts_.given_back += idle.size();
}

// Empty until the relay's own record has been fetched and verified. The last one is kept when the
// connection ends.
std::vector<asio::ip::udp::endpoint> RelayClient::listening() const {
  std::lock_guard lock(mutex_);
  return listening_;
}

BridgeCounts RelayClient::bridge_counts() const {
  std::lock_guard lock(mutex_);
  return counts_;
}

void RelayClient::run() {
  auto delay = std::chrono::milliseconds(kFirstRetry);
  while (!stopping_) {
    auto started = std::chrono::steady_clock::now();
    auto r = session();
    // Down before it is offline: a dial that finds it offline finds it down too.
    down_ = true;
    connected_ = false;
    if (stopping_) break;
    // A connection that lasted a while was healthy: start the backoff again.
    if (std::chrono::steady_clock::now() - started > kLastRetry) delay = kFirstRetry;
    std::unique_lock lock(mutex_);
    // Ends early on stop() or on drop_if_moved(), which sets retry_now_. The request is used up
    // here and restarts the backoff.
    cv_.wait_for(lock, delay, [&] { return stopping_.load() || retry_now_; });
    if (retry_now_) {
      retry_now_ = false;
      delay = kFirstRetry;
    } else {
      delay = std::min<std::chrono::milliseconds>(delay * 2, kLastRetry);
    }
  }
}

// Runs one connection from connect to its end, so it returns only with an error. The steps are TCP
// connect, TLS, challenge and signed proof, then a read loop that lasts until the relay or stop()
// ends it.
Result<void> RelayClient::session() {
  const auto& to = url_.address;
  int fd = ::socket(to.address().is_v6() ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return fail(ErrorCode::io, std::string("socket: ") + std::strerror(errno));
  {
    std::lock_guard lock(mutex_);
    if (stopping_) {
      ::close(fd);
      return fail(ErrorCode::endpoint_closed, "stopping");
    }
    connecting_fd_ = fd;
  }
  // Clearing and closing under one lock keeps stop() from shutting down a number the kernel has
  // already given to another socket. Pass false once the TLS session has taken over the
  // descriptor.
  auto forget_fd = [&](bool close_it) {
    std::lock_guard lock(mutex_);
    connecting_fd_ = -1;
    if (close_it) ::close(fd);
  };
  int rv = ::connect(fd, to.data(), static_cast<socklen_t>(to.size()));
  if (rv != 0 && errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    rv = ::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kConnectTimeout).count()));
    int err = 0;
    socklen_t len = sizeof(err);
    // Writable means the connect has finished, not that it succeeded; SO_ERROR tells which. A
    // timeout makes poll() return 0, which would read as success below, so everything else becomes
    // -1.
    if (rv == 1 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0) rv = 0;
    else rv = -1;
  }
  if (rv != 0) {
    forget_fd(true);
    return fail(ErrorCode::unreachable, "cannot reach the relay " + url_text_);
  }
  // Back to blocking mode: the reads and writes that follow are meant to wait, and the socket
  // timeouts set below have no effect on a non-blocking descriptor.
  int flags = fcntl(fd, F_GETFL);
  fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  relay_keepalive(fd);
  // What we write and the relay leaves unacknowledged this long ends the connection: a device
  // whose address went away (it moved to another network) learns so at its next write, and
  // connects again from where it is now, instead of after keepalive's half minute.
  unsigned int unacknowledged_ms = kUnacknowledgedLimit.count();
  setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &unacknowledged_ms, sizeof(unacknowledged_ms));
  // Set before the TLS handshake, so that a relay that accepts and then says nothing cannot hold
  // this thread for good. The limit is for each socket call, not for the handshake as a whole.
  set_timeout(fd, SO_RCVTIMEO, kAuthTimeout);
  set_timeout(fd, SO_SNDTIMEO, kAuthTimeout);

  auto made = RelayTls::client(fd, url_.key);
  if (!made) {
    forget_fd(true);
    return std::unexpected(made.error());
  }
  // Shared because the pump may be in the middle of a write when this session ends; the object
  // lives until the pump lets go of its copy.
  std::shared_ptr<RelayTls> tls = std::move(*made);
  forget_fd(false);
  {
    std::lock_guard lock(mutex_);
    // Between forget_fd() and this lock, stop() finds neither a descriptor nor a session to
    // interrupt. Checking the flag here closes that gap.
    if (stopping_) return fail(ErrorCode::endpoint_closed, "stopping");
    tls_ = tls;  // from here stop() interrupts through the session
  }
  // The way out for failures once tls_ is set. live_ is cleared under the same lock that empties
  // lookups_, and lookup() tests live_ under it, so no request can slip in afterwards and wait for
  // an answer that cannot come. Queued frames go too, as they were meant for this connection.
  auto drop = [&](Error e) -> Result<void> {
    std::vector<LookupCallback> waiting;
    {
      std::lock_guard lock(mutex_);
      tls->abort();
      tls_.reset();
      live_.reset();
      control_.clear();
      for (auto& [n, l] : lookups_) waiting.push_back(std::move(l.done));
      lookups_.clear();
    }
    fail_lookups(std::move(waiting), Error(ErrorCode::unreachable, "the relay connection ended"));
    return std::unexpected(std::move(e));
  };

  auto challenge = tls->read_frame();
  if (!challenge) return drop(challenge.error());
  if (challenge->type != RelayFrame::challenge || challenge->payload.size() != kRelayChallengeSize)
    return drop(Error(ErrorCode::handshake_failed, "the relay sent no challenge"));
  std::vector<std::uint8_t> ch(challenge->payload.begin(), challenge->payload.end());
  // The exporter value comes from this TLS session's keys. Signing it with the challenge ties the
  // proof to this connection, so it is of no use on another.
  auto exporter = tls->exporter();
  if (!exporter) return drop(exporter.error());
  auto sig = relay_sign(key_, relay_auth_message(ch, *exporter));
  if (auto w = tls->write_frame(RelayFrame::auth, key_.public_key().bytes(), sig); !w)
    return drop(w.error());
  auto accepted = tls->read_frame();
  if (!accepted) return drop(accepted.error());
  if (accepted->type != RelayFrame::accepted)
    return drop(Error(ErrorCode::handshake_failed, "the relay did not accept our key"));
  // An idle relay is normal, so reads now wait without limit and a dead connection is left to
  // keepalive and the unacknowledged limit. Writes stay bounded so that the pump cannot hang.
  set_timeout(tls->fd(), SO_RCVTIMEO, std::chrono::milliseconds(0));
  set_timeout(tls->fd(), SO_SNDTIMEO, std::chrono::milliseconds(10'000));
  {
    // From here the pump writes, and it alone: until now this thread wrote the proof, and a
    // datagram sent ahead of it would have cost us the connection.
    std::lock_guard lock(mutex_);
    live_ = tls;
    // Makes every new connection publish at once, however recent the last publication was. While
    // live_ was empty nothing else could be queued, so this is the first control frame the pump
    // sends.
    next_publish_ = {};
    queue_publication_locked(std::chrono::steady_clock::now());
    retry_now_ = false;  // a change while this connection was made is behind it
  }
  // The reverse of the order in run(): at no point between the two lines does the client look
  // offline and yet not down.
  connected_ = true;
  down_ = false;
  wake_pump();
  // Where the relay listens, in its own words: a probe's answer naming a private address is the
  // relay's (behind a one-to-one NAT) only when it is one of these (reflexive.hpp).
  // (An empty answer, no record, fails the check like any other that is not one.)
  lookup(url_.key, [this](Result<std::vector<std::uint8_t>> bytes) {
    if (!bytes) return;
    auto record = verify_address_record(*bytes, url_.key, unix_now());
    if (!record) return;
    std::lock_guard lock(mutex_);
    listening_ = record->address.direct_addresses;
  });

  // Datagrams for the bridges leave in batches, one system call for all the frames already
  // buffered, and always before this thread would block on the relay.
  constexpr unsigned kBatch = 32;
  std::vector<std::uint8_t> slots(kBatch * kRelayMaxDatagram);
  std::array<iovec, kBatch> iov{};
  std::array<mmsghdr, kBatch> msgs{};
  unsigned count = 0;
  std::shared_ptr<Bridge> batch_to;  // held until its batch is delivered
  auto deliver = [&] {
    if (count > 0) {
      // A full bridge drops what it cannot take, as a congested UDP path would.
      [[maybe_unused]] int n = ::sendmmsg(batch_to->fd, msgs.data(), count, MSG_DONTWAIT);
    }
    count = 0;
  };
  EndpointId last_from;
  std::shared_ptr<Bridge> last;
  std::uint64_t last_generation = 0;

  for (;;) {
    if (!tls->frame_ready()) deliver();
    auto f = tls->read_frame();
    if (!f) return drop(f.error());
    if (f->type == RelayFrame::record && f->payload.size() >= kRelayRequestIdSize) {
      // Puts the number back together as lookup() split it: bytes 0, 0, 1, 2 give 258.
      std::uint32_t n = 0;
      for (std::size_t i = 0; i < kRelayRequestIdSize; ++i) n = n << 8 | f->payload[i];
      LookupCallback done;
      {
        std::lock_guard lock(mutex_);
        auto it = lookups_.find(n);
        // The pump has already expired this lookup, or the number was not ours. Whoever takes the
        // entry out under the lock calls the callback, so it runs once.
        if (it == lookups_.end()) continue;
        done = std::move(it->second.done);
        lookups_.erase(it);
      }
      auto rec = f->payload.subspan(kRelayRequestIdSize);
      done(std::vector<std::uint8_t>(rec.begin(), rec.end()));
      continue;
    }
    // A payload no longer than the sender's id carries no datagram, hence <=.
    if (f->type != RelayFrame::receive || f->payload.size() <= EndpointId::size) continue;
    auto d = f->payload.subspan(EndpointId::size);
    if (d.size() > kRelayMaxDatagram) continue;
    std::array<std::uint8_t, EndpointId::size> from_bytes;
    std::memcpy(from_bytes.data(), f->payload.data(), from_bytes.size());
    EndpointId from(from_bytes);
    // The bridge last written to stands while no bridge was made or forgotten since.
    const std::uint64_t generation = bridge_generation_.load();
    // A run of datagrams from one peer, the usual case in a transfer, skips the lock and the map
    // search.
    if (!last || !(from == last_from) || generation != last_generation) {
      last.reset();
      bool newcomer = false;
      {
        std::lock_guard lock(mutex_);
        if (auto it = bridges_.find(from); it != bridges_.end()) {
          last = it->second;
        } else if (!could_begin_connection(d.data(), d.size()) &&
                   !with_connections_.contains(from)) {
          // It answers nothing of ours and begins nothing: no bridge for it.
          ++counts_.refused;
          continue;
        } else {
          newcomer = true;
        }
      }
      if (newcomer) {
        const bool is_known = known(from);  // asked outside mutex_: it takes a lock of its own
        std::lock_guard lock(mutex_);
        // The lock was released in between, so bridge_for() may have made this bridge meanwhile;
        // bridge_locked() searches again before it makes one.
        auto b = bridge_locked(from, is_known);
        if (!b) continue;
        last = *b;
      }
      last_from = from;
      last_generation = bridge_generation_.load();
    }
    last->last_used.store(steady_ns(), std::memory_order_relaxed);
    // A batch goes out through one socket, so a change of bridge sends it first, as do 32 waiting
    // datagrams. This must come before batch_to is replaced, or they would go to the wrong peer.
    if (count > 0 && (batch_to != last || count == kBatch)) deliver();
    batch_to = last;
    // Copied, because the batch outlives this frame. The size check above keeps each datagram
    // within its own slot.
    std::uint8_t* slot = slots.data() + count * kRelayMaxDatagram;
    std::memcpy(slot, d.data(), d.size());
    iov[count] = iovec{slot, d.size()};
    msgs[count] = mmsghdr{};
    msgs[count].msg_hdr.msg_iov = &iov[count];
    msgs[count].msg_hdr.msg_iovlen = 1;
    ++count;
  }
}

// Each pass refreshes the poll set if bridges changed, sleeps until a datagram, a wake or a
// deadline, sends control frames, fails overdue lookups, and then forwards what the bridges
// received.
void RelayClient::pump() {
  std::vector<pollfd> fds;
  std::vector<std::shared_ptr<Bridge>> owners;  // held while their descriptors are polled
  std::uint64_t seen_generation = ~0ull;
  std::vector<std::uint8_t> packed;
  constexpr unsigned kRecvBatch = 32;
  // One byte more than the largest datagram allowed, so that a longer one shows by its length
  // instead of being cut to a size that looks valid.
  std::vector<std::uint8_t> rbuf(kRecvBatch * (kRelayMaxDatagram + 1));
  std::array<iovec, kRecvBatch> riov{};
  std::array<mmsghdr, kRecvBatch> rmsgs{};
  while (!stopping_) {
    std::shared_ptr<RelayTls> tls;
    {
      std::lock_guard lock(mutex_);
      if (seen_generation != bridge_generation_.load()) {
        seen_generation = bridge_generation_.load();
        // fds and owners stay in step: entry 0 is the wake descriptor, without an owner, and
        // owners[i] is the bridge behind fds[i].
        fds.assign(1, pollfd{wake_fd_, POLLIN, 0});
        owners.assign(1, nullptr);
        for (auto& [id, b] : bridges_) {
          fds.push_back(pollfd{b->fd, POLLIN, 0});
          owners.push_back(b);
        }
      }
      tls = live_;
    }
    int wait_ms = wait_for_timers();
    if (::poll(fds.data(), fds.size(), wait_ms) < 0 && errno != EINTR) break;
    if (fds[0].revents & POLLIN) {
      std::uint64_t v;
      // Resets the counter; left unread, it would make every later poll() return at once.
      [[maybe_unused]] auto n = ::read(wake_fd_, &v, sizeof(v));
    }
    std::vector<std::vector<std::uint8_t>> control;
    std::vector<LookupCallback> expired;
    {
      std::lock_guard lock(mutex_);
      // Read again, as the session may have changed during the sleep. Taking it together with
      // control_ ensures that the frames go to the connection they were queued for.
      tls = live_;
      auto now = std::chrono::steady_clock::now();
      if (tls) queue_publication_locked(now);
      control = std::move(control_);
      control_.clear();
      for (auto it = lookups_.begin(); it != lookups_.end();) {
        if (it->second.deadline > now) {
          ++it;
          continue;
        }
        expired.push_back(std::move(it->second.done));
        it = lookups_.erase(it);
      }
    }
    fail_lookups(std::move(expired), Error(ErrorCode::unreachable, "the relay did not answer the lookup"));
    for (const auto& frame : control)
      if (tls && !tls->write(frame)) tls.reset();
    packed.clear();
    for (std::size_t i = 1; i < fds.size(); ++i) {
      if (!(fds[i].revents & POLLIN)) continue;
      // Bounded per socket so that one busy peer does not starve the others.
      for (int round = 0; round < 4; ++round) {
        for (unsigned k = 0; k < kRecvBatch; ++k) {
          riov[k] = iovec{rbuf.data() + k * (kRelayMaxDatagram + 1), kRelayMaxDatagram + 1};
          rmsgs[k] = mmsghdr{};
          rmsgs[k].msg_hdr.msg_iov = &riov[k];
          rmsgs[k].msg_hdr.msg_iovlen = 1;
        }
        int got = ::recvmmsg(fds[i].fd, rmsgs.data(), kRecvBatch, MSG_DONTWAIT, nullptr);
        if (got <= 0) break;
        owners[i]->last_used.store(steady_ns(), std::memory_order_relaxed);
        for (int k = 0; k < got; ++k) {
          std::size_t n = rmsgs[k].msg_len;
          // Nothing we send is larger; a longer datagram is not ours to forward.
          if (!tls || n > kRelayMaxDatagram || (rmsgs[k].msg_hdr.msg_flags & MSG_TRUNC)) continue;
          append_relay_frame(packed, RelayFrame::send, owners[i]->peer.bytes(),
                             std::span(rbuf.data() + k * (kRelayMaxDatagram + 1), n));
          // Tested after appending, so a write can exceed the limit by part of a frame: 32000
          // bytes plus a frame of 1200 makes 33200, over 32768, and is sent.
          if (packed.size() >= kPackLimit) {
            if (!tls->write(packed)) tls.reset();
            packed.clear();
          }
        }
        if (static_cast<unsigned>(got) < kRecvBatch) break;
      }
    }
    // The remainder leaves before the next sleep, so a lone datagram does not wait for others to
    // fill the buffer.
    if (tls && !packed.empty()) [[maybe_unused]] auto w = tls->write(packed);
  }
}

// The first URL that parses becomes the home relay and the rest are not used. It sits at the front
// of clients_, and has_home_ records this, since without a home the front may be a client that
// bridge_for() made. Without a target no client is started.
Result<std::unique_ptr<RelayPaths>> RelayPaths::create(
    const std::vector<std::string>& urls, const SecretKey& key,
    std::optional<asio::ip::udp::endpoint> target, KnownPeer is_known) {
  std::unique_ptr<RelayPaths> p(new RelayPaths(key, target, std::move(is_known)));
  if (!target) return p;
  // A mistyped relay must not cost the device its direct connections: it is left out, loudly.
  for (const auto& u : urls) {
    auto parsed = parse_relay_url(u);
    if (!parsed) {
      std::fprintf(stderr, "p2p: ignoring the relay %s: %s\n", u.c_str(), parsed.error().message.c_str());
      continue;
    }
    p->clients_.push_back(std::make_unique<RelayClient>(u, *parsed, key, *target, p->is_known_));
    p->has_home_ = true;
    break;
  }
  return p;
}

RelayPaths::~RelayPaths() { stop(); }

std::optional<std::string> RelayPaths::home_url() const {
  std::lock_guard lock(mutex_);
  if (!has_home_) return std::nullopt;
  return clients_.front()->url();
}

std::vector<asio::ip::udp::endpoint> RelayPaths::home_listening() const {
  std::lock_guard lock(mutex_);
  if (!has_home_) return {};
  return clients_.front()->listening();
}

bool RelayPaths::online() const {
  std::lock_guard lock(mutex_);
  return has_home_ && !stopped_ && clients_.front()->connected();
}

// A relay without a client has not been tried, so it does not count as down unless everything is
// stopped.
bool RelayPaths::down(const std::string& url) const {
  std::lock_guard lock(mutex_);
  for (auto& c : clients_)
    if (c->url() == url) return stopped_ || c->down();
  return stopped_;
}

// Makes a client for a relay at its first use and returns without waiting for it to connect. The
// lock is held throughout, so two callers cannot make two clients for one URL. URLs are compared
// as text, so two spellings of one relay get separate clients.
Result<asio::ip::udp::endpoint> RelayPaths::bridge_for(const std::string& url, const EndpointId& peer) {
  std::lock_guard lock(mutex_);
  if (stopped_) return fail(ErrorCode::endpoint_closed, "the endpoint is closed");
  for (auto& c : clients_)
    if (c->url() == url) return c->bridge_for(peer);
  auto parsed = parse_relay_url(url);
  if (!parsed) return std::unexpected(parsed.error());
  if (!target_) return fail(ErrorCode::unreachable, "no socket for relayed packets");
  clients_.push_back(std::make_unique<RelayClient>(url, *parsed, key_, *target_, is_known_));
  return clients_.back()->bridge_for(peer);
}

// The first target stays, because bridges are connected to it. A later call only tells whether the
// given one is the same.
bool RelayPaths::adopt_target(const asio::ip::udp::endpoint& target) {
  std::lock_guard lock(mutex_);
  if (target_) return *target_ == target;
  target_ = target;
  return true;
}

bool RelayPaths::is_bridge(const asio::ip::udp::endpoint& address) const {
  std::lock_guard lock(mutex_);
  for (auto& c : clients_)
    if (c->is_bridge(address)) return true;
  return false;
}

// Two clients cannot both claim an address, since their bridges are bound sockets with different
// ports.
std::optional<EndpointId> RelayPaths::peer_of(const asio::ip::udp::endpoint& address) const {
  std::lock_guard lock(mutex_);
  for (auto& c : clients_)
    if (auto peer = c->peer_of(address)) return peer;
  return std::nullopt;
}

void RelayPaths::mark_in_use(const asio::ip::udp::endpoint& address) {
  std::lock_guard lock(mutex_);
  for (auto& c : clients_) c->mark_in_use(address);
}

void RelayPaths::sweep_bridges(const BridgeUse& use, std::chrono::milliseconds quiet) {
  std::lock_guard lock(mutex_);
  if (stopped_) return;
  for (auto& c : clients_) c->sweep_bridges(use, quiet);
}

BridgeCounts RelayPaths::bridge_counts() const {
  std::lock_guard lock(mutex_);
  BridgeCounts all;
  for (const auto& c : clients_) all += c->bridge_counts();
  return all;
}

// Goes to the home relay alone, and is dropped if there is none.
void RelayPaths::set_publication(PeerAddress self) {
  std::lock_guard lock(mutex_);
  if (has_home_ && !stopped_) clients_.front()->set_publication(std::move(self));
}

// The client is called after the lock is released, because a refused lookup runs done right away
// and done may call back into this object.
void RelayPaths::lookup(const EndpointId& id, LookupCallback done) {
  RelayClient* home = nullptr;
  {
    std::lock_guard lock(mutex_);
    if (has_home_ && !stopped_) home = clients_.front().get();
  }
  // Clients live as long as this object; a stopped one answers at once.
  if (!home) return done(fail(ErrorCode::unreachable, "no relay to look the peer up at"));
  home->lookup(id, std::move(done));
}

// own is the list of addresses the machine has now. A connection whose local address is not among
// them is aborted, which fails the blocked read in session() and lets run() connect again.
void RelayClient::drop_if_moved(const std::vector<asio::ip::address>& own) {
  std::lock_guard lock(mutex_);
  if (!tls_) {
    // The tries that failed were made from the network as it was; waiting out their backoff
    // (up to kLastRetry) would keep a device that just came back or moved away from its relay,
    // and from whoever looks for it there.
    retry_now_ = true;
    cv_.notify_all();
    return;
  }
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  if (::getsockname(tls_->fd(), reinterpret_cast<sockaddr*>(&ss), &len) != 0) return;
  asio::ip::tcp::endpoint local;
  std::memcpy(local.data(), &ss, len);
  local.resize(len);
  auto a = local.address();
  // An IPv4 address in its IPv6-mapped form does not compare equal to the plain one, so it is
  // converted before the search.
  if (a.is_v6() && a.to_v6().is_v4_mapped())
    a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  // A loopback connection does not depend on the network, so a move leaves it alone.
  if (a.is_loopback() || std::find(own.begin(), own.end(), a) != own.end()) return;
  std::fprintf(stderr, "p2p: this machine no longer has %s; connecting to the relay %s again\n",
               a.to_string().c_str(), url_text_.c_str());
  tls_->abort();
}

void RelayPaths::drop_if_moved(const std::vector<asio::ip::address>& own) {
  std::lock_guard lock(mutex_);
  if (stopped_) return;
  for (auto& c : clients_) c->drop_if_moved(own);
}

// stopped_ is set first, so bridge_for() adds no client after the list is taken. The joins happen
// outside the lock, since a thread being joined may be in a callback that needs it.
void RelayPaths::stop() {
  std::vector<RelayClient*> all;
  {
    std::lock_guard lock(mutex_);
    if (stopped_) return;
    stopped_ = true;
    for (auto& c : clients_) all.push_back(c.get());
  }
  for (auto* c : all) c->stop();
}

}  // namespace bc::p2p::detail
