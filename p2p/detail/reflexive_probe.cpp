// The endpoint's side of reflexive-address probes (reflexive.hpp).
#include <sodium.h>

#include <algorithm>
#include <chrono>

#include "p2p/detail/state.hpp"

namespace bc::p2p::detail {

namespace {

using namespace std::chrono_literals;

// Probes go again until answered, backing off; an answered socket is asked again now and then
// so that a router that changed its mapping (or a new router) is noticed.
constexpr auto kFirstRetry = 250ms;
constexpr auto kRefresh = 60s;

}  // namespace

void EndpointState::prepare_reflexive() {
  if (!options.hole_punching || !relays || reflexive) return;
  auto home = relays->home_url();
  if (!home) return;
  auto url = parse_relay_url(*home);
  if (!url) return;
  reflexive = std::make_unique<ReflexiveState>(strand);
  reflexive->relay = asio::ip::udp::endpoint(url->address.address(), url->address.port());
  reflexive->relay_key = url->key;
}

void EndpointState::start_reflexive_probes() {
  if (reflexive) send_reflexive_probes();
}

void EndpointState::send_reflexive_probes() {
  if (closed || !reflexive) return;
  auto& r = *reflexive;
  r.sent.clear();
  const bool v6 = r.relay.address().is_v6();
  for (auto& s : sockets) {
    if (s->is_v6() != v6) continue;
    ReflexiveNonce nonce;
    randombytes_buf(nonce.data(), nonce.size());
    // The bound form: an answer to the unsigned one would say only what whoever holds the
    // relay's UDP port wants us to publish, and one to the signed form what any holder of the
    // relay's key saw, wherever it listens.
    auto probe = make_bound_probe(nonce);
    // Nothing to wait for when it is refused: the next round tries again.
    s->send(r.relay.data(), static_cast<socklen_t>(r.relay.size()), probe.data(), probe.size(),
            probe.size());
    r.sent.emplace_back(s.get(), nonce);
  }
  if (r.sent.empty()) return;
  std::chrono::milliseconds next = kRefresh;
  {
    std::lock_guard lock(r.mutex);
    bool all_seen = std::all_of(r.sent.begin(), r.sent.end(), [&](const auto& p) {
      return std::any_of(r.seen.begin(), r.seen.end(),
                         [&](const auto& q) { return q.first == p.first; });
    });
    if (!all_seen) {
      next = std::min<std::chrono::milliseconds>(
          kFirstRetry * (1 << std::min(r.unanswered_rounds, 8)), kRefresh);
      ++r.unanswered_rounds;
    }
  }
  r.timer.expires_after(next);
  r.timer.async_wait([w = weak_from_this()](const asio::error_code& ec) {
    auto self = w.lock();
    if (ec || !self) return;
    self->send_reflexive_probes();
  });
}

void EndpointState::on_reflexive_answer(UdpSocket* s, const sockaddr_storage& from,
                                        socklen_t from_len, const ReflexiveAnswer& answer) {
  if (!reflexive || closed) return;
  auto& r = *reflexive;
  asio::ip::udp::endpoint sender;
  if (from_len > sender.capacity()) return;
  std::memcpy(sender.data(), &from, from_len);
  sender.resize(from_len);
  if (sender != r.relay) return;
  auto it = std::find_if(r.sent.begin(), r.sent.end(), [&](const auto& p) { return p.first == s; });
  if (it == r.sent.end() ||
      sodium_memcmp(it->second.data(), answer.nonce.data(), answer.nonce.size()) != 0)
    return;
  // Signed where our probe went, or by the key elsewhere: another instance of it saw another
  // probe, perhaps one sent from an address of someone else's choosing. The relay's own answer
  // may still come.
  if (!answer.to || !answered_at_relay(*answer.to, r.relay, relays->home_listening())) return;
  r.sent.erase(it);  // one answer per probe
  // The relay's answer names the family it saw; one of another family is no address of ours.
  if (answer.seen.address().is_v6() != s->is_v6()) return;
  bool changed = false;
  {
    std::lock_guard lock(r.mutex);
    r.unanswered_rounds = 0;
    auto known =
        std::find_if(r.seen.begin(), r.seen.end(), [&](const auto& p) { return p.first == s; });
    if (known == r.seen.end()) {
      r.seen.emplace_back(s, answer.seen);
      changed = true;
    } else if (known->second != answer.seen) {
      known->second = answer.seen;
      changed = true;
    }
  }
  // Peers that look us up learn the new address, and connections punching from now on name it.
  if (changed && options.publish_address) relays->set_publication(address_of(*this));
}

void EndpointState::watch_network() {
  network_watch = NetworkWatch::open(strand, [w = weak_from_this()] {
    if (auto self = w.lock()) self->on_network_change();
  });
}

void EndpointState::on_network_change() {
  if (closed) return;
  ++network_changes;
  if (reflexive) {
    auto& r = *reflexive;
    // What the relay saw names the network the machine may have left: until it answers again
    // only the interface addresses are named, rather than an address that may lead elsewhere.
    {
      std::lock_guard lock(r.mutex);
      r.seen.clear();
      r.unanswered_rounds = 0;
    }
    r.timer.cancel();
    send_reflexive_probes();
  }
  // The record names the interface addresses as they are now (the relay's answer republishes
  // once more with what it saw).
  if (options.publish_address && relays) relays->set_publication(address_of(*this));
  // Before the connections look: the relay path is where a connection leaving a dead direct path
  // goes, and one from an address gone carries nothing.
  if (relays) relays->drop_if_moved(own_addresses());
  auto conns = all_;
  for (auto& c : conns) c->on_network_change();
}

bool EndpointState::ensure_relay_socket() {
  if (relay_socket) return true;
  bool has_v4 = false;
  for (auto& sock : sockets) has_v4 = has_v4 || !sock->is_v6();
  asio::ip::address at = has_v4 ? asio::ip::address(asio::ip::address_v4::loopback())
                                : asio::ip::address(asio::ip::address_v6::loopback());
  auto sock = UdpSocket::open(strand, {at, 0});
  if (!sock) return false;
  if (!relays->adopt_target((*sock)->local())) return false;
  relay_socket_owned = std::move(*sock);
  relay_socket = relay_socket_owned.get();
  read_loop(relay_socket);
  return true;
}

}  // namespace bc::p2p::detail
