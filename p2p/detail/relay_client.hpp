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
// A bridge belongs to live use, not to an id for ever: one that no connection of the endpoint
// uses and that has carried no datagram either way for a while is given back (sweep_bridges,
// which the endpoint calls from its strand with what its connections use). Ids cost nothing to
// make, so strangers' bridges are bounded apart from those of known peers (contacts, own
// devices: EndpointOptions::is_known_peer): at kMaxStrangerBridges a stranger's newcomer takes
// the bridge of the stranger that has gone longest without a datagram, one no connection uses
// first, and no stranger ever takes a known peer's. A datagram from an id that has no bridge
// makes one only when it could begin a connection (a client Initial of a QUIC version the
// endpoint speaks) or when the endpoint has a connection with that id; anything else from a
// newcomer is dropped, as it answers nothing of ours (a dial of ours made the bridge first).
//
// Datagrams are dropped, as UDP would drop them, while the relay is unreachable or when more
// known peers than kMaxKnownBridges appear at once. Two threads per relay: one reads the relay,
// one reads the bridges and does all the writing to the relay (datagrams, address records,
// lookups). All methods are thread-safe.
//
// The relay is also the lookup service (relay_protocol.hpp): a client given a publication signs
// a fresh address record and publishes it on every connection and every kRepublish while
// connected; lookup() asks the relay for another id's record.
#pragma once

#include <asio/ip/udp.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "p2p/address.hpp"
#include "p2p/error.hpp"
#include "p2p/identity.hpp"
#include "p2p/relay_protocol.hpp"

namespace bc::p2p::detail {

// The raw bytes of the record the relay holds for an id (empty: none), or why there is no
// answer. Called once, on a relay thread.
using LookupCallback = std::move_only_function<void(Result<std::vector<std::uint8_t>>)>;
// Whether a peer id is a contact or an own device; thread-safe, answers at once.
using KnownPeer = std::function<bool(const EndpointId&)>;

// The bridges of one relay or of all, for tests and status.
struct BridgeCounts {
  std::size_t known = 0;         // bridges of known peers now
  std::size_t strangers = 0;     // of everyone else now
  std::uint64_t given_back = 0;  // bridges handed back for want of use, so far
  std::uint64_t reused = 0;      // strangers' bridges taken for a newcomer at the bound, so far
  std::uint64_t refused = 0;     // datagrams from newcomers that could begin nothing, so far
  BridgeCounts& operator+=(const BridgeCounts& o) {
    known += o.known;
    strangers += o.strangers;
    given_back += o.given_back;
    reused += o.reused;
    refused += o.refused;
    return *this;
  }
};

// What the endpoint's connections use of the bridges at one moment (its strand builds it).
struct BridgeUse {
  std::vector<asio::ip::udp::endpoint> addresses;  // bridge addresses a connection sends to
  std::unordered_set<EndpointId> peers;            // ids the endpoint has a connection with
};

// Whether `data` could begin a connection at the endpoint: a client Initial of a QUIC version it
// speaks, in a datagram as large as a client's first must be.
bool could_begin_connection(const std::uint8_t* data, std::size_t len);

class RelayClient {
 public:
  // Bridges at once of strangers, and of known peers (a household's contacts and devices).
  static constexpr std::size_t kMaxStrangerBridges = 128;
  static constexpr std::size_t kMaxKnownBridges = 256;
  static constexpr std::size_t kMaxLookups = 64;  // unanswered at once
  static constexpr std::chrono::seconds kLookupTimeout{5};
  static constexpr std::chrono::minutes kRepublish{10};

  // target: the endpoint socket bridged packets are delivered to (a loopback or local address).
  // is_known: may be empty (every peer a stranger).
  RelayClient(std::string url_text, RelayUrl url, SecretKey key, asio::ip::udp::endpoint target,
              KnownPeer is_known = {});
  ~RelayClient();
  RelayClient(const RelayClient&) = delete;
  RelayClient& operator=(const RelayClient&) = delete;

