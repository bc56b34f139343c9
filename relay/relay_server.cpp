#include "relay/relay_server.hpp"

#include <ifaddrs.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstring>

#include "p2p/address_record.hpp"
#include "p2p/detail/tls.hpp"
#include "p2p/relay_protocol.hpp"
#include "relay/send_pace.hpp"

namespace bc::relay {

using p2p::EndpointId;
using p2p::ErrorCode;
using p2p::RelayFrame;
using p2p::RelayTls;

namespace {

void set_timeout(int fd, int opt, std::chrono::milliseconds d) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(d.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((d.count() % 1000) * 1000);
  setsockopt(fd, SOL_SOCKET, opt, &tv, sizeof(tv));
}

// A client that stops reading must not hold its writer (and the queue memory) forever.
constexpr std::chrono::milliseconds kWriteTimeout{30'000};

asio::ip::address address_of(const sockaddr_storage& ss) {
  if (ss.ss_family == AF_INET) {
    const auto& a = reinterpret_cast<const sockaddr_in&>(ss).sin_addr;
    return asio::ip::address_v4(ntohl(a.s_addr));
  }
  if (ss.ss_family == AF_INET6) {
    asio::ip::address_v6::bytes_type b;
    std::memcpy(b.data(), &reinterpret_cast<const sockaddr_in6&>(ss).sin6_addr, b.size());
    return asio::ip::address_v6(b);
  }
  return {};
}

}  // namespace

std::string source_of(const asio::ip::address& address) {
  if (address.is_v4()) {
    auto b = address.to_v4().to_bytes();
    return std::string(b.begin(), b.end());
  }
  auto v6 = address.to_v6();
  if (v6.is_v4_mapped()) return source_of(asio::ip::make_address_v4(asio::ip::v4_mapped, v6));
  auto b = v6.to_bytes();
  // Longer than any IPv4 key, so that the two families never meet.
  return std::string(b.begin(), b.begin() + 7);
}

struct RelayServer::Client {
  int fd = -1;
  std::unique_ptr<RelayTls> tls;  // set by the reader thread once the handshake is done
  EndpointId id;
  std::string source;
  // Until proven, the client is dropped at the deadline, whatever it is in the middle of.
  std::chrono::steady_clock::time_point deadline;
  std::chrono::steady_clock::time_point arrived;
  std::atomic<bool> proven{false};
  // When it last sent a frame (steady clock, in its own ticks): a full relay sheds the idlest.
  std::atomic<std::chrono::steady_clock::rep> heard{0};
  bool counted = false;  // holds a slot in open_ and its source's count; under the server's mutex_
  std::thread reader;
  std::atomic<bool> finished{false};

  std::mutex m;  // guards pending, dead and fd (which abort shuts down)
  std::condition_variable cv;
  std::vector<std::uint8_t> pending;  // framed, waiting for the writer
  bool dead = false;

