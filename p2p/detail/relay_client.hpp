// The endpoint's side of relaying.
//
// A RelayClient keeps one TLS connection to one relay server up (reconnecting with backoff
// after a failure or a relay restart) and proves the endpoint's key on every connection. Peers
// reached through the relay are represented to the QUIC endpoint by bridge sockets: one
// loopback UDP socket per remote id, connected to the endpoint's own socket. A packet the
// endpoint sends to a bridge's address goes to the relay addressed to that id; a datagram the
// relay delivers from that id comes out of the bridge into the endpoint. So the QUIC side sees a
// relayed peer as an ordinary UDP address on loopback and needs no second code path, and the
// bridge address stays the same across relay reconnects, which lets connections ride out a
// relay restart.
//
// Datagrams are dropped, as UDP would drop them, while the relay is unreachable or when more
// remote ids than kMaxBridges appear. Two threads per relay: one reads the relay, one reads the
// bridges and does all the writing to the relay (datagrams, address records, lookups). All
// methods are thread-safe.
//
// The relay is also the lookup service (relay_protocol.hpp): a client given a publication signs
// a fresh address record and publishes it on every connection and every kRepublish while
// connected; lookup() asks the relay for another id's record.
#pragma once

#include <asio/ip/udp.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "p2p/address.hpp"
#include "p2p/error.hpp"
#include "p2p/identity.hpp"
#include "p2p/relay_protocol.hpp"

namespace bc::p2p::detail {

// The raw bytes of the record the relay holds for an id (empty: none), or why there is no
// answer. Called once, on a relay thread.
using LookupCallback = std::move_only_function<void(Result<std::vector<std::uint8_t>>)>;

class RelayClient {
 public:
  static constexpr std::size_t kMaxBridges = 256;
  static constexpr std::size_t kMaxLookups = 64;  // unanswered at once
  static constexpr std::chrono::seconds kLookupTimeout{5};
  static constexpr std::chrono::minutes kRepublish{10};

  // target: the endpoint socket bridged packets are delivered to (a loopback or local address).
  RelayClient(std::string url_text, RelayUrl url, SecretKey key, asio::ip::udp::endpoint target);
  ~RelayClient();
  RelayClient(const RelayClient&) = delete;
  RelayClient& operator=(const RelayClient&) = delete;

  const std::string& url() const { return url_text_; }
  // True while an authenticated connection to the relay is up.
  bool connected() const { return connected_; }
  // True once a try to connect failed or the connection ended, until one is up again: the relay
  // carries nothing now (a client still making its first connection is not down).
  bool down() const { return down_; }
  // The local address standing for `peer` through this relay.
  Result<asio::ip::udp::endpoint> bridge_for(const EndpointId& peer);
  bool is_bridge(const asio::ip::udp::endpoint& address) const;
  // From now on, publishes `self` (this relay's URL in it) as our signed address record.
  void set_publication(PeerAddress self);
  // Asks the relay for the record of `id`; fails at once while not connected.
  void lookup(const EndpointId& id, LookupCallback done);
  // Stops both threads and closes everything; idempotent.
  void stop();
  // Ends the relay connection when its local address is none of `own` (this machine moved to
  // another network), so that it connects again from where it is now instead of when its
  // writes time out. A client with no connection, waiting between tries, tries at once, its
  // waits starting short again.
  void drop_if_moved(const std::vector<asio::ip::address>& own);

 private:
  struct Bridge {
    int fd = -1;
    EndpointId peer;
    asio::ip::udp::endpoint local;
  };
  void run();
  Result<void> session();
  void pump();
  void wake_pump();
  // Milliseconds until the pump has timed work (a republish, a lookup running out); -1: none.
  int wait_for_timers();
  Result<Bridge*> bridge_locked(const EndpointId& peer);
  // Signs and queues our record when one is due (mutex_ held).
  void queue_publication_locked(std::chrono::steady_clock::time_point now);
  // Fails every lookup still waiting (outside mutex_).
  void fail_lookups(std::vector<LookupCallback> waiting, const Error& e);
  struct PendingLookup {
    std::chrono::steady_clock::time_point deadline;
    LookupCallback done;
  };

  const std::string url_text_;
  const RelayUrl url_;
  const SecretKey key_;
  const asio::ip::udp::endpoint target_;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> connected_{false};
  std::atomic<bool> down_{false};
  int wake_fd_ = -1;  // eventfd: new bridges or stop, for the pump's poll

  mutable std::mutex mutex_;  // guards everything below
  std::condition_variable cv_;
  std::shared_ptr<RelayTls> tls_;  // the relay connection being set up or live, if any
  std::shared_ptr<RelayTls> live_;  // the same once our key is accepted: only the pump writes on it
  std::optional<PeerAddress> publication_;
  std::chrono::steady_clock::time_point next_publish_{};
  std::vector<std::vector<std::uint8_t>> control_;  // framed, for the pump to write first
  std::unordered_map<std::uint32_t, PendingLookup> lookups_;
  std::uint32_t next_request_ = 1;
  int connecting_fd_ = -1;         // the socket being connected, for stop() to interrupt
  bool retry_now_ = false;         // drop_if_moved found no connection: end the wait between tries
  std::unordered_map<EndpointId, std::unique_ptr<Bridge>> bridges_;
  std::unordered_map<std::uint16_t, Bridge*> by_port_;
  std::uint64_t bridge_generation_ = 0;

  std::thread runner_;
  std::thread pumper_;
};

// Every relay of one endpoint: the home relay (the first well-formed one configured, kept
// connected from the start; it is what the endpoint's address names) and any other relay a
// peer's address names, connected on first use. Malformed URLs are left out with a warning.
class RelayPaths {
 public:
  // With no target there may be no URL either (see adopt_target).
  static Result<std::unique_ptr<RelayPaths>> create(const std::vector<std::string>& urls,
                                                    const SecretKey& key,
                                                    std::optional<asio::ip::udp::endpoint> target);
  ~RelayPaths();

  std::optional<std::string> home_url() const;
  bool online() const;
  // Whether the relay at `url` is down (RelayClient::down); false for one not in use yet.
  bool down(const std::string& url) const;
  Result<asio::ip::udp::endpoint> bridge_for(const std::string& url, const EndpointId& peer);
  bool is_bridge(const asio::ip::udp::endpoint& address) const;
  // Paths made without a target (no relay configured) take one when a peer's relay is first
  // needed; false when they already have another.
  bool adopt_target(const asio::ip::udp::endpoint& target);
  // Publishing goes to the home relay; lookups ask it.
  void set_publication(PeerAddress self);
  void lookup(const EndpointId& id, LookupCallback done);
  void stop();
  // RelayClient::drop_if_moved for every relay.
  void drop_if_moved(const std::vector<asio::ip::address>& own);

 private:
  RelayPaths(SecretKey key, std::optional<asio::ip::udp::endpoint> target)
      : key_(std::move(key)), target_(target) {}
  const SecretKey key_;
  mutable std::mutex mutex_;  // guards clients_, target_ and stopped_
  std::optional<asio::ip::udp::endpoint> target_;
  std::vector<std::unique_ptr<RelayClient>> clients_;  // [0] is the home relay
  bool has_home_ = false;
  bool stopped_ = false;
};

}  // namespace bc::p2p::detail