  const std::string& url() const { return url_text_; }
  // True while an authenticated connection to the relay is up.
  bool connected() const { return connected_; }
  // True once a try to connect failed or the connection ended, until one is up again: the relay
  // carries nothing now (a client still making its first connection is not down).
  bool down() const { return down_; }
  // The local address standing for `peer` through this relay (made now when there is none; a
  // dial counts as use).
  Result<asio::ip::udp::endpoint> bridge_for(const EndpointId& peer);
  bool is_bridge(const asio::ip::udp::endpoint& address) const;
  // The peer a bridge address stands for, while the bridge is there.
  std::optional<EndpointId> peer_of(const asio::ip::udp::endpoint& address) const;
  // A connection now begins on `address`: its bridge counts as used from now on, not from the
  // next sweep, so newcomers at the bound take another (a handshake's round trips through a
  // far relay outlast many newcomers).
  void mark_in_use(const asio::ip::udp::endpoint& address);
  // Where the relay says it listens (its signed answer to a lookup of its own key, asked on each
  // connection); empty until it answered, or from a relay that names none.
  std::vector<asio::ip::udp::endpoint> listening() const;
  // Gives back every bridge that `use` does not name and that has been quiet for `quiet`; asks
  // again who is known, and remembers who the endpoint is connected with.
  void sweep_bridges(const BridgeUse& use, std::chrono::milliseconds quiet);
  BridgeCounts bridge_counts() const;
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
    ~Bridge();
    int fd = -1;  // closed with the last holder: the threads keep what they write to
    EndpointId peer;
    asio::ip::udp::endpoint local;
    bool known = false;   // guarded by mutex_
    bool in_use = false;  // guarded by mutex_: named by the endpoint's last sweep
    // The last datagram either way, or the dial that asked for it (steady clock, nanoseconds).
    std::atomic<std::int64_t> last_used{0};
  };
  void run();
  Result<void> session();
  void pump();
  void wake_pump();
  // Milliseconds until the pump has timed work (a republish, a lookup running out); -1: none.
  int wait_for_timers();
  // The bridge of `peer`, made when there is none (mutex_ held).
  Result<std::shared_ptr<Bridge>> bridge_locked(const EndpointId& peer, bool known);
  // Takes a bridge out of use: the threads drop it once they see the generation move.
  void forget_locked(const std::shared_ptr<Bridge>& b);
  bool known(const EndpointId& peer) const { return is_known_ && is_known_(peer); }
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
  const KnownPeer is_known_;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> connected_{false};
  std::atomic<bool> down_{false};
  int wake_fd_ = -1;  // eventfd: new bridges or stop, for the pump's poll

  mutable std::mutex mutex_;  // guards everything below
  std::condition_variable cv_;
  std::shared_ptr<RelayTls> tls_;  // the relay connection being set up or live, if any
  std::shared_ptr<RelayTls> live_;  // the same once our key is accepted: only the pump writes on it
  std::optional<PeerAddress> publication_;
  std::vector<asio::ip::udp::endpoint> listening_;
  std::chrono::steady_clock::time_point next_publish_{};
  std::vector<std::vector<std::uint8_t>> control_;  // framed, for the pump to write first
  std::unordered_map<std::uint32_t, PendingLookup> lookups_;
  std::uint32_t next_request_ = 1;
  int connecting_fd_ = -1;         // the socket being connected, for stop() to interrupt
  bool retry_now_ = false;         // drop_if_moved found no connection: end the wait between tries
  std::unordered_map<EndpointId, std::shared_ptr<Bridge>> bridges_;
  std::unordered_map<std::uint16_t, std::shared_ptr<Bridge>> by_port_;
  std::unordered_set<EndpointId> with_connections_;  // peers, as of the last sweep
  BridgeCounts counts_;
  // Moves whenever a bridge is made or forgotten (read without mutex_ by the threads).
  std::atomic<std::uint64_t> bridge_generation_{0};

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
                                                    std::optional<asio::ip::udp::endpoint> target,
                                                    KnownPeer is_known = {});
  ~RelayPaths();

  std::optional<std::string> home_url() const;
  // RelayClient::listening of the home relay.
  std::vector<asio::ip::udp::endpoint> home_listening() const;
  bool online() const;
  // Whether the relay at `url` is down (RelayClient::down); false for one not in use yet.
  bool down(const std::string& url) const;
  Result<asio::ip::udp::endpoint> bridge_for(const std::string& url, const EndpointId& peer);
  bool is_bridge(const asio::ip::udp::endpoint& address) const;
  // RelayClient::peer_of and mark_in_use over every relay.
  std::optional<EndpointId> peer_of(const asio::ip::udp::endpoint& address) const;
  void mark_in_use(const asio::ip::udp::endpoint& address);
  // RelayClient::sweep_bridges and bridge_counts over every relay.
  void sweep_bridges(const BridgeUse& use, std::chrono::milliseconds quiet);
  BridgeCounts bridge_counts() const;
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
  RelayPaths(SecretKey key, std::optional<asio::ip::udp::endpoint> target, KnownPeer is_known)
      : key_(std::move(key)), is_known_(std::move(is_known)), target_(target) {}
  const SecretKey key_;
  const KnownPeer is_known_;
  mutable std::mutex mutex_;  // guards clients_, target_ and stopped_
  std::optional<asio::ip::udp::endpoint> target_;
  std::vector<std::unique_ptr<RelayClient>> clients_;  // [0] is the home relay
  bool has_home_ = false;
  bool stopped_ = false;
};

}  // namespace bc::p2p::detail