  void abort() {
    std::lock_guard lock(m);
    dead = true;
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
    cv.notify_all();
  }
  // False when the frame was dropped (the client is gone or its queue is full).
  bool enqueue(RelayFrame type, std::span<const std::uint8_t> a, std::span<const std::uint8_t> b,
               std::size_t cap) {
    std::lock_guard lock(m);
    if (dead || pending.size() + a.size() + b.size() + 3 > cap) return false;
    // The writer waits only for an empty queue; waking it for every datagram would cost a
    // system call each.
    bool was_empty = pending.empty();
    p2p::append_relay_frame(pending, type, a, b);
    if (was_empty) cv.notify_one();
    return true;
  }
};

RelayServer::RelayServer(RelayServerOptions options) : options_(std::move(options)) {}

p2p::Result<std::unique_ptr<RelayServer>> RelayServer::start(RelayServerOptions options) {
  std::unique_ptr<RelayServer> s(new RelayServer(std::move(options)));
  auto id = p2p::detail::TlsIdentity::create(s->options_.key, nullptr);
  if (!id) return std::unexpected(id.error());
  s->identity_ = std::move(*id);

  const auto& ep = s->options_.listen;
  int fd = ::socket(ep.address().is_v6() ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return p2p::fail(ErrorCode::io, std::string("socket: ") + std::strerror(errno));
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  if (ep.address().is_v6()) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof(one));
  if (::bind(fd, ep.data(), static_cast<socklen_t>(ep.size())) != 0 || ::listen(fd, 128) != 0) {
    int e = errno;
    ::close(fd);
    return p2p::fail(ErrorCode::io, "cannot listen on " + ep.address().to_string() + ":" +
                                        std::to_string(ep.port()) + ": " + std::strerror(e));
  }
  s->listen_fd_ = fd;
  asio::ip::tcp::endpoint local;
  socklen_t len = static_cast<socklen_t>(local.capacity());
  getsockname(fd, local.data(), &len);
  local.resize(len);
  s->local_ = local;
  s->acceptor_ = std::thread([p = s.get()] { p->accept_loop(); });
  s->keeper_ = std::thread([p = s.get()] {
    pthread_setname_np(pthread_self(), "relay-keeper");
    p->keep();
  });
  return s;
}

RelayServer::~RelayServer() { stop(); }

std::string RelayServer::url() const {
  return p2p::format_relay_url(p2p::RelayUrl{local_, options_.key.public_key()});
}

RelayStats RelayServer::stats() const {
  std::lock_guard lock(mutex_);
  RelayStats st = stats_;
  st.forwarded = forwarded_.load(std::memory_order_relaxed);
  st.dropped = dropped_.load(std::memory_order_relaxed);
  return st;
}

void RelayServer::stop() {
  if (stopping_.exchange(true)) return;
  ::shutdown(listen_fd_, SHUT_RDWR);
  if (acceptor_.joinable()) acceptor_.join();
  ::close(listen_fd_);
  {
    std::lock_guard lock(mutex_);
    keeper_wake_.notify_all();
  }
  if (keeper_.joinable()) keeper_.join();
  std::vector<std::shared_ptr<Client>> all;
  {
    std::lock_guard lock(mutex_);
    all = clients_;
  }
  for (auto& c : all) c->abort();
  for (auto& c : all)
    if (c->reader.joinable()) c->reader.join();
  std::lock_guard lock(mutex_);
  clients_.clear();
  by_id_.clear();
}

void RelayServer::reap() {
  std::vector<std::shared_ptr<Client>> done;
  {
    std::lock_guard lock(mutex_);
    std::erase_if(clients_, [&](const std::shared_ptr<Client>& c) {
      if (!c->finished) return false;
      done.push_back(c);
      return true;
    });
  }
  for (auto& c : done) c->reader.join();
}

void RelayServer::keep() {
  using clock = std::chrono::steady_clock;
  // Fine enough that a deadline is kept to a tenth of the handshake time, and never finer than
  // needed: a relay with a 10 s limit looks once a second.
  auto tick = std::clamp<std::chrono::milliseconds>(
      options_.handshake_timeout / 10, std::chrono::milliseconds(10), std::chrono::seconds(1));
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    keeper_wake_.wait_for(lock, tick, [&] { return stopping_.load(); });
    if (stopping_) return;
    auto now = clock::now();
    std::vector<std::shared_ptr<Client>> late;
    for (auto& c : clients_)
      if (!c->proven && !c->finished && now >= c->deadline) late.push_back(c);
    // A source's bucket left alone refills; once full, and with nothing open or stored, the entry
    // says nothing its absence would not.
    std::erase_if(sources_, [&](const auto& e) {
      const Source& src = e.second;
      if (src.connections > 0 || !src.records.empty()) return false;
      if (options_.new_per_second <= 0) return true;
      double since = std::chrono::duration<double>(now - src.refilled).count();
      return src.tokens + options_.new_per_second * since >=
             static_cast<double>(options_.new_burst);
    });
    lock.unlock();
    // Shutting the socket ends whatever the reader waits in: the TLS handshake, which would
    // otherwise go on under GnuTLS's own limit while bytes trickle in, or the proof.
    for (auto& c : late) c->abort();
    late.clear();
    lock.lock();
  }
}

bool RelayServer::admit(Client& c) {
  auto now = std::chrono::steady_clock::now();
  auto [it, fresh] = sources_.try_emplace(c.source);
  Source& src = it->second;
  if (fresh) {
    src.tokens = static_cast<double>(options_.new_burst);
    src.refilled = now;
  }
  if (options_.new_per_second > 0) {
    double since = std::chrono::duration<double>(now - src.refilled).count();
    src.tokens = std::min(static_cast<double>(options_.new_burst),
                          src.tokens + options_.new_per_second * since);
    src.refilled = now;
  }
  if (stopping_ || (options_.new_per_second > 0 && src.tokens < 1)) return false;
  // A source's share means something only when the slots may run out: until then a household or
  // a carrier-grade NAT's address opens what its devices need.
  const bool pressure = open_ * 2 >= options_.max_clients;
  if (pressure && src.connections >= options_.max_per_address) return false;
  if (open_ >= options_.max_clients) {
    // Full: the source holding most gives up one connection, if that leaves it no poorer than
    // this one, so that whoever holds the slots cannot keep a source that holds few out.
    Source* most = nullptr;
    const std::string* most_key = nullptr;
    for (auto& [key, s] : sources_)
      if (!most || s.connections > most->connections) {
        most = &s;
        most_key = &key;
      }
    if (!most || most->connections < src.connections + 2) return false;
    // Of its connections, one that has not proven a key (the newest: it has the most of its
    // handshake time left), else the one idle longest: a device that keeps its connection
    // sends every few minutes, an attacker's held slot never.
    auto sooner = [](const Client& a, const Client& b) {
      if (a.proven != b.proven) return !a.proven;
      if (!a.proven) return a.arrived > b.arrived;
      return a.heard.load() < b.heard.load();
    };
    Client* victim = nullptr;
    for (auto& other : clients_)
      if (other->counted && other->source == *most_key && (!victim || sooner(*other, *victim)))
        victim = other.get();
    if (!victim) return false;
    release(*victim);
    victim->abort();
    ++stats_.shed;
  }
  if (options_.new_per_second > 0) src.tokens -= 1;
  ++src.connections;
  ++open_;
  c.counted = true;
  return true;
}

void RelayServer::release(Client& c) {
  if (!c.counted) return;
  c.counted = false;
  --open_;
  if (auto it = sources_.find(c.source); it != sources_.end() && it->second.connections > 0)
    --it->second.connections;
}

void RelayServer::set_held(const EndpointId& id, bool held) {
  auto it = records_.find(id);
  if (it == records_.end() || it->second.held == held) return;
  StoredRecord& r = it->second;
  auto src = sources_.find(r.source);
  record_order_.of(r).erase(r.stored);
  if (src != sources_.end()) src->second.records.of(r).erase(r.stored);
  r.held = held;
  record_order_.of(r).emplace(r.stored, id);
  if (src != sources_.end()) src->second.records.of(r).emplace(r.stored, id);
}

void RelayServer::accept_loop() {
  while (!stopping_) {
    sockaddr_storage peer{};
    socklen_t peer_len = sizeof(peer);
    int fd = ::accept4(listen_fd_, reinterpret_cast<sockaddr*>(&peer), &peer_len, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (stopping_) return;
      // Out of descriptors or memory: back off rather than spin.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    reap();
    auto c = std::make_shared<Client>();
    c->fd = fd;
    c->source = source_of(address_of(peer));
    c->arrived = std::chrono::steady_clock::now();
    c->heard = c->arrived.time_since_epoch().count();
    c->deadline = c->arrived + options_.handshake_timeout;
    std::lock_guard lock(mutex_);
    if (!admit(*c)) {
      ::close(fd);
      ++stats_.turned_away;
      continue;
    }
    clients_.push_back(c);
    c->reader = std::thread([this, c] {
      pthread_setname_np(pthread_self(), "client-in");
      serve(c);
      // Close at once rather than when reaped: a refused client must see the end now.
      {
        std::lock_guard client_lock(c->m);
        c->dead = true;
        c->fd = -1;
      }
      c->tls.reset();
      {
        std::lock_guard server_lock(mutex_);
        release(*c);
      }
      c->finished = true;
    });
  }
}

void RelayServer::serve(const std::shared_ptr<Client>& c) {
  int one = 1;
  setsockopt(c->fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  p2p::relay_keepalive(c->fd);
  set_timeout(c->fd, SO_RCVTIMEO, options_.handshake_timeout);
  set_timeout(c->fd, SO_SNDTIMEO, options_.handshake_timeout);

  auto refuse = [&](const std::string& why) {
    {
      std::lock_guard lock(mutex_);
      ++stats_.refused;
    }
    std::fprintf(stderr, "brindlecove-relay: refused a client: %s\n", why.c_str());
  };
  auto tls = RelayTls::server(c->fd, *identity_);
  if (!tls) {
    std::lock_guard lock(c->m);
    ::close(c->fd);
    c->fd = -1;
    return refuse(tls.error().message);
  }
  // From here the session owns the descriptor; it lives as long as the client record, so that
  // abort() never shuts down a number the system has handed out again.
  c->tls = std::move(*tls);
  RelayTls* t = c->tls.get();
  std::array<std::uint8_t, p2p::kRelayChallengeSize> challenge;
  randombytes_buf(challenge.data(), challenge.size());
  auto exporter = t->exporter();
  if (!exporter || !t->write_frame(RelayFrame::challenge, challenge)) {
    std::lock_guard lock(mutex_);
    ++stats_.refused;
    return;
  }
  auto answer = t->read_frame();
  auto refuse_tls = [&](const char* why) {
    {
      std::lock_guard lock(mutex_);
      ++stats_.refused;
    }
    std::fprintf(stderr, "brindlecove-relay: refused a client: %s\n", why);
  };
  if (!answer) return refuse_tls("no proof of key");
  if (answer->type != RelayFrame::auth ||
      answer->payload.size() != EndpointId::size + p2p::kRelaySignatureSize)
    return refuse_tls("malformed proof of key");
  std::array<std::uint8_t, EndpointId::size> idb;
  std::memcpy(idb.data(), answer->payload.data(), idb.size());
  EndpointId id(idb);
  auto message = p2p::relay_auth_message(challenge, *exporter);
  if (!p2p::relay_verify(id, message, answer->payload.subspan(EndpointId::size)))
    return refuse_tls("the signature does not match the key");
  c->proven = true;
  // The client is reachable before it hears that it is accepted: otherwise a datagram sent to it
  // right after could find no one there and be dropped.
  c->id = id;
  std::shared_ptr<Client> replaced;
  {
    std::lock_guard lock(mutex_);
    auto& slot = by_id_[id];
    replaced = std::move(slot);
    slot = c;
    set_held(id, true);
  }
  if (replaced) replaced->abort();
  auto unregister = [&] {
    std::lock_guard lock(mutex_);
    auto it = by_id_.find(id);
    if (it != by_id_.end() && it->second == c) {
      by_id_.erase(it);
      set_held(id, false);
    }
  };
  if (!t->write_frame(RelayFrame::accepted, {})) return unregister();
  {
    std::lock_guard lock(mutex_);
    ++stats_.authenticated;
  }
  // A read that waits out the idle time fails, and the client is dropped below.
  set_timeout(c->fd, SO_RCVTIMEO, options_.idle_timeout);
  set_timeout(c->fd, SO_SNDTIMEO, kWriteTimeout);
  if (stopping_) c->abort();

  std::thread writer([c, tp = t] {
    pthread_setname_np(pthread_self(), "client-out");
    std::vector<std::uint8_t> out;
    for (;;) {
      {
        std::unique_lock lock(c->m);
        c->cv.wait(lock, [&] { return c->dead || !c->pending.empty(); });
        if (c->dead) return;
        out.clear();
        std::swap(out, c->pending);
      }
      if (!tp->write(out)) {
        c->abort();
        return;
      }
    }
  });

  SendPace<> pace(options_.max_rate);
  for (;;) {
    auto f = t->read_frame();
    if (!f) break;
    c->heard = std::chrono::steady_clock::now().time_since_epoch().count();
    if (f->type == RelayFrame::publish) {
      pace.take(f->payload.size());
      publish(id, c->source, f->payload);
      continue;
    }
    if (f->type == RelayFrame::lookup) {
      if (f->payload.size() != p2p::kRelayRequestIdSize + EndpointId::size) break;
      pace.take(f->payload.size());
      answer_lookup(*c, f->payload);
      continue;
    }
    if (f->type != RelayFrame::send || f->payload.size() <= EndpointId::size ||
        f->payload.size() > EndpointId::size + p2p::kRelayMaxDatagram)
      break;  // a client that breaks the protocol is dropped
    pace.take(f->payload.size());
    forward(id, f->payload);
  }
  c->abort();
  writer.join();
  unregister();
}

void RelayServer::drop_record(std::unordered_map<EndpointId, StoredRecord>::iterator it) {
  const StoredRecord& r = it->second;
  if (auto src = sources_.find(r.source); src != sources_.end())
    src->second.records.of(r).erase(r.stored);
  record_order_.of(r).erase(r.stored);
  records_.erase(it);
}

void RelayServer::publish(const EndpointId& from, const std::string& source,
                          std::span<const std::uint8_t> record) {
  // Only a fresh record of the client's own proven id, signed by it, is kept.
  auto now = p2p::unix_now();
  auto checked = p2p::verify_address_record(record, from, now);
  std::lock_guard lock(mutex_);
  if (!checked) {
    ++stats_.records_refused;
    return;
  }
  if (auto it = records_.find(from); it != records_.end()) {
    // An older record (replayed by a stale connection) never replaces a newer one.
    if (it->second.issued > checked->issued) return;
    // A newer one is stored anew: it is the youngest now, and counts where it came from.
    drop_record(it);
  }
  // A source over its share gives up its own oldest record, and a full table its oldest of all:
  // a device republishes every few minutes, so what is oldest is what nobody keeps fresh. A
  // record whose key is connected goes last: its device is online and findable only by it.
  auto evict_first = [&](const RecordOrders& order) {
    drop_record(records_.find(order.first()));
    ++stats_.records_evicted;
  };
  auto& mine = sources_[source];
  // Shares bite only once the table may run out: a neighbour's keys cost a device nothing before.
  while (!mine.records.empty() && mine.records.size() >= options_.records_per_address &&
         records_.size() * 2 >= options_.max_records)
    evict_first(mine.records);
  while (!record_order_.empty() && records_.size() >= options_.max_records)
    evict_first(record_order_);
  std::uint64_t stored = next_stored_++;
  auto connected = by_id_.find(from);
  bool held = connected != by_id_.end() && connected->second && !connected->second->finished;
  auto& r = records_[from] =
      StoredRecord{checked->issued, std::vector<std::uint8_t>(record.begin(), record.end()), stored,
                   source, held};
  record_order_.of(r).emplace(stored, from);
  mine.records.of(r).emplace(stored, from);
  ++stats_.records_published;
}

std::vector<asio::ip::udp::endpoint> RelayServer::listening() const {
  std::vector<asio::ip::udp::endpoint> out;
  const auto at = local_.address();
  if (!at.is_unspecified()) {
    out.emplace_back(at, local_.port());
    return out;
  }
  // A socket on every address listens at each of the machine's own of its family.
  ifaddrs* all = nullptr;
  if (::getifaddrs(&all) != 0) return out;
  for (ifaddrs* i = all; i; i = i->ifa_next) {
    if (!i->ifa_addr) continue;
    if (at.is_v4() && i->ifa_addr->sa_family == AF_INET) {
      const auto& a = reinterpret_cast<const sockaddr_in&>(*i->ifa_addr);
      out.emplace_back(asio::ip::address_v4(ntohl(a.sin_addr.s_addr)), local_.port());
    } else if (at.is_v6() && i->ifa_addr->sa_family == AF_INET6) {
      const auto& a = reinterpret_cast<const sockaddr_in6&>(*i->ifa_addr);
      asio::ip::address_v6::bytes_type b;
      std::memcpy(b.data(), &a.sin6_addr, b.size());
      out.emplace_back(asio::ip::address_v6(b), local_.port());
    }
  }
  ::freeifaddrs(all);
  return out;
}

void RelayServer::answer_lookup(Client& asker, std::span<const std::uint8_t> payload) {
  std::array<std::uint8_t, EndpointId::size> idb;
  std::memcpy(idb.data(), payload.data() + p2p::kRelayRequestIdSize, idb.size());
  EndpointId id(idb);
  std::vector<std::uint8_t> found;
  if (id == options_.key.public_key()) {
    // Asked for itself, the relay names where it listens, never a record someone published under
    // its key: a device behind the relay's one-to-one NAT takes a probe's answer naming a private
    // address only when it is one of these. Signed again only every few minutes, so that asking
    // costs the relay no more than any other lookup.
    const auto now = p2p::unix_now();
    {
      std::lock_guard lock(mutex_);
      if (own_record_.empty() || now - own_record_issued_ >= kOwnRecordRefresh.count() ||
          now < own_record_issued_) {
        own_record_ = p2p::sign_address_record(
            options_.key, p2p::PeerAddress{id, std::nullopt, listening()}, now);
        own_record_issued_ = now;
      }
      found = own_record_;
    }
    asker.enqueue(RelayFrame::record, payload.first(p2p::kRelayRequestIdSize), found,
                  options_.max_queued);
    return;
  }
  {
    std::lock_guard lock(mutex_);
    ++stats_.lookups;
    auto it = records_.find(id);
    if (it != records_.end()) {
      if (it->second.issued + p2p::kAddressRecordLifetime.count() < p2p::unix_now())
        drop_record(it);
      else
        found = it->second.bytes;
    }
  }
  asker.enqueue(RelayFrame::record, payload.first(p2p::kRelayRequestIdSize), found, options_.max_queued);
}

void RelayServer::forward(const EndpointId& from, std::span<const std::uint8_t> payload) {
  std::array<std::uint8_t, EndpointId::size> to;
  std::memcpy(to.data(), payload.data(), to.size());
  std::shared_ptr<Client> dest;
  {
    std::lock_guard lock(mutex_);
    auto it = by_id_.find(EndpointId(to));
    if (it != by_id_.end()) dest = it->second;
  }
  bool ok = dest && dest->enqueue(RelayFrame::receive, from.bytes(), payload.subspan(EndpointId::size),
                                  options_.max_queued);
  // Counted without the server's lock, which every client's reader would otherwise take twice
  // per datagram.
  (ok ? forwarded_ : dropped_).fetch_add(1, std::memory_order_relaxed);
}

}  // namespace bc::relay
